// Seeding limits, the speed schedule and file choice in the libtorrent
// engine: the daemon's own timer where libtorrent has none (limits.cpp,
// schedule.cpp), libtorrent's file priorities for the choice of files
// (file_choice.cpp).
#pragma once

#include "engine_state.h"

// Counts seeding time and stops a torrent that reached its limit.
void limits_tick();
// The state code of the records and of "details", a limit's stop included.
int torrent_state(const Torrent *t);
// Why a limit stopped it, in words ("Ratio 1.00 reached"); empty: none.
std::string limit_text(const Torrent *t);
// "start" of a torrent a limit stopped lifts the limits for it.
void limits_lift(Torrent *t);

// The state folder's "limits" file.
void extra_settings_read();
void extra_settings_write();
// Decides the pair of speed limits that holds now (g->schedule).
void schedule_decide();
// Puts the pair in force into libtorrent when it changed.
void schedule_tick();

// Whether file `index` is skipped.
bool file_skipped(const std::vector<lt::download_priority_t> &priorities, lt::file_index_t index);
// Files chosen and files in all (pad files not counted), and the bytes of
// the chosen files; 0 of 0 without metadata.
void files_chosen(const Torrent *t, int *chosen, int *total, int64_t *bytes = nullptr);
// libtorrent's part file of a torrent with skipped files: the skipped
// files' share of the pieces they have in common with chosen ones.
std::string part_file_path(const Torrent *t);
// The choice of a file in words ("skip", "normal", "high").
const char *file_choice_word(const Torrent *t, lt::file_index_t index);
// Why the choice of files can no longer change (null: it can): a finished
// download moved (or being moved) into the completed folder keeps its files.
const char *file_choice_fixed(const Torrent *t);
