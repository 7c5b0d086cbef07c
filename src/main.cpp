// The panel's entry: one request, one action, one response.
#include "html.h"
#include "pages.h"
#include "paths.h"
#include "request.h"
#include "request_origin.h"
#include "response_forms.h"
#include "rpc.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <signal.h>
#include <unistd.h>

namespace {

// What an action does to the daemon, the folders or the log. Actions that
// change something are refused when another site makes the browser send
// them; actions that only show stay reachable from links anywhere.
enum Effect {
  shows,
  // Our own pages that only show: they read their address (and a body),
  // never a cookie, so that no other page on the router's host name can
  // change, say, what a question page offers to remove.
  shows_own,
  changes,
  changes_with_file,  // changes only when the request carries an uploaded file
  // Our own changes, sent only by the shipped pages' POST forms: any other
  // method is refused (405), and the action and every field come from the
  // body alone, so neither a link nor a cookie set by another page on the
  // router's host name (any port) can make or steer them. The older actions
  // keep their GET links and their lookup order, cookies first.
  changes_by_post,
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
    {"finished", finished_page, shows_own},
    {"finisheddel", finisheddel_page, changes_by_post},
    {"download", download_page, shows_own},
    {"details", details_page, shows_own},
    {"rescrape", rescrape_page, changes_by_post},
    {"recheck", recheck_page, changes_by_post},
    {"confirm", confirm_page, shows_own},
    {"closetorrent", closetorrent_page, changes_by_post},
    {"removeupload", removeupload_page, changes_by_post},
    {"removeorphan", removeorphan_page, changes_by_post},
    {"saveopt", saveopt_page, changes_by_post},
    {"limits", limits_page, shows_own},
    {"savelimits", savelimits_page, changes_by_post},
    {"torrentlimits", torrentlimits_page, changes_by_post},
    {"choosefiles", choosefiles_page, changes_by_post},
    {"many", many_page, changes_by_post},
    {"closemany", closemany_page, changes_by_post},
    {"slowmode", slowmode_page, changes_by_post},
    {"addmagnet", addmagnet_page, changes_by_post},
    {"folder", folder_page, shows_own},
    {"feeds", feeds_page, shows_own},
    {"savefeed", savefeed_page, changes_by_post},
    {"deletefeed", deletefeed_page, changes_by_post},
    {"forgettaken", forgettaken_page, changes_by_post},
};

void unknown_action(const char *action) {
  qContentType("text/html");
  fputs("unknown action '", stdout);
  html_write(stdout, action);
  fputs("'", stdout);
}

bool changes_something(const Action &row) {
  UploadedFile upload;
  return row.effect == changes || row.effect == changes_by_post ||
         (row.effect == changes_with_file && upload_in_request(&upload));
}

bool posted() { return strcmp(qGetenvDefault("", "REQUEST_METHOD"), "POST") == 0; }

// Whether the body itself names `word` as its action; from here on the
// page reads nothing but the body.
bool body_names(const char *word) {
  lookups_from_body_only();
  const char *action = qValue("action");
  return action && strcmp(action, word) == 0;
}

void refuse_method() {
  refusal_page_with("405 Method Not Allowed", "Allow: POST",
                    "This change is made only by the panel's own form (a POST), never by following a link, "
                    "so nothing was changed.",
                    true);
}

void refuse_unposted_action() {
  refusal_page_with("400 Bad Request", nullptr,
                    "This change was not named in the form that was sent, so nothing was changed.", true);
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
  // A file-size limit makes the write that meets it fail (EFBIG) instead of
  // ending the process: the upload and the log then take back what they
  // wrote, where a killed run would leave a half-written file behind.
  signal(SIGXFSZ, SIG_IGN);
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

  // The remote-control protocol has an address of its own after the
  // program's; its body is JSON, never the pages' form fields.
  if (rpc_path(qGetenvDefault(nullptr, "PATH_INFO"))) {
    rpc_page();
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
    else if (chosen->effect == changes_by_post && !posted())
      refuse_method();
    else if (changes_something(*chosen) && cross_site_request(origin_required))
      refuse_cross_site();
    else if (chosen->effect == changes_by_post && !body_names(chosen->word))
      refuse_unposted_action();
    else {
      if (chosen->effect == shows_own) lookups_without_cookies();
      chosen->page(chosen->word);
    }
  }
  qFree();
  return 0;
}
