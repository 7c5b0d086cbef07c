/*
 * Turns the text a user typed into a FeedPattern and decides with two of them whether a title is
 * taken. feed_pattern_compile checks the text and yields either a compiled regular expression or a
 * list of lower-case words. feed_pattern_matches cuts the title and tests it against whichever the
 * pattern holds, and feed_filter_takes combines the include and exclude results.
 */
#include "filter.h"

#include <algorithm>

namespace {

// Folds ASCII letters only, whatever the locale; bytes of accented letters pass unchanged and so
// match only in the same case.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

// A back-reference ("\1" to "\9") can make the POSIX engine's time grow
// exponentially with the title; nothing else in an extended expression can.
bool has_back_reference(std::string_view body) {
  for (size_t i = 0; i + 1 < body.size(); ++i) {
    if (body[i] != '\\') continue;
    if (body[i + 1] >= '1' && body[i + 1] <= '9') return true;
    ++i;  // an escaped backslash starts no escape
  }
  return false;
}

}  // namespace

// Builds in `made` and moves it out at the end, so a refused text leaves `*pattern` as it was.
bool feed_pattern_compile(std::string_view text, FeedPattern *pattern, std::string *error) {
  FeedPattern made;
  size_t begin = 0, end = text.size();
  while (begin < end && is_blank(text[begin])) ++begin;
  while (end > begin && is_blank(text[end - 1])) --end;
  text = text.substr(begin, end - begin);
  if (text.size() > FEED_PATTERN_MAX) {
    *error = "a pattern is at most " + std::to_string(FEED_PATTERN_MAX) + " characters long";
    return false;
  }
  for (char c : text) {
    // The cast matters where char is signed: UTF-8 bytes would be negative and count as below 32.
    // Refusing NUL also means regcomp sees the whole expression.
    if (static_cast<unsigned char>(c) < 32 || c == 127) {
      *error = "a pattern holds no control characters";
      return false;
    }
  }
  made.text = std::string(text);
  // A lone "/" is both first and last character, so the length test makes it a word.
  if (text.size() >= 2 && text.front() == '/' && text.back() == '/') {
    std::string body(text.substr(1, text.size() - 2));
    if (has_back_reference(body)) {
      *error = "a regular expression may not refer back to a group (\\1 to \\9): " + made.text;
      return false;
    }
    auto *compiled = new regex_t;
    int code = regcomp(compiled, body.c_str(), REG_EXTENDED | REG_ICASE | REG_NOSUB);
    if (code != 0) {
      char message[128];
      regerror(code, compiled, message, sizeof message);
      delete compiled;  // regfree is for compiled expressions only
      *error = "not a valid regular expression (" + std::string(message) + "): " + made.text;
      return false;
    }
    // The deleter pairs regfree with delete, since regcomp allocates memory inside the regex_t.
    made.regex = std::shared_ptr<regex_t>(compiled, [](regex_t *r) {
      regfree(r);
      delete r;
    });
  } else {
    std::string words = lowered(text);
    size_t at = 0;
    while (at < words.size()) {
      while (at < words.size() && is_blank(words[at])) ++at;
      size_t stop = at;
      while (stop < words.size() && !is_blank(words[stop])) ++stop;
      if (stop > at) made.words.push_back(words.substr(at, stop - at));
      at = stop;
    }
  }
  *pattern = std::move(made);
  return true;
}

bool feed_pattern_empty(const FeedPattern &pattern) { return !pattern.regex && pattern.words.empty(); }

bool feed_pattern_matches(const FeedPattern &pattern, std::string_view title, bool every) {
  std::string cut(title.substr(0, FEED_TITLE_MAX));
  // A NUL would end the text regexec sees; the rest of the title is still
  // what the user filters on.
  std::replace(cut.begin(), cut.end(), '\0', ' ');
  // `every` plays no part here, and any error from regexec counts as no match.
  if (pattern.regex) return regexec(pattern.regex.get(), cut.c_str(), 0, nullptr, 0) == 0;
  std::string haystack = lowered(cut);
  for (const std::string &word : pattern.words) {
    // Words match as substrings: "art" is found in "Smart".
    bool found = haystack.find(word) != std::string::npos;
    if (every && !found) return false;
    if (!every && found) return true;
  }
  // Reached when all words were found (`every`) or none was (otherwise).
  return every;
}

bool feed_filter_takes(const FeedFilter &filter, std::string_view title) {
  // Exclude has the last word: with include "linux iso" and exclude "beta", "Linux ISO beta"
  // passes this line and is refused by the next.
  if (!feed_pattern_empty(filter.include) && !feed_pattern_matches(filter.include, title, true)) return false;
  if (!feed_pattern_empty(filter.exclude) && feed_pattern_matches(filter.exclude, title, false)) return false;
  return true;
}
