// Walking a folder of finished downloads without ever following a symbolic
// link: every directory is opened relative to its parent with O_NOFOLLOW, so
// a link (or a folder swapped for a link meanwhile) never leads the walk
// outside the tree it started in.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

// How deep below its starting folder a walk goes; deeper folders are left
// out (each level holds one open directory).
constexpr int tree_depth_limit = 32;
// Room for a member's path relative to the walk's start.
constexpr size_t tree_path_size = 4096;

struct TreeVisitor {
  // An entry of the folder open as `dirfd`, before its contents when it is a
  // folder; `path` is relative to the walk's start (no trailing slash), and
  // `info` is the entry's own status (lstat). Answer false to skip a folder's
  // contents.
  bool (*enter)(int dirfd, const char *name, const char *path, const struct stat &info, void *context);
  // After a folder's contents (may be null).
  void (*leave)(int dirfd, const char *name, const char *path, void *context);
  void *context;
};

// Walks the folder open as `dirfd` (which the walk takes over and closes),
// `path` being the text every member path starts with ("" or "name").
void walk_tree(int dirfd, const char *path, const TreeVisitor &visitor);

// The total size of the regular files below a folder of `parent_dir` (an
// open directory or AT_FDCWD), links not followed.
uint64_t folder_size(int parent_dir, const char *name);

// Removes a folder and everything in it, links as links; entries the walk
// cannot reach stay. Answers whether the folder is gone.
bool remove_folder(const char *path);
