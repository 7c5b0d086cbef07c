/*
 * Takes over a listening socket passed by systemd through environment variables. The answer is a
 * descriptor, LISTEN_FDS_NONE when nothing was passed to this process, or LISTEN_FDS_ERROR after a
 * printed message. A descriptor is returned only once it has proved to be a single listening Unix
 * stream socket and has been made non-blocking. The variables are removed whatever the outcome, so
 * a second call finds none.
 */
#include "listen_fds.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr int FIRST_FD = 3;  // SD_LISTEN_FDS_START

// A whole decimal number from 1 up, or -1.
long parse_count(const char *text) {
  // strtol would skip blanks and take a sign, so the first character must be a digit. Zero does
  // pass: the caller refuses it as a process id and reads it as no sockets for the count.
  if (!text || text[0] < '0' || text[0] > '9') return -1;
  char *end = nullptr;
  errno = 0;
  long value = strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || value < 0) return -1;
  return value;
}

int take(const char *program) {
  const char *pid_text = getenv("LISTEN_PID");
  const char *fds_text = getenv("LISTEN_FDS");
  if (!pid_text || !fds_text) return LISTEN_FDS_NONE;
  long pid = parse_count(pid_text);
  if (pid <= 0) {
    fprintf(stderr, "%s: LISTEN_PID is not a process id: %s\n", program, pid_text);
    return LISTEN_FDS_ERROR;
  }
  // Variables left by a parent that was activated itself are not ours.
  if (pid != static_cast<long>(getpid())) return LISTEN_FDS_NONE;
  long count = parse_count(fds_text);
  if (count < 0 || count > 1024) {
    fprintf(stderr, "%s: LISTEN_FDS is not a number of descriptors: %s\n", program, fds_text);
    return LISTEN_FDS_ERROR;
  }
  if (count == 0) return LISTEN_FDS_NONE;
  // None of them may leak into a program started later, whatever happens.
  for (int fd = FIRST_FD; fd < FIRST_FD + count; ++fd) {
    // Fails on a descriptor that is not open. This runs before the count is judged, so even
    // sockets about to be refused are marked close-on-exec.
    int flags = fcntl(fd, F_GETFD);
    if (flags < 0 || fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) {
      fprintf(stderr, "%s: systemd named descriptor %d, which is not open (%s)\n", program, fd, strerror(errno));
      return LISTEN_FDS_ERROR;
    }
  }
  if (count != 1) {
    fprintf(stderr, "%s: systemd passed %ld sockets; the daemon listens on one (one ListenStream= in its .socket unit)\n",
            program, count);
    return LISTEN_FDS_ERROR;
  }
  int fd = FIRST_FD;
  struct stat st;
  int type = 0, listening = 0;
  socklen_t length = sizeof type;
  bool stream = fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) &&
                getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM;
  // getsockopt overwrites the length, so it is set again before each use.
  length = sizeof listening;
  // A connected stream socket passes the type test but fails here.
  if (stream) stream = getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening;
  struct sockaddr_un address;
  memset(&address, 0, sizeof address);
  length = sizeof address;
  bool local = stream && getsockname(fd, reinterpret_cast<struct sockaddr *>(&address), &length) == 0 &&
               address.sun_family == AF_UNIX;
  if (!local) {
    fprintf(stderr,
            "%s: the descriptor systemd passed is not a listening Unix stream socket (ListenStream=PATH in the "
            ".socket unit)\n",
            program);
    return LISTEN_FDS_ERROR;
  }
  // The loop accepts until the queue is empty.
  int flags = fcntl(fd, F_GETFL);
  // Otherwise the accept after the last waiting connection would block the whole daemon.
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    fprintf(stderr, "%s: cannot use the socket systemd passed: %s\n", program, strerror(errno));
    return LISTEN_FDS_ERROR;
  }
  return fd;
}

}  // namespace

int listen_fds_take(const char *program) {
  int result = take(program);
  // Programs started later would inherit these.
  unsetenv("LISTEN_PID");
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_FDNAMES");
  return result;
}

std::string listen_fds_path(int fd) {
  struct sockaddr_un address;
  memset(&address, 0, sizeof address);
  socklen_t length = sizeof address;
  // Covers an unnamed socket, whose address ends before sun_path, and a Linux abstract one, whose
  // name starts with a zero byte.
  if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&address), &length) != 0 || address.sun_family != AF_UNIX ||
      length <= offsetof(struct sockaddr_un, sun_path) || address.sun_path[0] == '\0')
    return "";
  // A path that fills sun_path may have no ending zero, so the length is bounded.
  return std::string(address.sun_path, strnlen(address.sun_path, sizeof address.sun_path));
}
