// Single .torrent files fetched by URL on request (a remote app's "add this
// address"), one at a time in a thread of its own with the feed watcher's
// fetcher and limits, so the daemon's loop never waits for a server.
//
// Each URL queued gets a ticket; the finished download is handed to the
// daemon's thread, which learns of it through a descriptor it watches and
// takes it. Memory stays bounded: at most URL_QUEUE_MAX URLs wait, and the
// thread holds one body at a time until the daemon has taken it.
#pragma once

#include "fetch.h"

#include <cstdint>
#include <string>

constexpr size_t URL_QUEUE_MAX = 8;

struct UrlFetched {
  uint32_t ticket = 0;
  std::string url;
  bool ok = false;
  std::string error;  // why not, in a few words
  FetchBody body;     // the .torrent file's bytes when ok
};

struct UrlQueue;

UrlQueue *url_queue_start(const FetchLimits *limits);
// Queues `url` (http or https, as feed_clean_link takes it) and answers its
// ticket, or 0 with the reason in `error` (not such a URL, the queue full).
uint32_t url_queue_add(UrlQueue *queue, const std::string &url, std::string *error);
// Becomes readable when a fetch has ended (non-blocking eventfd).
int url_queue_fd(const UrlQueue *queue);
// Takes the next ended fetch, if any.
bool url_queue_take(UrlQueue *queue, UrlFetched *fetched);
// Stops the thread (ending a transfer within about a second) and frees all.
void url_queue_stop(UrlQueue *queue);
