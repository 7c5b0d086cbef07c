/*
 * Walks a folder one entry at a time and hands each name and status to a callback. The files-only
 * walk reuses the general one through a small adapter passed as its context.
 */
#include "listing.h"

#include <cstdio>
#include <cstring>
#include <dirent.h>

void for_each_entry(const char *folder, bool follow_links,
                    void (*visit)(const char *name, const struct stat &info, void *context), void *context) {
  DIR *dirh = opendir(folder);
  if (!dirh) return;
  while (struct dirent *entry = readdir(dirh)) {
    const char *name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    char s[1024];
    int length = snprintf(s, sizeof s, "%s/%s", folder, name);
    struct stat info;
    // A truncated path could name a different entry, so it is skipped before any status is read.
    if (length < 0 || length >= static_cast<int>(sizeof s)) continue;
    if ((follow_links ? stat(s, &info) : lstat(s, &info)) != 0) continue;
    visit(name, info, context);
  }
  closedir(dirh);
}

namespace {

struct FileVisit {
  void (*visit)(const char *name, const struct stat &info, const char *cgi);
  const char *cgi;
};

void visit_if_file(const char *name, const struct stat &info, void *context) {
  // The status is that of a link's target here, so links to directories are left out too.
  if (S_ISDIR(info.st_mode)) return;
  const FileVisit *files = static_cast<const FileVisit *>(context);
  files->visit(name, info, files->cgi);
}

}  // namespace

void for_each_file(const char *folder, void (*visit)(const char *name, const struct stat &info, const char *cgi),
                   const char *cgi) {
  FileVisit files{visit, cgi};
  for_each_entry(folder, true, visit_if_file, &files);
}
