#include "remove_tree.h"

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool all_removed;
uint64_t total;

int remove_one(const char *path, const struct stat *, int type, struct FTW *) {
  if ((type == FTW_DP ? rmdir(path) : unlink(path)) != 0) all_removed = false;
  return 0;
}

int count_one(const char *, const struct stat *info, int type, struct FTW *) {
  if (type == FTW_F && S_ISREG(info->st_mode)) total += static_cast<uint64_t>(info->st_size);
  return 0;
}

}  // namespace

bool remove_tree(const char *path) {
  all_removed = true;
  // Depth first, so every folder is empty when its turn comes; 16 open
  // folders at most, deeper trees are walked with the descriptors recycled.
  if (nftw(path, remove_one, 16, FTW_DEPTH | FTW_PHYS) != 0) return false;
  return all_removed;
}

uint64_t tree_size(const char *path) {
  total = 0;
  if (nftw(path, count_one, 16, FTW_PHYS) != 0) return 0;
  return total;
}
