// The simulated engine: engine.h over the model in model.h.
#pragma once

#include "model.h"

#include <cstddef>

// A torrent file larger than this is refused by "init".
constexpr size_t SIM_MAX_TORRENT_FILE = 16u << 20;

// The engine serves `sim` from now on (the caller keeps it alive). With
// `follow_clock` the model moves on to the present before every answer;
// without, it stays where its owner put it (tests step it themselves).
void sim_engine_use(SimState *sim, bool follow_clock);

// The state the engine serves, moved on to the present (when it follows the
// clock): for the commands kept in files of their own.
SimState *sim_engine_now();
// The folder whose entries "orphans" compares with the torrents' names;
// empty (the default): the simulation has no download folder.
void sim_engine_download_dir(const char *path);
