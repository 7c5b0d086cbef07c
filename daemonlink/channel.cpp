#include "channel.h"

#include "paths.h"
#include "request.h"

#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int send_command(const char *command) {
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  if (sock < 0) qError("Could not create socket.");

  struct sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  size_t path_length = strlen(daemon_socket_path);
  if (path_length >= sizeof address.sun_path) qError("Could not connect to socket: %s", daemon_socket_path);
  memcpy(address.sun_path, daemon_socket_path, path_length + 1);
  socklen_t addrLength = static_cast<socklen_t>(path_length + 2);

  if (connect(sock, reinterpret_cast<struct sockaddr *>(&address), addrLength) != 0)
    qError("Could not connect to socket: %s", daemon_socket_path);

  // A daemon that has already closed its side must not kill the run with
  // SIGPIPE; the result is left unexamined, as the reply read will tell.
  ssize_t ignored = send(sock, command, strlen(command), MSG_NOSIGNAL);
  (void)ignored;
  return sock;
}

bool is_command_text(const char *value) {
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(value); *p; ++p)
    if (*p < 32 || *p == 127) return false;
  return true;
}

bool is_command_token(const char *value) { return is_command_text(value) && !strchr(value, ' '); }
