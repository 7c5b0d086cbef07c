// A recording engine for the front's tests.
#pragma once

#include "engine.h"

#include <string>

extern std::string fake_calls;        // "verb id;" for every engine call, in order
extern DaemonSettings fake_settings;  // what engine_settings answers
extern size_t fake_torrents;
extern int fake_ticks;  // calls of engine_tick
extern ExtraSettings fake_extra;  // what engine_extra_settings answers

void fake_reset();
