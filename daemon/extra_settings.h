// The settings of the limits page: seeding limits and the speed schedule.
// They live beside the options page's settings (settings.h), whose "getopt"
// answer and "setopt" line stay as the panel knows them, and are saved in a
// file of their own ("limits" in the state folder), so a daemon that knows
// only the older settings still reads its "settings" file.
#pragma once

#include "settings.h"

#include <cstddef>
#include <cstdint>
#include <string>

constexpr uint32_t RATIO_LIMIT_MAX = 100000;  // hundredths: a ratio of 1000
constexpr uint32_t SEED_HOURS_MAX = 87600;    // ten years
constexpr uint32_t MINUTES_A_DAY = 1440;

struct ExtraSettings {
  uint32_t ratio_limit = 0;  // hundredths of the share ratio; 0: no limit
  uint32_t seed_hours = 0;   // hours of seeding; 0: no limit
  bool schedule = false;     // the second pair of speed limits holds in its window
  uint32_t alt_upload = 0;   // KiB/s inside the window, 0: no limit
  uint32_t alt_download = 0;
  uint8_t days = 0x1f;       // bit 0 Monday ... bit 6 Sunday: days the window starts on
  uint32_t from = 7 * 60;    // minute of the day the window opens
  uint32_t to = 23 * 60;     // minute it closes; at or before `from`: the next day
  bool alt_now = false;      // the second pair holds now, whatever the schedule says
};

// "name value" pairs separated by single blanks, as "setlimits" takes them:
//   ratio R         share ratio, "0" or a number with up to two decimals
//   seedhours T     whole hours, 0: none
//   schedule on|off
//   altupload N     KiB/s   altdownload N   KiB/s
//   days DDDDDDD    seven 0/1 flags, Monday first
//   from HH:MM      to HH:MM
//   altnow on|off   the second pair holds from now on, window or not (a
//                   remote app's "slow mode"); the schedule stays as it is
// All or nothing: when any value is not valid (or a name unknown), nothing
// changes and the names are appended to `refused` separated by ", ".
// Answers true when every value was valid.
bool extra_settings_apply(ExtraSettings *settings, const char *line, size_t length, std::string *refused,
                          bool *changed);

// The same pairs for every setting, one line: what "setlimits" would take and
// what the state file holds.
void extra_settings_line(const ExtraSettings *settings, std::string *line);

// A ratio limit in hundredths as text: "1.50", "0" for none.
std::string ratio_text(uint32_t hundredths);
// "1.5", "2", "0.25": at most two decimals, at most RATIO_LIMIT_MAX.
bool parse_ratio(const char *text, size_t length, uint32_t *hundredths);
// "HH:MM" as minutes of the day, and back.
bool parse_minute(const char *text, size_t length, uint32_t *minute);
std::string minute_text(uint32_t minute);
