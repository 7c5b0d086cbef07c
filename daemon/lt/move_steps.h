// What the parts of the mover share.
#pragma once

#include "engine_state.h"

#include <string>

// Stops `t` with an error of the daemon's own (shown in its row until
// "start").
void stop_with_error(Torrent *t, int code, const std::string &text);
