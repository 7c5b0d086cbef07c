// The feeds fenlowd watches, as kept in STATE_DIR/feeds and sent by the
// "feedput" command: each with an on/off switch, its URL and its include
// and exclude patterns.
//
// The first feed's URL is the URL for new torrents of the settings (the
// options page's "newtorrenturl"): the settings keep it, and the file keeps
// only that feed's switch and patterns.
//
// The file is one line per feed, "feed on|off URL INCLUDE EXCLUDE", each
// field encoded as feed_field_encode does; it may sit on a stick others
// write, so it is read as hostile: a line that does not parse, or a feed
// the checks refuse, is left out.
#pragma once

#include "filter.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

constexpr size_t FEEDS_MAX = 16;
// The settings' own bound for the first feed's URL (SETTINGS_URL_MAX).
constexpr size_t FEED_URL_MAX = 900;

struct FeedEntry {
  bool on = true;
  std::string url, include, exclude;
};

// One field as one word: empty as "-", and '%', blanks and control
// characters (and a field that is "-") as %XX.
std::string feed_field_encode(std::string_view field);
// The reverse; false for a bad escape or a control character in the result.
bool feed_field_decode(std::string_view word, std::string *field);

// Checks a feed and compiles its patterns. An empty URL is an unused feed;
// any other is an http or https URL without blanks of at most FEED_URL_MAX
// bytes. Answers false with a message for the user.
bool feed_entry_check(const FeedEntry &entry, FeedFilter *filter, std::string *error);

// "feed on|off URL INCLUDE EXCLUDE" as the file and "feedput" carry it
// (without "feed "); false when it does not parse.
bool feed_entry_parse(std::string_view words, FeedEntry *entry);
std::string feed_entry_words(const FeedEntry &entry);

// A number the feeds' files and commands carry: 1 to 19 decimal digits, at
// most `limit`.
bool feed_decimal(std::string_view word, uint64_t limit, uint64_t *value);

// Reads the file (missing or unreadable: no feeds); at most FEEDS_MAX kept.
std::vector<FeedEntry> feed_list_load(const std::string &path);
// Replaces the file crash-safely; false with errno set.
bool feed_list_save(const std::string &path, const std::vector<FeedEntry> &feeds);
