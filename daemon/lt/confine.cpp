#include "confine.h"
#include "engine_state.h"
#include "state_files.h"

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/torrent_info.hpp>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Folder {
  std::string path;
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
};
Folder downloads, completed;

bool open_folder(const std::string &path, const char *what, Folder *folder, std::string *error) {
  folder->path = path;
  folder->fd = open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  struct stat st;
  if (folder->fd < 0 || fstat(folder->fd, &st) != 0) {
    *error = std::string("cannot open the ") + what + " " + path + ": " + strerror(errno);
    return false;
  }
  folder->dev = st.st_dev;
  folder->ino = st.st_ino;
  return true;
}

// Whether `path` opens as `folder` itself. Opened with O_PATH, a hostile
// path reads nothing and a FIFO never blocks; `flags` may forbid a link as
// the last name.
bool is_folder(const std::string &path, const Folder &folder, int flags) {
  if (path.empty()) return false;
  int fd = open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | flags);
  if (fd < 0) return false;
  struct stat st;
  bool same = fstat(fd, &st) == 0 && st.st_dev == folder.dev && st.st_ino == folder.ino;
  close(fd);
  return same;
}

// The names a torrent's own folder can have: the hex of its v1 hash or of
// its (truncated) v2 hash, as whichever it was first known by.
bool own_name(const lt::info_hash_t &hashes, const std::string &hex, const std::string &name) {
  if (name.size() != 40) return false;
  return name == hex || (hashes.has_v1() && name == hex_of(hashes.v1)) ||
         (hashes.has_v2() && name == hex_of(hashes.get_best()));
}

}  // namespace

bool confine_open(const std::string &downloads_path, const std::string &completed_path, std::string *error) {
  return open_folder(downloads_path, "download folder", &downloads, error) &&
         open_folder(completed_path, "completed folder", &completed, error);
}

void confine_close() {
  for (Folder *folder : {&downloads, &completed}) {
    if (folder->fd >= 0) close(folder->fd);
    folder->fd = -1;
  }
}

Confined confine_folder(const lt::info_hash_t &hashes, const std::string &hex, const std::string &stored,
                        std::string *path, std::string *why) {
  std::string text = stored.empty() ? downloads.path + "/" + hex : without_trailing_slash(stored);
  if (is_folder(text, completed, O_NOFOLLOW)) {
    *path = completed.path;
    return Confined::completed;
  }
  size_t slash = text.rfind('/');
  std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : text.substr(0, slash);
  std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
  if (!own_name(hashes, hex, name) || !is_folder(parent, downloads, 0)) {
    *why = "saved folder outside the download and completed folders";
    return Confined::outside;
  }
  // Its own folder need not exist yet; if it does, it must be a folder and
  // not a link to one elsewhere.
  struct stat st;
  if (fstatat(downloads.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? !S_ISDIR(st.st_mode) : errno != ENOENT) {
    *why = "its folder in the download folder is not a plain folder";
    return Confined::outside;
  }
  *path = downloads.path + "/" + name;
  return Confined::own;
}

bool confine_relative(const std::string &folder, const std::string &relative) {
  int base = -1;
  bool owned = false;
  if (folder == completed.path) {
    base = completed.fd;
  } else if (folder.compare(0, downloads.path.size() + 1, downloads.path + "/") == 0) {
    std::string name = folder.substr(downloads.path.size() + 1);
    if (name.empty() || name.find('/') != std::string::npos) return false;
    base = openat(downloads.fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (base < 0 && errno != ENOENT) return false;
    owned = base >= 0;
  } else {
    return false;
  }
  bool inside = !relative.empty() && relative[0] != '/';
  bool present = base >= 0;  // what is missing has nothing below it
  for (size_t start = 0; inside;) {
    size_t slash = relative.find('/', start);
    std::string part = relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part.empty() || part == "." || part == "..") {
      inside = false;
      break;
    }
    struct stat st;
    if (present && fstatat(base, relative.substr(0, slash).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) inside = false;
      present = false;
    } else if (present) {
      inside = slash == std::string::npos ? S_ISREG(st.st_mode) : S_ISDIR(st.st_mode);
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (owned) close(base);
  return inside;
}

bool confine_move(const lt::add_torrent_params &params, const std::string &hex, MoveIntent *intent, std::string *why) {
  lt::info_hash_t hashes = params.ti ? params.ti->info_hashes() : params.info_hashes;
  for (const std::string *name : {&intent->target, &intent->top}) {
    if (name->empty() || *name == "." || *name == ".." || name->find('/') != std::string::npos) {
      *why = "its move record ends outside the completed folder";
      return false;
    }
  }
  std::string source;
  if (confine_folder(hashes, hex, intent->source, &source, why) != Confined::own) {
    *why = "its move record starts outside its folder in the download folder";
    return false;
  }
  intent->source = source;
  return true;
}

bool confine_params(const std::string &hex, lt::add_torrent_params *params, std::string *why) {
  lt::info_hash_t hashes = params->ti ? params->ti->info_hashes() : params->info_hashes;
  std::string folder;
  if (confine_folder(hashes, hex, params->save_path, &folder, why) == Confined::outside) return false;
  params->save_path = folder;
  // A renamed file with an absolute path or a ".." would be written outside
  // the save path by libtorrent itself; the one absolute path allowed is a
  // file of a finished download moved apart (move_apart.h) into the
  // completed folder, by the daemon's own text for it.
  std::string completed_prefix = completed.path + "/";
  auto inside = [&](const std::string &path) {
    if (path.compare(0, completed_prefix.size(), completed_prefix) == 0) {
      return confine_relative(completed.path, path.substr(completed_prefix.size()));
    }
    return confine_relative(folder, path);
  };
  for (const auto &renamed : params->renamed_files) {
    if (!inside(renamed.second)) {
      *why = "a renamed file leads outside its folder";
      return false;
    }
  }
  if (!params->ti) return true;
  const lt::file_storage &files = params->ti->files();
  for (lt::file_index_t i : files.file_range()) {
    if (files.pad_file_at(i)) continue;
    auto renamed = params->renamed_files.find(i);
    if (!inside(renamed != params->renamed_files.end() ? renamed->second : files.file_path(i))) {
      *why = "a link or a special file in the way of its files";
      return false;
    }
  }
  return true;
}
