#include "completed_watch.h"
#include "move_apart.h"
#include "resume_store.h"
#include "state_files.h"

#include <libtorrent/add_torrent_params.hpp>

#include <sys/stat.h>

namespace {

constexpr double CHECK_SECONDS = 3.0;
double next_check = 0;

struct Look {
  bool folder = false;   // the completed folder is a folder
  uint64_t dev = 0;      // its device
  bool content = false;  // it holds the content
};

// Only a plain name in the completed folder is looked for: the name comes
// from the state folder.
bool plain_name(const std::string &name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Whether restored state seeds from the completed folder: its save path, or
// (a download moved apart, its skipped files left behind) its chosen files
// renamed into it.
bool restored_in_completed(const lt::add_torrent_params &params) {
  if (without_trailing_slash(params.save_path) == g->completed) return true;
  std::string prefix = g->completed + "/";
  for (const auto &renamed : params.renamed_files) {
    if (renamed.second.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

Look look_at(const std::string &content_name) {
  Look look;
  struct stat st;
  if (stat(g->completed.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return look;
  look.folder = true;
  look.dev = static_cast<uint64_t>(st.st_dev);
  look.content = lstat((g->completed + "/" + content_name).c_str(), &st) == 0;
  return look;
}

bool away(const Look &look, uint64_t known_dev) {
  return !look.content && (!look.folder || (known_dev != 0 && look.dev != known_dev));
}

std::string away_text() {
  return "Storage not available: the completed folder " + g->completed +
         " is missing or not on its disk; it resumes by itself when the disk is back";
}

// Whether `t` seeds from the completed folder, with nothing else to say.
bool watched(const Torrent *t) {
  return content_in_completed(t) && t->move == MovePhase::none && plain_name(t->content_name);
}

void start_waiting(Torrent *t, int wait) {
  t->storage_wait = wait;
  t->own_error_code = FL_ERROR_IO_PARENT;
  t->own_error = away_text();
  // What libtorrent reported of the missing files says less than this.
  t->handle.clear_error();
  t->handle.unset_flags(lt::torrent_flags::auto_managed);
  t->handle.pause();
  t->stopped = true;
}

void wait_for_folder(Torrent *t) {
  start_waiting(t, t->stopped ? STORAGE_WAIT_STOPPED : STORAGE_WAIT_RESUME);
  log_event("error: %s: the completed folder %s is not available; paused until it is back",
            display_name(t).c_str(), g->completed.c_str());
  resume_request(t);
}

// The folder holds the content again: its data is checked piece by piece
// (it may have changed while it was away) and it resumes unless it was
// stopped before.
void bring_back(Torrent *t) {
  bool resume = t->storage_wait == STORAGE_WAIT_RESUME;
  t->storage_wait = 0;
  t->own_error.clear();
  t->own_error_code = FL_ERROR_NONE;
  t->handle.clear_error();
  t->status.errc.clear();
  t->handle.force_recheck();
  if (resume) {
    t->handle.set_flags(lt::torrent_flags::auto_managed);
    t->stopped = false;
  }
  completed_watch_seen(t);
  resume_request(t);
  log_event("the completed folder holds %s again: its data is checked%s", display_name(t).c_str(),
            resume ? " and it resumes" : "");
}

}  // namespace

void completed_watch_seen(Torrent *t) {
  if (t->storage_wait != 0 || !watched(t)) return;
  Look look = look_at(t->content_name);
  if (look.content) t->completed_dev = look.dev;
}

Restoring completed_watch_restoring(lt::add_torrent_params *params, const std::string &content_name,
                                    KeptState *kept) {
  if (!restored_in_completed(*params) || !plain_name(content_name)) {
    return Restoring::present;
  }
  Look look = look_at(content_name);
  if (look.content && !kept->storage_wait) return Restoring::present;
  Restoring found = kept->storage_wait || away(look, kept->completed_dev) ? Restoring::away : Restoring::removed;
  if (found == Restoring::away && !kept->storage_wait) {
    bool stopped = (params->flags & lt::torrent_flags::paused) && !(params->flags & lt::torrent_flags::auto_managed);
    kept->storage_wait = stopped ? STORAGE_WAIT_STOPPED : STORAGE_WAIT_RESUME;
  }
  // Paused, libtorrent finds its files missing but never checks them, and
  // so never starts to download them into the completed folder.
  params->flags &= ~lt::torrent_flags::auto_managed;
  params->flags |= lt::torrent_flags::paused;
  return found;
}

void completed_watch_restored(Torrent *t, Restoring found, const KeptState &kept) {
  t->completed_dev = kept.completed_dev;
  if (found == Restoring::removed) {
    t->own_error_code = FL_ERROR_IO_PARENT;
    t->own_error = "Removed from the completed folder: " + t->content_name;
    t->stopped = true;
    log_event("error: %s: removed from the completed folder, stopped", display_name(t).c_str());
    return;
  }
  if (found != Restoring::away) return;
  start_waiting(t, kept.storage_wait);
  if (look_at(t->content_name).content) {
    bring_back(t);
  } else {
    log_event("error: %s: the completed folder %s is not available; paused until it is back",
              display_name(t).c_str(), g->completed.c_str());
  }
}

bool completed_watch_claims(Torrent *t) {
  if (t->storage_wait != 0) return true;
  if (!watched(t) || !away(look_at(t->content_name), t->completed_dev)) return false;
  wait_for_folder(t);
  return true;
}

void completed_watch_tick(double now) {
  if (now < next_check) return;
  next_check = now + CHECK_SECONDS;
  for (auto &held : g->torrents) {
    Torrent *t = held.get();
    if (t->storage_wait != 0) {
      Look look = look_at(t->content_name);
      if (look.folder && look.content) bring_back(t);
      continue;
    }
    if (!watched(t) || !t->own_error.empty()) continue;
    Look look = look_at(t->content_name);
    if (look.content) {
      t->completed_dev = look.dev;
    } else if (away(look, t->completed_dev)) {
      wait_for_folder(t);
    }
  }
}

bool completed_watch_start(Torrent *t, std::string *reply) {
  if (t->storage_wait == 0) return true;
  Look look = look_at(t->content_name);
  if (!look.folder || !look.content) {
    reply_line(reply, "not started: %s is not in the completed folder %s; it resumes by itself when the disk is back",
               display_name(t).c_str(), g->completed.c_str());
    return false;
  }
  t->storage_wait = STORAGE_WAIT_RESUME;
  bring_back(t);
  return true;
}

void completed_watch_stop(Torrent *t) {
  if (t->storage_wait != 0) t->storage_wait = STORAGE_WAIT_STOPPED;
}
