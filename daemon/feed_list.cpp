/*
 * Keeps the list of followed feeds as text, one line for each: "feed", then on or off, the URL,
 * the include and the exclude pattern. Fields are escaped so that blanks can separate the words
 * and line feeds the entries. feed_entry_words and feed_entry_parse convert one entry each way,
 * and feed_list_load and feed_list_save do so for a file. Loading also runs feed_entry_check, so a
 * line whose address or patterns do not pass is left out.
 */
#include "feed_list.h"

#include "state_files.h"

#include <cstdio>

namespace {

// The file is small: sixteen feeds of a URL and two patterns, all encoded.
constexpr size_t FEED_FILE_MAX = 64 * 1024;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits at a single blank, so two in a row give an empty word and the answer false. Empty fields
// are written as "-" for this reason.
bool next_word(std::string_view *rest, std::string_view *word) {
  if (rest->empty()) return false;
  size_t blank = rest->find(' ');
  *word = rest->substr(0, blank);
  *rest = blank == std::string_view::npos ? std::string_view() : rest->substr(blank + 1);
  return !word->empty();
}

}  // namespace

std::string feed_field_encode(std::string_view field) {
  if (field.empty()) return "-";
  // A field that really is "-" has to look different from the mark for an empty one.
  if (field == "-") return "%2D";
  std::string out;
  for (char c : field) {
    unsigned char u = static_cast<unsigned char>(c);
    // Escapes what would break a line into wrong words, and '%' itself: "a b%" becomes "a%20b%25".
    // Bytes from 128 up stay as they are.
    if (u <= 32 || u == 127 || c == '%') {
      char escape[4];
      std::snprintf(escape, sizeof escape, "%%%02X", u);
      out += escape;
    } else {
      out += c;
    }
  }
  return out;
}

bool feed_field_decode(std::string_view word, std::string *field) {
  field->clear();
  if (word == "-") return true;
  for (size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    if (c == '%') {
      // Both digits must be there: "%4" is refused, while "%41" gives 4 * 16 + 1 = 65, an 'A'.
      if (i + 2 >= word.size()) return false;
      int high = hex_value(word[i + 1]), low = hex_value(word[i + 2]);
      if (high < 0 || low < 0) return false;
      c = static_cast<char>(high * 16 + low);
      i += 2;
    }
    unsigned char u = static_cast<unsigned char>(c);
    // Applies to the decoded byte, so a control character is refused whether raw or escaped. A
    // blank (32) passes.
    if (u < 32 || u == 127) return false;
    *field += c;
  }
  return true;
}

// An empty URL is accepted; the patterns are compiled in any case. `filter` may be null when only
// the verdict matters, and it is set only after both patterns compile.
bool feed_entry_check(const FeedEntry &entry, FeedFilter *filter, std::string *error) {
  const std::string &url = entry.url;
  if (!url.empty()) {
    bool http = url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0;
    if (!http || url.size() > FEED_URL_MAX || url.find(' ') != std::string::npos) {
      *error = "a feed's address is an http:// or https:// URL without blanks, at most " +
               std::to_string(FEED_URL_MAX) + " characters long";
      return false;
    }
  }
  FeedFilter made;
  std::string why;
  if (!feed_pattern_compile(entry.include, &made.include, &why)) {
    *error = "include: " + why;
    return false;
  }
  if (!feed_pattern_compile(entry.exclude, &made.exclude, &why)) {
    *error = "exclude: " + why;
    return false;
  }
  if (filter) *filter = std::move(made);
  return true;
}

bool feed_entry_parse(std::string_view words, FeedEntry *entry) {
  std::string_view state, url, include, exclude, extra;
  // Exactly four words: the last call must fail, or there is a fifth.
  if (!next_word(&words, &state) || !next_word(&words, &url) || !next_word(&words, &include) ||
      !next_word(&words, &exclude) || next_word(&words, &extra))
    return false;
  // Decoded into a local first, so `entry` is untouched when a later field turns out bad.
  FeedEntry parsed;
  if (state == "on")
    parsed.on = true;
  else if (state == "off")
    parsed.on = false;
  else
    return false;
  if (!feed_field_decode(url, &parsed.url) || !feed_field_decode(include, &parsed.include) ||
      !feed_field_decode(exclude, &parsed.exclude))
    return false;
  *entry = std::move(parsed);
  return true;
}

std::string feed_entry_words(const FeedEntry &entry) {
  return std::string(entry.on ? "on" : "off") + " " + feed_field_encode(entry.url) + " " +
         feed_field_encode(entry.include) + " " + feed_field_encode(entry.exclude);
}

std::vector<FeedEntry> feed_list_load(const std::string &path) {
  std::vector<FeedEntry> feeds;
  std::vector<char> bytes;
  // A file that cannot be read gives an empty list, with no error for the caller to see.
  if (!read_whole_file(path, FEED_FILE_MAX, &bytes)) return feeds;
  std::string_view text(bytes.data(), bytes.size());
  while (!text.empty() && feeds.size() < FEEDS_MAX) {
    size_t end = text.find('\n');
    if (end == std::string_view::npos) break;  // a last line without its end is not trusted
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    FeedEntry entry;
    // A line that does not parse is skipped alone and the feeds after it still load. The 5 is the
    // length of "feed " with its blank.
    if (line.rfind("feed ", 0) != 0 || !feed_entry_parse(line.substr(5), &entry)) continue;
    std::string error;
    if (feed_entry_check(entry, nullptr, &error)) feeds.push_back(std::move(entry));
  }
  return feeds;
}

bool feed_list_save(const std::string &path, const std::vector<FeedEntry> &feeds) {
  std::string text;
  for (const FeedEntry &entry : feeds) text += "feed " + feed_entry_words(entry) + "\n";
  return write_file_atomic(path, text.data(), text.size());
}

bool feed_decimal(std::string_view word, uint64_t limit, uint64_t *value) {
  // The largest number of 19 digits, 9999999999999999999, fits in 64 bits, so the loop cannot
  // overflow and `limit` can wait until the end. Leading zeros count towards the 19.
  if (word.empty() || word.size() > 19) return false;
  uint64_t n = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (n > limit) return false;
  *value = n;
  return true;
}
