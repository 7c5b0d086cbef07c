// The completion mover: a finished download goes from its own folder in the
// download folder into the completed folder under a name free there, and
// seeds from there.
//
// The move is written down (resume_store.h) before anything on the disk
// changes, and every restart reconciles a torrent with an unfinished move
// against both places before libtorrent sees it, so a crash or a signal at
// any moment costs neither the download nor a second copy of it:
//   - every file complete at the target: the torrent seeds from there;
//   - files still in the download folder: copies at the target are partial
//     and removed, the move starts again under the same name;
//   - a file in neither place: the torrent stops with a storage error.
// Names chosen by moves still under way are reserved. A move that fails
// (a full disk) removes what it copied, stops the torrent with the error and
// is tried again, under the same name, by "start".
#pragma once

#include "engine_state.h"
#include "resume_store.h"

#include <libtorrent/operations.hpp>

// Starts the move of every torrent that finished in the download folder.
void mover_begin_finished();
// Carries on with the moves whose flushing has ended.
void mover_poll();

// Alerts of a torrent with a move under way (false: not the mover's).
bool mover_on_renamed(Torrent *t);
bool mover_on_rename_failed(Torrent *t, const lt::error_code &error);
bool mover_on_moved(Torrent *t, const std::string &path);
// `op` and `path`: what failed, and on which file ("" when none).
bool mover_on_move_failed(Torrent *t, const lt::error_code &error, lt::operation_t op, const std::string &path);
// The resume data of `t` was written to the disk: a move waiting for it ends.
void mover_on_resume_saved(Torrent *t, const lt::add_torrent_params &params);

// What a restart found of an unfinished move.
enum class Reconciled { none, adopted, move_again, missing, refused };
// Before a restored torrent is added: decides where its content is and
// changes `stored` (save path, file names, pieces to check) to match. The
// record's source must already be confined (confine_move); a file whose
// way at either end leads outside (a link, "..") refuses the whole record
// before anything on the disk changes.
Reconciled mover_reconcile(const std::string &hex, const MoveIntent &intent, StoredTorrent *stored,
                           std::string *missing_file);
// After it was added.
void mover_restored(Torrent *t, Reconciled outcome, const MoveIntent &intent, const std::string &missing_file);

// "start" of a torrent whose move failed: tries again. False, with `why`,
// when it cannot (no free name, or its move record cannot be written).
bool mover_retry(Torrent *t, std::string *why);

// Finished downloads removed from the completed folder while they seed.
void mover_check_missing();

// Waits for the flushing still under way (at shutdown).
void mover_shutdown();
