#include "listing.h"

#include <cstdio>
#include <cstring>
#include <dirent.h>

void for_each_file(const char *folder, void (*visit)(const char *name, const struct stat &info, const char *cgi),
                   const char *cgi) {
  DIR *dirh = opendir(folder);
  if (!dirh) return;
  while (struct dirent *entry = readdir(dirh)) {
    const char *name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    char s[1024];
    int length = snprintf(s, sizeof s, "%s/%s", folder, name);
    struct stat info;
    if (length < 0 || length >= static_cast<int>(sizeof s) || stat(s, &info) != 0) continue;
    if (S_ISDIR(info.st_mode)) continue;
    visit(name, info, cgi);
  }
  closedir(dirh);
}
