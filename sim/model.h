// The simulated daemon's torrents and settings, and how they move over time.
// Everything here is a plain function of the state and a clock value in
// seconds, so the same steps give the same figures.
#pragma once

#include "fenlow.h"
#include "extra_settings.h"
#include "schedule.h"
#include "settings.h"

#include <cstddef>
#include <cstdint>

enum { SIM_MAX_TORRENTS = 1024, SIM_MAX_CHOSEN_FILES = 64 };

struct SimTorrent {
  uint8_t hash[20];  // the first four bytes, little-endian, are the identifier
  char name[1024];
  char torrent[1024];  // the torrent file the torrent came from
  uint64_t total_size;
  int32_t piece_size;
  int32_t file_count;
  int32_t status;
  int32_t error;
  char error_text[128];
  double have;        // bytes of the content present
  double downloaded;  // bytes received, counted like a real client (a little waste)
  double uploaded;
  double base_download;  // KiB/s the torrent reaches when nothing limits it
  double base_upload;
  double rate_download;  // KiB/s at the last step
  double rate_upload;
  int32_t peers_total;
  int32_t peers_uploading;
  int32_t peers_downloading;
  int32_t seeders;
  int32_t leechers;
  double phase;          // shifts this torrent's ups and downs against the others
  double state_since;    // clock value at which `status` was entered
  uint64_t start_date;   // wall-clock seconds
  uint64_t activity_date;
  // Seeding limits: its own (-1: the global one, 0: none), the seconds
  // seeded, and the limit that stopped it (1 ratio, 2 time, 0 none).
  int64_t ratio_limit;
  int64_t hours_limit;
  double seeded;
  int32_t limit_reached;
  // One letter per file ('s' skip, 'n' normal, 'h' high) for a torrent of
  // at most SIM_MAX_CHOSEN_FILES files; empty: every file chosen.
  char choice[SIM_MAX_CHOSEN_FILES + 1];
};

struct SimState {
  SimTorrent torrents[SIM_MAX_TORRENTS];
  int count;
  DaemonSettings settings;
  double clock;       // seconds, as last handed to sim_advance
  bool frozen;        // figures stay put; commands take effect at once
  uint64_t wall_clock;  // seconds since the epoch, for the records' dates
  ExtraSettings extra;    // seeding limits and the speed schedule
  ScheduleTracker tracker;
  ScheduleNow schedule;   // the pair of speed limits in force
};

// The bytes of the files chosen, and how many files are chosen.
double sim_wanted(const SimTorrent *torrent);
int sim_chosen_files(const SimTorrent *torrent);
// Whether its choice of files is fixed: finished (the real daemon has then
// moved it into the completed folder).
bool sim_files_fixed(const SimTorrent *torrent);
// Stops every seeding torrent that is at its limit already (after a change
// of the limits; the clock's steps check them as they go).
void sim_apply_limits(SimState *sim);
// The pair of speed limits that holds at the state's wall clock.
void sim_decide_schedule(SimState *sim);

// Seconds the passing states last before the next one follows.
constexpr double SIM_CHECK_WAIT_SECONDS = 2.0;
constexpr double SIM_CHECK_SECONDS = 3.0;
constexpr double SIM_STOPPING_SECONDS = 2.0;

// An empty daemon with the default settings, its clock at `clock`.
void sim_init(SimState *sim, double clock, uint64_t wall_clock, bool frozen);
// Adds the demonstration torrents; `upload_dir` (may be empty) prefixes the
// names of the torrent files they claim to come from.
void sim_add_demo(SimState *sim, const char *upload_dir);

// Moves every torrent on to `clock` (seconds; earlier values are ignored).
void sim_advance(SimState *sim, double clock);

// The torrent with that identifier, or null.
SimTorrent *sim_find(SimState *sim, uint32_t id);
uint32_t sim_id(const SimTorrent *torrent);

// A new torrent, stopped and empty, appended at the end; null when the list is
// full or a torrent with the same identifier exists.
SimTorrent *sim_add(SimState *sim, const uint8_t hash[20], const char *name, const char *torrent_file,
                    uint64_t total_size, int32_t piece_size, int32_t file_count);

// Torrent commands. Each answers false for an unknown identifier.
bool sim_start(SimState *sim, uint32_t id);
bool sim_stop(SimState *sim, uint32_t id);
bool sim_close(SimState *sim, uint32_t id);
bool sim_moveup(SimState *sim, uint32_t id);
bool sim_scrape(SimState *sim, uint32_t id);

// The two device records of a torrent as the daemon reports them now.
void sim_fill_records(const SimState *sim, const SimTorrent *torrent, fl_stat_t *stat, fl_info_t *info);
