/*
 * Brings the stored torrents back one at a time. For each name from the order, the state is read,
 * its key settled, a duplicate dropped, and an unfinished move or missing completed content looked
 * into; these steps adjust the stored parameters before registry_add hands them to the session.
 * What the session does not keep, such as limits, seeding time and an earlier error, is put on the
 * Torrent afterwards. A torrent that cannot be restored is logged or skipped and the others go on.
 */
#include "restore.h"
#include "boundary.h"
#include "completed_watch.h"
#include "confine.h"
#include "fs_fit.h"
#include "mover.h"
#include "registry.h"
#include "resume_store.h"
#include "state_files.h"
#include "state_key.h"

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/torrent_info.hpp>

namespace {

// An error that stopped the torrent before the restart stands until "start"
// clears it, unless the restart itself settled what it was about (a move
// found finished, a refusal, content missing at both ends).
bool keeps_error(const StoredTorrent &stored, const AddRequest &request, Reconciled outcome) {
  return !stored.kept.error.empty() && request.refused.empty() &&
         (outcome == Reconciled::none || outcome == Reconciled::move_again);
}

void restore_one(const std::string &file_name, bool clean) {
  if (!state_key_well_formed(file_name)) {
    log_event("error: cannot restore %s: not the name of a torrent's state files", file_name.c_str());
    return;
  }
  StoredTorrent stored;
  if (!resume_read(file_name, &stored)) return;
  // The settled key may differ from the file name, so everything after this line uses `hex`. Empty
  // means the torrent is given up.
  std::string hex = state_key_settle(file_name, &stored);
  if (hex.empty()) return;
  if (Torrent *held = registry_find_hashes(state_key_hashes(stored.params))) {
    state_key_drop_duplicate(hex, held->hex, display_name(held));
    return;
  }
  state_key_find_metadata(hex, &stored);
  fs_fit_params(&stored.params);
  AddRequest request;
  request.key = hex;
  request.torrent_file = stored.torrent_file;
  request.origin = stored.origin;
  request.content_name = stored.content_name;
  if (!stored.refused.empty()) {
    request.refused = stored.refused;
    request.refused_path = "at an earlier start";
  }
  // Every path of the state folder is confined before anything on the disk
  // changes: the move record here, the save path when it is added.
  MoveIntent intent;
  std::string missing_file;
  Reconciled outcome = Reconciled::none;
  Restoring found = Restoring::present;
  // An unfinished move comes first: the completed folder is looked at, and pieces distrusted, only
  // when there is no move record to follow.
  if (request.refused.empty() && intent_read(hex, &intent)) {
    // Set ahead of the checks so that a refusal can name both ends of the move; cleared again
    // below when the record is accepted.
    request.refused_path = intent.source + " to " + intent.target;
    if (!confine_move(stored.params, hex, &intent, &request.refused)) {
      outcome = Reconciled::refused;
    } else if ((outcome = mover_reconcile(hex, intent, &stored, &missing_file)) == Reconciled::refused) {
      request.refused = "its move record leads through a link or outside its folders";
    }
    // From here the refusal travels in request.refused, which makes registry_add hold the torrent
    // stopped, so the move outcome goes back to none.
    if (outcome == Reconciled::refused) outcome = Reconciled::none;
    else request.refused_path.clear();
  } else if (request.refused.empty() && (found = completed_watch_restoring(&stored.params, stored.content_name,
                                                                           &stored.kept)) != Restoring::present) {
    // Missing from the completed folder: nothing of it is checked.
  } else if (!clean && without_trailing_slash(stored.params.save_path) != g->completed) {
    resume_distrust_pieces(&stored.params);
  }
  bool keep_error = found == Restoring::present && keeps_error(stored, request, outcome);
  // Has to happen before the add, or the session could start a torrent that should stay stopped
  // with its error.
  if (keep_error) {
    stored.params.flags &= ~lt::torrent_flags::auto_managed;
    stored.params.flags |= lt::torrent_flags::paused;
  }
  std::string reply;
  // Only stored.params is moved away; the other fields of `stored` are still read below.
  Torrent *t = registry_add(std::move(stored.params), request, &reply);
  if (!t) {
    log_event("error: cannot restore %s: %s", hex.c_str(), reply.c_str());
    return;
  }
  t->metadata_saved = stored.has_metadata_file;
  t->ratio_limit = stored.ratio_limit;
  t->hours_limit = stored.hours_limit;
  t->seeded = static_cast<double>(stored.seeded);
  // A limit reached earlier only explains a stop, so a torrent that comes back running starts
  // without it.
  t->limit_reached = t->stopped ? stored.limit_reached : 0;
  // registry_add may have refused the save path just now; that newer error wins over the stored
  // one.
  if (keep_error && t->own_error.empty()) {
    t->own_error = stored.kept.error;
    t->own_error_code = stored.kept.error_code;
    t->stopped = true;
  }
  completed_watch_restored(t, found, stored.kept);
  mover_restored(t, outcome, intent, missing_file);
}

}  // namespace

void restore_torrents(bool clean) {
  if (!clean) log_event("the last run did not stop cleanly: unfinished downloads are checked again");
  for (const std::string &hex : order_read()) {
    guarded("restoring a torrent", nullptr, [&] { restore_one(hex, clean); });
  }
  // Written once all are back, so it holds the settled keys and leaves out what failed. A failed
  // torrent whose .resume file remains is still found by order_read next time, after the others.
  order_write();
  if (!g->torrents.empty()) log_event("restored %zu torrents", g->torrents.size());
}
