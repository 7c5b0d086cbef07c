// fenlowd's URL for new torrents: the feed watcher fed from the settings and
// emptied into the engine from the daemon's loop.
#pragma once

#include "settings.h"

#include <string>

// Starts watching (remembering taken items in STATE_DIR/feed-taken) and
// registers the watcher's descriptor with the loop; call before serve().
bool feed_watch_start(const std::string &state_dir, unsigned interval_seconds, std::string *error);
// Follows the URL of `settings` (nothing happens when it did not change).
void feed_watch_settings(const DaemonSettings *settings);
void feed_watch_stop();
