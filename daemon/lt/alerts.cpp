// Alert dispatch: what libtorrent reports, applied to the torrents it names.
#include "alerts.h"
#include "boundary.h"
#include "fs_fit.h"
#include "mover.h"
#include "registry.h"
#include "resume_store.h"

#include <libtorrent/alert_types.hpp>
#include <libtorrent/torrent_info.hpp>

namespace {

// A full disk does not stop a torrent in libtorrent: it goes on uploading and
// waits for space without saying so in its status. The daemon stops it with
// the error instead, so the row tells the truth; "start" tries again.
void on_file_error(Torrent *t, const lt::file_error_alert *a) {
  bool disk_full = storage_error_code(a->error) == FL_ERROR_IO_SPACE;
  // Every write still queued fails the same way: the first one is news.
  if (t && disk_full && t->own_error_code == FL_ERROR_IO_SPACE) return;
  log_event("error: %s: %s: %s", t ? display_name(t).c_str() : "?", a->filename(), a->error.message().c_str());
  if (!t || !disk_full) return;
  t->own_error_code = FL_ERROR_IO_SPACE;
  t->own_error = std::string("Disk full: ") + a->filename();
  t->handle.unset_flags(lt::torrent_flags::auto_managed);
  t->handle.pause();
  t->stopped = true;
  resume_request(t);
}

// A magnet link added stopped has its file list: it stops, and leaves the
// upload mode that kept it from asking for pieces, for the user to choose
// its files before it starts.
void stop_with_file_list(Torrent *t) {
  t->stop_on_metadata = false;
  t->handle.unset_flags(lt::torrent_flags::auto_managed);
  t->handle.pause();
  t->handle.unset_flags(lt::torrent_flags::upload_mode);
  t->stopped = true;
  log_event("stopped %s: its file list is here", display_name(t).c_str());
}

void on_tracker_error(Torrent *t, const lt::tracker_error_alert *a) {
  std::string text = a->failure_reason();
  if (text.empty()) text = a->error.message();
  if (t->tracker_error.empty()) {
    log_event("tracker error: %s: %s: %s", display_name(t).c_str(), a->tracker_url(), text.c_str());
  }
  t->tracker_error = text;
}

void on_listening(const lt::listen_succeeded_alert *a) {
  log_event("%s", a->message().c_str());
  // libtorrent moves on to another port when the chosen one is taken; the
  // settings still name the chosen one, so say where peers find us now.
  if (a->socket_type == lt::socket_type_t::tcp && g->settings.port != 0 &&
      a->port != static_cast<int>(g->settings.port)) {
    log_event("warning: port %u is in use on %s; peers reach this daemon on port %d there instead", g->settings.port,
              a->address.to_string().c_str(), a->port);
  }
}

void dispatch(lt::alert *a) {
  if (auto *update = lt::alert_cast<lt::state_update_alert>(a)) {
    for (const lt::torrent_status &st : update->status) {
      if (Torrent *t = registry_find_handle(st.handle)) t->status = st;
    }
    return;
  }
  if (auto *listen_failed = lt::alert_cast<lt::listen_failed_alert>(a)) {
    log_event("error: cannot listen on %s port %d: %s", listen_failed->listen_interface(), listen_failed->port,
              listen_failed->error.message().c_str());
    return;
  }
  if (auto *listening = lt::alert_cast<lt::listen_succeeded_alert>(a)) {
    on_listening(listening);
    return;
  }
  auto *about_torrent = dynamic_cast<lt::torrent_alert *>(a);
  Torrent *t = about_torrent ? registry_find_handle(about_torrent->handle) : nullptr;
  if (auto *file_error = lt::alert_cast<lt::file_error_alert>(a)) {
    on_file_error(t, file_error);
    return;
  }
  if (auto *torrent_error = lt::alert_cast<lt::torrent_error_alert>(a)) {
    log_event("error: %s: %s", t ? display_name(t).c_str() : "?", torrent_error->error.message().c_str());
    return;
  }
  if (!t) return;
  if (auto *saved = lt::alert_cast<lt::save_resume_data_alert>(a)) {
    t->saving = false;
    // A move record goes only once the resume data naming the completed
    // folder is on the disk.
    if (resume_write(t, saved->params)) mover_on_resume_saved(t, saved->params);
  } else if (auto *failed = lt::alert_cast<lt::save_resume_data_failed_alert>(a)) {
    t->saving = false;
    if (failed->error != lt::errors::resume_data_not_modified) {
      log_event("error: cannot save the state of %s: %s", display_name(t).c_str(), failed->error.message().c_str());
    }
  } else if (lt::alert_cast<lt::torrent_finished_alert>(a)) {
    // The resume data naming every piece is written before the move starts.
    resume_request(t);
  } else if (lt::alert_cast<lt::metadata_received_alert>(a)) {
    t->metadata = t->handle.torrent_file();
    if (t->metadata) t->hashes = t->metadata->info_hashes();
    registry_count_tiers(t);
    log_event("metadata received: %s", display_name(t).c_str());
    if (t->stop_on_metadata) stop_with_file_list(t);
    fs_fit_torrent(t);
    resume_request(t);
  } else if (lt::alert_cast<lt::file_renamed_alert>(a)) {
    mover_on_renamed(t);
  } else if (auto *rename_failed = lt::alert_cast<lt::file_rename_failed_alert>(a)) {
    mover_on_rename_failed(t, rename_failed->error);
  } else if (auto *moved = lt::alert_cast<lt::storage_moved_alert>(a)) {
    mover_on_moved(t, moved->storage_path());
  } else if (auto *move_failed = lt::alert_cast<lt::storage_moved_failed_alert>(a)) {
    mover_on_move_failed(t, move_failed->error, move_failed->op, move_failed->file_path());
  } else if (auto *tracker_error = lt::alert_cast<lt::tracker_error_alert>(a)) {
    on_tracker_error(t, tracker_error);
  } else if (lt::alert_cast<lt::tracker_reply_alert>(a)) {
    t->tracker_error.clear();
  } else if (auto *scrape = lt::alert_cast<lt::scrape_reply_alert>(a)) {
    t->scrape_complete = scrape->complete;
    t->scrape_incomplete = scrape->incomplete;
  }
}

}  // namespace

void alerts_process() {
  g->session->pop_alerts(&g->alerts);
  for (lt::alert *a : g->alerts) guarded("handling an alert", nullptr, [a] { dispatch(a); });
  g->alerts.clear();
}
