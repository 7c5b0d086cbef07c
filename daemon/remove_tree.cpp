#include "remove_tree.h"
#include "fault_points.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Each level below holds one descriptor; a tree deeper than this is left
// (in part) where it is rather than run the daemon out of descriptors.
constexpr int DEPTH_LIMIT = 64;

int open_folder(int parent, const char *name) {
  return openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool is_dot(const char *name) { return strcmp(name, ".") == 0 || strcmp(name, "..") == 0; }

// Removes the entry `name` of the folder `parent`. A folder is opened
// without following a link: one swapped for a link after it was looked at
// fails to open and the link itself is removed.
bool remove_entry(int parent, const char *name, int depth);

// Empties the folder open as `fd`, which it closes.
bool empty_folder(int fd, int depth) {
  DIR *dir = fdopendir(fd);
  if (!dir) {
    close(fd);
    return false;
  }
  // The names are read first: some file systems (FAT) may skip or repeat
  // entries of a folder that changes while it is read.
  std::vector<std::string> names;
  while (struct dirent *entry = readdir(dir)) {
    if (!is_dot(entry->d_name)) names.emplace_back(entry->d_name);
  }
  bool all = true;
  for (const std::string &name : names) {
    if (!remove_entry(fd, name.c_str(), depth)) all = false;
  }
  closedir(dir);
  return all;
}

bool remove_entry(int parent, const char *name, int depth) {
  struct stat st;
  if (fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return unlinkat(parent, name, 0) == 0 || errno == ENOENT;
  fault_point("remove-tree-folder");
  int fd = depth < DEPTH_LIMIT ? open_folder(parent, name) : -1;
  if (fd < 0) return (errno == ELOOP || errno == ENOTDIR) && unlinkat(parent, name, 0) == 0;
  bool emptied = empty_folder(fd, depth + 1);
  return unlinkat(parent, name, AT_REMOVEDIR) == 0 && emptied;
}

uint64_t folder_bytes(int fd, int depth) {
  DIR *dir = fdopendir(fd);
  if (!dir) {
    close(fd);
    return 0;
  }
  uint64_t total = 0;
  while (struct dirent *entry = readdir(dir)) {
    struct stat st;
    if (is_dot(entry->d_name) || fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      total += static_cast<uint64_t>(st.st_size);
    } else if (S_ISDIR(st.st_mode) && depth < DEPTH_LIMIT) {
      int child = open_folder(fd, entry->d_name);
      if (child >= 0) total += folder_bytes(child, depth + 1);
    }
  }
  closedir(dir);
  return total;
}

}  // namespace

bool remove_tree(const char *path) {
  struct stat st;
  if (lstat(path, &st) != 0) return false;
  return remove_entry(AT_FDCWD, path, 0);
}

uint64_t tree_size(const char *path) {
  struct stat st;
  if (lstat(path, &st) != 0) return 0;
  if (S_ISREG(st.st_mode)) return static_cast<uint64_t>(st.st_size);
  int fd = S_ISDIR(st.st_mode) ? open_folder(AT_FDCWD, path) : -1;
  return fd < 0 ? 0 : folder_bytes(fd, 1);
}
