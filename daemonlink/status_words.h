// The state codes of the status record in words, as both the daemon's
// "details" and the panel's pages say them.
#pragma once

#include "fenlow.h"

inline const char *fl_status_word(int status) {
  switch (status) {
    case FL_STATUS_CHECK_WAIT: return "waiting to check";
    case FL_STATUS_CHECK: return "checking";
    case FL_STATUS_DOWNLOAD: return "downloading";
    case FL_STATUS_SEED: return "seeding";
    case FL_STATUS_STOPPING: return "stopping";
    case FL_STATUS_STOPPED: return "stopped";
    case FL_STATUS_QUEUED: return "queued";
    case FL_STATUS_LIMIT: return "seeding done";
    default: return "unknown state";
  }
}
