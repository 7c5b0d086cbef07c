#include "move_apart.h"
#include "move_flush.h"
#include "move_names.h"
#include "seed_limits.h"
#include "state_files.h"

#include <libtorrent/torrent_info.hpp>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using Inode = std::pair<dev_t, ino_t>;

// The names each moving torrent claimed in the completed folder, by inode:
// a failed move removes these and nothing else.
std::map<std::string, std::set<Inode>> claimed;

bool inode_of(const std::string &path, Inode *inode) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  *inode = {st.st_dev, st.st_ino};
  return true;
}

std::vector<FileNames> chosen_files(const Torrent *t) {
  std::vector<FileNames> files;
  for (const FileNames &names : names_under(*t->metadata, t->intent.top, t->intent.target)) {
    if (!file_skipped(t->priorities, names.index)) files.push_back(names);
  }
  return files;
}

// The whole of `source` written into `fd` and synced: 0 or the errno.
int copy_into(const std::string &source, int fd) {
  int in = open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return errno;
  std::vector<char> buffer(1 << 16);
  int error = 0;
  for (;;) {
    ssize_t got = read(in, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got < 0) error = errno;
      break;
    }
    for (ssize_t put = 0; put < got && error == 0;) {
      ssize_t n = write(fd, buffer.data() + put, static_cast<size_t>(got - put));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) error = errno;
      else put += n;
    }
    if (error != 0) break;
  }
  close(in);
  if (error == 0 && fsync(fd) != 0) error = errno;
  return error;
}

// A second name for the source where both are on one file system (libtorrent's
// rename over it then changes nothing, and the source's own name is dropped
// once libtorrent names the new one); on another file system a copy of the
// source made and synced here (libtorrent's own disk I/O on a 32-bit system
// cannot rename across file systems, and its copy elsewhere is never synced),
// the source then removed and libtorrent told the new name only; an empty
// file where it cannot be linked on the same file system (FAT), which
// libtorrent's rename replaces. Never over anything: 0 or the errno.
int claim(const std::string &source, const std::string &target, Inode *inode, bool *copied) {
  make_folders(target.substr(0, target.rfind('/')));
  if (link(source.c_str(), target.c_str()) != 0) {
    if (errno == EEXIST) return EEXIST;
    bool across = errno == EXDEV;
    int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    int error = across ? copy_into(source, fd) : 0;
    close(fd);
    if (error != 0) {
      unlink(target.c_str());
      return error;
    }
    *copied = across;
  }
  return inode_of(target, inode) ? 0 : EIO;
}

}  // namespace

bool content_in_completed(const Torrent *t) { return t->save_path == g->completed || t->apart; }

std::string shown_file_path(const std::string &path) {
  if (!g) return path;
  std::string prefix = g->completed + "/";
  return path.compare(0, prefix.size(), prefix) == 0 ? path.substr(prefix.size()) : path;
}

bool moves_apart(const Torrent *t) {
  int chosen = 0, total = 0;
  files_chosen(t, &chosen, &total);
  return chosen < total;
}

ApartStart apart_start(Torrent *t, std::string *why) {
  std::set<Inode> &mine = claimed[t->hex];
  mine.clear();
  std::vector<FileNames> files = chosen_files(t);
  std::vector<std::string> copied_sources;
  for (const FileNames &names : files) {
    Inode inode;
    bool copied = false;
    std::string source = t->intent.source + "/" + names.chosen;
    int error = claim(source, g->completed + "/" + names.chosen, &inode, &copied);
    if (error == 0) {
      mine.insert(inode);
      if (copied) copied_sources.push_back(source);
      continue;
    }
    for (const FileNames &made : files) {
      std::string target = g->completed + "/" + made.chosen;
      if (inode_of(target, &inode) && mine.count(inode)) remove_durably(target);
    }
    remove_empty_folders(g->completed + "/" + t->intent.target);
    claimed.erase(t->hex);
    if (error == EEXIST) return ApartStart::taken;
    *why = strerror(error);
    return ApartStart::failed;
  }
  // The copies are whole and synced, their folders too, before any source
  // goes: libtorrent then finds no file to rename and takes the new name.
  for (const FileNames &names : files) sync_folder_of(g->completed + "/" + names.chosen);
  for (const std::string &source : copied_sources) remove_durably(source);
  t->pending_renames = 0;
  for (const FileNames &names : files) {
    t->handle.rename_file(names.index, g->completed + "/" + names.chosen);
    ++t->pending_renames;
  }
  return ApartStart::started;
}

bool apart_renamed(Torrent *t) {
  if (--t->pending_renames > 0) return false;
  // Where the target is a second name of the source, the source's name goes.
  for (const FileNames &names : chosen_files(t)) {
    Inode source, target;
    std::string path = t->intent.source + "/" + names.chosen;
    if (inode_of(path, &source) && inode_of(g->completed + "/" + names.chosen, &target) && source == target) {
      unlink(path.c_str());
    }
  }
  claimed.erase(t->hex);
  return true;
}

void apart_failed(Torrent *t) {
  std::shared_ptr<const lt::torrent_info> current = t->handle.torrent_file();
  const std::set<Inode> &mine = claimed[t->hex];
  for (const FileNames &names : chosen_files(t)) {
    std::string source = t->intent.source + "/" + names.chosen;
    std::string target = g->completed + "/" + names.chosen;
    Inode inode;
    if (!inode_of(target, &inode) || !mine.count(inode)) continue;
    // A copy whose source is gone is the only one left.
    if (!path_exists(source)) continue;
    if (current && current->files().file_path(names.index) == target) {
      // libtorrent reads it there now: the target stays, a second name of
      // the source goes.
      Inode at_source;
      if (inode_of(source, &at_source) && at_source == inode) unlink(source.c_str());
      continue;
    }
    remove_durably(target);
  }
  remove_empty_folders(g->completed + "/" + t->intent.target);
  claimed.erase(t->hex);
}

bool apart_saved(const Torrent *t, const lt::add_torrent_params &params) {
  for (const FileNames &names : chosen_files(t)) {
    auto renamed = params.renamed_files.find(names.index);
    if (renamed == params.renamed_files.end() || renamed->second != g->completed + "/" + names.chosen) return false;
  }
  return true;
}

void apart_restored(Torrent *t) {
  if (!t->metadata || t->save_path == g->completed) return;
  std::shared_ptr<const lt::torrent_info> current = t->handle.torrent_file();
  if (!current) return;
  const lt::file_storage &files = current->files();
  std::string prefix = g->completed + "/";
  bool any = false;
  for (lt::file_index_t i : files.file_range()) {
    if (files.pad_file_at(i) || file_skipped(t->priorities, i)) continue;
    if (files.file_path(i).compare(0, prefix.size(), prefix) != 0) return;
    any = true;
  }
  t->apart = any;
}
