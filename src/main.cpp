// The panel's entry: one request, one action, one response.
#include "html.h"
#include "pages.h"
#include "request.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct Action {
  const char *word;
  void (*page)(const char *action);
};

// Tried in order; the first exact match decides. An absent action is the
// status page; anything not listed gets the unknown-action text.
const Action action_table[] = {
    {"status", status_page},
    {"statusdel", statusdel_page},
    {"start", torrent_command_page},
    {"stop", torrent_command_page},
    {"close", torrent_command_page},
    {"info", torrent_command_page},
    {"scrape", torrent_command_page},
    {"moveup", torrent_command_page},
    {"init", torrent_command_page},
    {"getopt", getopt_page},
    {"setopt", setopt_page},
    {"add", upload_page},
    {"delete", upload_page},
    {"finished", finished_page},
    {"finisheddel", finisheddel_page},
    {"download", download_page},
};

void unknown_action(const char *action) {
  qContentType("text/html");
  fputs("unknown action '", stdout);
  html_write(stdout, action);
  fputs("'", stdout);
}

}  // namespace

int main() {
  // One request's output goes out in large pieces when the process ends.
  static char output_buffer[16384];
  setvbuf(stdout, output_buffer, _IOFBF, sizeof output_buffer);

  const char *action = qValue("action");
  if (!action) {
    status_page("status");
  } else {
    const Action *chosen = nullptr;
    for (const Action &row : action_table) {
      if (strcmp(action, row.word) == 0) {
        chosen = &row;
        break;
      }
    }
    if (chosen)
      chosen->page(chosen->word);
    else
      unknown_action(action);
  }
  qFree();
  return 0;
}
