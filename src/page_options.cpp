// The options page: the daemon's settings shown ("getopt") and changed
// ("setopt"). The panel carries the values as text and gives them no meaning.
#include "channel.h"
#include "extras.h"
#include "html.h"
#include "options_reply.h"
#include "pages.h"
#include "paths.h"
#include "request.h"
#include "response_forms.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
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
  bool silent = true;
  if (sock >= 0) {
    struct pollfd waiting = {sock, POLLIN, 0};
    if (poll(&waiting, 1, ms_left(started, getopt_timeout_ms)) > 0) {
      silent = false;
      ssize_t ignored = read(sock, buf, sizeof buf - 1);
      (void)ignored;
    }
  }
  const char *path = "tmpl/option.tmpl";
  // The shipped form would save whatever its fields hold: built from no
  // settings, one click would send empty values. Without the daemon's
  // settings it is not shown; a template set without our placeholders
  // keeps its page as for an empty reply.
  if (!buf[0] && template_mentions(path, "${NOTICE}")) {
    if (sock >= 0) close(sock);
    if (silent) daemon_silent();
    daemon_unanswered("The torrent daemon closed the connection without telling its settings.");
  }

  // The URL for new torrents is a line of its own: "newtorrenturl URL".
  char url[1024] = "";
  for (const char *line = buf; line && *line; line = strchr(line, '\n') ? strchr(line, '\n') + 1 : nullptr) {
    if (strncmp(line, "newtorrenturl ", 14) == 0) {
      snprintf(url, sizeof url, "%.*s", static_cast<int>(strcspn(line + 14, "\n")), line + 14);
      break;
    }
  }
  Q_Entry *args = add_reply_settings(nullptr, buf);
  close(sock);

  args = html_arg_add(args, "${CGI}", script_name());
  args = html_arg_add(args, "${NEWTORRENTURL}", url);
  if (template_mentions(path, "${NOTICE}") || template_mentions(path, "${FEED}") ||
      template_mentions(path, "${LIMITSNOW}") || template_mentions(path, "${INFORCE}")) {
    Summary summary;
    Text notice, feed, now;
    summary_fetch(&summary);
    if (!buf[0]) message_html(&notice, "The daemon did not tell its settings in time: the fields below are empty.", false);
    if (summary.notice_verb) notice_html(&notice, summary.notice_verb, summary.notice_text);
    args = sed_arg_put(args, "${NOTICE}", text_str(&notice), notice.length);
    limits_now_html(&now, &summary, script_name());
    args = sed_arg_put(args, "${LIMITSNOW}", text_str(&now), now.length);
    text_clear(&now);
    in_force_summary_html(&now, &summary, script_name(), "getopt");
    args = sed_arg_put(args, "${INFORCE}", text_str(&now), now.length);
    text_free(&now);
    if (!summary.feed_when) {
      text_add(&feed, *url ? "No word from the feed yet." : "No URL set: the daemon looks at no feed.");
    } else {
      time_t when = static_cast<time_t>(strtoll(summary.feed_when, nullptr, 10));
      struct tm t;
      char stamp[64] = "";
      if (localtime_r(&when, &t)) strftime(stamp, sizeof stamp, "%d.%m.%Y %H:%M", &t);
      text_printf(&feed, "The feed's last word, at %s: ", stamp);
      text_add_html(&feed, summary.feed_error);
      text_add(&feed, ". Torrents it brought since the daemon started: ");
      text_add_html(&feed, summary.feed_taken);
      text_add(&feed, ".");
    }
    args = sed_arg_put(args, "${FEED}", text_str(&feed), feed.length);
    text_free(&notice);
    text_free(&feed);
    summary_free(&summary);
  }
  if (!qSedFile(args, path, stdout)) qError("Template not found!");
  qSedArgFree(args);
}

namespace {

// Sends the settings of the request; with `wait`, waits (bounded) for the
// daemon's answer, which it then holds for the next page.
void send_settings(bool wait) {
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
    int sock = send_command(buf);
    if (wait)
      finish_command(sock, nullptr, 0);
    else
      close(sock);
  }
}

}  // namespace

void setopt_page(const char *) {
  send_settings(false);
  _qRedirect(script_name());
}

// The shipped settings form: the same line, then back to the settings page,
// which shows what the daemon made of it.
void saveopt_page(const char *) {
  send_settings(true);
  char location[1100];
  snprintf(location, sizeof location, "%s?action=getopt", script_name());
  _qRedirect(location);
}
