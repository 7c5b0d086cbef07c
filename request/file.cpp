// File helpers of the request library.
#include "request_internal.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

size_t write_all(int fd, const char *data, size_t size) {
  size_t written = 0;
  while (written < size) {
    ssize_t n = write(fd, data + written, size - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  return written;
}

long qSaveStr(const char *data, size_t size, const char *filename, const char *mode) {
  // Written without stdio buffering, so a full disk shows up as a short count
  // at the write that meets it rather than vanishing in a buffered close.
  int flags = O_WRONLY | O_CREAT | (strchr(mode, 'a') ? O_APPEND : O_TRUNC);
  int fd = open(filename, flags, 0666);
  if (fd < 0) return -1;
  size_t written = write_all(fd, data, size);
  if (close(fd) != 0 && written == size) written = 0;
  return static_cast<long>(written);
}

long qCatFile(const char *filename) {
  if (strlen(filename) >= 1024) qError("qCatFile(): File name is too long or invalid.");
  // Read without a stream of its own: a template is a few kilobytes, and a
  // stream would cost its buffer and set-up for one or two reads.
  int fd = open(filename, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  long total = 0;
  for (;;) {
    ssize_t n = read(fd, output_chunk, sizeof output_chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    fwrite(output_chunk, 1, static_cast<size_t>(n), stdout);
    total += n;
  }
  close(fd);
  return total;
}
