// Walking the entries of the upload and completed folders.
#pragma once

#include <sys/stat.h>

// Calls `visit` for every entry of `folder` but "." and "..", in the order
// the directory yields them, with its status: of the link's target when
// `follow_links`, of the entry itself otherwise. Entries whose status cannot
// be read (gone, or dangling links when following) and paths that do not fit
// in 1024 bytes are skipped. Does nothing when the folder cannot be opened.
void for_each_entry(const char *folder, bool follow_links,
                    void (*visit)(const char *name, const struct stat &info, void *context), void *context);

// for_each_entry following links, directories left out.
void for_each_file(const char *folder, void (*visit)(const char *name, const struct stat &info, const char *cgi),
                   const char *cgi);
