// Torrent commands: start, stop, close, info, scrape, moveup (by id) and
// init (by file name). The daemon's reply is awaited, never interpreted.
#include "channel.h"
#include "pages.h"
#include "request.h"
#include "response_forms.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

void torrent_command_page(const char *action) {
  bool by_file = strcmp(action, "init") == 0;
  const char *value = qValueDefault("", by_file ? "filename" : "id");
  bool allowed = by_file ? is_command_text(value) : is_command_token(value);

  char buf[1024];
  int sock = -1;
  if (allowed) {
    snprintf(buf, sizeof buf, "%s %s", action, value);
    sock = send_command(buf);
    memset(buf, 0, sizeof buf);
    ssize_t ignored = read(sock, buf, sizeof buf);
    (void)ignored;
  }
  _qRedirect(script_name());
  if (sock >= 0) close(sock);
}
