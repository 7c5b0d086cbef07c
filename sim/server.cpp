/*
 * Runs a single-threaded poll loop in which each connection reads one command, gets one answer and
 * is closed. A command ends by its own form, by the client closing its side, or by a short
 * silence. The simulation is moved on to the present just before a command is handled, so no
 * separate timer drives it. Sockets are non-blocking and every connection carries a deadline,
 * which also decides how long poll may sleep.
 */
#include "server.h"

#include "commands.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr int MAX_CONNECTIONS = 64;
constexpr size_t MAX_COMMAND = 4096;
constexpr double FIRST_BYTE_SECONDS = 5.0;  // a client that sends nothing is dropped after this
constexpr double QUIET_SECONDS = 0.04;      // no line end, no close: the command is what came
constexpr double WRITE_SECONDS = 10.0;      // a client that stops reading is dropped after this

enum Phase { READING, WRITING };

struct Connection {
  // -1 marks a finished connection, whose slot `serve` reclaims at the end of the round.
  int fd;
  Phase phase;
  std::string in;
  std::string out;
  size_t sent;
  // On the monotonic clock. What happens when it passes depends on the phase and on whether any
  // input has come.
  double deadline;
};

// Monotonic, so setting the system time neither expires connections nor makes the simulation's
// clock jump.
double now_seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bool fill_address(const char *path, struct sockaddr_un *address) {
  memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  // The terminator must fit too, hence `>=`: a path exactly as long as `sun_path` is refused.
  if (strlen(path) >= sizeof address->sun_path) return false;
  memcpy(address->sun_path, path, strlen(path) + 1);
  return true;
}

void drop(Connection *c) {
  // Unread bytes left in the socket would turn the close into a reset for
  // the peer; read them away first.
  char scratch[512];
  // The descriptor is non-blocking, so this ends with an error once the socket is empty instead of
  // waiting for more.
  while (read(c->fd, scratch, sizeof scratch) > 0) {
  }
  close(c->fd);
  c->fd = -1;
}

void answer(Connection *c, SimState *sim, double now) {
  // The model keeps two clocks: the wall clock for dates and the monotonic one for progress. Both
  // are set before the command runs, so that its answer describes the present.
  sim->wall_clock = static_cast<uint64_t>(time(nullptr));
  sim_advance(sim, now);
  c->out.clear();
  handle_command(sim, c->in.data(), c->in.size(), &c->out);
  c->phase = WRITING;
  c->sent = 0;
  // Set once for the whole answer; partial progress does not extend it.
  c->deadline = now + WRITE_SECONDS;
}

void write_some(Connection *c) {
  while (c->sent < c->out.size()) {
    // Without MSG_NOSIGNAL, writing to a client that has gone would raise SIGPIPE, which by
    // default ends the process.
    ssize_t n = send(c->fd, c->out.data() + c->sent, c->out.size() - c->sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) break;  // the client went away
    c->sent += static_cast<size_t>(n);
  }
  // Reached both when everything is sent and when sending failed. A full socket buffer returns
  // earlier and keeps the connection for the next round.
  drop(c);
}

// Drains the socket, then leaves the connection in one of three states: dropped, ready to write,
// or still reading with a fresh quiet deadline.
void read_some(Connection *c, SimState *sim, double now) {
  char chunk[2048];
  for (;;) {
    ssize_t n = recv(c->fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) {
      // The client closed its side (or failed): act on what arrived.
      if (c->in.empty()) {
        drop(c);
        return;
      }
      answer(c, sim, now);
      return;
    }
    c->in.append(chunk, static_cast<size_t>(n));
    // Checked after each chunk, so `in` never grows beyond the limit by more than one chunk. The
    // model is not touched for such a command.
    if (c->in.size() > MAX_COMMAND) {
      c->out = "command too long\n";
      c->phase = WRITING;
      c->sent = 0;
      c->deadline = now + WRITE_SECONDS;
      return;
    }
  }
  if (command_complete(c->in.data(), c->in.size()))
    answer(c, sim, now);
  else
    c->deadline = now + QUIET_SECONDS;
}

void accept_clients(int listener, Connection *connections, int *count, double now) {
  while (*count < MAX_CONNECTIONS) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    // The listener is non-blocking too, so an empty queue ends the loop here.
    if (fd < 0) return;
    Connection *c = &connections[(*count)++];
    c->fd = fd;
    c->phase = READING;
    c->in.clear();
    c->out.clear();
    c->sent = 0;
    c->deadline = now + FIRST_BYTE_SECONDS;
  }
}

}  // namespace

int open_daemon_socket(const char *path) {
  struct sockaddr_un address;
  if (!fill_address(path, &address)) {
    fprintf(stderr, "fenlowd-sim: socket path too long: %s\n", path);
    return -1;
  }
  struct stat st;
  // `lstat` does not follow links, so a symbolic link at the path is refused even if it leads to a
  // socket.
  if (lstat(path, &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      fprintf(stderr, "fenlowd-sim: %s exists and is not a socket\n", path);
      return -1;
    }
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A leftover socket file still exists but accepts no connection, so a successful connect is
    // what tells a live daemon from a stale file.
    bool live = probe >= 0 && connect(probe, reinterpret_cast<struct sockaddr *>(&address), sizeof address) == 0;
    if (probe >= 0) close(probe);
    if (live) {
      fprintf(stderr, "fenlowd-sim: a daemon already listens on %s\n", path);
      return -1;
    }
    // `bind` fails on a path that exists, even when nobody listens there.
    unlink(path);
  }
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listener < 0) {
    perror("fenlowd-sim: socket");
    return -1;
  }
  if (bind(listener, reinterpret_cast<struct sockaddr *>(&address), sizeof address) != 0 ||
      listen(listener, 32) != 0) {
    fprintf(stderr, "fenlowd-sim: cannot listen on %s: %s\n", path, strerror(errno));
    close(listener);
    return -1;
  }
  return listener;
}

void serve(int listener, SimState *sim, volatile sig_atomic_t *stop) {
  static Connection connections[MAX_CONNECTIONS];
  int count = 0;
  struct pollfd fds[MAX_CONNECTIONS + 1];
  while (!*stop) {
    double now = now_seconds();
    // Caps the sleep at one second, so a stop flag set just before poll is still noticed soon.
    int timeout_ms = 1000;
    for (int i = 0; i < count; ++i) {
      fds[i].fd = connections[i].fd;
      fds[i].events = connections[i].phase == READING ? POLLIN : POLLOUT;
      fds[i].revents = 0;
      // The extra millisecond makes up for truncation: 40.5 ms left gives 41, whereas 40 would
      // wake too early and spin until the deadline.
      double wait_ms = (connections[i].deadline - now) * 1000.0 + 1.0;
      if (wait_ms < timeout_ms) timeout_ms = wait_ms < 0.0 ? 0 : static_cast<int>(wait_ms);
    }
    // Poll ignores a negative descriptor. With the table full, a waiting client would otherwise
    // make every poll return at once.
    fds[count].fd = count < MAX_CONNECTIONS ? listener : -1;
    fds[count].events = POLLIN;
    fds[count].revents = 0;

    int ready = poll(fds, static_cast<nfds_t>(count + 1), timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      perror("fenlowd-sim: poll");
      return;
    }
    now = now_seconds();
    bool listener_ready = (fds[count].revents & POLLIN) != 0;
    for (int i = 0; i < count; ++i) {
      Connection *c = &connections[i];
      // Hang-ups and errors count as well; the read or write that follows discovers them.
      if (fds[i].revents) {
        if (c->phase == READING) read_some(c, sim, now);
        // Tries to send in the same round; the descriptor is checked because `read_some` may have
        // dropped the connection.
        if (c->fd >= 0 && c->phase == WRITING) write_some(c);
      } else if (now >= c->deadline) {
        // Input followed by silence is taken as a whole command. A client that sent nothing, or
        // did not take its answer in time, is dropped.
        if (c->phase == READING && !c->in.empty()) {
          answer(c, sim, now);
          write_some(c);
        } else {
          drop(c);
        }
      }
    }
    // Remove the finished connections, keeping the others in order.
    int kept = 0;
    for (int i = 0; i < count; ++i) {
      if (connections[i].fd < 0) continue;
      if (kept != i) {
        connections[kept].fd = connections[i].fd;
        connections[kept].phase = connections[i].phase;
        connections[kept].in.swap(connections[i].in);
        connections[kept].out.swap(connections[i].out);
        connections[kept].sent = connections[i].sent;
        connections[kept].deadline = connections[i].deadline;
      }
      ++kept;
    }
    count = kept;
    // Accepting waits until now because `fds[i]` must match `connections[i]` throughout the loop
    // above, and because the sweep may have freed slots.
    if (listener_ready) accept_clients(listener, connections, &count, now);
  }
  for (int i = 0; i < count; ++i) drop(&connections[i]);
}
