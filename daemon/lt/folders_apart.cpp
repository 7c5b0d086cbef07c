/*
 * Opens both folders and compares them by device and inode, first with each other, then by
 * climbing from each one through its parents in search of the other. The descriptors are opened
 * with O_PATH, which needs no read permission on the folders, and are closed again whatever the
 * verdict.
 */
#include "folders_apart.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Identity {
  dev_t dev;
  ino_t ino;
};

bool same(const struct stat &st, const Identity &id) { return st.st_dev == id.dev && st.st_ino == id.ino; }

// Whether `inner` is `outer` or lies anywhere below it. `inner` is an open
// folder; its parents are opened through "..", from the descriptor, never by
// a path's text.
bool holds(const Identity &outer, int inner) {
  // Works on a duplicate, since the loop closes each descriptor it leaves and the caller still
  // needs its own.
  int fd = dup(inner);
  bool found = false;
  for (int depth = 0; fd >= 0 && depth < 4096; ++depth) {
    struct stat st, parent_st;
    if (fstat(fd, &st) != 0) break;
    if (same(st, outer)) {
      found = true;
      break;
    }
    int parent = openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    // At the root ".." leads back to the same folder, so an equal device and inode end the climb.
    bool root = parent < 0 || (fstat(parent, &parent_st) == 0 && parent_st.st_dev == st.st_dev &&
                               parent_st.st_ino == st.st_ino);
    close(fd);
    // Set before the break, so that the close after the loop also covers the last parent opened.
    fd = parent;
    if (root) break;
  }
  if (fd >= 0) close(fd);
  return found;
}

}  // namespace

bool folders_apart(const std::string &downloads, const std::string &completed, std::string *error) {
  int download_fd = open(downloads.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  int completed_fd = open(completed.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  struct stat d, c;
  // The && order keeps fstat off a failed descriptor; `d` and `c` are read below only when both
  // calls succeeded.
  bool opened = download_fd >= 0 && completed_fd >= 0 && fstat(download_fd, &d) == 0 && fstat(completed_fd, &c) == 0;
  bool apart = false;
  if (!opened) {
    *error = "cannot open the download folder " + downloads + " or the completed folder " + completed + ": " +
             strerror(errno);
  } else if (same(d, Identity{c.st_dev, c.st_ino})) {
    *error = "the download folder " + downloads + " and the completed folder " + completed +
             " are the same folder: give each a folder of its own";
  } else if (holds(Identity{c.st_dev, c.st_ino}, download_fd)) {
    *error = "the download folder " + downloads + " is inside the completed folder " + completed +
             ": give them two folders, neither inside the other";
  } else if (holds(Identity{d.st_dev, d.st_ino}, completed_fd)) {
    *error = "the completed folder " + completed + " is inside the download folder " + downloads +
             ": give them two folders, neither inside the other";
  } else {
    apart = true;
  }
  if (download_fd >= 0) close(download_fd);
  if (completed_fd >= 0) close(completed_fd);
  return apart;
}
