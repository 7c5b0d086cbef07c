#include "seen.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

std::string system_error(const char *what, const std::string &path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

bool write_all(int fd, const char *data, size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool seen_open(SeenStore *store, const std::string &path, std::string *error) {
  seen_close(store);
  store->path = path;
  store->keys.clear();
  store->needs_line_feed = false;
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = system_error("cannot open", path);
    return false;
  }
  std::string line;
  char buffer[8192];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = system_error("cannot read", path);
      close(fd);
      return false;
    }
    if (n == 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] == '\n') {
        if (!line.empty()) store->keys.insert(line);
        line.clear();
      } else {
        line += buffer[i];
      }
    }
  }
  store->needs_line_feed = !line.empty();
  store->fd = fd;
  return true;
}

bool seen_contains(const SeenStore *store, const std::string &key) { return store->keys.count(key) != 0; }

bool seen_add(SeenStore *store, const std::string &key, std::string *error) {
  if (key.empty() || key.find('\n') != std::string::npos) {
    *error = "a key must be one non-empty line";
    return false;
  }
  if (!store->keys.insert(key).second) return true;
  if (store->fd < 0) {
    *error = "the store of taken items is not open";
    return false;
  }
  std::string line;
  if (store->needs_line_feed) line += '\n';
  line += key;
  line += '\n';
  if (!write_all(store->fd, line.data(), line.size()) || fdatasync(store->fd) != 0) {
    *error = system_error("cannot write", store->path);
    return false;
  }
  store->needs_line_feed = false;
  return true;
}

void seen_close(SeenStore *store) {
  if (store->fd >= 0) close(store->fd);
  store->fd = -1;
}
