#include "move_names.h"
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

std::string top_of(const lt::torrent_info &metadata) {
  return is_single_file(metadata) ? metadata.files().file_path(lt::file_index_t{0}) : metadata.name();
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

namespace {

bool name_taken(const std::string &name) {
  if (path_exists(g->completed + "/" + name)) return true;
  for (auto &t : g->torrents) {
    if (t->content_name == name && (content_in_completed(t.get()) || t->move != MovePhase::none)) return true;
  }
  return false;
}

}  // namespace

std::string free_name(const std::string &wanted, bool is_file) {
  if (!name_taken(wanted)) return wanted;
  std::string stem = wanted;
  std::string extension;
  size_t dot = wanted.rfind('.');
  if (is_file && dot != std::string::npos && dot > 0) {
    stem = wanted.substr(0, dot);
    extension = wanted.substr(dot);
  }
  for (int n = 2; n < 100000; ++n) {
    std::string candidate = stem + " (" + std::to_string(n) + ")" + extension;
    if (!name_taken(candidate)) return candidate;
  }
  return "";
}
