// Which items of a feed are taken: an include and an exclude pattern, each a
// list of words matched case-blind or, written between slashes ("/.../"), an
// extended regular expression, also case-blind.
//
// Words narrow in both places: an item is included when its title holds
// every include word, and excluded when it holds any exclude word, so that
// more words always mean fewer items taken. An empty include takes all.
//
// The patterns come from the browser: a pattern is at most
// FEED_PATTERN_MAX bytes, a regular expression may not refer back to a group
// (the one construct whose matching time is not bounded by the text's length
// in the POSIX engine), and the title is cut to FEED_TITLE_MAX bytes before
// matching.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <regex.h>

constexpr size_t FEED_PATTERN_MAX = 200;
constexpr size_t FEED_TITLE_MAX = 300;

struct FeedPattern {
  std::string text;                // as the user wrote it, blanks around it trimmed
  std::vector<std::string> words;  // lower-case; empty with a regular expression
  std::shared_ptr<regex_t> regex;  // shared by copies, freed with the last one
};

// Answers false with a message fit for the user when `text` is too long,
// holds a control character, or is an invalid regular expression or one
// with a back-reference.
bool feed_pattern_compile(std::string_view text, FeedPattern *pattern, std::string *error);

bool feed_pattern_empty(const FeedPattern &pattern);

// `every`: all words must be in the title (include); otherwise any one
// suffices (exclude). A regular expression matches anywhere in the title.
bool feed_pattern_matches(const FeedPattern &pattern, std::string_view title, bool every);

struct FeedFilter {
  FeedPattern include, exclude;
};

bool feed_filter_takes(const FeedFilter &filter, std::string_view title);
