// The limits page: seeding limits and the speed schedule ("limits" shows,
// "savelimits" changes), and the two forms of the details page that set a
// torrent's own seeding limits ("torrentlimits") and choose its files
// ("choosefiles"). Every change goes to the daemon in one command of ours;
// the daemon validates and names what it refuses, which the next page shows.
#include "channel.h"
#include "extras.h"
#include "html.h"
#include "pages.h"
#include "request.h"
#include "response_forms.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace {

const char *const day_fields[7] = {"d1", "d2", "d3", "d4", "d5", "d6", "d7"};
const char *const day_placeholders[7] = {"${D1}", "${D2}", "${D3}", "${D4}", "${D5}", "${D6}", "${D7}"};

// Sends `command` and waits (bounded) for the daemon's reply, which the
// daemon also holds for the next page; answers it (malloc'ed, or null).
char *send_and_wait(Text *command) {
  int sock = send_command(text_str(command));
  text_free(command);
  char *reply = nullptr;
  size_t length = 0;
  read_reply(sock, &reply, &length, 4096);
  close(sock);
  return reply;
}

// A request value as one token of a command line; a value that breaks the
// argument rule goes as "?", which the daemon refuses by name.
const char *token(const char *name) {
  const char *value = qValueDefault("", name);
  return is_command_token(value) && *value ? value : "?";
}

void redirect_to(const char *query) {
  char location[1100];
  snprintf(location, sizeof location, "%s?%s", script_name(), query);
  _qRedirect(location);
}

void details_again(const char *id) {
  char query[64];
  snprintf(query, sizeof query, "action=details&id=%s", id);
  redirect_to(query);
}

bool valid_id(const char *id) { return *id && is_command_token(id) && strlen(id) <= 10; }

// "until Mon 23:00" in the device's local time.
void until_html(Text *out, const char *until) {
  time_t when = static_cast<time_t>(strtoll(until, nullptr, 10));
  struct tm t;
  char stamp[64];
  if (when > 0 && localtime_r(&when, &t) && strftime(stamp, sizeof stamp, " until %a %d.%m. %H:%M", &t))
    text_add(out, stamp);
}

void speed_html(Text *out, const char *kib) {
  if (!strcmp(kib, "0")) {
    text_add(out, "no limit");
  } else {
    text_add_html(out, kib);
    text_add(out, "&nbsp;KiB/s");
  }
}

// The fields of the limits form, the only names a refusal may show.
const char *const limit_fields[] = {"ratio", "seedhours", "schedule", "altupload", "altdownload", "days", "from", "to"};

// The outcome of the last "savelimits", carried in its redirect's address
// as a code: "saved", "unchanged", or "refused" with the refused fields'
// names. Only names of the form's own fields are shown, so a link cannot
// make the page say anything else.
void limits_notice(Text *out) {
  const char *outcome = qValueDefault("", "outcome");
  if (!strcmp(outcome, "refused")) {
    Text message;
    text_add(&message, "Nothing changed: not a valid value for ");
    size_t before = message.length;
    const char *refused = qValueDefault("", "refused");
    for (const char *name = refused; *name;) {
      size_t length = strcspn(name, ", ");
      for (const char *field : limit_fields) {
        if (strlen(field) != length || strncmp(field, name, length) != 0) continue;
        if (message.length > before) text_add(&message, ", ");
        text_add(&message, field);
      }
      name += length;
      name += strspn(name, ", ");
    }
    if (message.length == before) text_add(&message, "one of the fields");
    text_add(&message, ".");
    message_html(out, text_str(&message), false);
    text_free(&message);
  } else if (!strcmp(outcome, "saved")) {
    message_html(out, "Saved.", true);
  } else if (!strcmp(outcome, "unchanged")) {
    message_html(out, "Nothing changed.", true);
  }
}

}  // namespace

void limits_page(const char *) {
  int sock = send_command("getlimits");
  if (!daemon_answers(sock)) daemon_silent();
  char *reply = nullptr;
  size_t length = 0;
  read_reply(sock, &reply, &length, 8192);
  close(sock);

  Q_Entry *args = html_arg_add(nullptr, "${CGI}", script_name());
  // The header's limits in force and slow mode button, from the same
  // answer, read before the loop below splits it.
  Text in_force;
  if (reply) {
    char *copy = strdup(reply);
    if (!copy) qError("Out of memory.");
    in_force_from_limits(&in_force, copy, script_name(), "limits");
    free(copy);
  }
  args = sed_arg_put(args, "${INFORCE}", text_str(&in_force), in_force.length);
  text_free(&in_force);
  Text now;
  bool by_hand = false;  // the daemon's "altnow": a remote app's slow mode
  const char *f[5];
  for (char *line = reply; line && *line;) {
    char *end = strchr(line, '\n');
    if (end) *end = '\0';
    int n = split_fields(line, f, 5);
    if (n == 2 && !strcmp(f[0], "days")) {
      for (int i = 0; i < 7 && f[1][i]; ++i) args = html_arg_add(args, day_placeholders[i], f[1][i] == '1' ? "checked" : "");
    } else if (n == 2 && !strcmp(f[0], "altnow")) {
      by_hand = !strcmp(f[1], "on");
    } else if (n == 2 && !strcmp(f[0], "schedule")) {
      args = html_arg_add(args, "${SCHEDULE}", strcmp(f[1], "on") == 0 ? "checked" : "");
    } else if (n == 2) {
      static const char *const names[][2] = {{"ratio", "${RATIO}"},         {"seedhours", "${SEEDHOURS}"},
                                             {"altupload", "${ALTUPLOAD}"}, {"altdownload", "${ALTDOWNLOAD}"},
                                             {"from", "${FROM}"},           {"to", "${TO}"}};
      for (const auto &name : names)
        if (!strcmp(f[0], name[0])) args = html_arg_add(args, name[1], f[1]);
    } else if (n == 5 && !strcmp(f[0], "now")) {
      if (!strcmp(f[1], "unset"))
        text_add(&now, "The device's clock is not set yet (no time server reached): the normal limits hold until it is. ");
      text_add(&now, by_hand ? "<strong>The scheduled limits hold now, switched on by a remote app</strong>, "
                               "whatever the schedule says, until it switches them off"
                     : strcmp(f[1], "alternative") == 0 ? "<strong>The scheduled limits hold now</strong>"
                                                        : "<strong>The normal limits hold now</strong>");
      text_add(&now, " (upload ");
      speed_html(&now, f[2]);
      text_add(&now, ", download ");
      speed_html(&now, f[3]);
      text_add(&now, ")");
      until_html(&now, f[4]);
      text_add(&now, ".");
    }
    if (!end) break;
    line = end + 1;
  }
  // The daemon's copy of the outcome is taken, so no later page shows it again.
  Summary summary;
  summary_fetch(&summary);
  Text notice;
  limits_notice(&notice);
  qContentType("text/html");
  args = sed_arg_put(args, "${NOTICE}", text_str(&notice), notice.length);
  args = sed_arg_put(args, "${NOW}", text_str(&now), now.length);
  if (!qSedFile(args, "tmpl/limits.tmpl", stdout)) qError("Template not found!");
  qSedArgFree(args);
  text_free(&notice);
  text_free(&now);
  summary_free(&summary);
  free(reply);
}

void savelimits_page(const char *) {
  char days[8];
  for (int i = 0; i < 7; ++i) days[i] = *qValueDefault("", day_fields[i]) ? '1' : '0';
  days[7] = '\0';
  Text command;
  text_printf(&command, "setlimits ratio %s seedhours %s schedule %s altupload %s altdownload %s days %s from %s to %s",
              token("ratio"), token("seedhours"), *qValueDefault("", "schedule") ? "on" : "off", token("altupload"),
              token("altdownload"), days, token("from"), token("to"));
  char *reply = send_and_wait(&command);
  // The refused names, as the daemon lists them ("refused: ratio, from; ...").
  char query[256] = "action=limits&outcome=unchanged";
  if (reply && !strncmp(reply, "ok", 2)) {
    strcpy(query, "action=limits&outcome=saved");
  } else if (reply && !strncmp(reply, "refused: ", 9)) {
    char *names = qURLencode(reply + 9);
    char *end = strstr(names, "%3b");
    if (end) *end = '\0';
    snprintf(query, sizeof query, "action=limits&outcome=refused&refused=%.200s", names);
    free(names);
  }
  free(reply);
  redirect_to(query);
}

void torrentlimits_page(const char *) {
  const char *id = qValueDefault("", "id");
  if (!valid_id(id)) {
    _qRedirect(script_name());
    return;
  }
  // An empty field takes the global limit.
  auto limit = [](const char *name) { return *qValueDefault("", name) ? token(name) : "-"; };
  Text command;
  text_printf(&command, "tlimits %s ratio %s seedhours %s", id, limit("ratio"), limit("seedhours"));
  free(send_and_wait(&command));
  details_again(id);
}

void choosefiles_page(const char *) {
  const char *id = qValueDefault("", "id");
  const char *count = qValueDefault("", "files");
  if (!valid_id(id)) {
    _qRedirect(script_name());
    return;
  }
  long files = strtol(count, nullptr, 10);
  if (files > 0 && files <= 4000) {
    Text command;
    text_printf(&command, "setfiles %s ", id);
    char name[32];
    for (long i = 0; i < files; ++i) {
      snprintf(name, sizeof name, "f%ld", i);
      const char *value = qValueDefault("n", name);
      text_add(&command, !strcmp(value, "skip") ? "s" : !strcmp(value, "high") ? "h" : "n");
    }
    free(send_and_wait(&command));
    // "Save and start": the choice is in effect before the first piece is
    // asked for.
    if (!strcmp(qValueDefault("", "start"), "1")) {
      text_printf(&command, "start %s", id);
      free(send_and_wait(&command));
    }
  }
  details_again(id);
}
