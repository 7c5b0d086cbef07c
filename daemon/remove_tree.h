// Removal of a download's data: a file, or a folder with everything in it.
#pragma once

#include <cstdint>

// Removes `path` and, for a folder, everything below it; links are removed
// as links, never followed. Answers false when anything is left.
bool remove_tree(const char *path);

// The bytes below `path` (a file's size, a folder's total; links count
// nothing), never following a link; 0 when it cannot be read.
uint64_t tree_size(const char *path);
