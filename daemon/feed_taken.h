// The history of items taken from the feeds, for the user to see and clear:
// when, from which feed, the item's title and what it became. Kept in
// STATE_DIR/feed-history, the most recent FEED_TAKEN_MAX entries, one line
// each: "taken ID WHEN FEED KEY TITLE TORRENT", fields encoded as the feed
// list's. The file may sit on a stick others write: read as hostile, a line
// that does not parse is left out.
//
// The history is what the user sees; what keeps an item from being taken
// twice is the feed watcher's own file of taken keys, which forgetting an
// entry here clears too.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

constexpr size_t FEED_TAKEN_MAX = 200;

struct TakenEntry {
  uint32_t id = 0;
  int64_t when = 0;  // seconds since the epoch
  std::string feed, key, title, torrent;
};

struct TakenHistory {
  std::string path;
  uint32_t next_id = 1;
  std::deque<TakenEntry> entries;  // oldest first
};

void taken_load(TakenHistory *history, const std::string &path);
// Replaces the file crash-safely; false with errno set.
bool taken_save(const TakenHistory *history);
// Adds an entry (its id given here), forgetting the oldest beyond the bound.
void taken_add(TakenHistory *history, TakenEntry entry);
