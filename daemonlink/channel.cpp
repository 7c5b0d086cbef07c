#include "channel.h"

#include "paths.h"
#include "request.h"

#include <cerrno>
#include <cstring>
#include <sys/time.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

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
    qError("Could not connect to socket: %s", daemon_socket_path);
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

int send_command(const char *command) { return send_on(connect_daemon(0), command); }

int send_command_within(const char *command, int timeout_ms) {
  int sock = connect_daemon(timeout_ms);
  return sock < 0 ? -1 : send_on(sock, command);
}

bool is_command_text(const char *value) {
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(value); *p; ++p)
    if (*p < 32 || *p == 127) return false;
  return true;
}

bool is_command_token(const char *value) { return is_command_text(value) && !strchr(value, ' '); }
