#include "log_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Group and others lose every right; a log made world-readable by an older
// version (or a umask) is closed from here on.
bool tighten(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) == 0) return false;
  return fchmod(fd, st.st_mode & 0700) == 0;
}

}  // namespace

bool log_file_open(const char *path, std::string *error) {
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = std::string("cannot open the log ") + path + ": " + (fd < 0 ? strerror(errno) : "not a regular file");
    if (fd >= 0) close(fd);
    return false;
  }
  tighten(fd);
  fcntl(fd, F_SETFL, O_WRONLY | O_APPEND);
  bool placed = dup2(fd, STDOUT_FILENO) >= 0 && dup2(fd, STDERR_FILENO) >= 0;
  if (!placed) *error = std::string("cannot log to ") + path + ": " + strerror(errno);
  close(fd);
  return placed;
}

bool log_file_tighten_stderr() { return tighten(STDERR_FILENO); }
