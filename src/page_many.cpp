// Acting on several torrents at once. The status list's form posts "many"
// with the button pressed ("do") and the torrents: the ticked ones ("pick"),
// or for "all" the list's view ("state", "q"), whose torrents are those it
// shows when the button is pressed. Start and Stop go through the
// daemon's per-torrent commands one by one; Close asks first, naming them,
// and that question posts "closemany". Each ends on a page that says how
// many were done and names those that were not.
#include "channel.h"
#include "extras.h"
#include "html.h"
#include "pages.h"
#include "request.h"
#include "response_forms.h"
#include "status_filter.h"
#include "status_stream.h"
#include "text.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

// A form with more is cut to this many, so a run's memory stays bounded.
constexpr size_t most_at_once = 10000;

// One torrent asked for, with what the daemon's list says of it.
struct Pick {
  uint32_t id;
  bool held;
  bool finished;
  bool again;  // named before in the same form: left out
  char *name;  // null while not held
};

// The asked identifiers of `field` that are valid, in the order asked.
size_t read_picks(const char *field, Pick *picks) {
  static const char *values[most_at_once];
  size_t count = std::min(qValues(field, values, most_at_once), most_at_once);
  size_t kept = 0;
  for (size_t i = 0; i < count; ++i) {
    const char *v = values[i];
    size_t n = strlen(v);
    if (n == 0 || n > 10 || strspn(v, "0123456789") != n) continue;
    unsigned long long id = strtoull(v, nullptr, 10);
    if (id > UINT32_MAX) continue;
    picks[kept++] = Pick{static_cast<uint32_t>(id), false, false, false, nullptr};
  }
  return kept;
}

// The daemon's whole list, as a stream; null when the daemon did not answer.
FILE *open_status_list() {
  int sock = try_side_command("status");
  if (sock < 0) return nullptr;
  FILE *fp = fdopen(sock, "r");
  if (!fp) close(sock);
  return fp;
}

// Fills in which of `picks` the daemon holds, with their names, from one
// read of its list. False when the daemon did not answer.
bool look_up(Pick *picks, size_t count) {
  FILE *fp = open_status_list();
  if (!fp) return false;
  // Sorted copies of the identifiers find each entry's pick in log time.
  struct ById {
    uint32_t id;
    size_t index;
  };
  ById *by_id = static_cast<ById *>(malloc((count ? count : 1) * sizeof *by_id));
  if (!by_id) qError("Out of memory.");
  for (size_t i = 0; i < count; ++i) by_id[i] = {picks[i].id, i};
  std::sort(by_id, by_id + count,
            [](const ById &a, const ById &b) { return a.id < b.id || (a.id == b.id && a.index < b.index); });
  for (size_t i = 1; i < count; ++i)
    if (by_id[i].id == by_id[i - 1].id) picks[by_id[i].index].again = true;
  static fl_stat_t stat;
  static fl_info_t info;
  while (read_status_entry(fp, &stat, &info)) {
    uint32_t id = torrent_id(&info);
    const ById *found = std::lower_bound(by_id, by_id + count, id, [](const ById &a, uint32_t v) { return a.id < v; });
    if (found == by_id + count || found->id != id) continue;
    Pick &p = picks[found->index];
    if (p.held) continue;
    p.held = true;
    p.finished = !stat.error && (stat.status == FL_STATUS_SEED || stat.status == FL_STATUS_LIMIT || stat.progress >= 1.0f);
    p.name = strndup(info.name, text_length(info.name));
    if (!p.name) qError("Out of memory.");
  }
  free(by_id);
  fclose(fp);
  return true;
}

// Every torrent the view of `state` and `q` shows now, from one read of the
// daemon's list. False when the daemon did not answer.
bool shown_now(Pick *picks, size_t *count) {
  Filter filter = filter_named(qValueDefault("", "state"));
  const char *search = qValueDefault("", "q");
  *count = 0;
  FILE *fp = open_status_list();
  if (!fp) return false;
  static fl_stat_t stat;
  static fl_info_t info;
  while (*count < most_at_once && read_status_entry(fp, &stat, &info)) {
    size_t length = text_length(info.name);
    if (!in_filter(filter, stat) || !name_holds(info.name, length, search)) continue;
    Pick &p = picks[(*count)++];
    p = Pick{torrent_id(&info), true, false, false, strndup(info.name, length)};
    if (!p.name) qError("Out of memory.");
    p.finished = !stat.error && (stat.status == FL_STATUS_SEED || stat.status == FL_STATUS_LIMIT || stat.progress >= 1.0f);
  }
  fclose(fp);
  return true;
}

void free_picks(Pick *picks, size_t count) {
  for (size_t i = 0; i < count; ++i) free(picks[i].name);
  free(picks);
}

Pick *picks_for(const char *field, size_t *count) {
  Pick *picks = static_cast<Pick *>(malloc(most_at_once * sizeof(Pick)));
  if (!picks) qError("Out of memory.");
  *count = read_picks(field, picks);
  return picks;
}

// A page of tmpl/done.tmpl (or tmpl/confirm.tmpl for a question).
void show(const char *path, const char *title, const Text &what, const Text &fields) {
  const char *cgi = script_name();
  qContentType("text/html");
  Q_Entry *args = html_arg_add(nullptr, "${CGI}", cgi);
  args = html_arg_add(args, "${TITLE}", title);
  args = sed_arg_put(args, "${WHAT}", text_str(&what), what.length);
  args = sed_arg_put(args, "${FIELDS}", text_str(&fields), fields.length);
  Text back;
  text_add_html(&back, cgi);
  args = sed_arg_put(args, "${CANCEL}", text_str(&back), back.length);
  args = sed_arg_put(args, "${BACK}", text_str(&back), back.length);
  text_free(&back);
  args = in_force_arg(args, path, cgi, "");
  if (!qSedFile(args, path, stdout)) qError("Template not found!");
  qSedArgFree(args);
}

void nothing_chosen() {
  Text what, none;
  text_add(&what, "<p>No torrent was selected: nothing was done. Tick the box in front of each torrent first.</p>");
  show("tmpl/done.tmpl", "Nothing selected", what, none);
  text_free(&what);
}

// Sends `verb ID` for each pick and shows how many the daemon did.
void apply(const char *verb, const char *done_word, Pick *picks, size_t count, bool purge_unfinished) {
  size_t done = 0, asked = 0;
  Text failed;
  for (size_t i = 0; i < count; ++i) {
    Pick &p = picks[i];
    if (p.again) continue;
    ++asked;
    char line[256] = "";
    if (p.held) {
      char command[64];
      const char *word = purge_unfinished && !p.finished ? "purge" : verb;
      snprintf(command, sizeof command, "%s %u", word, static_cast<unsigned>(p.id));
      int sock = try_command(command);
      if (sock >= 0) finish_command(sock, line, sizeof line);
      if (strncmp(line, "ok", 2) == 0) {
        ++done;
        continue;
      }
    }
    text_add(&failed, "<li><strong>");
    if (p.name)
      text_add_html(&failed, p.name);
    else
      text_printf(&failed, "Torrent %u", static_cast<unsigned>(p.id));
    text_add(&failed, "</strong>: ");
    text_add_html(&failed, !p.held ? "the daemon holds it no longer" : *line ? line : "the daemon did not answer");
    text_add(&failed, "</li>");
  }
  char title[96];
  snprintf(title, sizeof title, "%s %zu of %zu torrent%s", done_word, done, asked, asked == 1 ? "" : "s");
  Text what, none;
  if (failed.length) {
    text_add(&what, "<p>Not done:</p><ul class=\"notdone\">");
    text_add_n(&what, text_str(&failed), failed.length);
    text_add(&what, "</ul>");
  } else {
    text_add(&what, "<p>All of them.</p>");
  }
  show("tmpl/done.tmpl", title, what, none);
  text_free(&what);
  text_free(&failed);
}

// The question before closing several: their names, and a choice about
// the partial data of those not finished.
void ask_close(Pick *picks, size_t count) {
  Text what, fields;
  size_t held = 0, unfinished = 0;
  text_add(&what, "<p>These torrents leave the daemon: they stop and are no longer listed.</p><ul class=\"closing\">");
  for (size_t i = 0; i < count; ++i) {
    if (!picks[i].held || picks[i].again) continue;
    ++held;
    if (!picks[i].finished) ++unfinished;
    text_add(&what, "<li>");
    text_add_html(&what, picks[i].name);
    text_add(&what, picks[i].finished ? " <small>(finished: its data stays among the finished downloads)</small></li>"
                                      : "</li>");
    text_printf(&fields, "<input type=\"hidden\" name=\"pick\" value=\"%u\">", static_cast<unsigned>(picks[i].id));
  }
  text_add(&what, "</ul>");
  if (!held) {
    text_clear(&what);
    text_clear(&fields);
    text_add(&what, "<p>The daemon holds none of the selected torrents (any more): nothing to close.</p>");
  } else {
    text_add(&fields, "<input type=\"hidden\" name=\"action\" value=\"closemany\">"
                      "<button class=\"main\" type=\"submit\" name=\"data\" value=\"keep\">");
    text_add(&fields, unfinished ? "Close and keep the data" : "Close them");
    text_add(&fields, "</button> ");
    if (unfinished)
      text_add(&fields, "<button class=\"danger\" type=\"submit\" name=\"data\" value=\"delete\">"
                        "Close and delete the partial data</button> ");
  }
  char title[64];
  snprintf(title, sizeof title, "Close %zu torrent%s", held, held == 1 ? "" : "s");
  show("tmpl/confirm.tmpl", title, what, fields);
  text_free(&what);
  text_free(&fields);
}

}  // namespace

void many_page(const char *) {
  const char *what = qValueDefault("", "do");
  bool all = strlen(what) > 3 && strcmp(what + strlen(what) - 3, "all") == 0;
  size_t count = 0;
  Pick *picks;
  if (all) {
    picks = static_cast<Pick *>(malloc(most_at_once * sizeof(Pick)));
    if (!picks) qError("Out of memory.");
    if (!shown_now(picks, &count)) daemon_silent();
  } else {
    picks = picks_for("pick", &count);
    if (count && !look_up(picks, count)) daemon_silent();
  }
  if (!count) {
    free_picks(picks, count);
    return nothing_chosen();
  }
  if (!strcmp(what, "start") || !strcmp(what, "startall"))
    apply("start", "Started", picks, count, false);
  else if (!strcmp(what, "stop") || !strcmp(what, "stopall"))
    apply("stop", "Stopped", picks, count, false);
  else if (!strcmp(what, "close") || !strcmp(what, "closeall"))
    ask_close(picks, count);
  else
    nothing_chosen();
  free_picks(picks, count);
}

void closemany_page(const char *) {
  size_t count = 0;
  Pick *picks = picks_for("pick", &count);
  if (!count) {
    free_picks(picks, count);
    return nothing_chosen();
  }
  if (!look_up(picks, count)) daemon_silent();
  apply("close", "Closed", picks, count, strcmp(qValueDefault("", "data"), "delete") == 0);
  free_picks(picks, count);
}
