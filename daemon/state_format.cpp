#include "state_format.h"

#include "folders.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char FILE_NAME[] = "format";
const char TEMPORARY_NAME[] = "format.new";

// "1\n": the number alone, with or without its line feed.
bool parse_format(const char *text, size_t length, unsigned *format) {
  if (length > 0 && text[length - 1] == '\n') --length;
  if (length == 0 || length > 9) return false;
  unsigned value = 0;
  for (size_t i = 0; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
  }
  *format = value;
  return value > 0;
}

// The file written beside its name, synced, renamed over it and the folder
// synced: a power cut leaves no file or a whole one, also on FAT.
bool write_format(int folder) {
  char text[16];
  int length = snprintf(text, sizeof text, "%u\n", STATE_FORMAT);
  unlinkat(folder, TEMPORARY_NAME, 0);  // a leftover of a cut, or a planted link
  int fd = openat(folder, TEMPORARY_NAME, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool written = write(fd, text, static_cast<size_t>(length)) == length && fsync(fd) == 0;
  int saved = errno;
  close(fd);
  if (!written) {
    unlinkat(folder, TEMPORARY_NAME, 0);
    errno = saved;
    return false;
  }
  return renameat(folder, TEMPORARY_NAME, folder, FILE_NAME) == 0 && fsync(folder) == 0;
}

}  // namespace

bool state_format_check(const std::string &state_dir, std::string *error) {
  std::string path = state_dir;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  std::string shown = path + "/" + FILE_NAME;
  if (!make_folders(path)) {
    *error = "cannot create the state folder " + path + ": " + strerror(errno);
    return false;
  }
  int folder = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) {
    *error = "cannot open the state folder " + path + ": " + strerror(errno);
    return false;
  }
  int fd = openat(folder, FILE_NAME, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  bool missing = fd < 0 && errno == ENOENT;
  if (fd < 0 && !missing) {
    *error = "cannot read " + shown + ": " + strerror(errno) + "; the state folder is left as it is";
    close(folder);
    return false;
  }
  if (fd >= 0) {
    struct stat st;
    char text[16];
    ssize_t length = -1;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size < static_cast<off_t>(sizeof text)) {
      length = read(fd, text, sizeof text);
    }
    close(fd);
    unsigned format = 0;
    // An empty file is a write a power cut ended on a file system that
    // does not keep a rename's order (FAT): taken as missing.
    missing = length == 0;
    if (!missing && (length < 0 || !parse_format(text, static_cast<size_t>(length), &format))) {
      *error = shown + " is not a state format this fenlowd knows (format " + std::to_string(STATE_FORMAT) +
               "); the state folder is left as it is";
      close(folder);
      return false;
    }
    if (!missing && format > STATE_FORMAT) {
      *error = "the state folder " + path + " is in format " + std::to_string(format) + ", written by a newer " +
               "fenlowd; this one reads format " + std::to_string(STATE_FORMAT) + " and older. Start the newer " +
               "fenlowd again, or give this one another --state-dir; the folder is left as it is";
      close(folder);
      return false;
    }
    // Older formats are read as they are: format 1 is the first.
  }
  if (missing && !write_format(folder)) {
    *error = "cannot write " + shown + ": " + strerror(errno);
    close(folder);
    return false;
  }
  close(folder);
  return true;
}
