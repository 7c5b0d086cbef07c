// The items already taken from feeds, remembered across restarts.
//
// An append-only file of keys, one per line. A line is written with a single
// write and flushed to the disk before the item is handed to the engine, so
// an item is added at most once even if the daemon dies right after. A last
// line without its line feed (a write cut by a crash) is not trusted.
//
// Only the most recent keys are kept, so that a feed offering new items on
// every fetch cannot grow the file and the memory for ever. A key counts as
// recent when it was taken or when the feed last listed it (seen_touch), so
// a key is forgotten only once no feed has listed it for as many newer keys
// as the bound: with the bound at least the number of items one answer can
// hold, no item of the feed being watched is ever forgotten and taken again.
// The file is rewritten with the kept keys (to a new file renamed over the
// old one) once it holds twice as many lines.
#pragma once

#include "parse.h"

#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

constexpr size_t SEEN_KEYS_MAX = FEED_ITEMS_MAX;

struct SeenStore {
  std::string path;
  int fd = -1;
  bool needs_line_feed = false;  // the file ends in a cut line
  size_t max_keys = SEEN_KEYS_MAX;
  size_t file_lines = 0;  // lines in the file, forgotten keys included
  std::list<std::string> order;  // least recent first
  std::unordered_map<std::string_view, std::list<std::string>::iterator> keys;  // views into `order`
};

// Reads the keys of `path` (the most recent `store->max_keys` of them),
// creating the file when missing, and keeps it open for appending.
bool seen_open(SeenStore *store, const std::string &path, std::string *error);
bool seen_contains(const SeenStore *store, const std::string &key);
// Answers whether `key` is known and, if so, makes it the most recent.
bool seen_touch(SeenStore *store, const std::string &key);
// Remembers `key` (which holds no line feed) in memory and on disk, as the
// most recent. A key already known is not written again.
bool seen_add(SeenStore *store, const std::string &key, std::string *error);
// Forgets the keys (those not known are passed over) and rewrites the file
// without them, so that their items may be taken again.
bool seen_forget(SeenStore *store, const std::vector<std::string> &keys, std::string *error);
void seen_close(SeenStore *store);
