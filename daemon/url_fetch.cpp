/*
 * Connects the "fetch" commands to a download queue and the engine. fetch() queues a URL and
 * answers a ticket; when the queue's descriptor becomes readable, the serve() loop calls
 * take_fetched, which adds the file to the engine and records the outcome; fetched() looks a
 * ticket up. A ticket moves from pending to outcomes, and url_fetch_start must have set up the
 * queue and log before any of this runs.
 */
#include "url_fetch.h"

#include "commands.h"
#include "engine.h"
#include "server.h"
#include "url_queue.h"

#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

namespace {

// Outcomes kept for "fetched": enough for the clients that ask right after
// their own request, never a growing list.
constexpr size_t OUTCOMES_KEPT = 32;

UrlQueue *queue = nullptr;
void (*log_line)(void *, const std::string &) = nullptr;
std::vector<uint32_t> pending;
std::deque<std::pair<uint32_t, std::string>> outcomes;

// Keeps an outcome to one line; an empty reply reads "refused", so a client never gets a blank
// answer.
std::string first_line(const std::string &reply) {
  std::string line = reply.substr(0, reply.find('\n'));
  while (!line.empty() && line.back() == '\r') line.pop_back();
  return line.empty() ? "refused" : line;
}

// Runs on the daemon's thread: each fetched file is added as "init" would,
// queued behind the active torrents like any other.
void take_fetched(void *) {
  UrlFetched fetched;
  // Takes every finished fetch in one call, so several may share one wakeup.
  while (url_queue_take(queue, &fetched)) {
    std::string reply;
    if (fetched.ok) {
      std::string origin = "url " + fetched.url;
      engine_add_torrent_data(fetched.body.data, fetched.body.size, origin.c_str(), &reply);
      reply = first_line(reply);
    } else {
      reply = "failed: " + fetched.error;
    }
    log_line(nullptr, "fetch " + fetched.url + ": " + reply);
    std::erase(pending, fetched.ticket);
    outcomes.emplace_back(fetched.ticket, reply);
    // The 33rd outcome pushes out the oldest, whose ticket then answers "unknown fetch".
    if (outcomes.size() > OUTCOMES_KEPT) outcomes.pop_front();
  }
}

void fetch(const char *url, size_t length, std::string *reply) {
  std::string error;
  uint32_t ticket = url_queue_add(queue, std::string(url, length), &error);
  // Ticket 0 is the queue's refusal, with the reason in error.
  if (!ticket) {
    reply->append("refused: " + error + "\n");
    return;
  }
  pending.push_back(ticket);
  reply->append("ok fetching " + std::to_string(ticket) + "\n");
}

void fetched(uint32_t ticket, std::string *reply) {
  for (uint32_t waiting : pending) {
    if (waiting == ticket) {
      reply->append("fetching\n");
      return;
    }
  }
  for (const auto &outcome : outcomes) {
    if (outcome.first == ticket) {
      reply->append(outcome.second + "\n");
      return;
    }
  }
  reply->append("unknown fetch " + std::to_string(ticket) + "\n");
}

}  // namespace

bool url_fetch_start(void (*log)(void *, const std::string &), std::string *error) {
  FetchLimits limits;
  queue = url_queue_start(&limits);
  if (!queue) {
    *error = "cannot create an eventfd";
    return false;
  }
  log_line = log;
  serve_watch(url_queue_fd(queue), take_fetched, nullptr);
  set_url_fetcher(fetch, fetched);
  return true;
}

// The commands are withdrawn before the queue stops, so no request can reach a stopped queue. Call
// it after serve() has returned, since take_fetched stays registered and needs the queue.
void url_fetch_stop() {
  set_url_fetcher(nullptr, nullptr);
  url_queue_stop(queue);
  queue = nullptr;
}
