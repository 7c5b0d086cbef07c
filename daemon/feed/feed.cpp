/*
 * Follows a list of feed URLs on a background thread and passes new entries, one at a time, to the
 * daemon's own thread. A round downloads each feed, drops entries already remembered or left out
 * by the filter, fetches the torrent files, then queues an item and signals an eventfd. The
 * daemon's thread must answer each item it takes with feed_watcher_done, because the background
 * thread sleeps until then. One mutex guards the shared state, and a generation counter cuts a
 * running round short when the list or the remembered entries change.
 */
#include "feed.h"

#include "parse.h"
#include "seen.h"
#include "worker_thread.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include <csignal>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// At most this many entries of each kind are named in a fetch's log line.
constexpr size_t LOG_NAMES_MAX = 5;

// What became of one entry, kept for the fetch's closing log line.
struct Outcome {
  std::string link;
  std::string detail;  // empty when added
};

}  // namespace

// Created by feed_watcher_start and freed by feed_watcher_stop. The daemon's thread and the
// watcher's thread both work on it.
struct FeedWatcher {
  FeedOptions options;
  int event_fd = -1;
  std::thread thread;

  // Read by the transfer's cancel check without the lock.
  std::atomic<bool> stopping{false};
  // Raised under the mutex for a new list or forgotten keys. A round that began with an older
  // number gives up, and the next starts without waiting for the interval.
  std::atomic<uint64_t> generation{0};

  // Guards the feeds, the seen store, the queue, awaiting_done and both outcome lists. It is not
  // recursive and is never held during a download.
  std::mutex mutex;
  // Serves both waits of the watcher's thread, the pause between rounds and the wait for an item's
  // answer, so each wait checks its own condition.
  std::condition_variable changed;
  std::vector<FeedSource> feeds;
  SeenStore seen;
  std::deque<FeedItem> ready;
  // True from the moment an item is queued until feed_watcher_done; it keeps the queue to one item
  // at a time.
  bool awaiting_done = false;
  std::vector<Outcome> added, not_added;
};

namespace {

// Runs on either thread and at times with the mutex held, so the log callback must not call back
// into the watcher: it would lock the same mutex twice.
void write_log(FeedWatcher *watcher, const std::string &line) {
  if (watcher->options.log) {
    watcher->options.log(watcher->options.log_context, line);
    return;
  }
  std::string text = "fenlowd: " + line + "\n";
  ssize_t ignored = write(2, text.data(), text.size());
  (void)ignored;
}

// Ties a transfer to the generation its round started with, for fetch_abandoned to compare.
struct FetchContext {
  FeedWatcher *watcher;
  uint64_t generation;
};

bool fetch_abandoned(void *context) {
  auto *fetch = static_cast<FetchContext *>(context);
  return fetch->watcher->stopping.load() || fetch->watcher->generation.load() != fetch->generation;
}

// Cleaning works on a copy and must leave it unchanged, so a URL that would need cleaning first is
// not accepted as it stands.
bool is_http_url(const std::string &url) {
  std::string link = url;
  return feed_clean_link(&link) && link == url && !feed_link_is_magnet(url);
}

// A single .torrent file at the feed's URL is remembered by its content, so
// that an address which always serves the latest release keeps working.
std::string content_key(const std::string &url, std::string_view bytes) {
  uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (char c : bytes) {
    // The cast stops a byte of 0x80 or more from being sign-extended where char is signed, which
    // would give another hash and so another key for the same file.
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  return url + "#" + hex;
}

// A torrent file is one bencoded dictionary, which opens with 'd' and closes with 'e'. Looking at
// both ends turns away an HTML error page without parsing anything.
bool looks_like_torrent(std::string_view bytes) {
  return bytes.size() >= 2 && bytes.front() == 'd' && bytes.back() == 'e';
}

// Adds one part to a log line that must not be empty, since its last character picks the
// separator: a blank after the prefix's colon, otherwise "; ". Seven outcomes print as five names
// and ", and 2 more".
void append_names(std::string *line, const char *what, const std::vector<Outcome> &outcomes) {
  if (outcomes.empty()) return;
  *line += line->back() == ':' ? " " : "; ";
  *line += what;
  *line += ' ';
  *line += std::to_string(outcomes.size());
  *line += " (";
  for (size_t i = 0; i < outcomes.size() && i < LOG_NAMES_MAX; ++i) {
    if (i) *line += ", ";
    *line += outcomes[i].link;
    if (!outcomes[i].detail.empty()) {
      *line += ": ";
      *line += outcomes[i].detail;
    }
  }
  if (outcomes.size() > LOG_NAMES_MAX) {
    *line += ", and ";
    *line += std::to_string(outcomes.size() - LOG_NAMES_MAX);
    *line += " more";
  }
  *line += ")";
}

// Hands an item to the daemon's thread and waits until it has been dealt
// with. Answers false when the watcher is stopping.
bool hand_over(FeedWatcher *watcher, FeedItem item) {
  std::unique_lock<std::mutex> lock(watcher->mutex);
  // Checked under the mutex, where feed_watcher_stop sets the flag, so no item is queued after the
  // stop.
  if (watcher->stopping) return false;
  watcher->ready.push_back(std::move(item));
  watcher->awaiting_done = true;
  uint64_t one = 1;
  ssize_t ignored = write(watcher->event_fd, &one, sizeof one);
  (void)ignored;
  // Waiting releases the mutex, which lets the daemon's thread take the item and answer. A new
  // generation does not end this wait; only the answer or a stop does.
  watcher->changed.wait(lock, [watcher] { return !watcher->awaiting_done || watcher->stopping; });
  return !watcher->stopping;
}

bool already_taken(FeedWatcher *watcher, const std::string &key) {
  std::lock_guard<std::mutex> lock(watcher->mutex);
  return seen_touch(&watcher->seen, key);
}

// Every item the answer lists counts as recent before any new one is taken,
// so that taking new items never pushes out one the feed still lists.
void touch_listed(FeedWatcher *watcher, const std::vector<std::string> &links) {
  std::lock_guard<std::mutex> lock(watcher->mutex);
  for (const std::string &link : links) seen_touch(&watcher->seen, feed_item_key(link));
}

// An item that can never be added (too large, not a torrent file) is
// remembered like a taken one, so it is not downloaded again every interval.
void remember_refused(FeedWatcher *watcher, const std::string &key) {
  std::string error;
  std::lock_guard<std::mutex> lock(watcher->mutex);
  if (!seen_add(&watcher->seen, key, &error)) write_log(watcher, "feed: " + error);
}

// One pass over one feed. Items that reach the daemon are recorded by feed_watcher_done in the
// shared lists, while refused and failed downloads stay local; the log line at the end joins the
// two.
void fetch_feed(FeedWatcher *watcher, const FeedSource &source, uint64_t generation) {
  const std::string &url = source.url;
  const std::string prefix = "feed " + url + ": ";
  FetchContext context{watcher, generation};
  FetchBody body;
  std::string error;
  FetchStatus status = fetch_url(url.c_str(), &watcher->options.limits, fetch_abandoned, &context, &body, &error);
  if (status == FetchStatus::cancelled) return;
  if (status != FetchStatus::ok) {
    write_log(watcher, prefix + "fetch failed: " + error + "; nothing changed");
    return;
  }
  std::vector<std::string> links, titles;
  std::string reason;
  FeedAnswer answer = feed_parse(body.data, body.size, &links, &reason, &titles);
  if (answer == FeedAnswer::not_a_feed) {
    write_log(watcher, prefix + "not a feed: " + reason + "; nothing changed");
    return;
  }
  {
    // Empties what the previous feed left, so that the closing line counts this fetch alone.
    std::lock_guard<std::mutex> lock(watcher->mutex);
    watcher->added.clear();
    watcher->not_added.clear();
  }
  std::vector<Outcome> failed, refused;
  size_t left_for_later = 0, left_out = 0;
  bool abandoned = false;  // for a new URL, or the daemon stopping

  if (answer == FeedAnswer::torrent) {
    // A server may put blanks or a byte order mark before the file: the
    // engine is handed the bencoded bytes alone.
    size_t start = feed_body_start(body.data, body.size);
    if (start) {
      // Source and target overlap, which memmove allows and memcpy does not.
      memmove(body.data, body.data + start, body.size - start);
      body.size -= start;
    }
    FeedItem item;
    // Hashed after the leading bytes are cut off, so a change in them alone does not make the file
    // look new.
    item.key = content_key(url, body.view());
    item.title = url;
    if (!feed_filter_takes(source.filter, item.title)) {
      ++left_out;
    } else if (!already_taken(watcher, item.key)) {
      item.link = url;
      item.feed_url = url;
      item.torrent = std::move(body);
      if (!hand_over(watcher, std::move(item))) return;
    }
  } else {
    // The links and titles are copies, so the feed's text need not stay in memory through the
    // downloads below.
    fetch_body_free(&body);
    touch_listed(watcher, links);
    std::unordered_set<std::string> tried;
    unsigned attempts = 0;
    for (size_t i = 0; i < links.size(); ++i) {
      const std::string &link = links[i];
      if (fetch_abandoned(&context)) {
        abandoned = true;
        break;
      }
      FeedItem item;
      item.key = feed_item_key(link);
      // The set catches an entry listed twice in one answer: a failed download is not remembered
      // in the store, so without the set it would be fetched again in the same pass.
      if (already_taken(watcher, item.key) || !tried.insert(item.key).second) continue;
      item.title = i < titles.size() && !titles[i].empty() ? titles[i] : link;
      // Entries left out are not remembered, so a later change of the filter can still let them
      // in. They do not use up an attempt either.
      if (!feed_filter_takes(source.filter, item.title)) {
        ++left_out;
        continue;
      }
      // Magnet links and failed downloads count as attempts too. The loop goes on only to count
      // the rest: with a limit of 2 and five new entries, 3 are left for later.
      if (attempts == watcher->options.items_per_fetch) {
        ++left_for_later;
        continue;
      }
      ++attempts;
      item.link = link;
      item.feed_url = url;
      item.is_magnet = feed_link_is_magnet(link);
      if (!item.is_magnet) {
        status = fetch_url(link.c_str(), &watcher->options.limits, fetch_abandoned, &context, &item.torrent, &error);
        if (status == FetchStatus::cancelled) {
          abandoned = true;
          break;
        }
        if (status == FetchStatus::too_large) {
          remember_refused(watcher, item.key);
          refused.push_back({link, error});
          continue;
        }
        if (status != FetchStatus::ok) {  // tried again at the next fetch
          failed.push_back({link, error});
          continue;
        }
        if (!looks_like_torrent(item.torrent.view())) {
          remember_refused(watcher, item.key);
          refused.push_back({link, "not a torrent file"});
          continue;
        }
      }
      if (!hand_over(watcher, std::move(item))) {
        abandoned = true;
        break;
      }
    }
  }

  std::string line = prefix;
  line.pop_back();  // the blank; append_names starts each part
  {
    std::lock_guard<std::mutex> lock(watcher->mutex);
    append_names(&line, "added", watcher->added);
    append_names(&line, "not added", watcher->not_added);
  }
  append_names(&line, "refused", refused);
  append_names(&line, "failed", failed);
  // A colon still at the end means that no part was added.
  if (line.back() == ':') line += " nothing new";
  if (left_out) line += "; " + std::to_string(left_out) + " left out by the filter";
  if (abandoned)
    line += "; the rest abandoned";
  else if (left_for_later)
    line += "; " + std::to_string(left_for_later) + " more new items left for the next fetch";
  write_log(watcher, line);
}

// The watcher thread's main loop. It holds the mutex while it decides and sleeps, and drops it for
// the downloads, since fetch_feed locks it again by itself.
void watch(FeedWatcher *watcher) {
  std::unique_lock<std::mutex> lock(watcher->mutex);
  uint64_t fetched = 0;  // the generation last fetched
  Clock::time_point next_fetch = Clock::now();
  // An interval of 0 becomes one second, so that the loop cannot spin without a pause.
  const auto interval = std::chrono::seconds(watcher->options.interval_seconds ? watcher->options.interval_seconds : 1);
  auto woken = [watcher, &fetched] { return watcher->stopping || watcher->generation != fetched; };
  bool any_watched = false;
  while (!watcher->stopping) {
    // When the generation moved during the last round, the sleep is skipped and the new list is
    // fetched at once. With nothing to watch, the sleep has no time limit.
    if (watcher->generation == fetched) {
      if (!any_watched)
        watcher->changed.wait(lock, woken);
      else
        watcher->changed.wait_until(lock, next_fetch, woken);
      if (watcher->stopping) break;
      if (watcher->generation == fetched && Clock::now() < next_fetch) continue;
    }
    bool changed = watcher->generation != fetched;
    // The generation and the list are copied under the same lock, so the number belongs to exactly
    // this list.
    fetched = watcher->generation;
    std::vector<FeedSource> feeds = watcher->feeds;
    // Counted from the start of the round: with an interval of 600 seconds, a round that takes 40
    // is followed by a pause of 560.
    next_fetch = Clock::now() + interval;
    any_watched = false;
    lock.unlock();
    for (const FeedSource &source : feeds) {
      if (watcher->stopping || watcher->generation != fetched) break;
      if (!is_http_url(source.url)) {
        // Anything else (such as "off") is not watched, as an empty URL;
        // said once for each change of the list.
        if (changed) write_log(watcher, "feed " + source.url + ": not an http or https URL, not watched");
        continue;
      }
      any_watched = true;
      fetch_feed(watcher, source, fetched);
    }
    lock.lock();
  }
}

// Order counts, so the same feeds in another order are a change.
bool same_feeds(const std::vector<FeedSource> &a, const std::vector<FeedSource> &b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].url != b[i].url || a[i].filter.include.text != b[i].filter.include.text ||
        a[i].filter.exclude.text != b[i].filter.exclude.text)
      return false;
  }
  return true;
}

}  // namespace

// Opens the store and the eventfd but starts no thread. On failure it releases what it had opened,
// sets the error and answers null.
FeedWatcher *feed_watcher_start(const FeedOptions *options, std::string *error) {
  auto *watcher = new FeedWatcher;
  watcher->options = *options;
  if (!seen_open(&watcher->seen, options->seen_path, error)) {
    delete watcher;
    return nullptr;
  }
  watcher->event_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (watcher->event_fd < 0) {
    *error = "cannot create an eventfd";
    seen_close(&watcher->seen);
    delete watcher;
    return nullptr;
  }
  return watcher;
}

// An empty URL gives an empty list, which ends the watching.
void feed_watcher_set_url(FeedWatcher *watcher, const char *url) {
  std::vector<FeedSource> feeds;
  if (*url) feeds.push_back({url, {}});
  feed_watcher_set_feeds(watcher, feeds);
}

// Applying an unchanged list returns early and causes no new fetch. The thread member is used
// outside the mutex, so calls must come from one thread.
void feed_watcher_set_feeds(FeedWatcher *watcher, const std::vector<FeedSource> &feeds) {
  std::vector<FeedSource> kept;
  for (const FeedSource &source : feeds)
    if (!source.url.empty()) kept.push_back(source);
  {
    std::lock_guard<std::mutex> lock(watcher->mutex);
    if (same_feeds(watcher->feeds, kept)) return;
    watcher->feeds = kept;
    ++watcher->generation;
    watcher->changed.notify_all();
  }
  // The thread starts with the first URL: a daemon that follows no feed
  // pays for no thread. The daemon's signals go to its own thread: the
  // watcher's thread (and libcurl's resolver threads it starts) block them.
  if (!watcher->thread.joinable() && !kept.empty()) {
    watcher->thread = worker_thread(watch, watcher);
  }
}

// Raises the generation even when the write fails. The running round gives up and a new one starts
// at once, so a forgotten entry the feed still lists can be taken again.
bool feed_watcher_forget(FeedWatcher *watcher, const std::vector<std::string> &keys, std::string *error) {
  std::lock_guard<std::mutex> lock(watcher->mutex);
  bool written = seen_forget(&watcher->seen, keys, error);
  ++watcher->generation;
  watcher->changed.notify_all();
  return written;
}

int feed_watcher_fd(const FeedWatcher *watcher) { return watcher->event_fd; }

bool feed_watcher_take(FeedWatcher *watcher, FeedItem *item) {
  // Drained before the queue is read: the other way round, a signal for an item queued in between
  // could be lost.
  worker_event_drain(watcher->event_fd);
  std::lock_guard<std::mutex> lock(watcher->mutex);
  if (watcher->ready.empty()) return false;
  *item = std::move(watcher->ready.front());
  watcher->ready.pop_front();
  std::string error;
  // Remembered when taken, before the engine has answered, so an item the engine turns down is not
  // offered again. A failed write is only logged, and the item is still handed out.
  if (!seen_add(&watcher->seen, item->key, &error)) write_log(watcher, "feed: " + error);
  return true;
}

// Call once for each item taken. The outcome is stored before awaiting_done is cleared, so it is
// in the list when hand_over returns.
void feed_watcher_done(FeedWatcher *watcher, const FeedItem *item, bool added, const std::string &reply) {
  // The reply's line ends are cut off because the text goes inside a log line.
  std::string detail = reply;
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
  std::lock_guard<std::mutex> lock(watcher->mutex);
  if (added)
    watcher->added.push_back({item->link, ""});
  else
    watcher->not_added.push_back({item->link, detail.empty() ? "refused" : detail});
  watcher->awaiting_done = false;
  watcher->changed.notify_all();
}

void feed_watcher_stop(FeedWatcher *watcher) {
  if (!watcher) return;
  {
    // Setting the flag under the mutex keeps the thread from missing the wakeup between checking
    // its condition and falling asleep.
    std::lock_guard<std::mutex> lock(watcher->mutex);
    watcher->stopping = true;
    watcher->changed.notify_all();
  }
  // The thread uses the descriptor, the store and the watcher itself, so it must have ended before
  // they are released. An item still queued was never remembered, so a later start can offer it
  // again.
  if (watcher->thread.joinable()) watcher->thread.join();
  close(watcher->event_fd);
  seen_close(&watcher->seen);
  delete watcher;
}
