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
#include <unistd.h>

void getopt_page(const char *) {
  qContentType("text/html");
  int sock = send_command("getopt");

  char buf[1024];
  memset(buf, 0, sizeof buf);
  // One read; a daemon that stays silent past the time limit counts as an
  // empty reply, so it cannot hold the request for ever.
  struct pollfd waiting = {sock, POLLIN, 0};
  if (poll(&waiting, 1, getopt_timeout_ms) > 0) {
    ssize_t ignored = read(sock, buf, sizeof buf - 1);
    (void)ignored;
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
