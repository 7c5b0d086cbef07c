// The feed watcher: follows the URL for new torrents in a thread of its own.
//
// The thread fetches the URL as soon as it is set and then every interval.
// The answer may be an RSS or Atom feed whose items link to .torrent files or
// magnet links, a single .torrent file, or a magnet link. For each item not
// taken before, it downloads the .torrent file and hands the item to the
// daemon's thread, which learns of it through a descriptor it watches, takes
// it (which remembers it for good), adds it and reports the outcome. One line
// per fetch goes to the log: what was added, or why nothing was.
//
// Memory stays bounded by the size ceiling: the watcher holds one answer or
// one .torrent file at a time and waits until the daemon has dealt with an
// item before it downloads the next.
#pragma once

#include "fetch.h"
#include "filter.h"

#include <string>
#include <vector>

struct FeedOptions {
  std::string seen_path;  // the file of taken items
  unsigned interval_seconds = 900;
  // New items downloaded and handed over per fetch; a longer feed is taken
  // in steps, one per interval.
  unsigned items_per_fetch = 50;
  FetchLimits limits;
  // Where the line of each fetch goes; null: standard error.
  void (*log)(void *context, const std::string &line) = nullptr;
  void *log_context = nullptr;
};

struct FeedItem {
  std::string key;       // what is remembered once taken
  std::string link;      // the .torrent file's URL or the magnet link
  std::string feed_url;  // the URL that offered it
  std::string title;     // the item's title in the feed, or its link without one
  bool is_magnet = false;
  FetchBody torrent;     // the .torrent file's bytes; empty for a magnet
};

struct FeedWatcher;

// Reads the taken items, watching no URL yet (the thread starts with the
// first URL). Answers null (and why) when the file of taken items cannot be
// opened.
FeedWatcher *feed_watcher_start(const FeedOptions *options, std::string *error);

// Watches `url` from now on, fetching it at once; a fetch of the previous URL
// under way is abandoned. The same URL again changes nothing; an empty one
// stops the watch.
void feed_watcher_set_url(FeedWatcher *watcher, const char *url);

// One of several feeds watched: its URL and which of its items are taken.
struct FeedSource {
  std::string url;
  FeedFilter filter;
};
// Watches these feeds from now on, each fetched in turn at once and then
// every interval; as set_url, the same list again changes nothing and an
// empty one stops the watch. An item the filter leaves out is not
// remembered: a later filter may take it.
void feed_watcher_set_feeds(FeedWatcher *watcher, const std::vector<FeedSource> &feeds);

// Forgets a taken item's key, so that the feed offering it gives it again;
// the feeds are fetched again at once. Answers false when the file of taken
// items could not be rewritten (the key is forgotten until the restart).
bool feed_watcher_forget(FeedWatcher *watcher, const std::vector<std::string> &keys, std::string *error);

// Becomes readable when an item is waiting (non-blocking eventfd).
int feed_watcher_fd(const FeedWatcher *watcher);

// Takes the next waiting item, if any, and remembers its key on disk before
// answering, so that the item is never offered again, even after a crash
// during the add. Each item taken must be answered with feed_watcher_done.
bool feed_watcher_take(FeedWatcher *watcher, FeedItem *item);
// Reports what became of a taken item (`reply`: the engine's answer).
void feed_watcher_done(FeedWatcher *watcher, const FeedItem *item, bool added, const std::string &reply);

// Stops the thread (ending a transfer within about a second) and frees all.
void feed_watcher_stop(FeedWatcher *watcher);
