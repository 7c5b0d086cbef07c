#include "server.h"

#include "commands.h"
#include "engine.h"
#include "records.h"
#include "status_order.h"

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <grp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int MAX_CONNECTIONS = 128;
constexpr int MAX_WATCHED = 8;
constexpr double READ_SECONDS = 5.0;     // to send a whole command after connecting
// A command without its line feed is carried out once no byte has come for
// this long: long enough for a script's second write, short enough that the
// panel's torrent commands (one write, no line feed) are not felt to wait.
constexpr double QUIET_SECONDS = 0.2;
constexpr double WRITE_SECONDS = 10.0;   // a client that reads nothing for this long is dropped
constexpr double TICK_SECONDS = 1.0;     // the engine is ticked at least this often
constexpr size_t ENTRIES_PER_SEND = 16;  // status entries encoded for one send (71 KiB)
constexpr size_t ENTRIES_PER_TURN = 64;  // one status stream cannot keep the loop from the others
constexpr size_t DRAIN_LIMIT = 65536;    // bytes read away from a client before closing on it

enum Phase { READING, REPLYING, STREAMING };

struct Connection {
  int fd;
  Phase phase;
  CommandReadiness readiness;
  std::string in;
  std::string out;  // the reply, or the rest of a status entry sent in part
  size_t sent;
  size_t position;  // the next status entry not yet sent in any part
  size_t end;       // the number of torrents when the stream began
  std::vector<uint32_t> order;  // positions in the asked order; empty: the daemon's own
  double read_deadline;
  double deadline;
};

struct Watch {
  int fd;
  void (*on_ready)(void *);
  void *context;
};

volatile sig_atomic_t stop_requested = 0;
Watch watches[MAX_WATCHED];
int watch_count = 0;

void on_stop_signal(int) { stop_requested = 1; }

double now_seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bool fill_address(const char *path, struct sockaddr_un *address) {
  memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  size_t length = strlen(path);
  if (length == 0 || length >= sizeof address->sun_path) return false;
  memcpy(address->sun_path, path, length + 1);
  return true;
}

void finish(Connection *c) {
  // Bytes left unread would turn the close into a reset that can destroy the
  // reply before the client reads it; read a bounded amount of them away.
  shutdown(c->fd, SHUT_WR);
  char scratch[4096];
  size_t drained = 0;
  while (drained < DRAIN_LIMIT) {
    ssize_t n = recv(c->fd, scratch, sizeof scratch, MSG_DONTWAIT);
    if (n <= 0) break;
    drained += static_cast<size_t>(n);
  }
  close(c->fd);
  c->fd = -1;
  std::string().swap(c->in);
  std::string().swap(c->out);
  std::vector<uint32_t>().swap(c->order);
}

void start_reply(Connection *c, double now) {
  c->phase = REPLYING;
  c->sent = 0;
  c->deadline = now + WRITE_SECONDS;
}

void run(Connection *c, double now) {
  c->out.clear();
  if (run_command(c->in.data(), c->in.size(), &c->out) == COMMAND_STATUS_STREAM) {
    c->out.clear();
    c->phase = STREAMING;
    c->sent = 0;
    c->position = 0;
    c->end = engine_torrent_count();
    std::vector<uint32_t>().swap(c->order);
    StatusOrder order;
    const char *line = c->in.data();
    size_t length = strcspn(line, "\r\n");
    if (length > 7 && status_order_parse(line + 7, length - 7, &order)) {
      c->order = status_order_positions(order);
      c->end = c->order.size();
    }
    c->deadline = now + WRITE_SECONDS;
  } else {
    start_reply(c, now);
  }
  std::string().swap(c->in);
}

// Encodes the next status entries into `batch`, at most `limit` of them;
// answers how many (0 at the end of the stream, or when it shrank meanwhile).
size_t encode_entries(const Connection *c, unsigned char *batch, size_t limit) {
  static fl_stat_t stat;
  static fl_info_t info;
  size_t count = 0;
  while (count < limit && c->position + count < c->end) {
    memset(&stat, 0, sizeof stat);
    memset(&info, 0, sizeof info);
    size_t at = c->position + count;
    if (!c->order.empty()) at = c->order[at];
    if (!engine_torrent_records(at, &stat, &info)) break;
    encode_entry(&stat, &info, batch + count * FL_ENTRY_SIZE);
    ++count;
  }
  return count;
}

// Sends `out` from `sent` on: true when all of it went, false when the
// socket is full (or the client went away: then `c` is finished).
bool send_pending(Connection *c, double now) {
  while (c->sent < c->out.size()) {
    ssize_t n = send(c->fd, c->out.data() + c->sent, c->out.size() - c->sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (n <= 0) {  // the client went away
      finish(c);
      return false;
    }
    c->sent += static_cast<size_t>(n);
    c->deadline = now + WRITE_SECONDS;
  }
  return true;
}

// Writes status entries for as long as the socket takes them, several in
// one send. The entries are encoded into one buffer shared by every stream;
// what the socket did not take is encoded again next time, except the rest
// of an entry taken in part, which is all a stream holds between turns.
void stream_some(Connection *c, double now) {
  static unsigned char batch[ENTRIES_PER_SEND * FL_ENTRY_SIZE];
  size_t written = 0;
  while (written < ENTRIES_PER_TURN) {
    if (!send_pending(c, now)) return;
    size_t count = encode_entries(c, batch, ENTRIES_PER_SEND);
    if (count == 0) {
      finish(c);
      return;
    }
    size_t length = count * FL_ENTRY_SIZE;
    ssize_t n = send(c->fd, batch, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      finish(c);
      return;
    }
    c->deadline = now + WRITE_SECONDS;
    size_t taken = static_cast<size_t>(n), whole = taken / FL_ENTRY_SIZE, part = taken % FL_ENTRY_SIZE;
    c->position += whole;
    written += whole;
    c->out.clear();
    c->sent = 0;
    if (part) {
      c->out.assign(reinterpret_cast<const char *>(batch) + whole * FL_ENTRY_SIZE + part, FL_ENTRY_SIZE - part);
      ++c->position;
      ++written;
    }
    if (taken < length) return;  // the socket is full
  }
}

void write_some(Connection *c, double now) {
  if (c->phase == STREAMING) {
    stream_some(c, now);
  } else if (send_pending(c, now)) {
    finish(c);
  }
}

void read_some(Connection *c, double now) {
  char chunk[4096];
  bool ended = false;
  for (;;) {
    ssize_t n = recv(c->fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) {
      ended = true;
      break;
    }
    c->in.append(chunk, static_cast<size_t>(n));
    if (c->in.size() > COMMAND_MAX) {
      std::string().swap(c->in);
      c->out = "command too long\n";
      start_reply(c, now);
      return;
    }
    c->readiness = command_readiness(c->in.data(), c->in.size());
    if (c->readiness == COMMAND_READY) break;
  }
  if (c->in.empty()) {
    if (ended) finish(c);  // connected and left without a word
    return;
  }
  if (ended || c->readiness == COMMAND_READY) {
    run(c, now);
  } else if (c->readiness == COMMAND_WAIT_BRIEFLY) {
    c->deadline = now + QUIET_SECONDS < c->read_deadline ? now + QUIET_SECONDS : c->read_deadline;
  } else {
    c->deadline = c->read_deadline;
  }
}

// Out of descriptors, the pending client stays in the queue and the listener
// stays readable: accepting pauses a moment instead of spinning on it.
double accept_paused_until = 0.0;
constexpr double ACCEPT_PAUSE_SECONDS = 0.1;

// A table full of clients that connected and sent nothing would keep every
// newcomer waiting in the listen queue until they time out: the one silent
// for longest makes room, once it has been silent for a quiet time, which
// no client that means to send a command needs.
double silent_since(const Connection *c) { return c->read_deadline - READ_SECONDS; }

bool evictable(const Connection *c) { return c->fd >= 0 && c->phase == READING && c->in.empty(); }

// When a newcomer can be taken on: now when the table has room, else when
// its longest silent client may be dropped (infinity when none is silent).
double room_at(const Connection *connections, int count) {
  if (count < MAX_CONNECTIONS) return 0.0;
  double at = HUGE_VAL;
  for (int i = 0; i < count; ++i) {
    if (connections[i].fd < 0) return 0.0;
    if (evictable(&connections[i]) && silent_since(&connections[i]) + QUIET_SECONDS < at)
      at = silent_since(&connections[i]) + QUIET_SECONDS;
  }
  return at;
}

// The slot for a newcomer, or -1 when there is none yet.
int free_slot(const Connection *connections, int count, double now) {
  if (count < MAX_CONNECTIONS) return count;
  int victim = -1;
  for (int i = 0; i < count; ++i) {
    const Connection *c = &connections[i];
    if (c->fd < 0) return i;
    if (!evictable(c) || silent_since(c) + QUIET_SECONDS > now) continue;
    if (victim < 0 || silent_since(c) < silent_since(&connections[victim])) victim = i;
  }
  return victim;
}

void accept_clients(int listener, Connection *connections, int *count, double now) {
  for (;;) {
    int slot = free_slot(connections, *count, now);
    if (slot < 0) return;
    int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        accept_paused_until = now + ACCEPT_PAUSE_SECONDS;
      return;
    }
    if (slot == *count)
      ++*count;
    else if (connections[slot].fd >= 0)
      finish(&connections[slot]);
    Connection *c = &connections[slot];
    c->fd = fd;
    c->phase = READING;
    c->readiness = COMMAND_WAIT_BRIEFLY;
    c->in.clear();
    c->out.clear();
    c->sent = 0;
    c->position = c->end = 0;
    c->read_deadline = c->deadline = now + READ_SECONDS;
    // A client mostly sends its command right with its connect: read it now
    // rather than a turn later, so that it never counts as silent.
    read_some(c, now);
    if (c->fd >= 0 && c->phase != READING) write_some(c, now);
  }
}

void on_deadline(Connection *c, double now) {
  // A command begun but not completed in time is taken as it stands, except
  // a "setopt" line, which counts only with its line feed or the end of the
  // connection. Everyone else who ran out of time is dropped.
  if (c->phase == READING && !c->in.empty() && c->readiness == COMMAND_WAIT_BRIEFLY) {
    run(c, now);
    write_some(c, now);
  } else {
    finish(c);
  }
}

// A socket in a folder that other users can write (/var/tmp, /tmp) can have
// its name taken before the daemon starts: a stranger then answers the panel,
// or keeps the daemon from starting at all.
void warn_if_folder_shared(const char *path, const char *program) {
  std::string folder(path);
  size_t slash = folder.rfind('/');
  folder = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
  struct stat st;
  if (stat(folder.c_str(), &st) != 0) return;  // bind() reports it
  bool shared = (st.st_mode & S_IWOTH) != 0 || (st.st_uid != geteuid() && st.st_uid != 0);
  if (shared)
    fprintf(stderr,
            "%s: warning: other users can write the socket's folder %s: one of them can take the name %s first and "
            "answer the panel in the daemon's place, or keep the daemon from starting; give the socket a folder of "
            "its own that only the daemon can write (with systemd: RuntimeDirectory=)\n",
            program, folder.c_str(), path);
}

}  // namespace

int open_daemon_socket(const char *path, const char *group, const char *program) {
  struct sockaddr_un address;
  if (!fill_address(path, &address)) {
    fprintf(stderr, "%s: socket path empty or too long: %s\n", program, path);
    return -1;
  }
  gid_t gid = static_cast<gid_t>(-1);
  if (group) {
    struct group *entry = getgrnam(group);
    if (!entry) {
      fprintf(stderr, "%s: no such group: %s\n", program, group);
      return -1;
    }
    gid = entry->gr_gid;
  }
  warn_if_folder_shared(path, program);
  struct stat st;
  if (lstat(path, &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      fprintf(stderr, "%s: %s exists and is not a socket\n", program, path);
      return -1;
    }
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool live = probe >= 0 && connect(probe, reinterpret_cast<struct sockaddr *>(&address), sizeof address) == 0;
    if (probe >= 0) close(probe);
    bool foreign = st.st_uid != geteuid();
    if (live) {
      if (foreign)
        fprintf(stderr, "%s: a program of another user (uid %u) listens on %s; give the socket a folder of its own\n",
                program, static_cast<unsigned>(st.st_uid), path);
      else
        fprintf(stderr, "%s: a daemon already listens on %s\n", program, path);
      return -1;
    }
    // Left behind by a daemon that is gone. In a sticky folder only its owner
    // can remove it, and bind() would then fail with a misleading "in use".
    if (unlink(path) != 0 && errno != ENOENT) {
      fprintf(stderr,
              "%s: %s is a stale socket of %s (uid %u) that this daemon cannot remove (%s); remove it as its owner or "
              "root, or give the socket a folder of its own\n",
              program, path, foreign ? "another user" : "this user", static_cast<unsigned>(st.st_uid), strerror(errno));
      return -1;
    }
  }
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listener < 0) {
    fprintf(stderr, "%s: socket: %s\n", program, strerror(errno));
    return -1;
  }
  // The file is created without any right for others, never even briefly.
  mode_t previous_mask = umask(0117);
  bool bound = bind(listener, reinterpret_cast<struct sockaddr *>(&address), sizeof address) == 0;
  int bind_error = errno;
  umask(previous_mask);
  if (!bound) {
    fprintf(stderr, "%s: cannot listen on %s: %s\n", program, path, strerror(bind_error));
    close(listener);
    return -1;
  }
  if (chmod(path, 0660) != 0 || (group && chown(path, static_cast<uid_t>(-1), gid) != 0) ||
      listen(listener, 128) != 0) {
    fprintf(stderr, "%s: cannot set up %s: %s\n", program, path, strerror(errno));
    close(listener);
    unlink(path);
    return -1;
  }
  return listener;
}

void close_daemon_socket(int listener, const char *path) {
  close(listener);
  if (path) unlink(path);
}

void serve_watch(int fd, void (*on_ready)(void *), void *context) {
  if (watch_count < MAX_WATCHED) watches[watch_count++] = Watch{fd, on_ready, context};
}

void serve_stop_on_signals() {
  signal(SIGPIPE, SIG_IGN);
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = on_stop_signal;  // no SA_RESTART: poll returns at once
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

void serve_stop() { stop_requested = 1; }

int serve(int listener, const char *program) {
  static Connection connections[MAX_CONNECTIONS];
  static struct pollfd fds[MAX_CONNECTIONS + 2 + MAX_WATCHED];
  int count = 0;
  double last_tick = now_seconds();
  engine_tick(last_tick);
  int status = 0;
  while (!stop_requested) {
    double now = now_seconds();
    double wake_at = last_tick + TICK_SECONDS;
    for (int i = 0; i < count; ++i) {
      fds[i].fd = connections[i].fd;
      fds[i].events = connections[i].phase == READING ? POLLIN : POLLOUT;
      fds[i].revents = 0;
      if (connections[i].deadline < wake_at) wake_at = connections[i].deadline;
    }
    int n = count;
    int listener_slot = n++;
    double accept_at = room_at(connections, count);
    if (accept_at < accept_paused_until) accept_at = accept_paused_until;
    bool accepting = now >= accept_at;
    if (!accepting && accept_at < wake_at) wake_at = accept_at;
    fds[listener_slot] = {accepting ? listener : -1, POLLIN, 0};
    int wakeup_slot = n++;
    fds[wakeup_slot] = {engine_wakeup_fd(), POLLIN, 0};
    int first_watch = n;
    for (int i = 0; i < watch_count; ++i) fds[n++] = {watches[i].fd, POLLIN, 0};

    double wait_ms = (wake_at - now) * 1000.0 + 1.0;
    int timeout_ms = wait_ms <= 0.0 ? 0 : wait_ms >= 1000.0 ? 1000 : static_cast<int>(wait_ms);
    int ready = poll(fds, static_cast<nfds_t>(n), timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      fprintf(stderr, "%s: poll: %s\n", program, strerror(errno));
      status = 1;
      break;
    }
    now = now_seconds();
    if (fds[wakeup_slot].revents || now >= last_tick + TICK_SECONDS) {
      engine_tick(now);
      last_tick = now;
    }
    for (int i = 0; i < watch_count; ++i)
      if (fds[first_watch + i].revents) watches[i].on_ready(watches[i].context);

    for (int i = 0; i < count; ++i) {
      Connection *c = &connections[i];
      if (c->fd < 0) continue;  // answered at once when it was accepted
      if (fds[i].revents) {
        if (c->phase == READING) read_some(c, now);
        if (c->fd >= 0 && c->phase != READING) write_some(c, now);
      } else if (now >= c->deadline) {
        on_deadline(c, now);
      }
    }
    // Remove the finished connections, keeping the others in order.
    int kept = 0;
    for (int i = 0; i < count; ++i) {
      if (connections[i].fd < 0) continue;
      if (kept != i) {
        Connection *to = &connections[kept];
        Connection *from = &connections[i];
        to->fd = from->fd;
        to->phase = from->phase;
        to->readiness = from->readiness;
        to->in.swap(from->in);
        to->out.swap(from->out);
        to->sent = from->sent;
        to->position = from->position;
        to->end = from->end;
        to->read_deadline = from->read_deadline;
        to->deadline = from->deadline;
        from->fd = -1;
      }
      ++kept;
    }
    count = kept;
    if (fds[listener_slot].revents & POLLIN) accept_clients(listener, connections, &count, now);
  }
  for (int i = 0; i < count; ++i) finish(&connections[i]);
  return status;
}
