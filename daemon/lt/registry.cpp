/*
 * Holds the list of torrents behind two lookups: g->torrents owns them in the daemon's order, and
 * g->by_handle maps a libtorrent handle to the same object. Adding fills a Torrent from the
 * parameters, confines its paths, turns away one already held, writes the state of a fresh one,
 * and only then gives it to the session. Both containers are filled last, so an add that fails
 * earlier leaves nothing in them. Removal undoes both, deletes the state files and takes the
 * torrent out of the session.
 */
#include "registry.h"
#include "confine.h"
#include "fs_fit.h"
#include "records.h"
#include "resume_store.h"
#include "state_files.h"

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/announce_entry.hpp>
#include <libtorrent/torrent_info.hpp>

#include <algorithm>

namespace {

// A hash that is absent is all zeros, so without the has_v1 and has_v2 tests two torrents with
// only a v2 hash would match on their empty v1.
bool share_a_hash(const lt::info_hash_t &a, const lt::info_hash_t &b) {
  return (a.has_v1() && b.has_v1() && a.v1 == b.v1) || (a.has_v2() && b.has_v2() && a.v2 == b.v2);
}

// Shortens the hash to 32 bits, so two different torrents can end up with the same id;
// registry_add turns the second one away.
uint32_t id_of(const lt::sha1_hash &hash) { return hash_id(reinterpret_cast<const uint8_t *>(hash.data())); }

}  // namespace

Torrent *registry_find_id(uint32_t id) {
  for (auto &t : g->torrents) {
    if (t->id == id) return t.get();
  }
  return nullptr;
}

Torrent *registry_find_hashes(const lt::info_hash_t &hashes) {
  for (auto &t : g->torrents) {
    if (share_a_hash(t->hashes, hashes)) return t.get();
  }
  return nullptr;
}

Torrent *registry_find_handle(const lt::torrent_handle &handle) {
  auto found = g->by_handle.find(handle);
  return found == g->by_handle.end() ? nullptr : found->second;
}

// Answers the size of the list when `t` is not in it, which is one past the last valid index.
size_t registry_position(const Torrent *t) {
  for (size_t i = 0; i < g->torrents.size(); ++i) {
    if (g->torrents[i].get() == t) return i;
  }
  return g->torrents.size();
}

// Counts distinct tiers, not trackers: tiers 0, 0 and 1 give 2. Without metadata the earlier count
// stays as it is.
void registry_count_tiers(Torrent *t) {
  std::vector<int> tiers;
  if (t->metadata) {
    for (const auto &tracker : t->metadata->trackers()) {
      if (std::find(tiers.begin(), tiers.end(), tracker.tier) == tiers.end()) tiers.push_back(tracker.tier);
    }
  }
  if (!tiers.empty() || t->metadata) t->tracker_tiers = static_cast<int32_t>(tiers.size());
}

Torrent *registry_add(lt::add_torrent_params params, const AddRequest &request, std::string *reply) {
  auto t = std::make_unique<Torrent>();
  t->hashes = params.ti ? params.ti->info_hashes() : params.info_hashes;
  t->hash = t->hashes.get_best();
  // For a torrent with both hashes get_best gives the shortened v2 one. If its state was first
  // stored under v1, the key switches it back, so the id and the state file names stay the same.
  if (t->hashes.has_v1() && hex_of(t->hashes.v1) == request.key) t->hash = t->hashes.v1;
  t->id = id_of(t->hash);
  t->hex = hex_of(t->hash);
  t->torrent_file = request.torrent_file;
  t->origin = request.origin;
  t->content_name = request.content_name;
  t->metadata = params.ti;
  t->priorities = params.file_priorities;
  std::string refused = request.refused, refused_path = request.refused_path;
  if (refused_path.empty()) refused_path = params.save_path;
  // A refusal passed in by the caller skips the confining. When confining itself fails, a fresh
  // torrent ends here, while a restored one goes on with `refused` filled in and is held stopped
  // below.
  if (refused.empty() && !confine_params(t->hex, &params, &refused) && request.fresh) {
    reply_line(reply, "refused: %s", refused.c_str());
    return nullptr;
  }
  if (!refused.empty()) {
    // Nothing it stored is used: it points at its own folder, claims no
    // piece and stays stopped.
    params.save_path = g->downloads + "/" + t->hex;
    params.renamed_files.clear();
    resume_distrust_pieces(&params);
    // Both flags matter: a paused torrent that is still auto-managed would be started by the
    // queue.
    params.flags &= ~lt::torrent_flags::auto_managed;
    params.flags |= lt::torrent_flags::paused;
  }
  t->save_path = without_trailing_slash(params.save_path);

  // Comes before the id check, because the same torrent also has the same id and would otherwise
  // be reported as an identifier conflict.
  if (Torrent *held = registry_find_hashes(t->hashes)) {
    reply_line(reply, "already held: %s", display_name(held).c_str());
    return nullptr;
  }
  if (Torrent *other = registry_find_id(t->id)) {
    reply_line(reply, "refused: the identifier %u is taken by %s", t->id, display_name(other).c_str());
    return nullptr;
  }
  // Without this flag libtorrent answers a duplicate with the handle of the torrent it already
  // has, which lets the code below find and name the holder.
  params.flags &= ~lt::torrent_flags::duplicate_is_error;
  if (request.fresh && request.stopped && !params.ti) {
    // Neither paused (a paused magnet link never gets its file list) nor
    // auto-managed (the queue would start it afterwards).
    params.flags &= ~(lt::torrent_flags::auto_managed | lt::torrent_flags::paused);
    resume_write(t.get(), params);
  } else if (request.fresh && request.stopped) {
    params.flags &= ~lt::torrent_flags::auto_managed;
    params.flags |= lt::torrent_flags::paused;
    resume_write(t.get(), params);
  } else if (request.fresh) {
    // Paused and auto-managed together mean queued: libtorrent starts it when the queue has room.
    params.flags |= lt::torrent_flags::auto_managed | lt::torrent_flags::paused;
    resume_write(t.get(), params);
  }
  // Running outside the queue without its metadata is a magnet link added
  // stopped (the daemon's own adds and starts are auto-managed), also when
  // restored: it fetches its file list in upload mode, which asks for no
  // piece, so no byte of content is written, and is stopped once the list
  // is here (alerts.cpp).
  t->stop_on_metadata = !params.ti && !(params.flags & lt::torrent_flags::auto_managed) &&
                        !(params.flags & lt::torrent_flags::paused);
  if (t->stop_on_metadata) params.flags |= lt::torrent_flags::upload_mode;
  if (params.ti) {
    registry_count_tiers(t.get());
  } else {
    t->tracker_tiers = 0;
    // Tiers count from 0, so the highest one plus 1 is the count: tiers 0, 0 and 1 give 2.
    // Trackers listed without tiers count as one.
    for (int tier : params.tracker_tiers) t->tracker_tiers = std::max(t->tracker_tiers, tier + 1);
    if (t->tracker_tiers == 0 && !params.trackers.empty()) t->tracker_tiers = 1;
  }

  lt::error_code ec;
  // `params` is moved away here, so anything needed from it must be read before.
  t->handle = g->session->add_torrent(std::move(params), ec);
  if (!ec && registry_find_handle(t->handle)) ec = lt::errors::duplicate_torrent;  // one handle, held once
  if (ec) {
    // The state of a fresh torrent was written above; left behind, it would bring the failed add
    // back at the next start.
    if (request.fresh) resume_forget(t->hex);
    if (ec == lt::errors::duplicate_torrent) {
      Torrent *held = registry_find_handle(t->handle);
      reply_line(reply, "already held: %s", held ? display_name(held).c_str() : t->hex.c_str());
    } else {
      reply_line(reply, "cannot add the torrent: %s", ec.message().c_str());
    }
    return nullptr;
  }
  t->status = t->handle.status();
  t->stopped = (t->status.flags & lt::torrent_flags::paused) && !(t->status.flags & lt::torrent_flags::auto_managed);
  if (!refused.empty()) {
    t->refused = refused;
    t->own_error = "Refused: " + refused;
    t->own_error_code = FL_ERROR_IO_PERMISSIONS;
    t->stopped = true;
    log_event("error: refused the saved state of %s (%s): %s (%s); stopped until it is closed",
              display_name(t.get()).c_str(), t->hex.c_str(), refused.c_str(), refused_path.c_str());
  }
  // Taken before the move below empties `t`; the object itself keeps its address.
  Torrent *added = t.get();
  g->by_handle[added->handle] = added;
  g->torrents.push_back(std::move(t));
  // Not for restored torrents: the file lists just what is in g->torrents, so a crash halfway
  // through a restore would lose the order of the rest. restore_torrents writes it once at the
  // end.
  if (request.fresh) order_write();
  fs_fit_torrent(added);
  return added;
}

// `t` must be held, and it is destroyed by the erase, so the hash and the handle are copied first.
// The caller's pointer is dangling afterwards.
void registry_remove(Torrent *t) {
  std::string hex = t->hex;
  lt::torrent_handle handle = t->handle;
  g->by_handle.erase(handle);
  g->torrents.erase(g->torrents.begin() + static_cast<std::ptrdiff_t>(registry_position(t)));
  resume_forget(hex);
  order_write();
  if (handle.is_valid()) g->session->remove_torrent(handle);
}

void registry_sync_queue() {
  int position = 0;
  for (auto &t : g->torrents) {
    // A negative position means the torrent is not in the download queue, as when it seeds.
    // Positions 0, -1 and 4 lead to 0, untouched, and 1.
    if (static_cast<int>(t->status.queue_position) < 0) continue;
    t->handle.queue_position_set(lt::queue_position_t{position++});
  }
}
