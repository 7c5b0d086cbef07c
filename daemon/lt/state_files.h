// Files of the daemon's state folder: whole-file reads and crash-safe writes.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "folders.h"  // make_folders, shared with the front

// Reads a whole regular file of at most `limit` bytes, never through a link.
// Answers false (and leaves `bytes` empty) when it cannot be read, is not a
// regular file or is larger.
bool read_whole_file(const std::string &path, size_t limit, std::vector<char> *bytes);
// The same from a descriptor already open, which it leaves open.
bool read_open_file(int fd, size_t limit, std::vector<char> *bytes);

// Replaces `path` with `bytes` so that a crash at any moment leaves either the
// old content or the new one: a temporary file beside it is written, synced
// and renamed over it, and the folder is synced. Answers false with errno set.
bool write_file_atomic(const std::string &path, const char *bytes, size_t length);

// Renames a file so that a power cut leaves it under one name or the other
// with its content whole, even on FAT: the file's new entry is synced, then
// both folders. Answers false with errno set.
bool rename_durably(const std::string &from, const std::string &to);

// Moves a file as `rename_durably` does, or across file systems by copying,
// syncing and then removing it. Answers false with errno set.
bool move_file_durably(const std::string &from, const std::string &to);

// Removes a file and syncs its folder.
bool remove_durably(const std::string &path);

// Syncs the folder holding `path`, so a rename or removal in it is on the
// disk. Answers false when the folder cannot be opened.
bool sync_folder_of(const std::string &path);

// `path` without trailing slashes ("/" stays "/").
std::string without_trailing_slash(const std::string &path);
