#include "state_files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

bool read_open_file(int fd, size_t limit, std::vector<char> *bytes) {
  bytes->clear();
  struct stat st;
  errno = 0;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<unsigned long long>(st.st_size) > limit) {
    if (errno == 0) errno = EFBIG;
    return false;
  }
  bytes->resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < bytes->size()) {
    ssize_t n = read(fd, bytes->data() + done, bytes->size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // A file that shrank while it was read is taken as it was found.
  bytes->resize(done);
  return true;
}

bool read_whole_file(const std::string &path, size_t limit, std::vector<char> *bytes) {
  bytes->clear();
  // The state folder may be on a stick others write: a link planted there is
  // not followed, and a FIFO never holds the daemon up (read_open_file then
  // takes regular files only).
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  bool read = read_open_file(fd, limit, bytes);
  int saved = errno;
  close(fd);
  errno = saved;
  return read;
}

namespace {

std::string folder_of(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

bool sync_folder_of(const std::string &path) {
  int fd = open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  fsync(fd);
  close(fd);
  return true;
}

namespace {

// FAT has no atomic rename: the renamed file's entry, the removal of its old
// entry and the freeing of a file it replaces are separate writes the kernel
// sends in any order, and a power cut between them can leave an entry that
// points at free clusters, which the kernel meets by making the whole stick
// read-only. So a replaced file is held open (its clusters stay allocated)
// until the renamed file's entry is on the disk, and that entry is written
// before the folders are. On journalled file systems the extra sync costs
// next to nothing.
bool rename_synced(int fd, const std::string &from, const std::string &to) {
  int replaced = open(to.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (rename(from.c_str(), to.c_str()) != 0) {
    int saved = errno;
    if (replaced >= 0) close(replaced);
    errno = saved;
    return false;
  }
  fsync(fd);
  sync_folder_of(to);
  if (folder_of(from) != folder_of(to)) sync_folder_of(from);
  if (replaced >= 0) close(replaced);
  return true;
}

}  // namespace

bool rename_durably(const std::string &from, const std::string &to) {
  int fd = open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  bool renamed = rename_synced(fd, from, to);
  int saved = errno;
  close(fd);
  errno = saved;
  return renamed;
}

bool remove_durably(const std::string &path) {
  // Held open, the file keeps its clusters until its entry's removal is on
  // the disk: on FAT another sync may write the freed clusters first.
  int held = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  bool removed = unlink(path.c_str()) == 0;
  int saved = errno;
  if (removed) sync_folder_of(path);
  if (held >= 0) close(held);
  errno = saved;
  return removed;
}

bool move_file_durably(const std::string &from, const std::string &to) {
  size_t slash = to.rfind('/');
  if (slash != std::string::npos && !make_folders(to.substr(0, slash))) return false;
  if (rename_durably(from, to)) return true;
  if (errno != EXDEV) return false;
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return false;
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (out < 0) {
    close(in);
    return false;
  }
  std::vector<char> buffer(1u << 20);
  bool ok = true;
  for (;;) {
    ssize_t n = read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(out, buffer.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = false;
        break;
      }
      done += w;
    }
    if (!ok) break;
  }
  int saved = errno;
  if (ok && fsync(out) != 0) ok = false;
  close(out);
  close(in);
  if (!ok) {
    remove_durably(to);
    errno = saved ? saved : EIO;
    return false;
  }
  sync_folder_of(to);
  remove_durably(from);
  return true;
}

bool write_file_atomic(const std::string &path, const char *bytes, size_t length) {
  std::string temporary = path + ".tmp";
  // Made afresh: a link (or a hard link) planted under the temporary name
  // must not lead the write into another file.
  unlink(temporary.c_str());
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < length) {
    ssize_t n = write(fd, bytes + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int saved = n < 0 ? errno : ENOSPC;
      close(fd);
      unlink(temporary.c_str());
      errno = saved;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  if (fsync(fd) != 0 || !rename_synced(fd, temporary, path)) {
    int saved = errno;
    close(fd);
    unlink(temporary.c_str());
    errno = saved;
    return false;
  }
  close(fd);
  return true;
}

std::string without_trailing_slash(const std::string &path) {
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  return path.substr(0, end);
}
