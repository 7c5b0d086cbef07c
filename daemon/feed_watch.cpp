#include "feed_watch.h"

#include "commands.h"
#include "engine.h"
#include "feed.h"
#include "server.h"
#include "url_fetch.h"

#include <cstdio>
#include <ctime>

namespace {

FeedWatcher *watcher = nullptr;

// The feed's last word for the panel's settings page: when, what it said,
// and how many torrents it brought since the daemon started.
time_t last_word_at = 0;
std::string last_word;
unsigned taken = 0;

void report(std::string *reply) {
  if (last_word_at)
    detail_line(reply, {"feed", std::to_string(last_word_at), std::to_string(taken), last_word});
}

// The line may quote an engine's reply: no control character reaches the log.
std::string clean(const std::string &text) {
  std::string line = text;
  for (char &c : line) {
    if (static_cast<unsigned char>(c) < 32 || c == 127) c = '?';
  }
  return line;
}

void write_line(time_t now, const std::string &line) {
  struct tm local;
  char stamp[32] = "";
  if (localtime_r(&now, &local)) strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  fprintf(stderr, "%s fenlowd: %s\n", stamp, line.c_str());
}

void log_line(void *, const std::string &text) {
  last_word_at = time(nullptr);
  last_word = clean(text);
  write_line(last_word_at, last_word);
}

// A fetch by URL's line is not the feed's last word.
void log_fetch(void *, const std::string &text) { write_line(time(nullptr), clean(text)); }

// Runs on the daemon's thread: each item is added as "init" would, queued
// behind the active torrents like any other.
void take_items(void *) {
  FeedItem item;
  while (feed_watcher_take(watcher, &item)) {
    std::string origin = "feed " + item.feed_url, reply;
    bool added = item.is_magnet
                     ? engine_add_magnet(item.link.data(), item.link.size(), origin.c_str(), &reply)
                     : engine_add_torrent_data(item.torrent.data, item.torrent.size, origin.c_str(), &reply);
    if (added) ++taken;
    feed_watcher_done(watcher, &item, added, reply);
  }
}

}  // namespace

bool feed_watch_start(const std::string &state_dir, unsigned interval_seconds, std::string *error) {
  FeedOptions options;
  options.seen_path = state_dir + "/feed-taken";
  options.interval_seconds = interval_seconds;
  options.log = log_line;
  watcher = feed_watcher_start(&options, error);
  if (!watcher || !url_fetch_start(log_fetch, error)) return false;
  serve_watch(feed_watcher_fd(watcher), take_items, nullptr);
  set_feed_report(report);
  return true;
}

void feed_watch_settings(const DaemonSettings *settings) {
  if (watcher && settings) feed_watcher_set_url(watcher, settings->new_torrent_url);
}

void feed_watch_stop() {
  url_fetch_stop();
  feed_watcher_stop(watcher);
  watcher = nullptr;
}
