#include "channel.h"

#include "paths.h"
#include "request.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Where the error page's retry leads: the same address for a page that only
// shows something, the panel's own address after anything else (a retry
// must never repeat a change).
const char *retry_target() {
  const char *method = qGetenvDefault("", "REQUEST_METHOD");
  const char *action = qValue("action");
  static const char *const showing[] = {"status", "getopt", "details", "finished", "confirm", "add"};
  bool shows = !action;
  for (const char *word : showing) shows = shows || (action && strcmp(action, word) == 0);
  if (strcmp(method, "GET") == 0 && shows) return nullptr;
  const char *name = qCGIname();
  return name && *name ? name : "?";
}

[[noreturn]] void daemon_down(const char *message, const char *advice) {
  qErrorPage(message, advice, 10, retry_target());
}

// The advice names the command of the setup the panel was built for.
const char *not_running() {
  static char advice[512];
  snprintf(advice, sizeof advice,
           "The torrent daemon is not running, so nothing about the torrents can be shown or changed. "
           "Start it (%s); this page comes back by itself once it runs.",
           daemon_start_command);
  return advice;
}
const char *not_answering() {
  static char advice[512];
  snprintf(advice, sizeof advice,
           "The torrent daemon is running but not answering: it may be busy or hung. Wait a moment; if this "
           "stays, restart it (%s).",
           daemon_restart_command);
  return advice;
}

// Connects to the daemon socket; with a positive `timeout_ms`, gives up and
// answers -1 when the daemon has not accepted by then. Any other failure
// ends the run with the error page.
int connect_daemon(int timeout_ms) {
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  if (sock < 0) qError("Could not create socket.");
  struct sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  size_t path_length = strlen(daemon_socket_path);
  if (path_length >= sizeof address.sun_path) qError("Could not connect to socket: %s", daemon_socket_path);
  memcpy(address.sun_path, daemon_socket_path, path_length + 1);
  socklen_t addrLength = static_cast<socklen_t>(path_length + 2);
  if (timeout_ms > 0) {
    // A Unix socket's connect waits for room in a full listen queue at most
    // the send time-out, then fails with EAGAIN.
    struct timeval limit = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }
  if (connect(sock, reinterpret_cast<struct sockaddr *>(&address), addrLength) != 0) {
    if (timeout_ms > 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINPROGRESS)) {
      close(sock);
      return -1;
    }
    char message[1100];
    snprintf(message, sizeof message, "Could not connect to socket: %s", daemon_socket_path);
    daemon_down(message, not_running());
  }
  if (timeout_ms > 0) {
    // Every read on the connection then ends after this much silence.
    struct timeval limit = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  return sock;
}

int send_on(int sock, const char *command) {
  // A daemon that has already closed its side must not kill the run with
  // SIGPIPE; the result is left unexamined, as the reply read will tell.
  ssize_t ignored = send(sock, command, strlen(command), MSG_NOSIGNAL);
  (void)ignored;
  return sock;
}

}  // namespace

int send_command(const char *command) {
  int sock = connect_daemon(daemon_timeout_ms);
  if (sock < 0) daemon_down("The torrent daemon did not take the connection.", not_answering());
  return send_on(sock, command);
}

bool daemon_answers(int sock) {
  struct pollfd waiting = {sock, POLLIN, 0};
  int ready;
  do ready = poll(&waiting, 1, daemon_timeout_ms);
  while (ready < 0 && errno == EINTR);
  return ready > 0;
}

[[noreturn]] void daemon_silent() { daemon_down("The torrent daemon did not answer in time.", not_answering()); }

[[noreturn]] void daemon_unanswered(const char *message) { daemon_down(message, not_answering()); }

int side_timeout_ms() { return daemon_timeout_ms / 4 > 0 ? daemon_timeout_ms / 4 : 1; }

namespace {

int try_command_within(const char *command, int timeout_ms) {
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  if (sock < 0) return -1;
  struct sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  size_t path_length = strlen(daemon_socket_path);
  struct timeval limit = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (path_length >= sizeof address.sun_path) {
    close(sock);
    return -1;
  }
  memcpy(address.sun_path, daemon_socket_path, path_length + 1);
  if (connect(sock, reinterpret_cast<struct sockaddr *>(&address), static_cast<socklen_t>(path_length + 2)) != 0) {
    close(sock);
    return -1;
  }
  return send_on(sock, command);
}

}  // namespace

int try_command(const char *command) { return try_command_within(command, daemon_timeout_ms); }

int try_side_command(const char *command) { return try_command_within(command, side_timeout_ms()); }

bool read_reply(int sock, char **text, size_t *length, size_t limit) {
  size_t room = 4096, used = 0;
  char *buffer = static_cast<char *>(malloc(room + 1));
  if (!buffer) qError("Out of memory.");
  bool whole = true;
  while (used < limit) {
    if (used == room) {
      room = room * 2 > limit ? limit : room * 2;
      char *grown = static_cast<char *>(realloc(buffer, room + 1));
      if (!grown) qError("Out of memory.");
      buffer = grown;
    }
    ssize_t n = read(sock, buffer + used, room - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      whole = n == 0;  // below 0: silent past the time limit, or failed
      break;
    }
    used += static_cast<size_t>(n);
  }
  buffer[used] = '\0';
  *text = buffer;
  *length = used;
  return whole;
}

bool is_command_text(const char *value) {
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(value); *p; ++p)
    if (*p < 32 || *p == 127) return false;
  return true;
}

bool is_command_token(const char *value) { return is_command_text(value) && !strchr(value, ' '); }

int send_command_within(const char *command, int timeout_ms) {
  int sock = connect_daemon(timeout_ms);
  return sock < 0 ? -1 : send_on(sock, command);
}

void finish_command(int sock, char *line, size_t size) {
  char *reply = nullptr;
  size_t length = 0;
  read_reply(sock, &reply, &length, 4096);
  close(sock);
  if (line) snprintf(line, size, "%.*s", static_cast<int>(strcspn(reply, "\n")), reply);
  free(reply);
}
