#include "feed_watch.h"

#include "commands.h"
#include "engine.h"
#include "feed.h"
#include "feed_list.h"
#include "feed_taken.h"
#include "server.h"
#include "url_fetch.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

FeedWatcher *watcher = nullptr;

// The feed's last word for the panel's settings page: when, what it said,
// and how many torrents it brought since the daemon started.
time_t last_word_at = 0;
std::string last_word;
unsigned taken = 0;

// The feeds (never empty: the first is the settings' URL for new torrents)
// and the history of what they brought.
std::string feeds_path;
std::vector<FeedEntry> feeds(1);
TakenHistory history;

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

// What the watcher follows: the feeds switched on, with their filters. The
// list was checked when it was set or read, so every filter compiles.
void follow_feeds() {
  if (!watcher) return;
  std::vector<FeedSource> sources;
  for (const FeedEntry &entry : feeds) {
    FeedSource source;
    std::string error;
    FeedEntry patterns = entry;
    patterns.url.clear();  // a first URL that is no http one is the watcher's to report
    if (!entry.on || entry.url.empty() || !feed_entry_check(patterns, &source.filter, &error)) continue;
    source.url = entry.url;
    sources.push_back(std::move(source));
  }
  feed_watcher_set_feeds(watcher, sources);
}

// The first feed's URL lives in the settings, whose own rules may keep one
// the feed list would not take ("off", a word): the list shows it as it is.
void save_feeds() {
  std::vector<FeedEntry> kept = feeds;
  kept[0].url.clear();
  if (!feed_list_save(feeds_path, kept)) write_line(time(nullptr), "feeds: cannot write " + feeds_path);
}

void save_history() {
  if (!taken_save(&history)) write_line(time(nullptr), "feeds: cannot write " + history.path);
}

// "ok added NAME": the torrent's name; any other answer as it is.
std::string outcome(bool added, const std::string &reply) {
  std::string text = reply;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (added && text.rfind("ok added ", 0) == 0) return text.substr(9);
  return (added ? "" : "not added: ") + text;
}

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
    TakenEntry entry;
    entry.when = time(nullptr);
    entry.feed = item.feed_url;
    entry.key = clean(item.key);
    entry.title = clean(item.title.substr(0, FEED_TITLE_MAX));
    entry.torrent = clean(outcome(added, reply).substr(0, 300));
    taken_add(&history, std::move(entry));
    save_history();
    feed_watcher_done(watcher, &item, added, reply);
  }
}

bool starts_with(const char *bytes, size_t length, const char *word) {
  size_t n = strlen(word);
  return length >= n && memcmp(bytes, word, n) == 0;
}

bool same(const char *bytes, size_t length, const char *word) {
  return length == strlen(word) && memcmp(bytes, word, length) == 0;
}

// A feed's number as the commands give it: 1 to `most`.
bool feed_number(std::string_view word, size_t most, size_t *index) {
  uint64_t n;
  if (word.size() > 2 || !feed_decimal(word, most, &n) || n < 1) return false;
  *index = static_cast<size_t>(n - 1);
  return true;
}

// "feedlist": "feed N on|off URL INCLUDE EXCLUDE" per feed, then
// "feeds COUNT MAX", which tells a reader the answer came whole.
void list_feeds(std::string *reply) {
  const DaemonSettings *settings = engine_settings();
  if (settings) feeds[0].url = settings->new_torrent_url;
  for (size_t i = 0; i < feeds.size(); ++i) {
    const FeedEntry &e = feeds[i];
    detail_line(reply, {"feed", std::to_string(i + 1), e.on ? "on" : "off", e.url, e.include, e.exclude});
  }
  detail_line(reply, {"feeds", std::to_string(feeds.size()), std::to_string(FEEDS_MAX)});
}

// "feedput N on|off URL INCLUDE EXCLUDE" (fields as feed_field_encode
// makes them): changes feed N, or adds it as the next one.
void put_feed(std::string_view args, std::string *reply) {
  size_t blank = args.find(' ');
  size_t index = 0;
  FeedEntry entry;
  if (blank == std::string_view::npos || !feed_number(args.substr(0, blank), std::min(feeds.size() + 1, FEEDS_MAX), &index)) {
    reply->append("refused: no such feed (at most " + std::to_string(FEEDS_MAX) + "); nothing changed\n");
    return;
  }
  if (!feed_entry_parse(args.substr(blank + 1), &entry)) {
    reply->append("refused: not a feed (\"on|off URL INCLUDE EXCLUDE\"); nothing changed\n");
    return;
  }
  std::string error;
  if (!feed_entry_check(entry, nullptr, &error)) {
    reply->append("refused: " + error + "; nothing changed\n");
    return;
  }
  if (index == 0) {
    // The settings keep the first URL; they call back feed_watch_settings.
    const DaemonSettings *settings = engine_settings();
    if (settings && entry.url != settings->new_torrent_url) {
      DaemonSettings updated = *settings;
      std::string line = "newtorrenturl " + (entry.url.empty() ? std::string("-") : entry.url);
      if (settings_apply_line(&updated, line.data(), line.size())) engine_apply_settings(&updated);
    }
    entry.url = engine_settings() ? engine_settings()->new_torrent_url : entry.url;
  }
  if (index == feeds.size()) feeds.push_back(entry);
  else feeds[index] = entry;
  save_feeds();
  follow_feeds();
  reply->append("ok\n");
}

// "feeddel N": the first feed is emptied (its URL is the settings'), any
// other removed, the later ones moving up.
void delete_feed(std::string_view args, std::string *reply) {
  size_t index = 0;
  if (!feed_number(args, feeds.size(), &index)) {
    reply->append("refused: no such feed; nothing changed\n");
    return;
  }
  if (index == 0) {
    put_feed("1 on - - -", reply);
    return;
  }
  feeds.erase(feeds.begin() + static_cast<std::ptrdiff_t>(index));
  save_feeds();
  follow_feeds();
  reply->append("ok\n");
}

// "feedtaken": "taken ID WHEN FEED TITLE TORRENT" per entry, newest first,
// then "end COUNT".
void list_taken(std::string *reply) {
  for (auto e = history.entries.rbegin(); e != history.entries.rend(); ++e)
    detail_line(reply, {"taken", std::to_string(e->id), std::to_string(e->when), e->feed, e->title, e->torrent});
  detail_line(reply, {"end", std::to_string(history.entries.size())});
}

// "feedforget ID" or "feedforget all": the entries go, and so do their
// keys, so that a feed still offering an item gives it again.
void forget_taken(std::string_view args, std::string *reply) {
  std::vector<std::string> keys;
  bool all = args == "all";
  for (auto e = history.entries.begin(); e != history.entries.end();) {
    if (all || std::to_string(e->id) == args) {
      keys.push_back(e->key);
      e = history.entries.erase(e);
    } else {
      ++e;
    }
  }
  if (keys.empty() && !all) {
    reply->append("refused: no such taken item; nothing changed\n");
    return;
  }
  save_history();
  std::string error;
  if (watcher && !feed_watcher_forget(watcher, keys, &error)) write_line(time(nullptr), "feeds: " + error);
  reply->append("ok forgot " + std::to_string(keys.size()) + "\n");
}

bool feed_command(const char *bytes, size_t length, std::string *reply) {
  if (same(bytes, length, "feedlist")) {
    list_feeds(reply);
  } else if (same(bytes, length, "feedtaken")) {
    list_taken(reply);
  } else if (starts_with(bytes, length, "feedput ")) {
    put_feed(std::string_view(bytes + 8, length - 8), reply);
  } else if (starts_with(bytes, length, "feeddel ")) {
    delete_feed(std::string_view(bytes + 8, length - 8), reply);
  } else if (starts_with(bytes, length, "feedforget ")) {
    forget_taken(std::string_view(bytes + 11, length - 11), reply);
  } else {
    return false;
  }
  return true;
}

}  // namespace

bool feed_watch_start(const std::string &state_dir, unsigned interval_seconds, std::string *error) {
  FeedOptions options;
  options.seen_path = state_dir + "/feed-taken";
  options.interval_seconds = interval_seconds;
  options.log = log_line;
  watcher = feed_watcher_start(&options, error);
  if (!watcher || !url_fetch_start(log_fetch, error)) return false;
  feeds_path = state_dir + "/feeds";
  feeds = feed_list_load(feeds_path);
  if (feeds.empty()) feeds.emplace_back();
  taken_load(&history, state_dir + "/feed-history");
  serve_watch(feed_watcher_fd(watcher), take_items, nullptr);
  set_feed_report(report);
  set_feed_commands(feed_command);
  return true;
}

void feed_watch_settings(const DaemonSettings *settings) {
  if (!watcher || !settings) return;
  feeds[0].url = settings->new_torrent_url;
  follow_feeds();
}

void feed_watch_stop() {
  url_fetch_stop();
  feed_watcher_stop(watcher);
  watcher = nullptr;
}
