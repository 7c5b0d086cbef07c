// fenlowd: the torrent daemon behind the panel, on libtorrent-rasterbar.
// It runs in the foreground and logs one line per event on standard error.
#include "clock.h"
#include "engine.h"
#include "feed_watch.h"
#include "listen_fds.h"
#include "log_file.h"
#include "lt/lt_engine.h"
#include "server.h"
#include "state_format.h"
#include "torrent_lines.h"

#include <libtorrent/version.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifndef FENLOW_DEFAULT_SOCKET
// Each default path can be replaced when building with -D; the usage text prints the value built
// in.
#define FENLOW_DEFAULT_SOCKET "/var/tmp/fenlowd"
#endif
#ifndef FENLOW_DEFAULT_UPLOAD_DIR
#define FENLOW_DEFAULT_UPLOAD_DIR "/var/tmp/upload/"
#endif
#ifndef FENLOW_DEFAULT_COMPLETED_DIR
#define FENLOW_DEFAULT_COMPLETED_DIR "/var/tmp/upload/_completed/"
#endif
#ifndef FENLOW_DEFAULT_DOWNLOAD_DIR
// Does not follow a changed FENLOW_DEFAULT_UPLOAD_DIR: main derives the download folder only from
// an upload folder that differs from the built-in one, so a build that moves one sets both.
#define FENLOW_DEFAULT_DOWNLOAD_DIR "/var/tmp/upload/_incomplete/"
#endif
#ifndef FENLOW_DEFAULT_STATE_DIR
#define FENLOW_DEFAULT_STATE_DIR "/var/tmp/fenlowd-state/"
#endif

namespace {

void usage(FILE *out) {
  // The arguments after the text fill its %s in order: library version, socket, upload, completed,
  // download and state folder. A default added to the text needs its argument at the same place.
  fprintf(out,
          "Usage: fenlowd [--socket PATH] [--upload-dir DIR] [--completed-dir DIR]\n"
          "               [--download-dir DIR] [--state-dir DIR] [--listen ADDRESS]\n"
          "               [--port N] [--no-discovery] [--socket-group NAME]\n"
          "               [--feed-interval SECONDS] [--log FILE] [--help]\n"
          "\n"
          "The BitTorrent daemon of the fenlowdcgi panel (libtorrent-rasterbar %s).\n"
          "It answers the panel on a Unix socket, downloads into the download folder\n"
          "and moves every finished download into the completed folder, where it\n"
          "goes on seeding. It runs in the foreground and logs to standard error.\n"
          "\n"
          "  --socket PATH         the panel's socket (default %s); a socket passed\n"
          "                        by systemd (LISTEN_FDS) is taken instead\n"
          "  --upload-dir DIR      torrent files the panel uploads; \"init\" loads only\n"
          "                        files directly inside it (default %s)\n"
          "  --completed-dir DIR   finished downloads (default %s)\n"
          "  --download-dir DIR    downloads in progress (default %s, or\n"
          "                        _incomplete/ in the upload folder given)\n"
          "  --state-dir DIR       settings, queue and resume data (default %s)\n"
          "  --listen ADDRESS      the address peers connect to (default: all)\n"
          "  --port N              the listening port until one is set in the panel\n"
          "                        (default 6881)\n"
          "  --no-discovery        no DHT, local peer discovery, UPnP or NAT-PMP\n"
          "  --socket-group NAME   the group allowed to use the socket (the web\n"
          "                        server's); default: the daemon's own\n"
          "  --feed-interval SECONDS  how often the URL for new torrents is fetched\n"
          "                        (default 900)\n"
          "  --log FILE            append the log to FILE (made readable by the\n"
          "                        daemon's user alone) instead of standard error\n"
          "  --help                this text\n",
          LIBTORRENT_VERSION, FENLOW_DEFAULT_SOCKET, FENLOW_DEFAULT_UPLOAD_DIR, FENLOW_DEFAULT_COMPLETED_DIR,
          FENLOW_DEFAULT_DOWNLOAD_DIR, FENLOW_DEFAULT_STATE_DIR);
}

// Takes a whole decimal number from 1 to 65535 and leaves *port alone on failure.
bool parse_port(const char *text, uint32_t *port) {
  char *end = nullptr;
  errno = 0;
  unsigned long value = strtoul(text, &end, 10);
  // strtoul stops at the first character it cannot use, so "6881x" is caught by what `end` points
  // at and an empty text by end == text. It also accepts a minus sign and wraps the value, hence
  // the separate test for '-'.
  if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || value < 1 || value > 65535) return false;
  *port = static_cast<uint32_t>(value);
  return true;
}

// The same parsing as parse_port with another range: 604800 seconds is seven days of 86400.
// *seconds keeps its value on failure.
bool parse_seconds(const char *text, unsigned *seconds) {
  char *end = nullptr;
  errno = 0;
  unsigned long value = strtoul(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || value < 1 || value > 604800) return false;
  *seconds = static_cast<unsigned>(value);
  return true;
}

}  // namespace

// Starts the parts in the order they depend on each other: options, log, state folder check,
// signals, socket, engine, feeds, loop. A failure undoes what was already started. The exit status
// is 2 for a bad command line, 1 for a start that failed, 0 after --help, and otherwise what serve
// returns.
int main(int argc, char **argv) {
  const char *socket_path = FENLOW_DEFAULT_SOCKET;
  const char *socket_group = nullptr;
  LtEngineOptions options;
  options.upload_dir = FENLOW_DEFAULT_UPLOAD_DIR;
  options.completed_dir = FENLOW_DEFAULT_COMPLETED_DIR;
  const char *download_dir = nullptr;
  options.state_dir = FENLOW_DEFAULT_STATE_DIR;
  // Setting the first feed's URL through "feedput" reaches the watcher by this callback. With the
  // feed watcher built in, calls made before feed_watch_start has set it up do nothing, which is
  // why main calls the function itself later.
  options.settings_applied = feed_watch_settings;
  unsigned feed_interval = 900;
  const char *log_path = nullptr;

  // Options are taken from left to right, so the last of a repeated option wins, and --help counts
  // only if nothing before it was refused.
  for (int i = 1; i < argc; ++i) {
    const char *option = argv[i];
    if (strcmp(option, "--help") == 0 || strcmp(option, "-h") == 0) {
      usage(stdout);
      return 0;
    }
    if (strcmp(option, "--no-discovery") == 0) {
      options.discovery = false;
      continue;
    }
    // Null when the option is the last argument. Whether the option is known is tested first, so a
    // misspelt last option is reported as unknown and not as lacking a value.
    const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
    bool known = strcmp(option, "--socket") == 0 || strcmp(option, "--upload-dir") == 0 ||
                 strcmp(option, "--completed-dir") == 0 || strcmp(option, "--download-dir") == 0 ||
                 strcmp(option, "--state-dir") == 0 || strcmp(option, "--listen") == 0 ||
                 strcmp(option, "--port") == 0 || strcmp(option, "--socket-group") == 0 ||
                 strcmp(option, "--feed-interval") == 0 || strcmp(option, "--log") == 0;
#ifdef FENLOW_TEST_CLOCK
    // Test builds: the clocks come from a file the test writes (clock.h).
    if (strcmp(option, "--clock-file") == 0 && value) {
      // Without a value this option does not get here and is reported as unknown, as it is not
      // among the names in `known`.
      clock_use_file(value);
      ++i;
      continue;
    }
#endif
    if (!known) {
      fprintf(stderr, "fenlowd: unknown option %s (fenlowd --help lists them)\n", option);
      return 2;
    }
    // An empty value, as from an unset shell variable in quotes, is refused like a missing one.
    if (!value || value[0] == '\0') {
      fprintf(stderr, "fenlowd: %s needs a value\n", option);
      return 2;
    }
    // Steps over the value; the loop's own increment then reaches the next option.
    ++i;
    if (strcmp(option, "--socket") == 0) {
      socket_path = value;
    } else if (strcmp(option, "--upload-dir") == 0) {
      options.upload_dir = value;
    } else if (strcmp(option, "--completed-dir") == 0) {
      options.completed_dir = value;
    } else if (strcmp(option, "--download-dir") == 0) {
      download_dir = value;
    } else if (strcmp(option, "--state-dir") == 0) {
      options.state_dir = value;
    } else if (strcmp(option, "--listen") == 0) {
      options.listen_address = value;
    } else if (strcmp(option, "--socket-group") == 0) {
      socket_group = value;
    } else if (strcmp(option, "--log") == 0) {
      log_path = value;
    } else if (strcmp(option, "--feed-interval") == 0) {
      if (!parse_seconds(value, &feed_interval)) {
        fprintf(stderr, "fenlowd: --feed-interval needs a number of seconds from 1 to 604800, not %s\n", value);
        return 2;
      }
    } else if (!parse_port(value, &options.default_port)) {
      // --port is the one known option without a comparison of its own. An option added to `known`
      // needs a branch above, or its value would be read as a port.
      fprintf(stderr, "fenlowd: --port needs a number from 1 to 65535, not %s\n", value);
      return 2;
    }
  }

  // Downloads in progress live beside the uploads unless told otherwise, so a
  // test or a second instance with its own upload folder keeps to its tree.
  if (download_dir) {
    options.download_dir = download_dir;
  } else if (options.upload_dir != FENLOW_DEFAULT_UPLOAD_DIR) {
    // With --upload-dir /srv/up downloads go to /srv/up/_incomplete/. The comparison is by
    // content, so naming the default folder explicitly is the same as not giving the option.
    options.download_dir = options.upload_dir + "/_incomplete/";
  } else {
    options.download_dir = FENLOW_DEFAULT_DOWNLOAD_DIR;
  }

  // The log names the URL for new torrents, passkey and all: before the
  // first line, it is made readable by the daemon's user alone.
  std::string error;
  if (log_path && !log_file_open(log_path, &error)) {
    fprintf(stderr, "fenlowd: %s\n", error.c_str());
    return 1;
  }
  if (!log_path && log_file_tighten_stderr()) {
    fprintf(stderr, "fenlowd: the log was readable by others; now by the daemon's user alone\n");
  }

  // A state folder of a newer version is refused before anything reads it.
  if (!state_format_check(options.state_dir, &error)) {
    fprintf(stderr, "fenlowd: %s\n", error.c_str());
    return 1;
  }

  // From here on SIGTERM and SIGINT only ask the loop to stop, so a stop that
  // arrives while the engine is still starting shuts down cleanly too.
  serve_stop_on_signals();
  // Under systemd the socket unit owns the socket, its owner, group and mode,
  // and keeps it listening while the daemon restarts; by hand the daemon
  // makes its own and removes it when it ends.
  int listener = listen_fds_take("fenlowd");
  // An error ends the start, with the reason already printed; only LISTEN_FDS_NONE goes on to make
  // a socket by hand.
  if (listener == LISTEN_FDS_ERROR) return 1;
  bool activated = listener >= 0;
  std::string listening_on = activated ? listen_fds_path(listener) + " (from systemd)" : socket_path;
  if (!activated) listener = open_daemon_socket(socket_path, socket_group, "fenlowd");
  if (listener < 0) return 1;
  // Null for a socket from systemd, whose path belongs to the socket unit and must outlive the
  // daemon. Each close_daemon_socket below is given this value.
  const char *remove_at_end = activated ? nullptr : socket_path;
  // The socket comes first, so a daemon that cannot have it ends before the engine is opened.
  if (!lt_engine_open(&options, &error)) {
    fprintf(stderr, "fenlowd: %s\n", error.c_str());
    close_daemon_socket(listener, remove_at_end);
    return 1;
  }
  fprintf(stderr, "fenlowd: listening on %s; downloads in %s, finished ones in %s\n", listening_on.c_str(),
          options.download_dir.c_str(), options.completed_dir.c_str());
  // Must come before serve, as it registers the watcher's descriptor with the loop, and after the
  // engine, which receives the items. It loads the feeds but does not yet hand them to the
  // watcher.
  if (!feed_watch_start(options.state_dir, feed_interval, &error)) {
    fprintf(stderr, "fenlowd: %s\n", error.c_str());
    engine_shutdown();
    close_daemon_socket(listener, remove_at_end);
    return 1;
  }
  // Fills in the first feed's URL, which the feeds file does not hold, and gives the watcher its
  // list. Without this call, no feed would be followed until a setting or feed changed.
  feed_watch_settings(engine_settings());
  torrent_labels_open(options.state_dir);
  // Runs until the loop is asked to stop; its result becomes the exit status once everything is
  // closed.
  int status = serve(listener, "fenlowd");
  // Stopped in reverse order of starting: the watcher's items go into the engine, so the watcher
  // ends first.
  feed_watch_stop();
  engine_shutdown();
  close_daemon_socket(listener, remove_at_end);
  return status;
}
