/*
 * Creates a folder path from the top down, accepting parts that already exist, then checks the end
 * result.
 */
#include "folders.h"

#include <cerrno>
#include <sys/stat.h>

bool make_folders(const std::string &path) {
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  std::string folder = path.substr(0, end);
  if (folder.empty()) {
    errno = ENOENT;
    return false;
  }
  for (size_t i = 1; i <= folder.size(); ++i) {
    // For "/a/b" this makes "/a", then "/a/b"; starting at 1 skips the empty part before the first
    // slash.
    if (i < folder.size() && folder[i] != '/') continue;
    std::string part = folder.substr(0, i);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  // mkdir's EEXIST says nothing of what is there.
  struct stat st;
  if (stat(folder.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  return true;
}
