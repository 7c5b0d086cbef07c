// A finished download with skipped files moves apart: only its chosen files
// go into the completed folder, each renamed there by libtorrent to an
// absolute name, while its save path stays its own folder in the download
// folder. What it holds of skipped files stays there with it: a file skipped
// after its download started (libtorrent keeps writing such a file in place,
// holes and all) and libtorrent's part file `.HASH.parts`, which always
// follows the save path and holds the skipped files' share of the pieces
// they have in common with chosen ones. The torrent seeds every piece it has
// from both places; purge removes its own folder, close leaves it among the
// download folder's left-over data. Nothing of a skipped file ever reaches
// the completed folder, and a skipped file never blocks the move.
#pragma once

#include "engine_state.h"

#include <libtorrent/add_torrent_params.hpp>

#include <string>

// Whether the content of `t` is in the completed folder (moved whole, or its
// chosen files apart).
bool content_in_completed(const Torrent *t);
// A file's path as libtorrent names it, as shown: relative to the completed
// folder for a file moved apart.
std::string shown_file_path(const std::string &path);
// Whether a finished download moves apart: it has skipped files.
bool moves_apart(const Torrent *t);

enum class ApartStart { started, taken, failed };
// Claims each chosen file's name in the completed folder (a hard link to it,
// or an empty file where it cannot be linked, never over anything there),
// then asks libtorrent to rename the file to it. `taken`: a name was taken,
// nothing claimed stays; `failed`: another error, in `why`.
ApartStart apart_start(Torrent *t, std::string *why);
// One file renamed; true once the last one is.
bool apart_renamed(Torrent *t);
// A rename failed: the names the daemon claimed whose file libtorrent had
// not moved yet are removed, nothing else.
void apart_failed(Torrent *t);
// Whether `params` name every chosen file in the completed folder.
bool apart_saved(const Torrent *t, const lt::add_torrent_params &params);
// A restored torrent whose chosen files libtorrent names in the completed
// folder is apart.
void apart_restored(Torrent *t);
