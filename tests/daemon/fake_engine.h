// A recording engine for the front's tests.
#pragma once

#include "engine.h"

#include <string>
#include <vector>

extern std::string fake_calls;        // "verb id;" for every engine call, in order
extern DaemonSettings fake_settings;  // what engine_settings answers
extern size_t fake_torrents;
// What the records of the first torrents hold, where a test sets them.
struct FakeRow {
  const char *name;
  uint64_t size;
  float progress, down, up;
  uint64_t downloaded, uploaded, added;
};
extern std::vector<FakeRow> fake_rows;
extern int fake_ticks;  // calls of engine_tick
extern ExtraSettings fake_extra;  // what engine_extra_settings answers

void fake_reset();
