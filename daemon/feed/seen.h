// The items already taken from feeds, remembered across restarts.
//
// An append-only file of keys, one per line. A line is written with a single
// write and flushed to the disk before the item is handed to the engine, so
// an item is added at most once even if the daemon dies right after. A last
// line without its line feed (a write cut by a crash) is not trusted.
#pragma once

#include <string>
#include <unordered_set>

struct SeenStore {
  std::string path;
  int fd = -1;
  bool needs_line_feed = false;  // the file ends in a cut line
  std::unordered_set<std::string> keys;
};

// Reads the keys of `path`, creating the file when missing, and keeps it open
// for appending.
bool seen_open(SeenStore *store, const std::string &path, std::string *error);
bool seen_contains(const SeenStore *store, const std::string &key);
// Remembers `key` (which holds no line feed) in memory and on disk. A key
// already known is not written again.
bool seen_add(SeenStore *store, const std::string &key, std::string *error);
void seen_close(SeenStore *store);
