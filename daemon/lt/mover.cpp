#include "mover.h"
#include "completed_watch.h"
#include "confine.h"
#include "seed_limits.h"
#include "fault_points.h"
#include "state_files.h"

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/torrent_info.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <thread>
#include <unistd.h>

namespace {

bool exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The files of a torrent as it names them, and as they are named under the
// chosen name in the completed folder.
struct FileNames {
  lt::file_index_t index;
  std::string original;  // relative to the save path, starting with the top
  std::string chosen;    // the same under the chosen name
};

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

// A name is free when nothing in the completed folder has it and no torrent
// holds it there or has chosen it for a move still under way.
bool name_taken(const std::string &name) {
  if (exists(g->completed + "/" + name)) return true;
  for (auto &t : g->torrents) {
    if (t->content_name == name && (t->save_path == g->completed || t->move != MovePhase::none)) return true;
  }
  return false;
}

// The first name of the form "stem (n)ext" that is free; for a folder (or a
// file without extension) the number goes at the end.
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

// A power cut in the middle of a rename on FAT can leave the old entry and
// the new one both pointing at the same clusters: removing either frees the
// other's content. Two regular files of the same size on one FAT volume may
// be such a pair, so neither is removed.
bool maybe_cross_linked(const std::string &source, const std::string &target) {
  struct stat a, b;
  struct statfs volume;
  return lstat(source.c_str(), &a) == 0 && lstat(target.c_str(), &b) == 0 && S_ISREG(a.st_mode) &&
         S_ISREG(b.st_mode) && a.st_dev == b.st_dev && a.st_size == b.st_size &&
         statfs(target.c_str(), &volume) == 0 && volume.f_type == MSDOS_SUPER_MAGIC;
}

// Removes the empty folders of a tree, deepest first, and the tree itself
// when it ends up empty. Files and links are left where they are.
void remove_empty_folders(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  if (DIR *dir = opendir(path.c_str())) {
    std::vector<std::string> children;
    while (struct dirent *entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") children.push_back(path + "/" + name);
    }
    closedir(dir);
    for (const std::string &child : children) remove_empty_folders(child);
  }
  // On FAT the folder's freed cluster must not reach the disk before its
  // entry's removal does (another thread's sync may write it any moment):
  // held open, the folder keeps its cluster until its parent is synced.
  int held = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (rmdir(path.c_str()) == 0) sync_folder_of(path);
  if (held >= 0) close(held);
}

void stop_with_error(Torrent *t, int code, const std::string &text) {
  t->own_error_code = code;
  t->own_error = text;
  t->handle.unset_flags(lt::torrent_flags::auto_managed);
  t->handle.pause();
  t->stopped = true;
}

// --- Flushing the moved content --------------------------------------------
// A copy into another file system is not on the disk when libtorrent reports
// the move; until it is, the move stays recorded as unfinished. The flush
// runs on a thread of its own so the daemon keeps answering meanwhile.

struct FlushJob {
  std::string hex;
  bool before_move = false;  // the finished data, flushed before it moves
  bool restarted = false;    // its move was cut short and starts again
  std::vector<std::string> paths;
  std::string emptied;  // the download's own folder, removed once empty
  std::thread worker;
  std::atomic<bool> done{false};
};
std::vector<std::unique_ptr<FlushJob>> flush_jobs;

void flush_paths(const std::vector<std::string> *paths) {
  for (const std::string &path : *paths) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    fsync(fd);
    close(fd);
  }
}

// Runs a flush job on a thread of its own; `mover_poll` takes up the
// torrent, in `phase` meanwhile, when it is done.
void run_flush(Torrent *t, std::unique_ptr<FlushJob> job, MovePhase phase) {
  FlushJob *raw = job.get();
  raw->worker = std::thread([raw] {
    flush_paths(&raw->paths);
    if (!raw->emptied.empty()) remove_empty_folders(raw->emptied);
    raw->done = true;
  });
  t->move = phase;
  flush_jobs.push_back(std::move(job));
}

// The folders that hold `path`, from its own up to `top`, appended once each.
void add_folders(std::vector<std::string> *folders, const std::string &path, const std::string &top) {
  for (size_t slash = path.rfind('/'); slash != std::string::npos && slash >= top.size();
       slash = path.rfind('/', slash - 1)) {
    std::string folder = path.substr(0, slash);
    if (std::find(folders->begin(), folders->end(), folder) == folders->end()) folders->push_back(folder);
    if (slash == 0) break;
  }
}

// The order matters on FAT, where a rename is several writes: each moved
// file's new entry first, then the folders that gained entries, then those
// that lost them, and only then are the emptied folders removed.
void start_flush(Torrent *t, const std::string &old_path) {
  auto job = std::make_unique<FlushJob>();
  job->hex = t->hex;
  std::vector<std::string> gained, lost;
  if (t->metadata) {
    std::string top = g->completed + "/" + t->intent.target;
    for (const FileNames &names : names_under(*t->metadata, t->intent.top, t->intent.target)) {
      std::string path = g->completed + "/" + names.chosen;
      job->paths.push_back(path);
      add_folders(&gained, path, top);
      add_folders(&lost, t->intent.source + "/" + names.chosen, t->intent.source);
    }
  }
  gained.push_back(g->completed);
  job->paths.insert(job->paths.end(), gained.begin(), gained.end());
  job->paths.insert(job->paths.end(), lost.begin(), lost.end());
  if (old_path.compare(0, g->downloads.size() + 1, g->downloads + "/") == 0) job->emptied = old_path;
  run_flush(t, std::move(job), MovePhase::syncing);
}

void start_libtorrent_move(Torrent *t) {
  t->move = MovePhase::moving;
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
    // A skipped file does not exist: there is nothing to rename.
    if (now == names.chosen || file_skipped(t->priorities, names.index)) continue;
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
  t->intent = MoveIntent{t->save_path, top, target, false};
  t->content_name = target;
  t->move = MovePhase::renaming;  // reserves the name from here on
  if (!intent_write(t)) {
    t->move = MovePhase::failed;
    stop_with_error(t, FL_ERROR_IO_OTHER, "Cannot record the move into the completed folder: " +
                                              std::string(strerror(errno)));
    return;
  }
  fault_point("after-intent");
  rename_then_move(t);
}

// A download is shown in the completed folder only once its data is on the
// disk: libtorrent reports it finished while the last pieces may still be
// in the page cache, and a power cut then would take them.
void start_data_flush(Torrent *t) {
  auto job = std::make_unique<FlushJob>();
  job->hex = t->hex;
  job->before_move = true;
  job->restarted = t->move == MovePhase::waiting;
  std::shared_ptr<const lt::torrent_info> current = t->handle.torrent_file();
  const lt::file_storage &files = current ? current->files() : t->metadata->files();
  for (lt::file_index_t i : files.file_range()) {
    if (files.pad_file_at(i) || file_skipped(t->priorities, i)) continue;
    job->paths.push_back(t->save_path + "/" + files.file_path(i));
  }
  run_flush(t, std::move(job), MovePhase::flushing);
}

}  // namespace

void mover_begin_finished() {
  for (auto &t : g->torrents) {
    const lt::torrent_status &st = t->status;
    bool waiting = t->move == MovePhase::waiting;
    if ((t->move != MovePhase::none && !waiting) || !t->metadata || !st.is_finished || st.errc || st.moving_storage) {
      continue;
    }
    if (t->save_path == g->completed || !t->own_error.empty()) continue;
    if (st.state != lt::torrent_status::finished && st.state != lt::torrent_status::seeding) continue;
    start_data_flush(t.get());
  }
}

void mover_poll() {
  for (size_t i = 0; i < flush_jobs.size();) {
    FlushJob *job = flush_jobs[i].get();
    if (!job->done) {
      ++i;
      continue;
    }
    job->worker.join();
    std::string hex = job->hex;
    bool before_move = job->before_move, restarted = job->restarted;
    flush_jobs.erase(flush_jobs.begin() + static_cast<std::ptrdiff_t>(i));
    for (auto &t : g->torrents) {
      if (t->hex == hex && before_move && t->move == MovePhase::flushing) {
        if (restarted) {
          rename_then_move(t.get());
        } else {
          t->move = MovePhase::none;
          begin_move(t.get());
        }
        continue;
      }
      if (t->hex != hex || t->move != MovePhase::syncing) continue;
      t->intent.moved = true;
      intent_write(t.get());
      fault_point("after-flush");
      t->move = MovePhase::saving;
      resume_request(t.get());
    }
  }
}

bool mover_on_renamed(Torrent *t) {
  if (t->move != MovePhase::renaming) return false;
  if (--t->pending_renames == 0) {
    fault_point("after-renames");
    start_libtorrent_move(t);
  }
  return true;
}

bool mover_on_rename_failed(Torrent *t, const lt::error_code &error) {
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
  log_event("moved %s to %s/%s", display_name(t).c_str(), t->save_path.c_str(), t->content_name.c_str());
  // What renames and the move left of the download's own folder is empty.
  start_flush(t, old_path);
  return true;
}

bool mover_on_move_failed(Torrent *t, const lt::error_code &error) {
  if (t->move != MovePhase::moving) return false;
  t->move = MovePhase::failed;
  // A failed copy leaves a partial file at the target: every file still
  // in the download folder has its copy removed. A target taken in the
  // meantime by something else is left alone: nothing was copied.
  if (error != boost::system::errc::file_exists && t->metadata) {
    for (const FileNames &names : names_under(*t->metadata, t->intent.top, t->intent.target)) {
      if (exists(t->intent.source + "/" + names.chosen)) remove_durably(g->completed + "/" + names.chosen);
    }
    remove_empty_folders(g->completed + "/" + t->intent.target);
  }
  stop_with_error(t, storage_error_code(error), "Cannot move to the completed folder: " + error.message());
  log_event("error: %s: cannot move to the completed folder: %s; stopped", display_name(t).c_str(),
            error.message().c_str());
  return true;
}

void mover_on_resume_saved(Torrent *t, const lt::add_torrent_params &params) {
  if (t->move != MovePhase::saving || without_trailing_slash(params.save_path) != g->completed) return;
  fault_point("after-resume");
  intent_forget(t->hex);
  t->move = MovePhase::none;
}

Reconciled mover_reconcile(const std::string &hex, const MoveIntent &intent, StoredTorrent *stored,
                           std::string *missing_file) {
  lt::add_torrent_params &params = stored->params;
  if (!params.ti) {
    intent_forget(hex);
    return Reconciled::none;
  }
  std::vector<FileNames> files = names_under(*params.ti, intent.top, intent.target);
  size_t at_source = 0, at_target = 0;
  std::vector<std::string> left_alone;
  auto moved_yet = [&](const std::string &source) {
    return !exists(source) || std::find(left_alone.begin(), left_alone.end(), source) != left_alone.end();
  };
  // Skipped files were never created: neither place has them.
  files.erase(std::remove_if(files.begin(), files.end(),
                             [&](const FileNames &names) { return file_skipped(params.file_priorities, names.index); }),
              files.end());
  for (const FileNames &names : files) {
    if (!confine_relative(intent.source, names.original) || !confine_relative(intent.source, names.chosen) ||
        !confine_relative(g->completed, names.chosen)) {
      return Reconciled::refused;
    }
  }
  for (const FileNames &names : files) {
    std::string renamed = intent.source + "/" + names.chosen;
    std::string original = intent.source + "/" + names.original;
    // Renames libtorrent did before the stop are finished by hand.
    if (names.original != names.chosen && !exists(renamed) && exists(original)) {
      size_t slash = renamed.rfind('/');
      make_folders(renamed.substr(0, slash));
      rename(original.c_str(), renamed.c_str());
    }
    if (names.original != names.chosen) params.renamed_files[names.index] = names.chosen;
    bool source = exists(renamed);
    bool target = exists(g->completed + "/" + names.chosen);
    if (source && target && maybe_cross_linked(renamed, g->completed + "/" + names.chosen)) {
      log_event("error: %s is in both the download and the completed folder, perhaps sharing its clusters after "
                "a power cut: the one in the completed folder is used and the other left alone; check the stick's "
                "file system before removing it",
                names.chosen.c_str());
      left_alone.push_back(renamed);
      source = false;
    }
    if (source) {
      ++at_source;
    } else if (target) {
      ++at_target;
    } else if (missing_file->empty()) {
      *missing_file = names.chosen;
    }
  }
  if (!missing_file->empty()) {
    params.save_path = at_target > at_source ? g->completed : intent.source;
    return Reconciled::missing;
  }
  // Whatever the resume data says, the content is checked piece by piece
  // where it is not known to be whole on the disk.
  if (!intent.moved || at_source > 0) resume_distrust_pieces(&params);
  if (at_source > 0) {
    // A copy at the target beside its source is partial (the copy was cut
    // short); files already moved are moved the rest of the way by hand.
    for (const FileNames &names : files) {
      std::string source = intent.source + "/" + names.chosen;
      std::string target = g->completed + "/" + names.chosen;
      if (!moved_yet(source) && exists(target)) remove_durably(target);
    }
    if (at_target == 0) {
      params.save_path = intent.source;
      return Reconciled::move_again;
    }
    for (const FileNames &names : files) {
      std::string source = intent.source + "/" + names.chosen;
      if (!moved_yet(source) && !move_file_durably(source, g->completed + "/" + names.chosen)) {
        log_event("error: cannot finish moving %s: %s", names.chosen.c_str(), strerror(errno));
        params.save_path = intent.source;
        *missing_file = names.chosen;
        return Reconciled::missing;
      }
    }
  }
  params.save_path = g->completed;
  return Reconciled::adopted;
}

void mover_restored(Torrent *t, Reconciled outcome, const MoveIntent &intent, const std::string &missing_file) {
  if (outcome == Reconciled::none) return;
  t->intent = intent;
  t->content_name = intent.target;
  switch (outcome) {
    case Reconciled::adopted:
      log_event("restored %s: its move into the completed folder had ended", display_name(t).c_str());
      remove_empty_folders(intent.source);
      t->move = MovePhase::saving;
      resume_request(t);
      break;
    case Reconciled::move_again:
      log_event("restored %s: its move into the completed folder starts again", display_name(t).c_str());
      t->move = MovePhase::waiting;
      break;
    case Reconciled::missing:
      t->move = MovePhase::failed;
      t->content_missing = true;
      stop_with_error(t, FL_ERROR_IO_PARENT, "Missing in the download and the completed folder: " + missing_file);
      log_event("error: %s: %s is in neither the download nor the completed folder; stopped",
                display_name(t).c_str(), missing_file.c_str());
      break;
    case Reconciled::none:
    case Reconciled::refused:
      break;
  }
}

bool mover_retry(Torrent *t) {
  if (t->move != MovePhase::failed) return false;
  if (t->content_missing) {
    // Lost at both ends: libtorrent checks what is left where the torrent
    // points and downloads the rest; the move starts afresh when it ends.
    intent_forget(t->hex);
    t->content_missing = false;
    t->move = MovePhase::none;
    if (t->save_path != g->completed) t->content_name.clear();
    t->handle.force_recheck();
    return true;
  }
  t->content_name = t->intent.target;
  if (exists(g->completed + "/" + t->intent.target)) {
    // Something else took the name meanwhile: choose another.
    std::string target = free_name(t->intent.top, is_single_file(*t->metadata));
    if (target.empty()) return false;
    t->intent.target = target;
    t->content_name = target;
    if (!intent_write(t)) return false;
  }
  rename_then_move(t);
  return true;
}

void mover_check_missing() {
  for (auto &t : g->torrents) {
    if (!t->own_error.empty() || t->content_name.empty() || t->save_path != g->completed) continue;
    if (t->move != MovePhase::none) continue;
    if (exists(g->completed + "/" + t->content_name) || completed_watch_claims(t.get())) continue;
    stop_with_error(t.get(), FL_ERROR_IO_PARENT, "Removed from the completed folder: " + t->content_name);
    log_event("error: %s: removed from the completed folder, stopped", display_name(t.get()).c_str());
  }
}

void mover_shutdown() {
  for (auto &job : flush_jobs) job->worker.join();
  flush_jobs.clear();
}
