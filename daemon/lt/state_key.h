// The one name a torrent's state files carry, whatever it was loaded as.
//
// A hybrid torrent (v1 and v2 hashes) loaded by its v1 magnet link knows
// only its v1 hash until its metadata arrives; loaded by its .torrent file it
// knows both. Its state files, its identifier and its own folder in the
// download folder keep the name of the hash it was first known by, for good:
// a restart reads that name from the files and never recomputes it.
#pragma once

#include "resume_store.h"

#include <libtorrent/info_hash.hpp>

#include <string>

// A name of the state folder's form: 40 lower-case hex digits, nothing else.
bool state_key_well_formed(const std::string &hex);

// The hashes a stored torrent is known by (its metadata's, else its resume
// data's).
lt::info_hash_t state_key_hashes(const lt::add_torrent_params &params);

// Settles the key of a torrent read from the files named `hex`: that name
// when it is one of the torrent's hashes, else its best hash, with its files
// renamed to it once. Answers the key, or "" when its files cannot take
// their name (logged).
std::string state_key_settle(const std::string &hex, StoredTorrent *stored);

// A torrent restored without metadata takes its metadata file from under
// its other hash (left there by an earlier version), once it is known to be
// no second copy of a torrent already restored.
void state_key_find_metadata(const std::string &key, StoredTorrent *stored);

// Another set of state files of a torrent already restored under `held_hex`
// (the same torrent under its other hash): removed, once, with a line in the
// log, so it is not restored again at every start.
void state_key_drop_duplicate(const std::string &hex, const std::string &held_hex, const std::string &name);
