// fenlowd-sim: a stand-in for the torrent daemon, for demonstrations,
// screenshots and tests. The daemon's own front (socket, commands, records,
// settings) serves a simulated engine whose made-up torrents move over time.
#include "model.h"
#include "listen_fds.h"
#include "server.h"
#include "sim_engine.h"
#include "engine.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#ifndef FENLOW_SIM_DEFAULT_SOCKET
// Can be set at build time. The same text is printed by usage and used by main when --socket is
// not given.
#define FENLOW_SIM_DEFAULT_SOCKET "/var/tmp/fenlowd"
#endif

namespace {

void usage(FILE *out) {
  fprintf(out,
          "Usage: fenlowd-sim [--socket PATH] [--socket-group NAME] [--upload-dir DIR] [--download-dir DIR] [--empty] [--frozen]\n"
          "\n"
          "A simulated torrent daemon for demonstrations, screenshots and tests of\n"
          "the fenlowdcgi panel. It downloads nothing and is not meant for the device.\n"
          "It listens on the daemon socket, answers the panel's commands (status,\n"
          "start, stop, close, info, scrape, moveup, init, getopt, setopt) and holds a\n"
          "few made-up torrents whose progress, rates and peers move over time.\n"
          "\n"
          "  --socket PATH        the daemon socket (default %s)\n"
          "  --socket-group NAME  the group that may use the socket (default: the daemon's)\n"
          "  --upload-dir DIR     folder named in the demonstration torrents' file names\n"
          "  --download-dir DIR   folder whose entries of no torrent \"orphans\" lists\n"
          "  --empty              start without the demonstration torrents\n"
          "  --frozen             figures stay put; start and stop take effect at once\n"
          "  --help               this text\n",
          FENLOW_SIM_DEFAULT_SOCKET);
}

// Has to read the same clock as catch_up in the engine, because the first step is measured from
// the value given to sim_init.
double monotonic_seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char **argv) {
  const char *socket_path = FENLOW_SIM_DEFAULT_SOCKET;
  const char *socket_group = nullptr;
  const char *upload_dir = "";
  bool empty = false;
  bool frozen = false;
  for (int i = 1; i < argc; ++i) {
    // An option with a value matches only when another argument follows, so a trailing --socket
    // falls through to the usage text and status 2. When an option is repeated, the last value
    // counts.
    if (strcmp(argv[i], "--socket") == 0 && i + 1 < argc) {
      socket_path = argv[++i];
    } else if (strcmp(argv[i], "--socket-group") == 0 && i + 1 < argc) {
      socket_group = argv[++i];
    } else if (strcmp(argv[i], "--upload-dir") == 0 && i + 1 < argc) {
      upload_dir = argv[++i];
    } else if (strcmp(argv[i], "--download-dir") == 0 && i + 1 < argc) {
      sim_engine_download_dir(argv[++i]);
    } else if (strcmp(argv[i], "--empty") == 0) {
      empty = true;
    } else if (strcmp(argv[i], "--frozen") == 0) {
      frozen = true;
    } else if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      usage(stdout);
      return 0;
    } else {
      usage(stderr);
      return 2;
    }
  }

  serve_stop_on_signals();
  // Static storage keeps the torrent array off the stack and lasts until the process ends, which
  // the engine needs because it holds a pointer to it.
  static SimState sim;
  sim_init(&sim, monotonic_seconds(), static_cast<uint64_t>(time(nullptr)), frozen);
  // Has to follow sim_init, which sets the torrent count back to zero.
  if (!empty) sim_add_demo(&sim, upload_dir);
  // Follows the clock even with --frozen: sim_advance then does nothing, but wall_clock still
  // moves on. Must come before the first command is answered.
  sim_engine_use(&sim, true);

  // A socket passed by systemd (LISTEN_FDS) is taken as fenlowd takes it.
  int listener = listen_fds_take("fenlowd-sim");
  if (listener == LISTEN_FDS_ERROR) return 1;
  // Any other negative value means that no socket was taken over, and the program opens its own
  // below.
  bool activated = listener >= 0;
  std::string listening_on = activated ? listen_fds_path(listener) + " (from systemd)" : socket_path;
  if (!activated) listener = open_daemon_socket(socket_path, socket_group, "fenlowd-sim");
  if (listener < 0) return 1;
  fprintf(stderr, "fenlowd-sim: simulated daemon listening on %s (%d torrents%s)\n", listening_on.c_str(), sim.count,
          frozen ? ", frozen" : "");

  int status = serve(listener, "fenlowd-sim");
  engine_shutdown();
  // No path is given for a socket from systemd, as this process did not create it.
  close_daemon_socket(listener, activated ? nullptr : socket_path);
  fprintf(stderr, "fenlowd-sim: stopped\n");
  return status;
}
