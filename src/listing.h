// Walking the files of the upload and completed folders.
#pragma once

#include <sys/stat.h>

// Calls `visit` for every entry of `folder` that is not a directory, in the
// order the directory yields them. Entries whose status cannot be read (gone
// or dangling links) and paths that do not fit in 1024 bytes are skipped.
// Does nothing when the folder cannot be opened.
void for_each_file(const char *folder, void (*visit)(const char *name, const struct stat &info, const char *cgi),
                   const char *cgi);
