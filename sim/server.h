// The daemon socket: accepts connections and serves each one command.
#pragma once

#include "model.h"

#include <csignal>

// Opens the listening socket at `path`. A socket file left behind by a
// daemon that is gone is removed first; a live daemon or a file that is not
// a socket makes it fail. Answers the descriptor, or -1 with a message on
// standard error.
int open_daemon_socket(const char *path);

// Serves connections on `listener` until `*stop` becomes non-zero.
// Never waits on one client: every connection has its own time limits.
void serve(int listener, SimState *sim, volatile sig_atomic_t *stop);
