// What of a torrent's condition survives a restart beside libtorrent's
// resume data, as the daemon's own keys in its resume file: the error that
// stopped it (until "start" clears it), whether it waits for the completed
// folder, and that folder's device when its content was last seen there.
#pragma once

#include "engine_state.h"

#include <libtorrent/fwd.hpp>

#include <cstdint>
#include <string>

struct KeptState {
  std::string error;
  int error_code = FL_ERROR_NONE;
  int storage_wait = 0;
  uint64_t completed_dev = 0;
};

void kept_state_write(Torrent *t, lt::entry *resume);
void kept_state_read(const lt::bdecode_node &node, KeptState *kept);
