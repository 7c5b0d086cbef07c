// "slowmode": the header's one-click slow mode, the alternative speed pair
// switched on or off by hand, whatever the schedule says. The daemon keeps
// it as "altnow" and holds its answer for the page the browser returns to.
#include "channel.h"
#include "pages.h"
#include "request.h"
#include "response_forms.h"

#include <cstdio>
#include <cstring>

namespace {

// The pages the button comes back to; anything else is the status page.
const char *const back_pages[] = {"limits", "finished", "add", "getopt", "feeds"};

}  // namespace

void slowmode_page(const char *) {
  const char *to = qValueDefault("", "to");
  if (!strcmp(to, "on") || !strcmp(to, "off")) {
    char command[32], line[256];
    snprintf(command, sizeof command, "setlimits altnow %s", to);
    finish_command(send_command(command), line, sizeof line);
  }
  const char *back = qValueDefault("", "back");
  char location[1100];
  snprintf(location, sizeof location, "%s", script_name());
  for (const char *page : back_pages)
    if (!strcmp(back, page)) snprintf(location, sizeof location, "%s?action=%s", script_name(), page);
  // A torrent's details: "details ID", the identifier digits only.
  const char *id = !strncmp(back, "details ", 8) ? back + 8 : "";
  if (*id && strlen(id) <= 10 && strspn(id, "0123456789") == strlen(id))
    snprintf(location, sizeof location, "%s?action=details&id=%s", script_name(), id);
  _qRedirect(location);
}
