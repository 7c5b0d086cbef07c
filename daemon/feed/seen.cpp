#include "seen.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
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

// Makes `key` the most recent, adding it when new; forgets the least recent
// beyond `limit` keys. Answers false when the key was known already.
bool remember(SeenStore *store, const std::string &key, size_t limit) {
  auto found = store->keys.find(key);
  if (found != store->keys.end()) {
    store->order.splice(store->order.end(), store->order, found->second);
    return false;
  }
  store->order.push_back(key);
  auto last = std::prev(store->order.end());
  store->keys.emplace(std::string_view(*last), last);
  while (store->order.size() > limit) {
    store->keys.erase(std::string_view(store->order.front()));
    store->order.pop_front();
  }
  return true;
}

// Replaces the file by one holding only the kept keys, oldest first. On any
// failure the old file stays in use, only longer than it should be.
bool rewrite(SeenStore *store, std::string *error) {
  std::string temporary = store->path + ".new";
  unlink(temporary.c_str());  // made afresh: never through a planted (hard) link
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    *error = system_error("cannot create", temporary);
    return false;
  }
  std::string text;
  for (const std::string &key : store->order) {
    text += key;
    text += '\n';
  }
  if (!write_all(fd, text.data(), text.size()) || fdatasync(fd) != 0 ||
      rename(temporary.c_str(), store->path.c_str()) != 0) {
    *error = system_error("cannot write", temporary);
    close(fd);
    unlink(temporary.c_str());
    return false;
  }
  close(fd);
  int appending = open(store->path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (appending < 0) {
    *error = system_error("cannot open", store->path);
    return false;
  }
  if (store->fd >= 0) close(store->fd);
  store->fd = appending;
  store->file_lines = store->order.size();
  store->needs_line_feed = false;
  return true;
}

int open_regular(const std::string &path) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0644);
  struct stat st;
  if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    close(fd);
    fd = -1;
    errno = EINVAL;
  }
  return fd;
}

}  // namespace

bool seen_open(SeenStore *store, const std::string &path, std::string *error) {
  seen_close(store);
  store->path = path;
  store->keys.clear();
  store->order.clear();
  store->needs_line_feed = false;
  store->file_lines = 0;
  if (store->max_keys == 0) store->max_keys = 1;
  // The state folder may be on a stick others write: a link, FIFO or device
  // planted in the file's place is removed (the list starts empty), never
  // followed, read or written.
  int fd = open_regular(path);
  if (fd < 0 && (errno == ELOOP || errno == EINVAL) && unlink(path.c_str()) == 0) fd = open_regular(path);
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
        // Touches since the last rewrite were not written down: every key
        // the file still holds is kept until the next one is taken, after
        // the feed has touched those it lists.
        if (!line.empty()) remember(store, line, 2 * store->max_keys);
        ++store->file_lines;
        line.clear();
      } else {
        line += buffer[i];
      }
    }
  }
  store->needs_line_feed = !line.empty();
  store->fd = fd;
  if (store->file_lines > 2 * store->max_keys && !rewrite(store, error)) {
    seen_close(store);
    return false;
  }
  return true;
}

bool seen_contains(const SeenStore *store, const std::string &key) { return store->keys.count(key) != 0; }

bool seen_touch(SeenStore *store, const std::string &key) {
  if (!seen_contains(store, key)) return false;
  remember(store, key, store->max_keys);
  return true;
}

bool seen_add(SeenStore *store, const std::string &key, std::string *error) {
  if (key.empty() || key.find('\n') != std::string::npos) {
    *error = "a key must be one non-empty line";
    return false;
  }
  if (!remember(store, key, store->max_keys)) return true;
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
  store->file_lines += 1;
  if (store->file_lines > 2 * store->max_keys) return rewrite(store, error);
  return true;
}

bool seen_forget(SeenStore *store, const std::vector<std::string> &keys, std::string *error) {
  bool any = false;
  for (const std::string &key : keys) {
    auto found = store->keys.find(key);
    if (found == store->keys.end()) continue;
    auto at = found->second;
    store->keys.erase(found);
    store->order.erase(at);
    any = true;
  }
  return !any || rewrite(store, error);
}

void seen_close(SeenStore *store) {
  if (store->fd >= 0) close(store->fd);
  store->fd = -1;
}
