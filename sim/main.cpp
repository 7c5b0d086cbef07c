// fenlowd-sim: a stand-in for the torrent daemon, for demonstrations,
// screenshots and tests. It speaks the daemon's command protocol on the
// daemon socket and makes up torrents whose figures move over time.
#include "model.h"
#include "server.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>

#ifndef FENLOW_SIM_DEFAULT_SOCKET
#define FENLOW_SIM_DEFAULT_SOCKET "/var/tmp/fenlowd"
#endif

namespace {

volatile sig_atomic_t stop_flag = 0;

void on_signal(int) { stop_flag = 1; }

void usage(FILE *out) {
  fprintf(out,
          "Usage: fenlowd-sim [--socket PATH] [--upload-dir DIR] [--empty] [--frozen]\n"
          "\n"
          "A simulated torrent daemon for demonstrations, screenshots and tests of\n"
          "the fenlowdcgi panel. It downloads nothing and is not meant for the device.\n"
          "It listens on the daemon socket, answers the panel's commands (status,\n"
          "start, stop, close, info, scrape, moveup, init, getopt, setopt) and holds a\n"
          "few made-up torrents whose progress, rates and peers move over time.\n"
          "\n"
          "  --socket PATH      the daemon socket (default %s)\n"
          "  --upload-dir DIR   folder named in the demonstration torrents' file names\n"
          "  --empty            start without the demonstration torrents\n"
          "  --frozen           figures stay put; start and stop take effect at once\n"
          "  --help             this text\n",
          FENLOW_SIM_DEFAULT_SOCKET);
}

double monotonic_seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char **argv) {
  const char *socket_path = FENLOW_SIM_DEFAULT_SOCKET;
  const char *upload_dir = "";
  bool empty = false;
  bool frozen = false;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--socket") == 0 && i + 1 < argc) {
      socket_path = argv[++i];
    } else if (strcmp(argv[i], "--upload-dir") == 0 && i + 1 < argc) {
      upload_dir = argv[++i];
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

  signal(SIGPIPE, SIG_IGN);
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = on_signal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);

  static SimState sim;
  sim_init(&sim, monotonic_seconds(), static_cast<uint64_t>(time(nullptr)), frozen);
  if (!empty) sim_add_demo(&sim, upload_dir);

  int listener = open_daemon_socket(socket_path);
  if (listener < 0) return 1;
  fprintf(stderr, "fenlowd-sim: simulated daemon listening on %s (%d torrents%s)\n", socket_path, sim.count,
          frozen ? ", frozen" : "");

  serve(listener, &sim, &stop_flag);

  close(listener);
  unlink(socket_path);
  fprintf(stderr, "fenlowd-sim: stopped\n");
  return 0;
}
