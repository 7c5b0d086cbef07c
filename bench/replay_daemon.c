/* A stand-in daemon for the status page's benchmarks: it answers every
 * connection on the daemon socket from saved replies, so that the page is
 * measured on a fixed workload (the status stream of
 * ../shared/bench/status_workload.py and the summary a real fenlowd gives),
 * on the host and inside the emulated router alike. Like the daemon it
 * serves its clients from one poll loop, without a process or thread each.
 *
 * Usage: replay_daemon SOCKET STATUS-STREAM SUMMARY-REPLY
 *   "status" gets the stream, "summary" the summary reply, anything else
 *   "unknown command", as fenlowd answers what it does not know. It prints
 *   "ready" once it listens, each command it is sent on standard error, and
 *   runs until killed. */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

enum { MAX_CLIENTS = 64, COMMAND_BYTES = 1024 };

struct reply {
  char *bytes;
  size_t length;
};

struct client {
  int fd;
  char command[COMMAND_BYTES];
  size_t command_length;
  const struct reply *answer; /* null while the command is being read */
  size_t sent;
};

static struct reply load(const char *path) {
  struct reply r = {NULL, 0};
  int fd = open(path, O_RDONLY);
  if (fd < 0) {
    perror(path);
    exit(2);
  }
  size_t room = 0;
  for (;;) {
    if (r.length == room) {
      room = room ? room * 2 : 65536;
      r.bytes = realloc(r.bytes, room);
      if (!r.bytes) exit(2);
    }
    ssize_t n = read(fd, r.bytes + r.length, room - r.length);
    if (n < 0) {
      perror(path);
      exit(2);
    }
    if (n == 0) break;
    r.length += (size_t)n;
  }
  close(fd);
  return r;
}

static const struct reply unknown = {"unknown command\n", 16};

static void drop(struct client *c) {
  close(c->fd);
  c->fd = -1;
}

int main(int argc, char **argv) {
  if (argc != 4) {
    fputs("usage: replay_daemon SOCKET STATUS-STREAM SUMMARY-REPLY\n", stderr);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN); /* a client that leaves early is normal */
  struct reply status = load(argv[2]);
  struct reply summary = load(argv[3]);

  int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (strlen(argv[1]) >= sizeof address.sun_path) return 2;
  strcpy(address.sun_path, argv[1]);
  unlink(argv[1]);
  if (listener < 0 || bind(listener, (struct sockaddr *)&address, sizeof address) != 0 || listen(listener, 64) != 0) {
    perror(argv[1]);
    return 2;
  }
  fcntl(listener, F_SETFL, O_NONBLOCK);
  puts("ready");
  fflush(stdout);

  struct client clients[MAX_CLIENTS];
  for (int i = 0; i < MAX_CLIENTS; ++i) clients[i].fd = -1;
  for (;;) {
    struct pollfd watched[MAX_CLIENTS + 1];
    int owner[MAX_CLIENTS + 1];
    int count = 0;
    watched[count].fd = listener;
    watched[count].events = POLLIN;
    owner[count++] = -1;
    for (int i = 0; i < MAX_CLIENTS; ++i) {
      if (clients[i].fd < 0) continue;
      watched[count].fd = clients[i].fd;
      watched[count].events = clients[i].answer ? POLLOUT : POLLIN;
      owner[count++] = i;
    }
    if (poll(watched, (nfds_t)count, -1) < 0) {
      if (errno == EINTR) continue;
      perror("poll");
      return 1;
    }
    for (int k = 1; k < count; ++k) {
      if (!watched[k].revents) continue;
      struct client *c = &clients[owner[k]];
      if (!c->answer) {
        ssize_t n = read(c->fd, c->command + c->command_length, sizeof c->command - 1 - c->command_length);
        if (n <= 0) {
          drop(c);
          continue;
        }
        c->command_length += (size_t)n;
        c->command[c->command_length] = '\0';
        /* The panel writes its command in one piece, with or without a line end. */
        c->command[strcspn(c->command, "\r\n")] = '\0';
        fprintf(stderr, "%s\n", c->command);
        c->answer = strcmp(c->command, "status") == 0    ? &status
                    : strcmp(c->command, "summary") == 0 ? &summary
                                                         : &unknown;
        c->sent = 0;
      }
      ssize_t n = write(c->fd, c->answer->bytes + c->sent, c->answer->length - c->sent);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        drop(c);
        continue;
      }
      if (n > 0) c->sent += (size_t)n;
      if (c->sent == c->answer->length) drop(c);
    }
    if (watched[0].revents) {
      int fd;
      while ((fd = accept(listener, NULL, NULL)) >= 0) {
        int slot = 0;
        while (slot < MAX_CLIENTS && clients[slot].fd >= 0) ++slot;
        if (slot == MAX_CLIENTS) {
          close(fd);
          continue;
        }
        fcntl(fd, F_SETFL, O_NONBLOCK);
        clients[slot].fd = fd;
        clients[slot].command_length = 0;
        clients[slot].answer = NULL;
      }
    }
  }
}
