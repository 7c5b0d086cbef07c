/*
 * Downloads torrent files one at a time on a worker thread and hands each result back to the
 * caller's thread. A URL goes from url_queue_add into `waiting`, through run and fetch_url into
 * `done`, and out by url_queue_take, with an eventfd announcing each result. One mutex guards both
 * queues, and one condition variable signals a new URL, a taken result or the stop. url_queue_stop
 * must be the last call, as it frees the queue.
 */
#include "url_queue.h"

#include "parse.h"
#include "worker_thread.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <csignal>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

struct UrlQueue {
  FetchLimits limits;
  int event_fd = -1;
  std::thread thread;
  // Atomic because the fetch polls it through the callback below without holding the mutex.
  std::atomic<bool> stopping{false};

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::pair<uint32_t, std::string>> waiting;
  std::deque<UrlFetched> done;  // at most one: the thread waits until it is taken
  uint32_t last_ticket = 0;
};

namespace {

bool stopping(void *context) { return static_cast<UrlQueue *>(context)->stopping.load(); }

bool looks_like_torrent(std::string_view bytes) {
  // The size test keeps front() and back() off an empty view; "de", an empty dictionary, is the
  // shortest body accepted.
  return bytes.size() >= 2 && bytes.front() == 'd' && bytes.back() == 'e';
}

void run(UrlQueue *queue) {
  std::unique_lock<std::mutex> lock(queue->mutex);
  while (true) {
    // A finished result still in `done` holds back the next fetch, so no more than one body waits
    // in memory.
    queue->changed.wait(lock, [queue] { return queue->stopping || (!queue->waiting.empty() && queue->done.empty()); });
    if (queue->stopping) return;
    UrlFetched fetched;
    fetched.ticket = queue->waiting.front().first;
    fetched.url = std::move(queue->waiting.front().second);
    queue->waiting.pop_front();
    // Released for the length of the transfer, so that adding and taking never wait for a server.
    lock.unlock();
    FetchStatus status = fetch_url(fetched.url.c_str(), &queue->limits, stopping, queue, &fetched.body, &fetched.error);
    if (status == FetchStatus::ok) {
      // A server may put blanks or a byte order mark before the file.
      size_t start = feed_body_start(fetched.body.data, fetched.body.size);
      std::string_view bytes = fetched.body.view().substr(start);
      fetched.ok = looks_like_torrent(bytes);
      if (!fetched.ok) {
        fetched.error = "not a torrent file";
        fetch_body_free(&fetched.body);
      } else if (start) {
        // Source and target overlap when the leading bytes are dropped, which memmove allows and
        // memcpy does not.
        memmove(fetched.body.data, fetched.body.data + start, bytes.size());
        fetched.body.size = bytes.size();
      }
    }
    lock.lock();
    // A cancelled fetch leaves no result and no wake-up.
    if (status == FetchStatus::cancelled) return;
    queue->done.push_back(std::move(fetched));
    uint64_t one = 1;
    ssize_t ignored = write(queue->event_fd, &one, sizeof one);
    (void)ignored;
  }
}

}  // namespace

UrlQueue *url_queue_start(const FetchLimits *limits) {
  int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return nullptr;
  auto *queue = new UrlQueue;
  queue->limits = *limits;
  queue->event_fd = fd;
  return queue;
}

uint32_t url_queue_add(UrlQueue *queue, const std::string &url, std::string *error) {
  std::string link = url;
  // Comparing with the cleaned copy refuses a URL with blanks around it instead of trimming it
  // silently.
  if (!feed_clean_link(&link) || link != url || feed_link_is_magnet(url)) {
    *error = "not an http or https URL";
    return 0;
  }
  std::lock_guard<std::mutex> lock(queue->mutex);
  if (queue->waiting.size() >= URL_QUEUE_MAX) {
    *error = "too many URLs waiting to be fetched; try again later";
    return 0;
  }
  uint32_t ticket = ++queue->last_ticket;
  // 0 means failure to the caller, so the counter skips it on wrapping: after 4294967295 comes 1.
  if (ticket == 0) ticket = ++queue->last_ticket;
  queue->waiting.emplace_back(ticket, url);
  queue->changed.notify_all();
  // The thread starts with the first URL, blocking the daemon's signals as
  // the feed watcher's does.
  if (!queue->thread.joinable()) {
    // The new thread blocks on the mutex until this function returns, then finds the URL already
    // waiting.
    queue->thread = worker_thread(run, queue);
  }
  return ticket;
}

int url_queue_fd(const UrlQueue *queue) { return queue->event_fd; }

bool url_queue_take(UrlQueue *queue, UrlFetched *fetched) {
  // Drained before looking: a result arriving in between is taken now and costs one empty wake-up,
  // whereas draining afterwards could swallow its signal.
  worker_event_drain(queue->event_fd);
  std::lock_guard<std::mutex> lock(queue->mutex);
  if (queue->done.empty()) return false;
  *fetched = std::move(queue->done.front());
  queue->done.pop_front();
  queue->changed.notify_all();
  return true;
}

void url_queue_stop(UrlQueue *queue) {
  if (!queue) return;
  {
    std::lock_guard<std::mutex> lock(queue->mutex);
    queue->stopping = true;
    queue->changed.notify_all();
  }
  // Joined before the descriptor is closed and the queue deleted, since the thread uses both until
  // it returns.
  if (queue->thread.joinable()) queue->thread.join();
  close(queue->event_fd);
  delete queue;
}
