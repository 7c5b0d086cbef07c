// The simulated engine's seeding limits and speed schedule: the same
// commands as fenlowd's, acting on the model (model.cpp stops a seeding
// torrent at its limit and holds the rates to the pair in force).
#include "engine.h"
#include "sim_engine.h"

#include <cstdio>
#include <cstring>

// Points into the live state rather than at a copy, so later changes show through it.
const ExtraSettings *engine_extra_settings() { return &sim_engine_now()->extra; }

// Replaces the whole set, then brings the speed pair and the seeding torrents into line at once
// instead of at the next clock step.
void engine_apply_extra_settings(const ExtraSettings *updated) {
  SimState *sim = sim_engine_now();
  sim->extra = *updated;
  sim_decide_schedule(sim);
  sim_apply_limits(sim);
}

// Decides afresh on every call, because the wall clock may have crossed a schedule boundary since
// the last one.
ScheduleNow engine_schedule_now() {
  SimState *sim = sim_engine_now();
  sim_decide_schedule(sim);
  return sim->schedule;
}

void engine_torrent_limits(uint32_t id, const TorrentLimits *limits, std::string *reply) {
  SimTorrent *t = sim_find(sim_engine_now(), id);
  if (!t) {
    reply->append("unknown torrent\n");
    return;
  }
  // Stored as given, so -1 still defers to the global limit and 0 means none. Applying them at
  // once stops a seeding torrent that is already past its new limit.
  t->ratio_limit = limits->ratio;
  t->hours_limit = limits->hours;
  sim_apply_limits(sim_engine_now());
  reply->append("ok limits of ");
  reply->append(t->name);
  reply->append("\n");
}

// Every refusal comes before the first write, so a refused choice leaves the torrent as it was.
void engine_set_files(uint32_t id, const char *choice, size_t length, std::string *reply) {
  SimTorrent *t = sim_find(sim_engine_now(), id);
  if (!t) {
    reply->append("unknown torrent\n");
    return;
  }
  // The upper bound also protects the copy below: with the length equal to the file count, at most
  // 64 letters and a terminator go into the 65 bytes of `choice`.
  if (t->file_count < 2 || t->file_count > SIM_MAX_CHOSEN_FILES) {
    reply->append("refused: no choice of files for this torrent\n");
    return;
  }
  char line[160];
  if (length != static_cast<size_t>(t->file_count)) {
    snprintf(line, sizeof line, "refused: %zu choices for the %d files; nothing changed\n", length, t->file_count);
    reply->append(line);
    return;
  }
  if (sim_files_fixed(t)) {
    reply->append("refused: the download is finished and in the completed folder; nothing changed\n");
    return;
  }
  if (memchr(choice, 'n', length) == nullptr && memchr(choice, 'h', length) == nullptr) {
    reply->append("refused: choose at least one file; nothing changed\n");
    return;
  }
  memcpy(t->choice, choice, length);
  t->choice[length] = '\0';
  double wanted = sim_wanted(t);
  // A smaller choice can leave more bytes present than are wanted: with 700 present and the wanted
  // total cut from 1000 to 400, `have` becomes 400. The new choice has to be stored first, since
  // `sim_wanted` works from it.
  if (t->have > wanted) t->have = wanted;
  snprintf(line, sizeof line, "ok %d of %d files chosen\n", sim_chosen_files(t), t->file_count);
  reply->append(line);
}
