/*
 * Moves bytes to standard output past stdio, resuming after short writes and waiting while a
 * non-blocking output is full. The first call of send_file_bytes settles copy_mode for the life of
 * the process. kernel_copy can still switch it to the buffer, and the same call then sends the
 * whole range through buffered_copy. Call begin_raw_output before the first raw write.
 */
#include "send_stream.h"

#include <cerrno>
#include <cstdio>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

enum class Copy { unknown, kernel, buffered };
Copy copy_mode = Copy::unknown;

// A web server may hand over a non-blocking pipe; wait until it takes more.
bool wait_for_room(void) {
  struct pollfd out = {STDOUT_FILENO, POLLOUT, 0};
  return poll(&out, 1, -1) > 0 && !(out.revents & (POLLERR | POLLNVAL));
}

Copy choose_copy(void) {
  struct stat info;
  if (fstat(STDOUT_FILENO, &info) == 0 && (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode))) return Copy::kernel;
  return Copy::buffered;
}

// Answers the bytes sent by sendfile, or -1 with copy_mode switched to the
// buffer when the kernel cannot do it for this pair.
int64_t kernel_copy(int fd, uint64_t offset, uint64_t length) {
  uint64_t sent = 0;
  while (sent < length) {
    // Each round passes a fresh position, so sendfile reads from there and leaves the descriptor's
    // own offset alone.
    off_t position = static_cast<off_t>(offset + sent);
    uint64_t left = length - sent;
    // At most 1 GiB is asked for at a time, so the count fits a 32-bit size_t: 2.5 GiB goes as 1,
    // 1 and 0.5 GiB when each call sends all it was asked for.
    size_t chunk = left > (1u << 30) ? (1u << 30) : static_cast<size_t>(left);
    ssize_t n = sendfile(STDOUT_FILENO, fd, &position, chunk);
    if (n > 0) {
      sent += static_cast<uint64_t>(n);
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN && wait_for_room()) continue;
    // Falling back is allowed only before the first byte has gone out: send_file_bytes starts over
    // at `offset`, which would send those bytes twice.
    if (sent == 0 && (errno == EINVAL || errno == ENOSYS)) {
      copy_mode = Copy::buffered;
      return -1;
    }
    break;
  }
  return static_cast<int64_t>(sent);
}

uint64_t buffered_copy(int fd, uint64_t offset, uint64_t length) {
  static char buffer[65536];
  uint64_t sent = 0;
  while (sent < length) {
    uint64_t left = length - sent;
    size_t want = left > sizeof buffer ? sizeof buffer : static_cast<size_t>(left);
    ssize_t n = pread(fd, buffer, want, static_cast<off_t>(offset + sent));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!write_out(buffer, static_cast<size_t>(n))) break;
    sent += static_cast<uint64_t>(n);
  }
  return sent;
}

}  // namespace

void begin_raw_output(void) { fflush(stdout); }

bool write_out(const void *data, size_t length) {
  const char *bytes = static_cast<const char *>(data);
  while (length) {
    ssize_t n = write(STDOUT_FILENO, bytes, length);
    if (n > 0) {
      bytes += n;
      length -= static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN && wait_for_room()) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

uint64_t send_file_bytes(int fd, uint64_t offset, uint64_t length) {
  if (copy_mode == Copy::unknown) copy_mode = choose_copy();
  if (copy_mode == Copy::kernel) {
    int64_t sent = kernel_copy(fd, offset, length);
    if (sent >= 0) return static_cast<uint64_t>(sent);
  }
  return buffered_copy(fd, offset, length);
}
