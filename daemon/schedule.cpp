/*
 * Decides which pair of limits holds by turning wall time into a minute of the local week and
 * testing it against the windows of the chosen days. schedule_step checks the manual switch, then
 * the schedule switch, then the clock; the tracker carries its last decision to the next call.
 */
#include "schedule.h"

#include <ctime>

bool schedule_in_window(const ExtraSettings *s, uint32_t minute) {
  // Adding a day first keeps the unsigned difference from wrapping: 23:00 to 07:00 is (420 + 1440
  // - 1380) % 1440 = 480 minutes.
  uint32_t length = (s->to + MINUTES_A_DAY - s->from) % MINUTES_A_DAY;
  if (length == 0) length = MINUTES_A_DAY;  // "07:00 to 07:00": the whole day
  for (uint32_t day = 0; day < 7; ++day) {
    if (!((s->days >> day) & 1)) continue;
    uint32_t start = day * MINUTES_A_DAY + s->from;
    // Minutes since this window opened, modulo the week, so Sunday's 23:00 window still covers
    // Monday 06:00: (360 + 10080 - 10020) % 10080 = 420 < 480. The closing minute is outside.
    if ((minute + MINUTES_A_WEEK - start) % MINUTES_A_WEEK < length) return true;
  }
  return false;
}

uint32_t schedule_minutes_to_change(const ExtraSettings *s, uint32_t minute) {
  bool now = schedule_in_window(s, minute);
  for (uint32_t ahead = 1; ahead <= MINUTES_A_WEEK; ++ahead) {
    if (schedule_in_window(s, (minute + ahead) % MINUTES_A_WEEK) != now) return ahead;
  }
  return 0;
}

ScheduleNow schedule_step(ScheduleTracker *tracker, const ExtraSettings *s, int64_t wall, uint32_t normal_upload,
                          uint32_t normal_download) {
  ScheduleNow now;
  now.upload = normal_upload;
  now.download = normal_download;
  if (s->alt_now) {
    // The window decides afresh once this is switched off again.
    *tracker = ScheduleTracker{};
    now.alternative = now.by_hand = true;
    now.upload = s->alt_upload;
    now.download = s->alt_download;
    return now;
  }
  if (!s->schedule) {
    *tracker = ScheduleTracker{};
    return now;
  }
  if (wall < CLOCK_PLAUSIBLE) {
    *tracker = ScheduleTracker{};
    now.clock_unset = true;
    return now;
  }
  time_t t = static_cast<time_t>(wall);
  struct tm local;
  if (!localtime_r(&t, &local)) {
    now.clock_unset = true;
    return now;
  }
  // tm_wday counts from Sunday; the shift makes Monday 0 and Sunday 6.
  uint32_t minute = static_cast<uint32_t>((local.tm_wday + 6) % 7) * MINUTES_A_DAY +
                    static_cast<uint32_t>(local.tm_hour * 60 + local.tm_min);
  // While holding, seen stays unchanged, so repeated calls cannot prolong the hold.
  bool holding = tracker->decided && wall < tracker->seen && tracker->seen - wall <= SCHEDULE_HOLD_SECONDS;
  if (holding) {
    now.alternative = tracker->alternative;
  } else {
    now.alternative = schedule_in_window(s, minute);
    tracker->decided = true;
    tracker->alternative = now.alternative;
    tracker->seen = wall;
  }
  uint32_t ahead = schedule_minutes_to_change(s, minute);
  if (ahead > 0) {
    // Dropping the seconds lands on the edge: at 06:58:20, two minutes ahead gives 07:00:00.
    now.until = wall - local.tm_sec + static_cast<int64_t>(ahead) * 60;
    // Held against a clock that went back: the change comes once the clock
    // is past what it had shown, at the earliest.
    if (holding && now.alternative != schedule_in_window(s, minute)) now.until = tracker->seen;
  }
  if (now.alternative) {
    now.upload = s->alt_upload;
    now.download = s->alt_download;
  }
  return now;
}
