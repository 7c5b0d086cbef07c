// What survives a restart, in the state folder:
//   settings            the setopt line of the settings in effect
//   order               info-hashes (hex), one a line, in queue order
//   running             present while a daemon runs: found at start-up, the
//                       last one did not stop cleanly
//   torrents/HEX.metadata  resume data with the torrent's metadata, written
//                       once when the metadata is known
//   torrents/HEX.resume    libtorrent resume data without the metadata and
//                       the daemon's keys ("fenlow-..."), rewritten as the
//                       torrent changes
//   torrents/HEX.move      a finished download's move into the completed
//                       folder, written before the move starts and removed
//                       once the resume data names the completed folder
// Every file is written to a temporary name, synced and renamed.
#pragma once

#include "engine_state.h"
#include "kept_state.h"

#include <libtorrent/add_torrent_params.hpp>

#include <string>
#include <vector>

// Saves `params` (from a save_resume_data_alert or a new torrent) for `t`.
// False when a file could not be written: the previous one stays, and the
// torrent shows the error until a later write works.
bool resume_write(Torrent *t, const lt::add_torrent_params &params);
// Asks libtorrent for the torrent's resume data (answered by an alert).
void resume_request(Torrent *t, bool only_if_modified = false);
// Forgets every state file of a torrent.
void resume_forget(const std::string &hex);

struct StoredTorrent {
  lt::add_torrent_params params;
  std::string torrent_file;
  std::string origin;
  std::string content_name;
  bool has_metadata_file = false;
  int64_t ratio_limit = LIMIT_GLOBAL;
  int64_t hours_limit = LIMIT_GLOBAL;
  int64_t seeded = 0;
  int limit_reached = 0;
  std::string refused;  // an earlier start refused its state (registry.h)
  KeptState kept;
};
// Makes libtorrent check a restored torrent's data piece by piece instead of
// trusting the pieces its resume data names.
void resume_distrust_pieces(lt::add_torrent_params *params);

// Reads a torrent's resume data (and its metadata file). False when there is
// no usable state, with the reason logged.
bool resume_read(const std::string &hex, StoredTorrent *stored);

// The queue order, then every saved torrent missing from it.
std::vector<std::string> order_read();
bool order_write();

// A torrent's move record as stored; its paths are not checked yet.
bool intent_read(const std::string &hex, MoveIntent *intent);
// False (with errno) when it could not be written: the torrent shows the
// error and the write is tried again by state_retry_tick.
bool intent_write(Torrent *t);
void intent_forget(const std::string &hex);

// Every few seconds: the state files that could not be written are written
// again (the resume data asked for again), so a state disk that had filled
// up catches up once it has room.
void state_retry_tick(double now);
// Clears the torrent's state error once nothing of its state is unwritten.
void state_error_settled(Torrent *t);
// Whether every torrent's state files are written as they stand.
bool state_all_written();

void settings_read();
void settings_write();

// Marks the daemon as running; answers false when a previous daemon did not
// stop cleanly (a crash, a kill or a power cut).
bool running_mark();
void running_clear();
