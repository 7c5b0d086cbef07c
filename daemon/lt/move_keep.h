// A move into another file system: libtorrent copies each file and unlinks
// its source at once, with nothing synced in between, so a power cut soon
// after could leave neither a whole copy nor the source. Before such a move
// every source gets a second name (a hard link) in the download's own
// folder, which keeps its data on the disk until the copies are synced; only
// then are those names removed.
#pragma once

#include "move_names.h"

#include <string>
#include <vector>

// Links the sources of `t`'s files when the move crosses file systems.
void keep_sources(const Torrent *t);
// Removes the second names (the copies are on the disk, or the move failed
// and the sources are where they were).
void keep_release(const std::string &source, const std::string &hex);
// At a restart: with the copies not known to be on the disk (`moved` false),
// a source libtorrent had already unlinked gets its name back, so the move
// is made again from it; then the second names go.
void keep_restore(const std::string &source, const std::string &hex, const std::vector<FileNames> &files,
                  bool moved);
