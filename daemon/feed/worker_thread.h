// What the feed watcher's thread and the URL fetcher's share: a thread that
// never takes the daemon's signals (they belong to its loop, and libcurl's
// resolver threads inherit the mask), and the eventfd that wakes the loop.
#pragma once

#include <csignal>
#include <cstdint>
#include <pthread.h>
#include <thread>
#include <unistd.h>
#include <utility>

template <class Function, class... Arguments>
std::thread worker_thread(Function &&function, Arguments &&...arguments) {
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  std::thread thread(std::forward<Function>(function), std::forward<Arguments>(arguments)...);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return thread;
}

// Empties the loop's eventfd: whatever its count, the taker looks at its
// queue once per wake-up.
inline void worker_event_drain(int event_fd) {
  uint64_t count;
  ssize_t ignored = read(event_fd, &count, sizeof count);
  (void)ignored;
}
