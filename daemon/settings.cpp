/*
 * Turns "setopt" lines into changes of a DaemonSettings and writes the settings back out as
 * "getopt" text. settings_apply_line walks the name and value pairs and hands each one to
 * apply_value, which checks the value against its setting's range and stores it at once, so good
 * values stay in force even when a later one is bad. Because apply_value answers false both for a
 * bad value and for one already set, a second check on a copy decides which names are reported as
 * refused. Nothing here keeps state between calls.
 */
#include "settings.h"

#include <cstdio>
#include <cstring>

namespace {

// The largest values taken; anything above is a typing error, not a wish.
constexpr uint32_t LIMIT_MAX_KIB = 1048576;  // 1 GiB/s
constexpr uint32_t PORT_MAX = 65535;
constexpr uint32_t TORRENT_ACTIVE_MAX = 1000;

// The text is a slice of a longer line without a terminator, so the lengths are compared first and
// memcmp never reads past the slice.
bool same_word(const char *text, size_t length, const char *word) {
  return length == strlen(word) && memcmp(text, word, length) == 0;
}

bool valid_url(const char *text, size_t length) {
  // An empty URL passes. The bound leaves room for the terminator in new_torrent_url, and refusing
  // blanks and line feeds keeps the URL one field of one line.
  if (length > SETTINGS_URL_MAX) return false;
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c <= ' ' || c == 127) return false;
  }
  return true;
}

// Applies one value; an invalid one leaves the setting alone.
bool apply_value(DaemonSettings *s, const char *name, size_t name_length, const char *value, size_t length) {
  uint32_t number = 0;
  uint32_t *slot = nullptr;
  if (same_word(name, name_length, "uploadlimit")) {
    if (!parse_whole(value, length, 0, LIMIT_MAX_KIB, &number)) return false;
    slot = &s->upload_limit;
  } else if (same_word(name, name_length, "downloadlimit")) {
    if (!parse_whole(value, length, 0, LIMIT_MAX_KIB, &number)) return false;
    slot = &s->download_limit;
  } else if (same_word(name, name_length, "port")) {
    if (!parse_whole(value, length, 1, PORT_MAX, &number)) return false;
    slot = &s->port;
  } else if (same_word(name, name_length, "torrentactive")) {
    if (!parse_whole(value, length, 1, TORRENT_ACTIVE_MAX, &number)) return false;
    slot = &s->torrent_active;
  } else if (same_word(name, name_length, "newtorrenturl")) {
    // Only the length changes: value still points at the "-", but zero bytes are copied and the
    // terminator lands at index 0.
    if (length == 1 && value[0] == '-') length = 0;  // "-": no URL any more
    if (!valid_url(value, length)) return false;
    if (strlen(s->new_torrent_url) == length && memcmp(s->new_torrent_url, value, length) == 0) return false;
    memcpy(s->new_torrent_url, value, length);
    s->new_torrent_url[length] = '\0';
    return true;
  } else {
    return false;  // a name this daemon does not know
  }
  // False here means "already so", which the caller cannot tell from an invalid value without
  // asking acceptable().
  if (*slot == number) return false;
  *slot = number;
  return true;
}

}  // namespace

bool parse_whole(const char *text, size_t length, uint32_t low, uint32_t high, uint32_t *value) {
  // Ten digits reach at most 9999999999, which fits 64 bits, so the sum cannot overflow. The range
  // is checked before narrowing: 4294967296 would otherwise become 0.
  if (length == 0 || length > 10) return false;
  uint64_t number = 0;
  for (size_t i = 0; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    number = number * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  if (number < low || number > high) return false;
  *value = static_cast<uint32_t>(number);
  return true;
}

void settings_text(const DaemonSettings *s, std::string *text) {
  char numbers[128];
  // Four ten-digit numbers with their names, blanks and line feeds take 89 bytes, so 128 always
  // suffices.
  int n = snprintf(numbers, sizeof numbers, "uploadlimit %u\ndownloadlimit %u\nport %u\ntorrentactive %u\n",
                   static_cast<unsigned>(s->upload_limit), static_cast<unsigned>(s->download_limit),
                   static_cast<unsigned>(s->port), static_cast<unsigned>(s->torrent_active));
  if (n > 0) text->append(numbers, static_cast<size_t>(n));
  text->append("newtorrenturl ");
  text->append(s->new_torrent_url, strnlen(s->new_torrent_url, SETTINGS_URL_MAX));
  text->push_back('\n');
}

namespace {

// Whether `value` is one `name` takes, without changing anything.
// Only the five names are ever named back, each once, so the answer stays
// short whatever a client sends.
bool known_name(const char *name, size_t length) {
  for (const char *word : {"uploadlimit", "downloadlimit", "port", "torrentactive", "newtorrenturl"}) {
    if (same_word(name, length, word)) return true;
  }
  return false;
}

// Compares whole entries between the ", " separators, so a name that is merely part of a longer
// one does not count. In "port, uploadlimit" the first entry ends at 4 and the next starts at 6;
// after the last one start lies beyond the size and the loop ends.
bool listed(const std::string &names, const char *name, size_t length) {
  for (size_t start = 0; start < names.size();) {
    size_t end = names.find(", ", start);
    if (end == std::string::npos) end = names.size();
    if (end - start == length && names.compare(start, length, name, length) == 0) return true;
    start = end + 2;
  }
  return false;
}

// Tells an invalid value from an unchanged one by applying it to a copy whose setting holds
// something no valid value equals. With port 51413 set and sent again, apply_value fails on the
// real settings but succeeds on the copy, where port is 0, so the name is not reported.
bool acceptable(const DaemonSettings *settings, const char *name, size_t name_length, const char *value,
                size_t length) {
  DaemonSettings probe = *settings;
  probe.new_torrent_url[0] = '\0';  // so that the current URL itself counts as taken
  if (same_word(name, name_length, "uploadlimit")) probe.upload_limit = ~0u;
  if (same_word(name, name_length, "downloadlimit")) probe.download_limit = ~0u;
  if (same_word(name, name_length, "port")) probe.port = 0;
  if (same_word(name, name_length, "torrentactive")) probe.torrent_active = 0;
  if (same_word(name, name_length, "newtorrenturl") && length == 1 && value[0] == '-') probe.new_torrent_url[0] = 'x';
  return apply_value(&probe, name, name_length, value, length);
}

}  // namespace

bool settings_apply_line(DaemonSettings *settings, const char *line, size_t length, std::string *refused) {
  bool changed = false;
  const char *p = line;
  const char *end = line + length;
  // Fields are separated by single blanks, so two blanks in a row enclose an
  // empty value, which keeps the setting as it is.
  while (p < end) {
    const char *name = p;
    // In "port  torrentactive 5" the value of port starts at the second blank and ends there too,
    // so it is empty, and the next name starts right behind it.
    const char *name_end = static_cast<const char *>(memchr(p, ' ', static_cast<size_t>(end - p)));
    if (!name_end) break;  // a name without a value: nothing to apply
    const char *value = name_end + 1;
    const char *value_end = static_cast<const char *>(memchr(value, ' ', static_cast<size_t>(end - value)));
    if (!value_end) value_end = end;
    size_t value_length = static_cast<size_t>(value_end - value);
    size_t name_length = static_cast<size_t>(name_end - name);
    if (value_length > 0) {
      // The real settings are tried first; only a failure is looked into, and unknown names are
      // passed over silently.
      if (apply_value(settings, name, name_length, value, value_length))
        changed = true;
      else if (refused && known_name(name, name_length) && !acceptable(settings, name, name_length, value, value_length) &&
               !listed(*refused, name, name_length)) {
        if (!refused->empty()) refused->append(", ");
        refused->append(name, name_length);
      }
    }
    p = value_end < end ? value_end + 1 : end;
  }
  return changed;
}
