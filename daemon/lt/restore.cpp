#include "restore.h"
#include "boundary.h"
#include "confine.h"
#include "fs_fit.h"
#include "mover.h"
#include "registry.h"
#include "resume_store.h"
#include "state_files.h"

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/torrent_info.hpp>

namespace {

void restore_one(const std::string &hex, bool clean) {
  StoredTorrent stored;
  if (!resume_read(hex, &stored)) return;
  fs_fit_params(&stored.params);
  AddRequest request;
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
  if (request.refused.empty() && intent_read(hex, &intent)) {
    request.refused_path = intent.source + " to " + intent.target;
    if (!confine_move(stored.params, hex, &intent, &request.refused)) {
      outcome = Reconciled::refused;
    } else if ((outcome = mover_reconcile(hex, intent, &stored, &missing_file)) == Reconciled::refused) {
      request.refused = "its move record leads through a link or outside its folders";
    }
    if (outcome == Reconciled::refused) outcome = Reconciled::none;
    else request.refused_path.clear();
  } else if (!clean && without_trailing_slash(stored.params.save_path) != g->completed) {
    resume_distrust_pieces(&stored.params);
  }
  std::string reply;
  Torrent *t = registry_add(std::move(stored.params), request, &reply);
  if (!t) {
    log_event("error: cannot restore %s: %s", hex.c_str(), reply.c_str());
    return;
  }
  t->metadata_saved = stored.has_metadata_file;
  t->ratio_limit = stored.ratio_limit;
  t->hours_limit = stored.hours_limit;
  t->seeded = static_cast<double>(stored.seeded);
  t->limit_reached = t->stopped ? stored.limit_reached : 0;
  mover_restored(t, outcome, intent, missing_file);
}

}  // namespace

void restore_torrents(bool clean) {
  if (!clean) log_event("the last run did not stop cleanly: unfinished downloads are checked again");
  for (const std::string &hex : order_read()) {
    guarded("restoring a torrent", nullptr, [&] { restore_one(hex, clean); });
  }
  order_write();
  if (!g->torrents.empty()) log_event("restored %zu torrents", g->torrents.size());
}
