// The panel's entry: one request, one action, one response.
#include "html.h"
#include "pages.h"
#include "paths.h"
#include "request.h"
#include "request_origin.h"
#include "response_forms.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

// What an action does to the daemon, the folders or the log. Actions that
// change something are refused when another site makes the browser send
// them; actions that only show stay reachable from links anywhere.
enum Effect {
  shows,
  changes,
  changes_with_file,  // changes only when the request carries an uploaded file
};

struct Action {
  const char *word;
  void (*page)(const char *action);
  Effect effect;
};

// Tried in order; the first exact match decides. An absent action is the
// status page; anything not listed gets the unknown-action text.
const Action action_table[] = {
    {"status", status_page, shows},
    {"statusdel", statusdel_page, changes},
    {"start", torrent_command_page, changes},
    {"stop", torrent_command_page, changes},
    {"close", torrent_command_page, changes},
    {"info", torrent_command_page, changes},
    {"scrape", torrent_command_page, changes},
    {"moveup", torrent_command_page, changes},
    {"init", torrent_command_page, changes},
    {"getopt", getopt_page, shows},
    {"setopt", setopt_page, changes},
    {"add", upload_page, changes_with_file},
    {"delete", upload_page, changes},
    {"finished", finished_page, shows},
    {"finisheddel", finisheddel_page, changes},
    {"download", download_page, shows},
    {"details", details_page, shows},
    {"rescrape", rescrape_page, changes},
    {"confirm", confirm_page, shows},
    {"closetorrent", closetorrent_page, changes},
    {"removeupload", removeupload_page, changes},
    {"removeorphan", removeorphan_page, changes},
    {"saveopt", saveopt_page, changes},
    {"limits", limits_page, shows},
    {"savelimits", savelimits_page, changes},
    {"torrentlimits", torrentlimits_page, changes},
    {"choosefiles", choosefiles_page, changes},
};

void unknown_action(const char *action) {
  qContentType("text/html");
  fputs("unknown action '", stdout);
  html_write(stdout, action);
  fputs("'", stdout);
}

bool changes_something(const Action &row) {
  UploadedFile upload;
  return row.effect == changes || (row.effect == changes_with_file && upload_in_request(&upload));
}

void refuse_foreign_host(const char *host) {
  char reason[512];
  snprintf(reason, sizeof reason,
           "This panel does not answer to the host name \"%.200s\": a name outside the local network may be "
           "another site's. To reach the panel by this name, add it to the build setting FENLOW_ALLOWED_HOSTS.",
           host);
  refusal_page(reason, false);
}

void refuse_cross_site() {
  refusal_page("This request came from another site. The panel takes changes only from its own pages, "
               "so nothing was changed.",
               true);
}

}  // namespace

int main() {
  // One request's output goes out in large pieces when the process ends.
  static char output_buffer[16384];
  setvbuf(stdout, output_buffer, _IOFBF, sizeof output_buffer);
  qSetBodyLimit(max_body_bytes < SIZE_MAX ? static_cast<size_t>(max_body_bytes) : SIZE_MAX);
  // A packaged panel lives in the server's CGI folder and its templates in a
  // data folder; every other path is absolute.
  if (template_home[0] != '\0' && chdir(template_home) != 0) {
    // The templates are then missing, which each page already handles.
  }

  // Decided before the request is read: the name alone is enough.
  if (const char *host = foreign_host()) {
    refuse_foreign_host(host);
    qFree();
    return 0;
  }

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
    if (!chosen)
      unknown_action(action);
    else if (changes_something(*chosen) && cross_site_request(origin_required))
      refuse_cross_site();
    else
      chosen->page(chosen->word);
  }
  qFree();
  return 0;
}
