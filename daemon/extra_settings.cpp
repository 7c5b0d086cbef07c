/*
 * Turns a line of blank-separated name and value pairs into ExtraSettings and back. Each pair goes
 * through one dispatcher, which picks the parser for its name and writes into a working copy; the
 * caller's settings are replaced only after the whole line has passed. The printing side writes
 * ratios and clock times in forms the parsers accept, so a written line can be read back by the
 * same code. Nothing here keeps state between calls.
 */
#include "extra_settings.h"

#include <cstdio>
#include <cstring>

namespace {

// In KiB/s, so the highest limit is 1 GiB/s; 0 is accepted as well and means no limit.
constexpr uint32_t LIMIT_MAX_KIB = 1048576;

// The text comes with a length and need not end in a null byte. Comparing lengths first keeps
// memcmp inside both strings and stops "on" from matching a longer word that begins with it.
bool same_word(const char *text, size_t length, const char *word) {
  return length == strlen(word) && memcmp(text, word, length) == 0;
}

// Takes exactly "on" or "off", in lower case; anything else leaves the flag as it was.
bool parse_switch(const char *value, size_t length, bool *flag) {
  if (same_word(value, length, "on")) *flag = true;
  else if (same_word(value, length, "off")) *flag = false;
  else return false;
  return true;
}

// An unknown name and a bad value both answer false, so the caller reports them alike, by name. A
// new setting needs a branch here, a term in same_settings and a place in extra_settings_line.
bool apply_one(ExtraSettings *s, const char *name, size_t name_length, const char *value, size_t length) {
  if (same_word(name, name_length, "ratio")) return parse_ratio(value, length, &s->ratio_limit);
  if (same_word(name, name_length, "seedhours")) return parse_whole(value, length, 0, SEED_HOURS_MAX, &s->seed_hours);
  if (same_word(name, name_length, "altupload")) return parse_whole(value, length, 0, LIMIT_MAX_KIB, &s->alt_upload);
  if (same_word(name, name_length, "altdownload"))
    return parse_whole(value, length, 0, LIMIT_MAX_KIB, &s->alt_download);
  if (same_word(name, name_length, "from")) return parse_minute(value, length, &s->from);
  if (same_word(name, name_length, "to")) return parse_minute(value, length, &s->to);
  if (same_word(name, name_length, "schedule")) return parse_switch(value, length, &s->schedule);
  if (same_word(name, name_length, "altnow")) return parse_switch(value, length, &s->alt_now);
  if (same_word(name, name_length, "days")) {
    if (length != 7) return false;
    // Collected in a local so that a bad character midway leaves the setting alone. Character i
    // sets bit i: "1111100" gives 0x1f, Monday to Friday.
    uint8_t days = 0;
    for (size_t i = 0; i < 7; ++i) {
      if (value[i] != '0' && value[i] != '1') return false;
      if (value[i] == '1') days = static_cast<uint8_t>(days | (1u << i));
    }
    s->days = days;
    return true;
  }
  return false;
}

// Decides what extra_settings_apply reports as changed; a field left out here could change without
// the caller hearing of it.
bool same_settings(const ExtraSettings &a, const ExtraSettings &b) {
  return a.ratio_limit == b.ratio_limit && a.seed_hours == b.seed_hours && a.schedule == b.schedule &&
         a.alt_upload == b.alt_upload && a.alt_download == b.alt_download && a.days == b.days && a.from == b.from &&
         a.to == b.to && a.alt_now == b.alt_now;
}

}  // namespace

// Works in whole numbers, without floating point: "1.5" splits into 1 and 5, the 5 becomes 50, and
// the result is 150.
bool parse_ratio(const char *text, size_t length, uint32_t *hundredths) {
  const char *dot = static_cast<const char *>(memchr(text, '.', length));
  size_t whole_length = dot ? static_cast<size_t>(dot - text) : length;
  size_t fraction_length = dot ? length - whole_length - 1 : 0;
  // Refuses a dot with nothing after it, such as "2.", and more than two decimals, instead of
  // rounding them.
  if (whole_length > 6 || fraction_length > 2 || (dot && fraction_length == 0)) return false;
  uint32_t whole = 0, fraction = 0;
  // No digits before the dot count as 0, so ".5" gives 50, while an empty text is refused.
  if (whole_length == 0) {
    if (!dot) return false;
  } else if (!parse_whole(text, whole_length, 0, 999999, &whole)) {
    return false;
  }
  if (fraction_length > 0 && !parse_whole(dot + 1, fraction_length, 0, 99, &fraction)) return false;
  // One decimal means tenths: without this "1.5" would become 105 instead of 150.
  if (fraction_length == 1) fraction *= 10;
  uint64_t value = static_cast<uint64_t>(whole) * 100 + fraction;
  if (value > RATIO_LIMIT_MAX) return false;
  *hundredths = static_cast<uint32_t>(value);
  return true;
}

// Two decimals keep the leading zero: 105 gives "1.05" and 5 gives "0.05".
std::string ratio_text(uint32_t hundredths) {
  if (hundredths == 0) return "0";
  char text[32];
  snprintf(text, sizeof text, "%u.%02u", static_cast<unsigned>(hundredths / 100), static_cast<unsigned>(hundredths % 100));
  return text;
}

bool parse_minute(const char *text, size_t length, uint32_t *minute) {
  // The fixed length makes both digits of the hour necessary: "07:30" gives 450, "7:30" is
  // refused, and so is "24:00", since hours end at 23.
  if (length != 5 || text[2] != ':') return false;
  uint32_t hours = 0, minutes = 0;
  if (!parse_whole(text, 2, 0, 23, &hours) || !parse_whole(text + 3, 2, 0, 59, &minutes)) return false;
  *minute = hours * 60 + minutes;
  return true;
}

std::string minute_text(uint32_t minute) {
  char text[16];
  // The hour wraps at 24, so 1440 prints as "00:00".
  snprintf(text, sizeof text, "%02u:%02u", static_cast<unsigned>(minute / 60 % 24), static_cast<unsigned>(minute % 60));
  return text;
}

bool extra_settings_apply(ExtraSettings *settings, const char *line, size_t length, std::string *refused,
                          bool *changed) {
  // Pairs are applied to this copy in order, so a name given twice keeps its last value. Parsing
  // goes on after a bad pair to collect every refused name in one pass.
  ExtraSettings updated = *settings;
  bool valid = true;
  const char *p = line;
  const char *end = line + length;
  while (p < end) {
    while (p < end && *p == ' ') ++p;
    if (p == end) break;
    const char *name = p;
    const char *name_end = static_cast<const char *>(memchr(p, ' ', static_cast<size_t>(end - p)));
    if (!name_end) name_end = end;
    // A name at the end of the line gets an empty value. So does a name followed by two blanks,
    // and its intended value is then read as the next name.
    const char *value = name_end < end ? name_end + 1 : end;
    const char *value_end = static_cast<const char *>(memchr(value, ' ', static_cast<size_t>(end - value)));
    if (!value_end) value_end = end;
    size_t name_length = static_cast<size_t>(name_end - name);
    if (!apply_one(&updated, name, name_length, value, static_cast<size_t>(value_end - value))) {
      valid = false;
      if (refused) {
        if (!refused->empty()) refused->append(", ");
        refused->append(name, name_length);
      }
    }
    p = value_end;
  }
  if (!valid) {
    *changed = false;
    return false;
  }
  *changed = !same_settings(updated, *settings);
  *settings = updated;
  return true;
}

void extra_settings_line(const ExtraSettings *s, std::string *line) {
  // Seven flags and the null byte that %s needs; bit 0 comes first, the order in which "days" is
  // parsed.
  char days[8];
  for (int i = 0; i < 7; ++i) days[i] = (s->days >> i) & 1 ? '1' : '0';
  days[7] = '\0';
  char text[256];
  snprintf(text, sizeof text, "ratio %s seedhours %u schedule %s altupload %u altdownload %u days %s from %s to %s altnow %s",
           ratio_text(s->ratio_limit).c_str(), static_cast<unsigned>(s->seed_hours), s->schedule ? "on" : "off",
           static_cast<unsigned>(s->alt_upload), static_cast<unsigned>(s->alt_download), days,
           minute_text(s->from).c_str(), minute_text(s->to).c_str(), s->alt_now ? "on" : "off");
  line->append(text);
}
