// A restart's side of the mover: a torrent found with an unfinished move is
// settled from what is on the disk at both ends before libtorrent sees it.
#include "mover.h"
#include "confine.h"
#include "move_apart.h"
#include "move_flush.h"
#include "move_keep.h"
#include "move_names.h"
#include "seed_limits.h"
#include "move_steps.h"
#include "state_files.h"

#include <libtorrent/add_torrent_params.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>

namespace {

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

bool same_file(const std::string &a, const std::string &b) {
  struct stat x, y;
  return lstat(a.c_str(), &x) == 0 && lstat(b.c_str(), &y) == 0 && S_ISREG(x.st_mode) && x.st_dev == y.st_dev &&
         x.st_ino == y.st_ino;
}

// Whether a file at the target beside its source is a copy this daemon's
// move made and may remove. libtorrent renames within one file system (the
// source's name is gone the moment the target has it), so there a file
// beside its source is someone else's. Across file systems it copies the
// files in their order, each into a file it first sets to its source's
// size, so a copy of its own has that size and follows copies of every file
// before it. An empty file (a move apart's claim where it could not link, or
// a copy cut before its size was set) holds nothing to lose. Anything else
// is left alone, and the move then treats its name as taken.
bool own_copy(const std::string &source, const std::string &target, bool earlier_all_there) {
  struct stat a, b;
  if (!earlier_all_there || lstat(source.c_str(), &a) != 0 || lstat(target.c_str(), &b) != 0 || !S_ISREG(b.st_mode)) {
    return false;
  }
  return b.st_size == 0 || (a.st_dev != b.st_dev && b.st_size == a.st_size);
}

}  // namespace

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
    return !path_exists(source) || std::find(left_alone.begin(), left_alone.end(), source) != left_alone.end();
  };
  for (const FileNames &names : files) {
    if (!confine_relative(intent.source, names.chosen)) return Reconciled::refused;
  }
  keep_restore(intent.source, hex, files, intent.moved);
  // Skipped files keep the chosen name (they follow it, so that they never
  // meet another download's files at the target), but are counted in
  // neither place: they may never have been created.
  for (const FileNames &names : files) {
    if (file_skipped(params.file_priorities, names.index) && names.original != names.chosen) {
      params.renamed_files[names.index] = names.chosen;
    }
  }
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
    if (names.original != names.chosen && !path_exists(renamed) && path_exists(original)) {
      size_t slash = renamed.rfind('/');
      make_folders(renamed.substr(0, slash));
      rename(original.c_str(), renamed.c_str());
    }
    if (names.original != names.chosen) params.renamed_files[names.index] = names.chosen;
    bool source = path_exists(renamed);
    bool target = path_exists(g->completed + "/" + names.chosen);
    if (source && target && same_file(renamed, g->completed + "/" + names.chosen)) {
      // A move apart's second name of the source: the target is whole.
      unlink(renamed.c_str());
      source = false;
    }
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
      if (intent.apart) params.renamed_files[names.index] = g->completed + "/" + names.chosen;
    } else if (missing_file->empty()) {
      *missing_file = names.chosen;
    }
  }
  if (!missing_file->empty()) {
    params.save_path = at_target > at_source && !intent.apart ? g->completed : intent.source;
    return Reconciled::missing;
  }
  // Whatever the resume data says, the content is checked piece by piece
  // where it is not known to be whole on the disk.
  if (!intent.moved || at_source > 0) resume_distrust_pieces(&params);
  if (at_source > 0) {
    // A copy of its own at the target beside its source is partial (the
    // copy was cut short); files already moved are moved the rest of the way
    // by hand.
    bool earlier_all_there = true;
    for (const FileNames &names : files) {
      std::string source = intent.source + "/" + names.chosen;
      std::string target = g->completed + "/" + names.chosen;
      bool there = path_exists(target);
      if (!moved_yet(source) && there) {
        if (own_copy(source, target, earlier_all_there)) {
          remove_durably(target);
        } else {
          log_event("%s: %s in the completed folder was not made by its move and is left alone", hex.c_str(),
                    names.chosen.c_str());
        }
      }
      earlier_all_there = earlier_all_there && there;
    }
    if (at_target == 0) {
      params.save_path = intent.source;
      return Reconciled::move_again;
    }
    for (const FileNames &names : files) {
      std::string source = intent.source + "/" + names.chosen;
      if (moved_yet(source)) continue;
      // Never over a file someone else put there.
      bool taken = path_exists(g->completed + "/" + names.chosen);
      if (taken) errno = EEXIST;
      if (taken || !move_file_durably(source, g->completed + "/" + names.chosen)) {
        log_event("error: cannot finish moving %s: %s", names.chosen.c_str(), strerror(errno));
        params.save_path = intent.source;
        *missing_file = names.chosen;
        return Reconciled::missing;
      }
    }
  }
  if (intent.apart) {
    params.save_path = intent.source;
    for (const FileNames &names : files) params.renamed_files[names.index] = g->completed + "/" + names.chosen;
  } else {
    params.save_path = g->completed;
  }
  return Reconciled::adopted;
}

void mover_restored(Torrent *t, Reconciled outcome, const MoveIntent &intent, const std::string &missing_file) {
  if (outcome == Reconciled::none) {
    apart_restored(t);
    return;
  }
  t->intent = intent;
  t->content_name = intent.target;
  switch (outcome) {
    case Reconciled::adopted:
      log_event("restored %s: its move into the completed folder had ended", display_name(t).c_str());
      remove_empty_folders(intent.source);
      t->apart = intent.apart;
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

