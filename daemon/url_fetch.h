// fenlowd's "fetch URL": a single .torrent file fetched by address in the
// feed watcher's way (libcurl in a thread of its own, the same ceiling,
// timeouts and certificate checks) and then added as "init" would add it.
// Built only with the feed watcher; without it the front refuses "fetch".
#pragma once

#include <string>

// Registers the commands and the queue's descriptor with the loop; `log`
// writes one line to the daemon's log. Call before serve().
bool url_fetch_start(void (*log)(void *context, const std::string &line), std::string *error);
void url_fetch_stop();
