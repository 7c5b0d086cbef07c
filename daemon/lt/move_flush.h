// Flushing a finished download to the disk, on a thread of its own so the
// daemon keeps answering meanwhile: its data before it moves (libtorrent
// reports it finished while the last pieces may still be in the page cache),
// and the moved content before the move counts as done (a copy into another
// file system is not on the disk when libtorrent reports the move).
#pragma once

#include "engine_state.h"

#include <string>

// Removes the empty folders of a tree, deepest first, and the tree itself
// when it ends up empty. Files and links are left where they are.
void remove_empty_folders(const std::string &path);

// Flushes the finished data of `t` where it is; `t` is `flushing` meanwhile.
void flush_finished_data(Torrent *t);
// Flushes what was moved into the completed folder, then removes the
// download's emptied folder `old_path`; `t` is `syncing` meanwhile.
void flush_moved_content(Torrent *t, const std::string &old_path);

// A flush that has ended: which torrent, and which kind.
struct FlushDone {
  std::string hex;
  bool before_move = false;  // flush_finished_data
  bool restarted = false;    // its move was cut short and starts again
};
bool flush_next_done(FlushDone *done);

// Waits for the flushing still under way (at shutdown).
void flush_shutdown();
