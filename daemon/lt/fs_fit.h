// A torrent fitted to the file systems of the download and completed
// folders as soon as its files are known (loaded, restored, or its metadata
// received), before anything is written: on FAT or exFAT its names are
// stored with the characters those refuse replaced by '_' (libtorrent renames
// them, so "info" and the finished page show the stored names), and on FAT a
// file over 4 GiB - 1 stops it with an error naming the file, where it would
// otherwise fail only after downloading that much.
#pragma once

#include "engine_state.h"

void fs_fit_torrent(Torrent *t);

// A restored torrent's metadata read back with the names it was stored
// under, before its move record is matched against the folders.
void fs_fit_params(lt::add_torrent_params *params);
