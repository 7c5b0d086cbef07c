// Names of a finished download on its way into the completed folder: its
// files as the torrent names them and under the name chosen there, and the
// choice of a free name.
#pragma once

#include "engine_state.h"

#include <libtorrent/torrent_info.hpp>

#include <string>
#include <vector>

bool path_exists(const std::string &path);

// The files of a torrent as it names them, and as they are named under the
// chosen name in the completed folder.
struct FileNames {
  lt::file_index_t index;
  std::string original;  // relative to the save path, starting with the top
  std::string chosen;    // the same under the chosen name
};

bool is_single_file(const lt::torrent_info &metadata);
// Its file, or its top folder.
std::string top_of(const lt::torrent_info &metadata);
// Every file but pad files, skipped ones included.
std::vector<FileNames> names_under(const lt::torrent_info &metadata, const std::string &top,
                                   const std::string &target);

// The first name of the form "stem (n)ext" that nothing in the completed
// folder has and no torrent holds there or has chosen for a move still under
// way; for a folder (or a file without extension) the number goes at the
// end. Empty when there is none.
std::string free_name(const std::string &wanted, bool is_file);
