#include "move_names.h"
#include "fs_names.h"
#include "move_apart.h"

#include <sys/stat.h>

bool path_exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool is_single_file(const lt::torrent_info &metadata) {
  const lt::file_storage &files = metadata.files();
  return files.num_files() == 1 && files.file_path(lt::file_index_t{0}).find('/') == std::string::npos;
}

// The top as stored, which is the torrent's name unless it was renamed for
// the file system (fs_fit.h).
std::string top_of(const lt::torrent_info &metadata) {
  std::string first = metadata.files().file_path(lt::file_index_t{0});
  return is_single_file(metadata) ? first : first.substr(0, first.find('/'));
}

std::vector<FileNames> names_under(const lt::torrent_info &metadata, const std::string &top,
                                   const std::string &target) {
  const lt::file_storage &files = metadata.files();
  std::vector<FileNames> names;
  for (lt::file_index_t i : files.file_range()) {
    if (files.pad_file_at(i)) continue;
    std::string path = files.file_path(i);
    bool under_top = path.compare(0, top.size(), top) == 0 && (path.size() == top.size() || path[top.size()] == '/');
    std::string chosen = under_top ? target + path.substr(top.size()) : path;
    names.push_back({i, path, chosen});
  }
  return names;
}

// A name is free when nothing in the completed folder has it and no torrent
// holds it there or has chosen it for a move still under way, compared the
// way the completed folder's file system compares names.
std::string free_name(const std::string &wanted, bool is_file) {
  std::vector<std::string> held;
  for (auto &t : g->torrents) {
    if (content_in_completed(t.get()) || t->move != MovePhase::none) held.push_back(t->content_name);
  }
  return free_name_in(g->completed, wanted, is_file, held);
}
