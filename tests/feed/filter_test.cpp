// Which titles a feed's include and exclude patterns take, and that a
// user's regular expression cannot hold the watcher for long.
#include "filter.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

FeedFilter filter(const char *include, const char *exclude) {
  FeedFilter made;
  std::string error;
  EXPECT_TRUE(feed_pattern_compile(include, &made.include, &error)) << error;
  EXPECT_TRUE(feed_pattern_compile(exclude, &made.exclude, &error)) << error;
  return made;
}

TEST(FeedFilter, TakesWhatIncludeMatchesAndExcludeDoesNot) {
  struct Case {
    const char *include, *exclude, *title;
    bool taken;
  } cases[] = {
      {"", "", "anything", true},
      // Words: every include word, case-blind, anywhere in the title.
      {"show 1080P", "", "The.Show.S01E01.1080p", true},
      {"show 1080p", "", "The.Show.S01E01.720p", false},
      // Any one exclude word leaves the item out.
      {"", "cam  ts", "Film TS", false},
      {"", "cam ts", "Film 2160p", true},
      {"show", "720p", "Show 720P", false},
      // Between slashes: an extended regular expression, case-blind.
      {"/^show s0[1-2]e[0-9]+/", "", "SHOW S02E10", true},
      {"/^show s0[1-2]e[0-9]+/", "", "Show S03E10", false},
      {"", "/(cam|ts)$/", "Film CAM", false},
      // One slash is a word, not an expression.
      {"/show", "", "a/show", true},
      // A NUL in a title does not hide what follows it from the pattern.
      {"/b$/", "", "a?b", true},
  };
  for (const Case &c : cases) {
    std::string title = c.title;
    for (char &ch : title)
      if (ch == '?') ch = '\0';
    EXPECT_EQ(feed_filter_takes(filter(c.include, c.exclude), title), c.taken)
        << "include " << c.include << ", exclude " << c.exclude << ", title " << c.title;
  }
}

TEST(FeedFilter, RefusesPatternsItCannotBound) {
  const char *refused[] = {"/(/", "/a{1,2/", "/(a)\\1/", "a\tb"};
  for (const char *text : refused) {
    FeedPattern pattern;
    std::string error;
    EXPECT_FALSE(feed_pattern_compile(text, &pattern, &error)) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
  FeedPattern pattern;
  std::string error;
  EXPECT_FALSE(feed_pattern_compile(std::string(FEED_PATTERN_MAX + 1, 'a'), &pattern, &error));
  EXPECT_TRUE(feed_pattern_compile(std::string(FEED_PATTERN_MAX, 'a'), &pattern, &error)) << error;
  // An escaped backslash before a digit is no back-reference.
  EXPECT_TRUE(feed_pattern_compile("/a\\\\1/", &pattern, &error)) << error;
}

TEST(FeedFilter, NestedRepetitionOnALongTitleEndsQuickly) {
  FeedFilter nested = filter("/^(a+)+$/", "/(a|aa)*c/");
  // Only the first FEED_TITLE_MAX bytes are matched: the 'b' is in them.
  std::string title(FEED_TITLE_MAX - 1, 'a');
  title += 'b';
  title += std::string(100000, 'a');
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(feed_filter_takes(nested, title));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
}

}  // namespace
