// The completion mover's course: a finished download's name is chosen, its
// files renamed to it and moved by libtorrent, and its failures handled.
#include "mover.h"
#include "move_apart.h"
#include "move_flush.h"
#include "move_keep.h"
#include "move_names.h"
#include "move_steps.h"
#include "completed_watch.h"
#include "confine.h"
#include "seed_limits.h"
#include "fault_points.h"
#include "state_files.h"

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/torrent_info.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <sys/stat.h>

void stop_with_error(Torrent *t, int code, const std::string &text) {
  t->own_error_code = code;
  t->own_error = text;
  t->handle.unset_flags(lt::torrent_flags::auto_managed);
  t->handle.pause();
  t->stopped = true;
}

namespace {

// The files at the target when a move starts, by device and inode: a failed
// move's clean-up never touches them, whoever made them.
std::map<std::string, std::set<std::pair<dev_t, ino_t>>> found_at_target;

std::optional<std::pair<dev_t, ino_t>> inode_of(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return std::nullopt;
  return std::make_pair(st.st_dev, st.st_ino);
}

void start_apart_move(Torrent *t);

void start_libtorrent_move(Torrent *t) {
  if (t->intent.apart) {
    start_apart_move(t);
    return;
  }
  t->move = MovePhase::moving;
  std::set<std::pair<dev_t, ino_t>> &found = found_at_target[t->hex];
  found.clear();
  for (const FileNames &names : names_under(*t->metadata, t->intent.top, t->intent.target)) {
    if (auto inode = inode_of(g->completed + "/" + names.chosen)) found.insert(*inode);
  }
  keep_sources(t);
  fault_point("before-move");
  t->handle.move_storage(g->completed, lt::move_flags_t::fail_if_exist);
}

// Renames the files to the chosen name, or moves at once when the name is
// the torrent's own.
void rename_then_move(Torrent *t) {
  t->pending_renames = 0;
  std::shared_ptr<const lt::torrent_info> current = t->handle.torrent_file();
  for (const FileNames &names : names_under(*t->metadata, t->intent.top, t->intent.target)) {
    std::string now = current ? current->files().file_path(names.index) : names.original;
    // Skipped files follow the chosen name too: libtorrent's check at the
    // target counts them whether they exist or not.
    if (now == names.chosen) continue;
    t->handle.rename_file(names.index, names.chosen);
    ++t->pending_renames;
  }
  if (t->pending_renames > 0) {
    t->move = MovePhase::renaming;
  } else {
    start_libtorrent_move(t);
  }
}

void begin_move(Torrent *t) {
  std::string top = top_of(*t->metadata);
  std::string target = free_name(top, is_single_file(*t->metadata));
  log_event("finished %s", display_name(t).c_str());
  if (target.empty()) {
    stop_with_error(t, FL_ERROR_IO_OTHER, "No free name in the completed folder");
    return;
  }
  std::string previous_name = t->content_name;
  t->intent = MoveIntent{t->save_path, top, target, false, moves_apart(t)};
  t->content_name = target;
  t->move = MovePhase::renaming;  // reserves the name from here on
  if (!intent_write(t)) {
    // Nothing changed on the disk: the move starts afresh once the state
    // folder takes writes again (state_retry_tick).
    t->move = MovePhase::none;
    t->content_name = previous_name;
    return;
  }
  fault_point("after-intent");
  rename_then_move(t);
}

void start_apart_move(Torrent *t) {
  t->move = MovePhase::moving;
  keep_sources(t);
  fault_point("before-move");
  std::string why;
  switch (apart_start(t, &why)) {
    case ApartStart::started:
      return;
    case ApartStart::taken:
      // As a refusal at the target by libtorrent: a free name, once.
      mover_on_move_failed(t, lt::error_code(), lt::operation_t::file_stat, "");
      return;
    case ApartStart::failed:
      keep_release(t->intent.source, t->hex);
      t->move = MovePhase::failed;
      stop_with_error(t, FL_ERROR_IO_OTHER, "Cannot move to the completed folder: " + why);
      log_event("error: %s: cannot move to the completed folder: %s; stopped", display_name(t).c_str(), why.c_str());
      return;
  }
}

// Its chosen files are in the completed folder; the rest stays where it was.
void apart_moved(Torrent *t) {
  fault_point("after-move");
  t->apart = true;
  t->name_chosen_again = false;
  log_event("moved %s to %s/%s; what it holds of its skipped files stays in %s", display_name(t).c_str(),
            g->completed.c_str(), t->content_name.c_str(), t->save_path.c_str());
  flush_moved_content(t, t->save_path);
}

}  // namespace

void mover_begin_finished() {
  for (auto &t : g->torrents) {
    const lt::torrent_status &st = t->status;
    bool waiting = t->move == MovePhase::waiting;
    if ((t->move != MovePhase::none && !waiting) || !t->metadata || !st.is_finished || st.errc || st.moving_storage) {
      continue;
    }
    if (content_in_completed(t.get()) || !t->own_error.empty() || !t->state_error.empty()) continue;
    if (st.state != lt::torrent_status::finished && st.state != lt::torrent_status::seeding) continue;
    flush_finished_data(t.get());
  }
}

void mover_poll() {
  FlushDone done;
  while (flush_next_done(&done)) {
    for (auto &t : g->torrents) {
      if (t->hex != done.hex) continue;
      if (done.before_move && t->move == MovePhase::flushing) {
        if (done.restarted) {
          rename_then_move(t.get());
        } else {
          t->move = MovePhase::none;
          begin_move(t.get());
        }
      } else if (!done.before_move && t->move == MovePhase::syncing) {
        // Unwritten (a full state folder), the record says the copies may be
        // partial: a restart then checks them, nothing more.
        t->intent.moved = true;
        intent_write(t.get());
        fault_point("after-flush");
        t->move = MovePhase::saving;
        resume_request(t.get());
      }
    }
  }
}

bool mover_on_renamed(Torrent *t) {
  if (t->move == MovePhase::moving && t->intent.apart) {
    if (apart_renamed(t)) apart_moved(t);
    return true;
  }
  if (t->move != MovePhase::renaming) return false;
  if (--t->pending_renames == 0) {
    fault_point("after-renames");
    start_libtorrent_move(t);
  }
  return true;
}

bool mover_on_rename_failed(Torrent *t, const lt::error_code &error) {
  if (t->move == MovePhase::moving && t->intent.apart) {
    apart_failed(t);
    keep_release(t->intent.source, t->hex);
    t->move = MovePhase::failed;
    stop_with_error(t, storage_error_code(error), "Cannot move to the completed folder: " + error.message());
    log_event("error: %s: cannot move to the completed folder: %s; stopped", display_name(t).c_str(),
              error.message().c_str());
    return true;
  }
  if (t->move != MovePhase::renaming) return false;
  t->move = MovePhase::failed;
  stop_with_error(t, storage_error_code(error), "Cannot rename for the completed folder: " + error.message());
  log_event("error: %s: cannot rename for the completed folder: %s", display_name(t).c_str(),
            error.message().c_str());
  return true;
}

bool mover_on_moved(Torrent *t, const std::string &path) {
  std::string old_path = t->save_path;
  t->save_path = without_trailing_slash(path);
  if (t->move != MovePhase::moving) return false;
  fault_point("after-move");
  found_at_target.erase(t->hex);
  t->name_chosen_again = false;
  log_event("moved %s to %s/%s", display_name(t).c_str(), t->save_path.c_str(), t->content_name.c_str());
  // What renames and the move left of the download's own folder is empty.
  flush_moved_content(t, old_path);
  return true;
}

namespace {

// What libtorrent copied before a move failed: it works through the files in
// their order, so the copies are of the failed file and those before it whose
// source is still there; a file at the target that was there when the move
// started (or any file when the failed one is not known) is left alone.
void remove_partial_copies(Torrent *t, const std::string &failed_path) {
  std::vector<FileNames> files = names_under(*t->metadata, t->intent.top, t->intent.target);
  auto failed = std::find_if(files.begin(), files.end(), [&](const FileNames &names) {
    return failed_path == t->intent.source + "/" + names.chosen || failed_path == g->completed + "/" + names.chosen;
  });
  if (failed == files.end()) {
    log_event("%s: the failed move names no file of it: nothing at the target is removed", display_name(t).c_str());
    return;
  }
  const std::set<std::pair<dev_t, ino_t>> &found = found_at_target[t->hex];
  for (auto names = files.begin(); names <= failed; ++names) {
    std::string target = g->completed + "/" + names->chosen;
    auto inode = inode_of(target);
    if (!inode || found.count(*inode) || !path_exists(t->intent.source + "/" + names->chosen)) continue;
    remove_durably(target);
  }
  remove_empty_folders(g->completed + "/" + t->intent.target);
}

}  // namespace

bool mover_on_move_failed(Torrent *t, const lt::error_code &error, lt::operation_t op, const std::string &path) {
  if (t->move != MovePhase::moving) return false;
  t->move = MovePhase::failed;
  keep_release(t->intent.source, t->hex);  // libtorrent removes no source when a move fails
  // libtorrent refuses a move when something is at the target, and reports
  // the refusal with whatever error its check saw (0 among them): a name
  // taken meanwhile, by another download or a user. A new name is chosen,
  // once; nothing was copied.
  bool refused = !error || error == boost::system::errc::file_exists || op == lt::operation_t::file_stat;
  if (refused && !t->name_chosen_again && t->metadata) {
    std::string target = free_name(t->intent.top, is_single_file(*t->metadata));
    if (!target.empty()) {
      log_event("%s: %s was taken in the completed folder meanwhile; moving it as %s", display_name(t).c_str(),
                t->intent.target.c_str(), target.c_str());
      t->name_chosen_again = true;
      t->intent.target = target;
      t->content_name = target;
      t->move = MovePhase::renaming;
      if (intent_write(t)) {
        rename_then_move(t);
        return true;
      }
      t->move = MovePhase::failed;
    }
  }
  if (!refused && t->metadata) remove_partial_copies(t, path);
  found_at_target.erase(t->hex);
  std::string why = refused ? "the name " + t->intent.target + " is taken" : error.message();
  stop_with_error(t, refused ? FL_ERROR_IO_OTHER : storage_error_code(error), "Cannot move to the completed folder: " + why);
  log_event("error: %s: cannot move to the completed folder: %s; stopped", display_name(t).c_str(), why.c_str());
  return true;
}

void mover_on_resume_saved(Torrent *t, const lt::add_torrent_params &params) {
  if (t->move != MovePhase::saving) return;
  if (t->intent.apart ? !apart_saved(t, params) : without_trailing_slash(params.save_path) != g->completed) return;
  fault_point("after-resume");
  intent_forget(t->hex);
  t->move = MovePhase::none;
  t->intent_unsaved = false;
  state_error_settled(t);
}

bool mover_retry(Torrent *t, std::string *why) {
  if (t->move != MovePhase::failed) return false;
  if (t->content_missing) {
    // Lost at both ends: libtorrent checks what is left where the torrent
    // points and downloads the rest; the move starts afresh when it ends.
    intent_forget(t->hex);
    t->content_missing = false;
    t->move = MovePhase::none;
    if (t->save_path != g->completed) t->content_name.clear();
    t->apart = false;
    t->handle.force_recheck();
    return true;
  }
  t->content_name = t->intent.target;
  t->name_chosen_again = false;
  if (path_exists(g->completed + "/" + t->intent.target)) {
    // Something else took the name meanwhile: choose another.
    std::string target = free_name(t->intent.top, is_single_file(*t->metadata));
    if (target.empty()) {
      *why = "no free name in the completed folder for " + display_name(t);
      return false;
    }
    t->intent.target = target;
    t->content_name = target;
    if (!intent_write(t)) {
      *why = t->state_error;
      return false;
    }
  }
  rename_then_move(t);
  return true;
}

void mover_check_missing() {
  for (auto &t : g->torrents) {
    if (!t->own_error.empty() || t->content_name.empty() || !content_in_completed(t.get())) continue;
    if (t->move != MovePhase::none) continue;
    if (path_exists(g->completed + "/" + t->content_name) || completed_watch_claims(t.get())) continue;
    stop_with_error(t.get(), FL_ERROR_IO_PARENT, "Removed from the completed folder: " + t->content_name);
    log_event("error: %s: removed from the completed folder, stopped", display_name(t.get()).c_str());
  }
}

void mover_shutdown() { flush_shutdown(); }
