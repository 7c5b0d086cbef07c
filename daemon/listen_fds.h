// The listening socket handed over by systemd (socket activation, as
// sd_listen_fds(3) describes it), read without libsystemd: the daemon is also
// built static for the router, where there is no systemd.
#pragma once

#include <string>

constexpr int LISTEN_FDS_NONE = -1;   // no socket was passed to this process
constexpr int LISTEN_FDS_ERROR = -2;  // one was, but it is unusable (message written)

// Takes the socket systemd passed in LISTEN_FDS for this process (LISTEN_PID):
// exactly one, a listening AF_UNIX stream socket at descriptor 3, made
// non-blocking and close-on-exec. LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES
// are removed from the environment in every case, so that nothing the daemon
// starts takes them for its own. Call before any thread starts. Answers the
// descriptor, LISTEN_FDS_NONE, or LISTEN_FDS_ERROR after a message on
// standard error that starts with `program`.
int listen_fds_take(const char *program);

// The path a Unix socket is bound to ("" when it has none).
std::string listen_fds_path(int fd);
