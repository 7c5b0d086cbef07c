// The folders a torrent's content may be in: its own folder in the download
// folder (named by its info-hash) and the completed folder. The state folder
// lies on the stick, which others can write, so every path read back from it
// is held against these two folders by device and inode, never by its text,
// and libtorrent is given the daemon's own text for the folder found, so a
// link or a ".." in the stored text is never used.
#pragma once

#include <libtorrent/fwd.hpp>
#include <libtorrent/info_hash.hpp>

#include <string>

// Opens the download and completed folders once (the daemon's own paths).
bool confine_open(const std::string &downloads, const std::string &completed, std::string *error);
void confine_close();

// Where a path of the state folder leads.
enum class Confined {
  outside,    // anywhere else: refused
  own,        // the torrent's own folder in the download folder
  completed,  // the completed folder
};

// Which of the torrent's folders `stored` names ("" names its own folder);
// `path` gets the daemon's text for it, `why` the reason for a refusal.
Confined confine_folder(const lt::info_hash_t &hashes, const std::string &hex, const std::string &stored,
                        std::string *path, std::string *why);

// Whether `relative` (a file as a torrent names it) stays inside `folder`,
// a path confine_folder answered: relative, no "." or "..", every folder on
// the way a real folder and the file itself, if there, a regular file, so
// that no link, device or FIFO planted on the stick leads its data elsewhere.
bool confine_relative(const std::string &folder, const std::string &relative);

// A move record's source must be the torrent's own folder in the download
// folder, its target (and the torrent's top name) one plain name in the
// completed folder; the source becomes the daemon's text for it.
struct MoveIntent;
bool confine_move(const lt::add_torrent_params &params, const std::string &hex, MoveIntent *intent, std::string *why);

// The save path of `params` made the daemon's own text, its renamed files
// and present files checked. False, with `why`, when anything leads outside.
bool confine_params(const std::string &hex, lt::add_torrent_params *params, std::string *why);
