// The speed schedule: which pair of speed limits holds at a moment of the
// device's local time, and until when.
//
// The decision follows the wall clock, which on a router may be unset until
// it reaches a time server and may be corrected backwards by a few seconds
// or minutes at any moment. So:
//   - a clock before CLOCK_PLAUSIBLE counts as unset: the normal pair holds;
//   - a clock that goes back by at most SCHEDULE_HOLD_SECONDS keeps the pair
//     it decided until the clock is past the latest moment it had seen, so an
//     edge crossed twice does not switch twice;
//   - a larger jump back is a new setting of the clock: it decides at once.
#pragma once

#include "extra_settings.h"

#include <cstdint>

constexpr int64_t CLOCK_PLAUSIBLE = 1704067200;  // 2024-01-01: no clock source yet
constexpr int64_t SCHEDULE_HOLD_SECONDS = 600;
constexpr uint32_t MINUTES_A_WEEK = 7 * MINUTES_A_DAY;

// Whether minute `minute` of the week (0: Monday 00:00) lies in the window.
bool schedule_in_window(const ExtraSettings *settings, uint32_t minute);
// Minutes from `minute` to the next change in or out of the window; 0: never
// changes (a window that covers the week, or none at all).
uint32_t schedule_minutes_to_change(const ExtraSettings *settings, uint32_t minute);

struct ScheduleNow {
  bool alternative = false;  // the second pair holds
  bool by_hand = false;      // ... because it was switched on (altnow), not by the window
  bool clock_unset = false;  // the wall clock is not believed
  int64_t until = 0;         // wall-clock second of the next change; 0: none
  uint32_t upload = 0;       // the pair in force, KiB/s, 0: no limit
  uint32_t download = 0;
};

// What the schedule decided, carried from one look at the clock to the next.
struct ScheduleTracker {
  bool decided = false;
  bool alternative = false;
  int64_t seen = 0;  // the latest wall clock looked at
};

// The pair that holds at `wall` (seconds since the epoch, read in the local
// time zone), given the normal pair. The second pair switched on by hand
// holds whatever the clock says, until it is switched off.
ScheduleNow schedule_step(ScheduleTracker *tracker, const ExtraSettings *settings, int64_t wall,
                          uint32_t normal_upload, uint32_t normal_download);
