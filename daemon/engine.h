// The engine behind the daemon's front.
//
// The front (the socket, the command parsing, the device records, the
// settings text) is written once; what holds the torrents is an engine. Each
// daemon program links the front with exactly one engine, which defines every
// function declared here: fenlowd the libtorrent engine, fenlowd-sim the
// simulation. All of them are called from the front's single thread.
//
// Torrents are named by their identifier: the first four bytes of the 20-byte
// info-hash read as an unsigned little-endian number (fl_info_t.hash).
#pragma once

#include "fenlow.h"
#include "extra_settings.h"
#include "schedule.h"
#include "settings.h"

#include <cstddef>
#include <cstdint>
#include <string>

// --- The status stream --------------------------------------------------
// The stream is written entry by entry as the client's socket drains, so a
// status connection holds one entry at a time whatever the number of torrents.

// How many torrents the engine holds now.
size_t engine_torrent_count();

// The records of the torrent at `position` in the daemon's order (the queue
// order, 0 first). Answers false when there is no such position any more (the
// list shrank while a stream was being written). Must not block: it reads what
// the engine last learned, never waits for the network or the disk.
bool engine_torrent_records(size_t position, fl_stat_t *stat, fl_info_t *info);

// --- Torrent commands ---------------------------------------------------
// Each appends a short reply of at least one byte, ending with a line feed, to
// `reply`: "ok ...", or a readable reason why nothing changed. An identifier
// that names no torrent changes nothing and says so.

void engine_start(uint32_t id, std::string *reply);
void engine_stop(uint32_t id, std::string *reply);
void engine_close(uint32_t id, std::string *reply);   // the data stays on disk
void engine_moveup(uint32_t id, std::string *reply);  // one place up the queue
void engine_scrape(uint32_t id, std::string *reply);
void engine_info(uint32_t id, std::string *reply);    // a few readable lines
// "recheck ID": its data is checked piece by piece against the torrent
// (libtorrent's force_recheck), at once or when it is next started.
void engine_recheck(uint32_t id, std::string *reply);

// "purge ID": closes the torrent as "close" does and deletes the data it
// left in the download folder (what was moved to the completed folder stays).
void engine_purge(uint32_t id, std::string *reply);

// --- Details (the panel's details page) --------------------------------
// "details ID": the torrent in lines of tab-separated fields, each line named
// by its first field (see detail_line in commands.h):
//   name, state, error, size, have, downloaded, uploaded, ratedl, ratel,
//   added, torrent, hash, pieces, comment, creator: one each, when known;
//   "metadata 0" for a magnet link whose metadata has not arrived yet;
//   file SIZE DONE PATH [CHOICE]    one per file, sizes in bytes; CHOICE
//                                   (skip, normal, high) for a torrent of
//                                   several files;
//   limits RATIO HOURS              its own seeding limits ("-": global);
//   seeded SECONDS                  how long it has seeded;
//   limitreached ratio|time         stopped by that limit;
//   tracker URL ANSWER              one per tracker, with its last answer;
//   peer ADDRESS CLIENT DOWN UP PROGRESS   rates in KiB/s, progress in %;
//   swarm SEEDERS LEECHERS COMPLETED       the last scrape (-1: unknown).
// An identifier that names no torrent answers one line "unknown ..." .
void engine_details(uint32_t id, std::string *reply);

// --- Remote-control clients (torrent_lines.h) -------------------------
// One line per torrent in the daemon's order, tab-separated (detail_line):
//   torrent ID HASH ADDED DONE SECONDSDOWNLOADING SECONDSSEEDING HAVE WANTED
//           TOTAL RATIOLIMIT HOURSLIMIT FOLDER CONTENT LABELS ERROR
// HASH in 40 hexadecimal digits; ADDED and DONE wall-clock seconds (0:
// never); HAVE the bytes verified of WANTED, the bytes of the files chosen;
// TOTAL every file's bytes; the limits as "details" gives them ("-": the
// global one); FOLDER where its content is now; CONTENT its file or top
// folder's name in the completed folder once it moved there (else empty);
// LABELS as torrent_labels answers; ERROR the whole error text (empty: none).
void engine_torrent_lines(std::string *reply);

// --- The download folder's orphans ---------------------------------------
// "orphans": every entry of the download folder that no held torrent owns,
// one line "orphan SIZE NAME" each (SIZE in bytes, a folder's total).
void engine_orphans(std::string *reply);
// "orphandel NAME": removes that entry (a file or a whole folder) when it is
// still an orphan.
void engine_orphan_remove(const char *name, size_t length, std::string *reply);

// "init ARGUMENT": a torrent file by its path, or a magnet link
// ("magnet:?..."). The argument holds no control character; the engine
// applies its own rules for which paths it accepts.
void engine_init(const char *argument, size_t length, std::string *reply);
// "initstopped ARGUMENT": as "init", but the torrent is added stopped and no
// byte of its content is written until it is started; a magnet link still
// fetches its file list first. A torrent added answers a second line
// "id ID", so that its files can be chosen before it starts.
void engine_init_stopped(const char *argument, size_t length, std::string *reply);

// Adds a torrent from bytes already in memory (a .torrent file's content) or
// from a magnet link, as "init" would, marking where it came from (`origin`,
// such as "feed https://..."; empty for the panel), which "info" reports.
// Answers true when a new torrent was added.
bool engine_add_torrent_data(const char *bytes, size_t length, const char *origin, std::string *reply);
bool engine_add_magnet(const char *uri, size_t length, const char *origin, std::string *reply);

// --- Settings -----------------------------------------------------------

// The settings in effect now.
const DaemonSettings *engine_settings();
// Puts new settings into effect (the front has validated them) and keeps
// them so that they survive a restart where the engine persists anything.
void engine_apply_settings(const DaemonSettings *updated);

// --- Seeding limits, the speed schedule, file choice -------------------
// The limits page's settings (extra_settings.h) in effect now, and putting
// new ones into effect at once (saved beside the other settings).
const ExtraSettings *engine_extra_settings();
void engine_apply_extra_settings(const ExtraSettings *updated);
// Which pair of speed limits holds now and until when.
ScheduleNow engine_schedule_now();

// A torrent's own seeding limits: LIMIT_GLOBAL takes the global one, 0 none.
constexpr int64_t LIMIT_GLOBAL = -1;
struct TorrentLimits {
  int64_t ratio = LIMIT_GLOBAL;  // hundredths
  int64_t hours = LIMIT_GLOBAL;
};
// "tlimits ID ratio R seedhours T".
void engine_torrent_limits(uint32_t id, const TorrentLimits *limits, std::string *reply);
// "setfiles ID CHOICE": one letter per file of the torrent in the order of
// "details" ('s' skip, 'n' normal, 'h' high).
void engine_set_files(uint32_t id, const char *choice, size_t length, std::string *reply);

// --- The front's loop ---------------------------------------------------

// A descriptor that becomes readable when the engine has work to do (for
// libtorrent: alerts are waiting), or -1. The front's loop watches it.
int engine_wakeup_fd();
// Called when the wakeup descriptor is readable, and at least once a second
// otherwise, with a monotonic clock in seconds.
void engine_tick(double now);
// Called once when the daemon stops (SIGTERM, SIGINT): saves what must
// survive a restart and releases the engine.
void engine_shutdown();
