// The options page: the daemon's settings shown ("getopt") and changed
// ("setopt"). The panel carries the values as text and gives them no meaning.
#include "channel.h"
#include "html.h"
#include "options_reply.h"
#include "pages.h"
#include "paths.h"
#include "request.h"
#include "response_forms.h"

#include <cstdio>
#include <cstring>
#include <poll.h>
#include <time.h>
#include <unistd.h>

namespace {

// What is left of `limit_ms` since `started` (monotonic clock), never below
// 0; a negative limit (none) stays -1, poll's "for ever".
int ms_left(const struct timespec &started, int limit_ms) {
  if (limit_ms < 0) return -1;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  long long spent =
      (static_cast<long long>(now.tv_sec) - started.tv_sec) * 1000 + (now.tv_nsec - started.tv_nsec) / 1000000;
  return spent >= limit_ms ? 0 : static_cast<int>(limit_ms - spent);
}

}  // namespace

void getopt_page(const char *) {
  qContentType("text/html");
  // One time limit for connecting and for the one read: a daemon too busy
  // to accept, or silent past the limit, counts as an empty reply, so it
  // cannot hold the request for ever.
  struct timespec started;
  clock_gettime(CLOCK_MONOTONIC, &started);
  int sock = send_command_within("getopt", getopt_timeout_ms);
  char buf[1024];
  memset(buf, 0, sizeof buf);
  if (sock >= 0) {
    struct pollfd waiting = {sock, POLLIN, 0};
    if (poll(&waiting, 1, ms_left(started, getopt_timeout_ms)) > 0) {
      ssize_t ignored = read(sock, buf, sizeof buf - 1);
      (void)ignored;
    }
  }

  Q_Entry *args = add_reply_settings(nullptr, buf);
  close(sock);

  args = html_arg_add(args, "${CGI}", script_name());
  if (!qSedFile(args, "tmpl/option.tmpl", stdout)) qError("Template not found!");
  qSedArgFree(args);
}

void setopt_page(const char *) {
  const char *uploadlimit = qValueDefault("", "uploadlimit");
  const char *downloadlimit = qValueDefault("", "downloadlimit");
  const char *port = qValueDefault("", "port");
  const char *torrentactive = qValueDefault("", "torrentactive");
  const char *newtorrenturl = qValueDefault("", "newtorrenturl");
  if (is_command_token(uploadlimit) && is_command_token(downloadlimit) && is_command_token(port) &&
      is_command_token(torrentactive) && is_command_token(newtorrenturl)) {
    char buf[1024];
    snprintf(buf, sizeof buf, "setopt uploadlimit %s downloadlimit %s port %s torrentactive %s newtorrenturl %s\n",
             uploadlimit, downloadlimit, port, torrentactive, newtorrenturl);
    close(send_command(buf));
  }
  _qRedirect(script_name());
}
