// What the libtorrent engine holds, shared by its files: the torrents in the
// daemon's order, the session, the folders. Everything here is touched from
// the front's single thread only.
#pragma once

#include "lt_engine.h"
#include "lt_records.h"
#include "engine.h"
#include "settings.h"

#include <libtorrent/fwd.hpp>
#include <libtorrent/info_hash.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_status.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace lt = libtorrent;

// Where a finished download is on its way into the completed folder. Every
// phase but `none` has its intent written in the state folder
// (resume_store.h), so a restart at any moment finds and finishes the move.
enum class MovePhase {
  none,      // nothing to move, or not finished yet
  flushing,  // finished; its data is being flushed to the disk before it moves
  renaming,  // waiting for libtorrent to rename the files to the chosen name
  moving,    // waiting for libtorrent to move (or copy) the files
  syncing,   // moved; the copies are being flushed to the disk
  saving,    // flushed; waiting for the resume data naming the completed folder
  waiting,   // restored with its move cut short: starts again once checked
  failed     // stopped with an error; "start" tries again under the same name
};

struct MoveIntent {
  std::string source;  // the download's own folder in the download folder
  std::string top;     // its file or top folder as the torrent names it
  std::string target;  // the name chosen in the completed folder
  bool moved = false;  // the content is complete and flushed at the target
  // Only the chosen files go, each renamed by libtorrent to its place in the
  // completed folder; the save path stays the torrent's own folder, where
  // what it holds of skipped files (and its part file) stays (move_apart.h).
  bool apart = false;
};

struct Torrent {
  lt::torrent_handle handle;
  lt::torrent_status status;
  std::shared_ptr<const lt::torrent_info> metadata;  // null until known
  lt::info_hash_t hashes;    // every hash the torrent is known by
  lt::sha1_hash hash;        // the one it is named by (id, state files)
  uint32_t id = 0;
  std::string hex;
  std::string torrent_file;  // as shown in the info record
  std::string origin;        // where it came from; empty: the panel
  std::string save_path;     // where its content is now
  std::string content_name;  // its file or top folder in the completed folder
  std::string tracker_error;
  std::string own_error;     // a fault libtorrent does not report as one
  std::string refused;       // why its saved state was refused (registry.h)
  int own_error_code = FL_ERROR_NONE;
  // Its state files could not be written (a full state disk): the previous
  // ones stay, this is shown while own_error is empty, and the writes are
  // tried again until they work (resume_store.h).
  std::string state_error;
  int state_error_code = FL_ERROR_NONE;
  bool intent_unsaved = false;  // the move record in the state folder is out of date
  int scrape_complete = -1;
  int scrape_incomplete = -1;
  int32_t tracker_tiers = 0;
  PeerCounts peers;
  double peers_refreshed = 0;
  MovePhase move = MovePhase::none;
  MoveIntent intent;         // valid while `move` is not none
  int pending_renames = 0;
  bool name_chosen_again = false;  // its move was refused at the target once
  bool content_missing = false;  // the move found it in neither place
  // Its chosen files are in the completed folder while its save path is its
  // own folder (MoveIntent::apart): it counts as in the completed folder.
  bool apart = false;
  bool stopped = false;      // stopped by a command (or a fault), not by the queue
  // A magnet link added stopped, still fetching its file list (in upload
  // mode, asking for no piece); stopped when the list arrives (registry.cpp).
  bool stop_on_metadata = false;
  bool saving = false;       // a resume save asked for at shutdown
  bool metadata_saved = false;
  // Seeding limits (limits.cpp): its own (LIMIT_GLOBAL: the global one),
  // how long it has seeded, and which limit stopped it.
  int64_t ratio_limit = LIMIT_GLOBAL;
  int64_t hours_limit = LIMIT_GLOBAL;
  double seeded = 0;          // seconds
  double seeded_mark = 0;     // elapsed clock at the last count; 0: not seeding
  int limit_reached = 0;      // LIMIT_REACHED_RATIO or _TIME; 0: none
  // File choice (file_choice.cpp): libtorrent's priorities as last set, so
  // the records are made without asking libtorrent's thread. Empty: all
  // files at the default.
  std::vector<lt::download_priority_t> priorities;
  // The completed folder's availability (completed_watch.h): its device when
  // the content was last seen there (0: not known), and whether the torrent
  // waits for it to come back.
  uint64_t completed_dev = 0;
  int storage_wait = 0;  // STORAGE_WAIT_*
};

enum { LIMIT_REACHED_RATIO = 1, LIMIT_REACHED_TIME = 2 };

struct Engine {
  LtEngineOptions options;
  std::string completed;     // completed folder without trailing slash
  std::string downloads;     // download folder without trailing slash
  int upload_fd = -1;        // the upload folder, opened once
  DaemonSettings settings{};
  std::unique_ptr<lt::session> session;
  std::vector<std::unique_ptr<Torrent>> torrents;  // the daemon's order
  std::unordered_map<lt::torrent_handle, Torrent *> by_handle;
  int wake_read = -1;
  int wake_write = -1;
  double now = 0;
  double next_update = 0;
  double next_resume_save = 0;
  double next_missing_check = 0;
  size_t peer_cursor = 0;
  std::vector<lt::alert *> alerts;
  ExtraSettings extra;          // the limits page's settings
  ScheduleTracker tracker;      // the speed schedule's last decision
  ScheduleNow schedule;         // the pair of speed limits that holds now
  ScheduleNow applied;          // the pair libtorrent was last given
};

extern Engine *g;

// One line on standard error per event; control characters of torrent names
// are shown as '?' so a name cannot forge log lines.
void log_event(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Appends one line to a command's reply, control characters as '?'.
void reply_line(std::string *reply, const char *format, ...) __attribute__((format(printf, 2, 3)));

std::string display_name(const Torrent *t);
std::string hex_of(const lt::sha1_hash &hash);
