// fenlowd built without the feed watcher (no libcurl or expat for the target,
// as in the device build): the URL for new torrents is still kept in the
// settings and reported by "getopt", but nothing fetches it. The log says so
// once, the first time a URL is set, so the owner knows why nothing arrives.
#include "feed_watch.h"

#include <cstdio>
#include <ctime>

namespace {

bool told = false;

}  // namespace

bool feed_watch_start(const std::string &, unsigned, std::string *) { return true; }

void feed_watch_settings(const DaemonSettings *settings) {
  if (told || !settings || settings->new_torrent_url[0] == '\0') return;
  told = true;
  time_t now = time(nullptr);
  struct tm local;
  char stamp[32] = "";
  if (localtime_r(&now, &local)) strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  fprintf(stderr, "%s fenlowd: this fenlowd has no feed watcher: the URL for new torrents is kept but not followed\n",
          stamp);
}

void feed_watch_stop() {}
