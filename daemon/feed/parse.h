// What a feed's address answers, and the torrent links found in it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Longest item link accepted; longer ones are skipped.
constexpr size_t FEED_LINK_MAX = 2048;
// Items kept from one answer; the rest of a longer feed is ignored.
constexpr size_t FEED_ITEMS_MAX = 10000;
// Longest item title kept.
constexpr size_t FEED_TITLE_LENGTH = 300;

enum class FeedAnswer {
  torrent,     // a single .torrent file (bencoded dictionary)
  magnet,      // a single magnet link
  feed,        // an RSS or Atom document; its items' links were collected
  not_a_feed,  // anything else, a malformed document, or one declaring entities
};

// Where the content of an answer begins, after a byte order mark and blanks.
size_t feed_body_start(const char *data, size_t length);

// Classifies the body of an answer (from feed_body_start on). For a feed, appends one link per item
// (the .torrent URL or magnet link the item offers, http, https or magnet
// only) to `links`; for a magnet answer, the link itself. `reason` says why
// an answer is not a feed.
//
// With `titles`, a feed's items also append their <title> (at most
// FEED_TITLE_LENGTH bytes, empty when missing), one for each link; a single
// torrent file or magnet link appends none.
FeedAnswer feed_parse(const char *data, size_t length, std::vector<std::string> *links, std::string *reason,
                      std::vector<std::string> *titles = nullptr);

// Trims blanks around a link and answers whether it is one the feed may hand
// over: http://, https:// or magnet:?, no control characters or blanks
// inside, at most FEED_LINK_MAX bytes.
bool feed_clean_link(std::string *link);

bool feed_link_is_magnet(const std::string &link);

// The key under which an item is remembered once taken: for a magnet link
// its info-hash ("btih:" and 40 lower-case hex digits, whichever encoding the
// link used; "btmh:" for a v2 hash), so that the same torrent with other
// trackers counts as the same item; otherwise the link itself.
std::string feed_item_key(const std::string &link);
