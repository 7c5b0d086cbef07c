/*
 * Holds a download's data through a copying move by hard links in a hidden folder inside its
 * source folder. Nothing is remembered in memory: the source path and hash give the folder and the
 * file index gives the link, so a restarted daemon finds both again. Linking starts by releasing
 * old links, and restoring ends with the same release.
 */
#include "move_keep.h"
#include "seed_limits.h"
#include "state_files.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string keep_folder(const std::string &source, const std::string &hex) { return source + "/." + hex + ".keep"; }

// Named by index, the links lie flat: a/x as file 0 and b/x as file 1 become 0 and 1, with no
// subfolders and no clash.
std::string kept(const std::string &folder, lt::file_index_t index) {
  return folder + "/" + std::to_string(static_cast<int>(index));
}

}  // namespace

void keep_sources(const Torrent *t) {
  struct stat source, target;
  // On one device the move is a rename, which never leaves the data without a name, so no links
  // are needed.
  if (stat(t->intent.source.c_str(), &source) != 0 || stat(g->completed.c_str(), &target) != 0 ||
      source.st_dev == target.st_dev || !t->metadata) {
    return;
  }
  std::string folder = keep_folder(t->intent.source, t->hex);
  // Here the folder would be the torrent's own top, and the release below would unlink files in
  // it.
  if (t->intent.top == folder.substr(t->intent.source.size() + 1)) return;
  keep_release(t->intent.source, t->hex);  // what a cut-short attempt left
  if (mkdir(folder.c_str(), 0700) != 0) {
    log_event("error: %s: cannot create %s: %s; its sources are removed before the copies are on the disk",
              display_name(t).c_str(), folder.c_str(), strerror(errno));
    return;
  }
  for (const FileNames &names : names_under(*t->metadata, t->intent.top, t->intent.target)) {
    if (file_skipped(t->priorities, names.index)) continue;
    std::string path = t->intent.source + "/" + names.chosen;
    if (link(path.c_str(), kept(folder, names.index).c_str()) != 0 && errno != ENOENT) {
      // FAT has no hard links: the copy is as durable as libtorrent makes it.
      log_event("error: %s: cannot keep %s until its copy is on the disk: %s", display_name(t).c_str(),
                names.chosen.c_str(), strerror(errno));
      break;
    }
  }
  // The trailing "/." makes the keep folder itself the one synced, so the links are on the disk
  // before libtorrent unlinks a source.
  sync_folder_of(folder + "/.");
}

void keep_release(const std::string &source, const std::string &hex) {
  std::string folder = keep_folder(source, hex);
  DIR *dir = opendir(folder.c_str());
  if (!dir) return;
  std::vector<std::string> entries;
  while (struct dirent *entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") entries.push_back(folder + "/" + name);
  }
  closedir(dir);
  for (const std::string &path : entries) unlink(path.c_str());
  sync_folder_of(folder + "/.");
  if (rmdir(folder.c_str()) == 0) sync_folder_of(folder);
}

void keep_restore(const std::string &source, const std::string &hex, const std::vector<FileNames> &files,
                  bool moved) {
  std::string folder = keep_folder(source, hex);
  struct stat st;
  if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  if (!moved) {
    for (const FileNames &names : files) {
      std::string path = source + "/" + names.chosen;
      std::string second = kept(folder, names.index);
      // Only a regular file whose source name is gone is put back; a source still there is never
      // replaced.
      if (lstat(second.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || lstat(path.c_str(), &st) == 0) continue;
      make_folders(path.substr(0, path.rfind('/')));
      if (rename_durably(second, path)) log_event("restored %s from its second name: its copy was cut short", path.c_str());
    }
  }
  keep_release(source, hex);
}
