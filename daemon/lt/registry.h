// The torrents the engine holds, in the daemon's order. A torrent is held
// once whatever it was loaded as: a .torrent file, its v1 magnet link or its
// v2 one all name the same torrent.
#pragma once

#include "engine_state.h"

Torrent *registry_find_id(uint32_t id);
Torrent *registry_find_hashes(const lt::info_hash_t &hashes);  // shares a v1 or a v2 hash
Torrent *registry_find_handle(const lt::torrent_handle &handle);
size_t registry_position(const Torrent *t);

// Adds `params` to the session and to the end of the daemon's order. With
// `fresh`, the torrent is new: its state is written before it is added, so a
// crash right after the reply still keeps it. Every save path libtorrent is
// given passes through here and is confined (confine.h): a new torrent whose
// folder is not its own is refused; a restored one is held stopped with the
// reason as its error, its stored paths unused. Answers null (with the
// reason in `reply`) when it is refused.
struct AddRequest {
  std::string torrent_file;
  std::string origin;
  std::string content_name;
  bool fresh = false;
  // A new torrent that is held stopped from the start: with its metadata
  // paused, a magnet link only until its file list has arrived.
  bool stopped = false;
  // A restored torrent's state key (state_key.h): the hash it was first
  // known by, which names it from then on. Empty: its best hash.
  std::string key;
  // Its state led outside its folders (confine.h): it is held stopped with
  // this reason as its error until it is closed. `refused_path` is logged.
  std::string refused;
  std::string refused_path;
};
Torrent *registry_add(lt::add_torrent_params params, const AddRequest &request, std::string *reply);

// Takes the torrent out of the session and the order and forgets its state.
void registry_remove(Torrent *t);

// libtorrent's download queue follows the daemon's order.
void registry_sync_queue();

void registry_count_tiers(Torrent *t);
