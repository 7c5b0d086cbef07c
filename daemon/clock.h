// The daemon's clocks. The wall clock (local time of the device) decides the
// speed schedule; the elapsed clock, which never jumps, measures how long a
// torrent has seeded. Test builds can drive both from a file.
#pragma once

#include <cstdint>

// Seconds since the epoch.
int64_t clock_wall();
// Seconds of a clock that only moves forward (CLOCK_MONOTONIC).
double clock_elapsed();

// Test builds only: from now on the clocks are read from `path`, which holds
// "WALL OFFSET": the wall clock in seconds since the epoch ("-": the real
// one) and seconds added to the elapsed clock (may be absent: 0). A file
// that cannot be read leaves the real clocks.
void clock_use_file(const char *path);
