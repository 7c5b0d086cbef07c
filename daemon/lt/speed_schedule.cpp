// The speed schedule in the libtorrent engine: the daemon's own timer looks
// at the wall clock every round and puts the pair that holds into
// libtorrent's rate limits when it changes. Also the state folder's
// "limits" file, which holds the limits page's settings.
#include "boundary.h"
#include "clock.h"
#include "seed_limits.h"
#include "state_files.h"

#include <libtorrent/settings_pack.hpp>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

namespace {

// Works out which pair of speed limits holds and hands it to libtorrent when it differs from the
// last one. schedule_decide fills g->schedule from the settings and the wall clock; schedule_tick
// compares that with g->applied, then applies and logs a change. The extra settings in g->extra
// come from the "limits" file, and engine_apply_extra_settings replaces, saves and applies them in
// one call.
int bytes_per_second(uint32_t kib) {
  // INT_MAX / 1024 is 2097151, the largest rate whose product fits an int; 2097152 KiB would
  // overflow and becomes INT_MAX instead. Zero stays zero, which libtorrent takes as unlimited.
  return kib > static_cast<uint32_t>(INT_MAX / 1024) ? INT_MAX : static_cast<int>(kib * 1024);
}

std::string limits_path() { return g->options.state_dir + "/limits"; }

void log_schedule() {
  const ScheduleNow &now = g->schedule;
  // Tested before the schedule, because the pair can be switched on by hand with no schedule set.
  if (now.by_hand) {
    log_event("speed limits: the alternative pair, switched on by hand, upload %u KiB/s, download %u KiB/s",
              now.upload, now.download);
    return;
  }
  if (!g->extra.schedule) {
    log_event("speed limits: the normal pair (no schedule)");
    return;
  }
  char until[64] = "";
  time_t when = static_cast<time_t>(now.until);
  struct tm local;
  if (now.until > 0 && localtime_r(&when, &local)) strftime(until, sizeof until, " until %Y-%m-%d %H:%M", &local);
  log_event("speed limits: the %s pair, upload %u KiB/s, download %u KiB/s%s",
            now.clock_unset ? "normal (the clock is not set)" : now.alternative ? "scheduled" : "normal", now.upload,
            now.download, until);
}

}  // namespace

void extra_settings_read() {
  // Starts from the defaults, which stay in force when the file is missing or larger than 4096
  // bytes.
  g->extra = ExtraSettings{};
  std::vector<char> bytes;
  if (!read_whole_file(limits_path(), 4096, &bytes)) return;
  size_t length = bytes.size();
  while (length > 0 && (bytes[length - 1] == '\n' || bytes[length - 1] == '\r')) --length;
  bool changed = false;
  std::string refused;
  if (!extra_settings_apply(&g->extra, bytes.data(), length, &refused, &changed))
    log_event("error: %s: values not taken: %s", limits_path().c_str(), refused.c_str());
}

void extra_settings_write() {
  std::string line;
  extra_settings_line(&g->extra, &line);
  line.push_back('\n');
  // A failed write is logged and the settings in memory stay in force.
  if (!write_file_atomic(limits_path(), line.data(), line.size()))
    log_event("error: cannot save the limits: %s", strerror(errno));
}

void schedule_decide() {
  g->schedule = schedule_step(&g->tracker, &g->extra, clock_wall(), g->settings.upload_limit,
                              g->settings.download_limit);
}

void schedule_tick() {
  schedule_decide();
  const ScheduleNow &now = g->schedule, &before = g->applied;
  // The until time is left out: a new end time with the same pair neither reapplies the limits nor
  // adds a log line.
  if (now.upload == before.upload && now.download == before.download && now.alternative == before.alternative &&
      now.by_hand == before.by_hand && now.clock_unset == before.clock_unset)
    return;
  g->applied = now;
  guarded("applying the speed schedule", nullptr, [] {
    lt::settings_pack pack;
    pack.set_int(lt::settings_pack::upload_rate_limit, bytes_per_second(g->schedule.upload));
    pack.set_int(lt::settings_pack::download_rate_limit, bytes_per_second(g->schedule.download));
    g->session->apply_settings(std::move(pack));
  });
  log_schedule();
}

const ExtraSettings *engine_extra_settings() { return g ? &g->extra : nullptr; }

void engine_apply_extra_settings(const ExtraSettings *updated) {
  if (!g) return;
  // Stored first, since both the saved line and the schedule are worked out from g->extra.
  g->extra = *updated;
  extra_settings_write();
  log_event("limits: %s", [] {
    std::string line;
    extra_settings_line(&g->extra, &line);
    return line;
  }().c_str());
  schedule_tick();
}

ScheduleNow engine_schedule_now() {
  if (!g) return ScheduleNow{};
  // Decided afresh, so the answer does not wait for the next tick. g->applied is left alone, so
  // schedule_tick still sees the change and applies it.
  schedule_decide();
  return g->schedule;
}
