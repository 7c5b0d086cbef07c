/*
 * Builds the HTML fragments that pages place around the daemon's answers: outcome notices, speed
 * limits, free storage and the slow mode form. The daemon's tab-separated reply is cut up in place
 * and a Summary keeps pointers into it, so the buffer has to outlive every use of that Summary.
 * The limit fragments all work from such a Summary, whether it came from "summary" or "getlimits".
 * Output is appended to a caller's Text, and a fragment whose facts are missing usually adds
 * nothing.
 */
#include "extras.h"

#include "channel.h"
#include "format.h"
#include "html.h"
#include "removal.h"
#include "request.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

// A template that cannot be opened counts as not mentioning the placeholder, so the caller skips
// the work of filling it.
bool template_mentions(const char *path, const char *placeholder) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Templates are small; a placeholder beyond the first 64 KiB is not looked for.
  static char content[65536];
  size_t used = 0;
  for (;;) {
    // One read may return less than asked for, so the loop goes on until end of file, an error or
    // a full buffer. The last byte is held back for the terminator that strstr needs.
    ssize_t n = read(fd, content + used, sizeof content - 1 - used);
    if (n <= 0) break;
    used += static_cast<size_t>(n);
    if (used == sizeof content - 1) break;
  }
  close(fd);
  content[used] = '\0';
  return strstr(content, placeholder) != nullptr;
}

// With `most` 2, "a\tb\tc" gives "a" and "b\tc": the count is checked before the next tab is cut,
// which leaves the last field whole. Entries of `fields` past the returned count are not written.
int split_fields(char *line, const char **fields, int most) {
  int count = 0;
  char *p = line;
  while (count < most) {
    fields[count++] = p;
    if (count == most) break;
    char *tab = strchr(p, '\t');
    if (!tab) break;
    *tab = '\0';
    p = tab + 1;
  }
  return count;
}

void summary_fetch(Summary *summary) { summary_read(summary_request(), summary); }

int summary_request() { return try_side_command("summary"); }

// Overwrites whatever the Summary held without freeing it, so an earlier reply must go through
// summary_free first. With a negative `sock` the Summary is simply left empty.
void summary_read(int sock, Summary *summary) {
  *summary = Summary{};
  if (sock < 0) return;
  size_t length = 0;
  read_reply(sock, &summary->reply, &length, 16384);
  close(sock);
  summary_parse(summary->reply, summary);
}

// Sets only the fields whose lines occur and clears nothing, so the Summary should arrive empty. A
// null or empty reply changes nothing, unknown lines are passed over, and when a line is repeated
// the last one wins.
void summary_parse(char *reply, Summary *summary) {
  for (char *line = reply; line && *line;) {
    char *end = strchr(line, '\n');
    if (end) *end = '\0';
    // The feed's last field takes the rest of its line, tabs and all.
    const char *f[5] = {};
    int n = split_fields(line, f, strncmp(line, "now\t", 4) == 0 ? 5 : 4);
    // Each branch checks the field count before using the fields, so a line cut short is ignored
    // and its pointers stay null.
    if (n >= 3 && strcmp(f[0], "notice") == 0) {
      summary->notice_verb = f[1];
      summary->notice_text = f[2];
    } else if (n >= 2 && strcmp(f[0], "uploadlimit") == 0) {
      summary->upload_limit = f[1];
    } else if (n >= 2 && strcmp(f[0], "downloadlimit") == 0) {
      summary->download_limit = f[1];
    } else if (n >= 2 && strcmp(f[0], "torrentactive") == 0) {
      summary->torrent_active = f[1];
    } else if (n >= 2 && strcmp(f[0], "newtorrenturl") == 0) {
      summary->new_torrent_url = f[1];
    } else if (n >= 5 && strcmp(f[0], "now") == 0) {
      // These four are set together, so a non-null now_pair tells the functions below that both
      // limits and the end time are there too.
      summary->now_pair = f[1];
      summary->now_upload = f[2];
      summary->now_download = f[3];
      summary->now_until = f[4];
    } else if (n >= 2 && strcmp(f[0], "altnow") == 0) {
      summary->alt_now = strcmp(f[1], "on") == 0;
    } else if (n >= 4 && strcmp(f[0], "feed") == 0) {
      summary->feed_when = f[1];
      summary->feed_taken = f[2];
      summary->feed_error = f[3];
    }
    if (!end) break;
    line = end + 1;
  }
}

// The reset after the free matters: every text pointer led into the freed reply. It also makes a
// second call harmless.
void summary_free(Summary *summary) {
  free(summary->reply);
  *summary = Summary{};
}

namespace {

const struct {
  const char *verb;
  const char *label;
} verb_labels[] = {
    {"start", "Start"},   {"stop", "Stop"},          {"close", "Close"},     {"purge", "Close and delete"},
    {"moveup", "Move up"}, {"scrape", "Ask the tracker"}, {"init", "Load"}, {"setopt", "Settings"},
    {"orphandel", "Remove left-over data"}, {"setlimits", "Limits and schedule"},
    {"tlimits", "Seeding limits"}, {"setfiles", "Files"}, {"recheck", "Check the data"},
};

bool starts_with(const char *text, const char *word) { return strncmp(text, word, strlen(word)) == 0; }

}  // namespace

void message_html(Text *out, const char *message, bool good) {
  text_add(out, good ? "<p class=\"notice good\" role=\"status\">" : "<p class=\"notice bad\" role=\"status\">");
  text_add_html(out, message);
  text_add(out, "</p>");
}

void removal_notice_html(Text *out, const char *folder, const char *thing) {
  const char *notice = qValueDefault("", "notice");
  if (!strcmp(notice, "removed")) {
    text_add(out, "<p class=\"notice good\" role=\"status\"><strong>Removed:</strong> the ");
    text_add(out, thing);
    text_add(out, " is gone.</p>");
  } else if (!strcmp(notice, "notremoved")) {
    const char *name = qValueDefault("", "name");
    char path[1024];
    // The two parts are joined without a separator, so `folder` has to bring its own trailing
    // slash.
    int length = snprintf(path, sizeof path, "%s%s", folder, name);
    struct stat info;
    // The name comes from the address, so it is shown only if the path fits, passes
    // removal_name_ok and exists. Using lstat means a dangling link still counts as present.
    // Otherwise no notice appears at all.
    if (length < 0 || length >= static_cast<int>(sizeof path) || !removal_name_ok(folder, path) ||
        lstat(path, &info) != 0)
      return;
    text_add(out, "<p class=\"notice bad\" role=\"status\"><strong>Not removed:</strong> ");
    text_add_html(out, name);
    text_add(out, " is still there; the storage may be read-only.</p>");
  }
}

void notice_html(Text *out, const char *verb, const char *text) {
  // A verb missing from the table is shown as it stands, which is why the label is escaped on
  // output.
  const char *label = verb;
  for (const auto &v : verb_labels)
    if (strcmp(v.verb, verb) == 0) label = v.label;
  // Every engine begins a success with "ok"; anything else says why not.
  bool good = starts_with(text, "ok") || starts_with(text, "done") || starts_with(text, "seeders");
  text_add(out, good ? "<p class=\"notice good\" role=\"status\"><strong>" : "<p class=\"notice bad\" role=\"status\"><strong>");
  text_add_html(out, label);
  text_add(out, ":</strong> ");
  if (strcmp(verb, "setopt") == 0) {
    const char *refused = strstr(text, "; refused: ");
    text_add(out, starts_with(text, "ok") ? "saved." : "nothing changed.");
    if (refused) {
      text_add(out, " Not taken, as the value is not valid: ");
      // 11 is the length of "; refused: ", so "ok; refused: port" shows "saved." followed by
      // "port" as the value not taken.
      text_add_html(out, refused + 11);
      text_add(out, ".");
    }
  } else {
    text_add_html(out, text);
  }
  text_add(out, "</p>");
}

namespace {

void add_limit(Text *out, const char *value) {
  if (strcmp(value, "0") == 0) {
    text_add(out, "none");
  } else {
    text_add_html(out, value);
    text_add(out, "&nbsp;KiB/s");
  }
}

bool schedule_holds(const Summary *summary) {
  return summary->now_pair && strcmp(summary->now_pair, "alternative") == 0;
}

// " until Mon 18:00", from the wall-clock second of the next change.
void add_until(Text *out, const char *until) {
  // A missing, zero or non-numeric time becomes 0 here, and the check below then leaves the
  // "until" part out.
  time_t when = static_cast<time_t>(strtoll(until ? until : "0", nullptr, 10));
  struct tm t;
  char stamp[64];
  if (when > 0 && localtime_r(&when, &t) && strftime(stamp, sizeof stamp, " until %a %H:%M", &t)) text_add(out, stamp);
}

}  // namespace

void limits_html(Text *out, const Summary *summary) {
  // Both limits are taken from the same source, so a pair in force is never mixed with the
  // configured values.
  const char *download = summary->now_pair ? summary->now_download : summary->download_limit;
  const char *upload = summary->now_pair ? summary->now_upload : summary->upload_limit;
  if (!download && !upload) return;
  const char *names[2] = {"Download limit", "Upload limit"};
  const char *values[2] = {download, upload};
  for (int i = 0; i < 2; ++i) {
    if (!values[i]) continue;
    // The separator is needed only when the download limit was printed before the upload limit.
    if (i && values[0]) text_add(out, " &middot; ");
    text_add(out, names[i]);
    text_add(out, ": ");
    add_limit(out, values[i]);
  }
  // Slow mode is tested first because it puts the alternative pair in force by hand, and the
  // schedule must not be credited with it.
  if (summary->alt_now && summary->now_pair) {
    text_add(out, " (slow mode)");
  } else if (schedule_holds(summary)) {
    text_add(out, " (the schedule&rsquo;s pair");
    add_until(out, summary->now_until);
    text_add(out, ")");
  }
}

void limits_now_html(Text *out, const Summary *summary, const char *cgi) {
  if (!schedule_holds(summary)) return;
  text_add(out, "<p class=\"notice now\" role=\"status\"><strong>In force now:</strong> download limit ");
  add_limit(out, summary->now_download);
  text_add(out, ", upload limit ");
  add_limit(out, summary->now_upload);
  text_add(out, ", the speed schedule&rsquo;s pair");
  add_until(out, summary->now_until);
  text_add(out, ". The two limits below hold outside the schedule&rsquo;s hours (<a href=\"");
  text_add_html(out, cgi);
  text_add(out, "?action=limits\">Limits and schedule</a>).</p>");
}

void storage_html(Text *out, const char *folder) {
  struct statvfs fs;
  if (statvfs(folder, &fs) != 0 || fs.f_blocks == 0) return;
  // Block counts are in units of f_frsize; f_bsize stands in when the file system reports that as
  // zero.
  uint64_t unit = fs.f_frsize ? fs.f_frsize : fs.f_bsize;
  // f_bavail leaves out blocks reserved for privileged users, so those count as used in the
  // percentage.
  uint64_t free_bytes = static_cast<uint64_t>(fs.f_bavail) * unit;
  uint64_t total = static_cast<uint64_t>(fs.f_blocks) * unit;
  char a[32], b[32];
  format_bytes(a, free_bytes);
  format_bytes(b, total);
  // The free share is rounded down, so the used share rounds up: 995 free of 1000 gives 100 - 99,
  // or 1% used.
  unsigned percent = total ? static_cast<unsigned>(100 - (free_bytes * 100 / total)) : 0;
  char used[16];
  write_unsigned(used, percent);
  // Storage is marked low under one twentieth free: of 1000 bytes, 49 free is low and 50 is not.
  text_add(out, free_bytes < total / 20 ? "<span class=\"storage low\">Storage: " : "<span class=\"storage\">Storage: ");
  text_add(out, a);
  text_add(out, " free of ");
  text_add(out, b);
  text_add(out, " (");
  text_add(out, used);
  text_add(out, "% used)</span>");
}

void slow_mode_html(Text *out, const char *cgi, bool on, const char *back) {
  text_add(out, "<form class=\"slow\" method=\"post\" action=\"");
  text_add_html(out, cgi);
  text_add(out, "\"><input type=\"hidden\" name=\"action\" value=\"slowmode\"><input type=\"hidden\" name=\"to\" value=\"");
  // The form posts the state to switch to, not the current one, so sending it twice does not
  // toggle back.
  text_add(out, on ? "off" : "on");
  text_add(out, "\">");
  if (*back) {
    text_add(out, "<input type=\"hidden\" name=\"back\" value=\"");
    text_add_html(out, back);
    text_add(out, "\">");
  }
  text_add(out, on ? "<button class=\"btn\" type=\"submit\" aria-pressed=\"true\">Slow mode: on</button></form>"
                   : "<button class=\"btn\" type=\"submit\" aria-pressed=\"false\">Slow mode: off</button></form>");
}

void in_force_from_limits(Text *out, char *reply, const char *cgi, const char *back) {
  // getlimits says the pair in force as "now" and slow mode as "altnow",
  // as the summary does.
  Summary limits;
  // The Summary only borrows `reply` here, so summary_free must not be called on it; the buffer
  // stays the caller's to free.
  summary_parse(reply, &limits);
  in_force_summary_html(out, &limits, cgi, back);
}

void in_force_summary_html(Text *out, const Summary *summary, const char *cgi, const char *back) {
  if (!summary->now_pair) return;
  text_add(out, "<div class=\"inforce\"><span>");
  limits_html(out, summary);
  text_add(out, "</span> ");
  slow_mode_html(out, cgi, summary->alt_now, back);
  text_add(out, "</div>");
}

void in_force_html(Text *out, const char *cgi, const char *back) {
  int sock = try_side_command("getlimits");
  if (sock < 0) return;
  char *reply = nullptr;
  size_t length = 0;
  bool whole = read_reply(sock, &reply, &length, 8192);
  close(sock);
  // An incomplete answer is dropped rather than parsed, but its buffer is still freed below.
  if (whole && reply) in_force_from_limits(out, reply, cgi, back);
  free(reply);
}

Q_Entry *in_force_arg(Q_Entry *args, const char *template_path, const char *cgi, const char *back) {
  Text in_force;
  if (template_mentions(template_path, "${INFORCE}")) in_force_html(&in_force, cgi, back);
  // The argument is put even when the text is empty, so the placeholder is replaced by nothing
  // instead of being left without a value.
  args = sed_arg_put(args, "${INFORCE}", text_str(&in_force), in_force.length);
  text_free(&in_force);
  return args;
}
