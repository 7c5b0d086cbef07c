/*
 * Walks a folder tree depth first, calling a visitor before and after each folder's contents;
 * folder_size and remove_folder are such visitors. All levels share one static path buffer,
 * extended for each entry and cut back afterwards, so a visitor must not start another walk.
 */
#include "tree.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

int open_subfolder(int dirfd, const char *name) {
  return openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

void walk_level(int dirfd, char *path, size_t path_length, int depth, const TreeVisitor &visitor) {
  // On success the stream owns dirfd and closedir closes it; only the failure branch closes it
  // directly.
  DIR *dirh = fdopendir(dirfd);
  if (!dirh) {
    close(dirfd);
    return;
  }
  while (struct dirent *entry = readdir(dirh)) {
    const char *name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    size_t name_length = strlen(name);
    // Counts the slash but not the NUL, hence the >= below. Entries whose path would not fit are
    // skipped.
    size_t length = path_length + (path_length ? 1 : 0) + name_length;
    if (length >= tree_path_size) continue;
    struct stat info;
    if (fstatat(dirfd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    char *end = path + path_length;
    if (path_length) *end++ = '/';
    memcpy(end, name, name_length + 1);
    bool descend = visitor.enter(dirfd, name, path, info, visitor.context);
    if (descend && S_ISDIR(info.st_mode) && depth < tree_depth_limit) {
      int child = open_subfolder(dirfd, name);
      if (child >= 0) walk_level(child, path, length, depth + 1, visitor);
    }
    // Runs even when the folder was not entered, and after its contents otherwise, so
    // remove_emptied_folder finds nothing left that could be removed.
    if (S_ISDIR(info.st_mode) && visitor.leave) visitor.leave(dirfd, name, path, visitor.context);
    path[path_length] = '\0';
  }
  closedir(dirh);
}

bool add_size(int, const char *, const char *, const struct stat &info, void *context) {
  if (S_ISREG(info.st_mode)) *static_cast<uint64_t *>(context) += static_cast<uint64_t>(info.st_size);
  return true;
}

bool remove_entry(int dirfd, const char *name, const char *, const struct stat &info, void *) {
  // Folders must wait for remove_emptied_folder, as they still hold their entries here.
  if (!S_ISDIR(info.st_mode)) unlinkat(dirfd, name, 0);
  return true;
}

void remove_emptied_folder(int dirfd, const char *name, const char *, void *) {
  // Fails while anything is left inside; the folders above then stay as well, and remove_folder
  // answers false.
  unlinkat(dirfd, name, AT_REMOVEDIR);
}

}  // namespace

void walk_tree(int dirfd, const char *path, const TreeVisitor &visitor) {
  static char member_path[tree_path_size];
  size_t length = strlen(path);
  if (length >= tree_path_size) {
    close(dirfd);
    return;
  }
  memcpy(member_path, path, length + 1);
  walk_level(dirfd, member_path, length, 1, visitor);
}

uint64_t folder_size(int parent_dir, const char *name) {
  uint64_t total = 0;
  int dirfd = open_subfolder(parent_dir, name);
  if (dirfd >= 0) walk_tree(dirfd, "", TreeVisitor{add_size, nullptr, &total});
  return total;
}

bool remove_folder(const char *path) {
  int dirfd = open_subfolder(AT_FDCWD, path);
  if (dirfd < 0) return false;
  walk_tree(dirfd, "", TreeVisitor{remove_entry, remove_emptied_folder, nullptr});
  // A folder that something else removed meanwhile counts as gone.
  return rmdir(path) == 0 || errno == ENOENT;
}
