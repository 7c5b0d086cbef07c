// Seeding limits: a finished torrent stops when its share ratio or its
// seeding time reaches the limit (its own, else the global one). The time
// counts on the elapsed clock while the torrent really seeds, so neither a
// stop nor a wall clock set forward counts.
#include "seed_limits.h"
#include "clock.h"
#include "boundary.h"
#include "registry.h"
#include "resume_store.h"

#include <libtorrent/torrent_info.hpp>

namespace {

// Counts seeding time against elapsed time and stops torrents that reach a limit. On a round,
// limits_tick closes the interval open since seeded_mark, adds it to seeded and compares ratio and
// time with the limits in effect. Reaching one goes through stop_at_limit, which records the
// reason in limit_reached. That field keeps really_seeding false and feeds torrent_state and
// limit_text until limits_lift clears it.
int64_t effective(int64_t own, uint32_t global) { return own == LIMIT_GLOBAL ? global : own; }

bool really_seeding(const Torrent *t) {
  const lt::torrent_status &st = t->status;
  if (t->stopped || t->limit_reached || !t->own_error.empty() || st.errc || !t->metadata) return false;
  if (st.flags & lt::torrent_flags::paused) return false;
  return st.state == lt::torrent_status::finished || st.state == lt::torrent_status::seeding;
}

// The share ratio in hundredths: uploaded against downloaded, or against
// the content when it was not downloaded here.
bool ratio_reached(const Torrent *t, int64_t limit) {
  // Both sides are multiplied out, so no division rounds the ratio. With limit 150 and 1000 bytes
  // downloaded, the limit is reached at 1500 bytes uploaded: 150000 >= 150000.
  if (limit <= 0) return false;
  const lt::torrent_status &st = t->status;
  int64_t base = st.all_time_download > 0 ? st.all_time_download : st.total_wanted;
  // Without this, a torrent with no base and no upload would compare 0 >= 0 and count as having
  // reached its limit.
  if (base <= 0) return false;
  return st.all_time_upload * 100 >= limit * base;
}

void stop_at_limit(Torrent *t, int which) {
  t->limit_reached = which;
  t->seeded_mark = 0;
  // An auto-managed torrent may be resumed by libtorrent's queue, so the flag goes before the
  // pause.
  t->handle.unset_flags(lt::torrent_flags::auto_managed);
  t->handle.pause();
  t->stopped = true;
  resume_request(t);
  log_event("seeding done: %s: %s", display_name(t).c_str(), limit_text(t).c_str());
}

}  // namespace

void limits_tick() {
  double now = clock_elapsed();
  for (auto &owned : g->torrents) {
    Torrent *t = owned.get();
    if (!really_seeding(t)) {
      // Zero means no interval is open, so the gap until seeding resumes is not counted.
      t->seeded_mark = 0;
      continue;
    }
    // Rounds at 100 and 105, a stop, then rounds at 300 and 305 add 5 + 5 seconds, not 205.
    if (t->seeded_mark > 0 && now > t->seeded_mark) t->seeded += now - t->seeded_mark;
    t->seeded_mark = now;
    int64_t hours = effective(t->hours_limit, g->extra.seed_hours);
    // The ratio is tested first, so it is the recorded reason when both limits are met in one
    // round.
    if (ratio_reached(t, effective(t->ratio_limit, g->extra.ratio_limit))) {
      stop_at_limit(t, LIMIT_REACHED_RATIO);
    } else if (hours > 0 && t->seeded >= static_cast<double>(hours) * 3600.0) {
      stop_at_limit(t, LIMIT_REACHED_TIME);
    }
  }
}

int torrent_state(const Torrent *t) {
  // An error takes precedence over the limit, so a failed torrent shows its error state.
  if (t->limit_reached && t->stopped && !t->status.errc && t->own_error.empty()) return FL_STATUS_LIMIT;
  return state_code(t->status, t->stopped);
}

std::string limit_text(const Torrent *t) {
  char text[96];
  if (t->limit_reached == LIMIT_REACHED_RATIO) {
    snprintf(text, sizeof text, "Ratio limit %s reached",
             ratio_text(static_cast<uint32_t>(effective(t->ratio_limit, g->extra.ratio_limit))).c_str());
  } else if (t->limit_reached == LIMIT_REACHED_TIME) {
    snprintf(text, sizeof text, "Seeded for %lld h, its limit",
             static_cast<long long>(effective(t->hours_limit, g->extra.seed_hours)));
  } else {
    return "";
  }
  return text;
}

void limits_lift(Torrent *t) {
  if (!t->limit_reached) return;
  t->limit_reached = 0;
  // Zero is "none", not LIMIT_GLOBAL: the ratio and seeded time still stand, and a limit left in
  // place would stop the torrent again at the next round.
  t->ratio_limit = 0;
  t->hours_limit = 0;
}

void engine_torrent_limits(uint32_t id, const TorrentLimits *limits, std::string *reply) {
  Torrent *t = g ? registry_find_id(id) : nullptr;
  if (!t) {
    reply_line(reply, "no torrent with the identifier %u", id);
    return;
  }
  t->ratio_limit = limits->ratio;
  t->hours_limit = limits->hours;
  guarded("saving the limits", nullptr, [t] { resume_request(t); });
  auto shown = [](int64_t value, bool ratio) {
    if (value == LIMIT_GLOBAL) return std::string("the global one");
    if (value == 0) return std::string("none");
    return ratio ? ratio_text(static_cast<uint32_t>(value)) : std::to_string(value) + " h";
  };
  reply_line(reply, "ok limits of %s: ratio %s, seeding time %s", display_name(t).c_str(),
             shown(t->ratio_limit, true).c_str(), shown(t->hours_limit, false).c_str());
}
