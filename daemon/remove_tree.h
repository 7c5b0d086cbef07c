// Removal of a download's data: a file, or a folder with everything in it.
#pragma once

#include <cstdint>

// Removes `path` and, for a folder, everything below it. The walk goes from
// descriptor to descriptor (every folder opened relative to its parent,
// never through a link), so a folder swapped for a link meanwhile is
// removed as the link it has become and nothing outside is touched. Answers
// false when anything is left.
bool remove_tree(const char *path);

// The bytes below `path` (a file's size, a folder's total; links count
// nothing), never following a link; 0 when it cannot be read.
uint64_t tree_size(const char *path);
