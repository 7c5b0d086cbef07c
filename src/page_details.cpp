// "details": one torrent as the daemon's "details" command tells it: its
// record in words, its files, trackers, peers and the swarm's counts.
#include "channel.h"
#include "extras.h"
#include "figures.h"
#include "format.h"
#include "html.h"
#include "pages.h"
#include "request.h"
#include "response_forms.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <unistd.h>

namespace {

// The record's lines, in the order shown, with their labels.
const struct {
  // Matched against the first field of each reply line in parse, and tested again in record_value
  // to choose the format. A key added here without a branch there is shown as escaped text.
  const char *key;
  const char *label;
} record_labels[] = {
    {"state", "State"},          {"error", "Error"},           {"size", "Size"},
    {"have", "Present"},         {"downloaded", "Downloaded"}, {"uploaded", "Uploaded"},
    {"ratio", "Ratio"},
    {"ratedl", "Download rate"}, {"rateul", "Upload rate"},    {"added", "Added"},
    {"torrent", "Torrent file"}, {"hash", "Info-hash"},        {"pieces", "Pieces"},
    {"comment", "Comment"},      {"creator", "Created by"},    {"metadata", "Metadata"},
    {"chosen", "Files chosen"},  {"seeded", "Seeded for"},
};

// Accepts plain decimal digits only: empty text, a sign, a blank or a decimal point gives false.
// Callers use this to know that strtoull will consume the whole string. Length is not checked, so
// a number too big for the type saturates in strtoull.
bool is_number(const char *text) {
  if (!*text) return false;
  for (const char *p = text; *p; ++p)
    if (*p < '0' || *p > '9') return false;
  return true;
}

// Takes the count as text. Anything that is not purely digits is shown as it came, HTML-escaped,
// so a word from the daemon is not turned into 0 bytes.
void add_bytes(Text *out, const char *value) {
  char buf[32];
  if (!is_number(value)) {
    text_add_html(out, value);
    return;
  }
  text_add(out, format_bytes(buf, strtoull(value, nullptr, 10)));
}

// Both counts come as text and are divided as doubles: "512" of "2048" gives 25. A whole of zero
// counts as complete, 100, which avoids a division by zero and suits an empty file.
void add_percent(Text *out, const char *part, const char *whole) {
  double w = strtod(whole, nullptr), p = strtod(part, nullptr);
  // A double written in fixed notation can have over 300 digits before the point, hence a buffer
  // far larger than a usual percentage needs.
  char buf[400];
  text_add(out, format_two_decimals(buf, w > 0 ? p * 100.0 / w : 100.0));
  text_add(out, "&nbsp;%");
}

// "256 of 262144 bytes" (the daemon's words) as "256 pieces of 256 KiB".
void add_pieces(Text *out, const char *value) {
  // strtoull leaves end at the start of the text when it finds no digits, which is how the test
  // below tells a missing count from a count of 0.
  char *end = nullptr;
  unsigned long long count = strtoull(value, &end, 10);
  unsigned long long length = 0;
  char tail[16] = "";
  // Unless the whole pattern fits, the value is shown escaped and unchanged. The width 15 leaves
  // room in tail for the closing NUL. A length of 0 is turned away too, because 0 divides evenly
  // and would come out as "0 MiB" below.
  if (end == value || sscanf(end, " of %llu %15s", &length, tail) != 2 || strcmp(tail, "bytes") != 0 ||
      length == 0) {
    text_add_html(out, value);
    return;
  }
  text_printf(out, "%llu %s of ", count, count == 1 ? "piece" : "pieces");
  // The larger unit is tried first, since a multiple of 1 MiB is also one of 1 KiB. 2097152
  // becomes 2 MiB; 262144 is no multiple of 1048576 but is 256 times 1024, so 256 KiB; 1000 stays
  // in bytes.
  if (length % (1024 * 1024) == 0)
    text_printf(out, "%llu&nbsp;MiB", length / (1024 * 1024));
  else if (length % 1024 == 0)
    text_printf(out, "%llu&nbsp;KiB", length / 1024);
  else
    text_printf(out, "%llu bytes", length);
}

// What the size and progress count: every file, or the chosen ones.
struct Sizes {
  const char *size = nullptr;    // every file's bytes
  const char *chosen = nullptr;  // the chosen files' bytes, when some are skipped
};

// Writes one record value in the form its key calls for. The order of the branches matters: "size"
// with a known chosen total has to be caught before the general byte branch. An "added" or
// "seeded" value that is not a number fails its own test and falls through to the last branch,
// where it is shown as escaped text.
void record_value(Text *out, const char *key, const char *value, const Sizes &sizes) {
  if (!strcmp(key, "size") && sizes.chosen) {
    // As the status row counts it: the chosen files.
    add_bytes(out, sizes.chosen);
    text_add(out, " chosen, of ");
    add_bytes(out, value);
  } else if (!strcmp(key, "size") || !strcmp(key, "downloaded") || !strcmp(key, "uploaded")) {
    add_bytes(out, value);
  } else if (!strcmp(key, "have")) {
    add_bytes(out, value);
    // Progress is measured against the chosen files when their total is known, otherwise against
    // the full size. With 50 bytes present, 100 chosen and 400 in all, it reads 50 %, not 12.5 %.
    // If the reply gave neither total, the percentage is left out.
    const char *whole = sizes.chosen ? sizes.chosen : sizes.size;
    if (whole) {
      text_add(out, " (");
      add_percent(out, value, whole);
      text_add(out, ")");
    }
  } else if (!strcmp(key, "pieces")) {
    add_pieces(out, value);
  } else if (!strcmp(key, "ratio")) {
    text_add(out, value);
  } else if (!strcmp(key, "ratedl") || !strcmp(key, "rateul")) {
    text_add_html(out, value);
    text_add(out, "&nbsp;KiB/s");
  } else if (!strcmp(key, "added") && is_number(value)) {
    time_t when = static_cast<time_t>(strtoll(value, nullptr, 10));
    struct tm t;
    char buf[64];
    // The date is in the local time zone of the machine running this program. If the conversion
    // fails, the value stays empty.
    if (localtime_r(&when, &t) && strftime(buf, sizeof buf, "%d.%m.%Y %H:%M", &t)) text_add(out, buf);
  } else if (!strcmp(key, "seeded") && is_number(value)) {
    char buf[64];
    text_add(out, format_time(buf, strtoull(value, nullptr, 10)));
  } else if (!strcmp(key, "metadata")) {
    // Exactly "0" means the metadata is missing; parse uses the same test to set
    // waiting_for_files.
    text_add(out, strcmp(value, "0") == 0 ? "still being fetched from the peers" : "complete");
  } else {
    text_add_html(out, value);
  }
}

// What parse hands to details_page. The Text members collect finished HTML and must be freed by
// the caller. The character pointers that parse sets point into the reply buffer or at literals,
// so the reply must outlive this struct's last use.
struct Details {
  Text record, files, trackers, peers, swarm, notice;
  const char *name = "";
  const char *state = "";
  const char *size = nullptr;
  int file_count = 0, tracker_count = 0, peer_count = 0;
  // Doubles as the index of the next select while parsing. It also counts files whose choice is
  // fixed, so the extra column still gets its heading.
  int choices = 0;  // files offered a choice (skip, normal, high)
  // Null while the choice is open. An empty string means it is fixed but no reason was given, so
  // test the pointer for "fixed" and the first character for "has a reason".
  const char *files_fixed = nullptr;  // why the choice can no longer change
  bool waiting_for_files = false;  // a magnet link whose metadata has not arrived
  // "-" means no limit is set; details_page turns it into an empty form value. A null
  // limit_reached means that no limit stopped the torrent.
  const char *ratio_limit = "-", *hours_limit = "-", *limit_reached = nullptr;
};

// Any word other than "skip" and "high" is labelled Normal.
const char *choice_label(const char *choice) {
  return !strcmp(choice, "skip") ? "Skip" : !strcmp(choice, "high") ? "High" : "Normal";
}

// The field name counts from 0 and the spoken label from 1: index 0 gives the name f0 and "Choice
// for file 1".
void choice_select(Text *out, int index, const char *choice) {
  text_printf(out, "<select name=\"f%d\" aria-label=\"Choice for file %d\">", index, index + 1);
  for (const char *word : {"skip", "normal", "high"}) {
    text_printf(out, "<option value=\"%s\"%s>%s</option>", word, strcmp(word, choice) == 0 ? " selected" : "",
                choice_label(word));
  }
  text_add(out, "</select>");
}

// A peer's "ADDRESS:PORT"; an IPv6 address gets its brackets, as in a URL,
// so the port stands apart ("[::1]:6881").
void peer_address(Text *out, const char *address) {
  const char *colon = strrchr(address, ':');
  bool bare_v6 = address[0] != '[' && colon && strchr(address, ':') != colon;
  if (!bare_v6) {
    text_add_html(out, address);
    return;
  }
  text_add(out, "[");
  text_add_html_n(out, address, static_cast<size_t>(colon - address));
  text_add(out, "]");
  text_add_html(out, colon);
}

// Reads the tab-separated reply in two passes, then writes the record. The second pass cuts the
// buffer up in place, so the reply cannot be scanned line by line afterwards. A null or empty
// reply runs neither loop and leaves the defaults of Details standing.
void parse(char *reply, Details *d) {
  constexpr size_t record_count = sizeof record_labels / sizeof *record_labels;
  const char *values[record_count] = {};
  const char *f[6];
  static char chosen_words[64];
  static char ratio_words[400];
  const char *downloaded = nullptr, *uploaded = nullptr;
  Sizes sizes;
  // The choice of files can be fixed: said before the file lines or after.
  for (char *line = reply; line && *line; line = strchr(line, '\n') ? strchr(line, '\n') + 1 : nullptr)
    if (!strncmp(line, "filesfixed\t", 11)) d->files_fixed = "";
  for (char *line = reply; line && *line;) {
    char *end = strchr(line, '\n');
    if (end) *end = '\0';
    // n is the number of fields found. Entries of f are read only after n has shown that they
    // exist, so a new line type needs its own check.
    int n = split_fields(line, f, 6);
    if (n >= 2) {
      for (size_t i = 0; i < record_count; ++i)
        if (!strcmp(f[0], record_labels[i].key)) values[i] = f[1];
    }
    if (n >= 2 && !strcmp(f[0], "name")) d->name = f[1];
    if (n >= 2 && !strcmp(f[0], "state")) d->state = f[1];
    if (n >= 2 && !strcmp(f[0], "size")) d->size = sizes.size = f[1];
    if (n >= 2 && !strcmp(f[0], "downloaded")) downloaded = f[1];
    if (n >= 2 && !strcmp(f[0], "uploaded")) uploaded = f[1];
    if (n >= 2 && !strcmp(f[0], "filesfixed")) d->files_fixed = f[1];
    if (n >= 2 && !strcmp(f[0], "metadata") && !strcmp(f[1], "0")) d->waiting_for_files = true;
    if (n >= 3 && !strcmp(f[0], "limits")) {
      d->ratio_limit = f[1];
      d->hours_limit = f[2];
    } else if (n >= 2 && !strcmp(f[0], "limitreached")) {
      d->limit_reached = f[1];
    }
    if (n >= 3 && !strcmp(f[0], "chosen")) {
      // "chosen X Y BYTES": the record says "X of Y".
      snprintf(chosen_words, sizeof chosen_words, "%.20s of %.20s", f[1], f[2]);
      // Set only from a proper number. Otherwise it stays null and the size and percentage fall
      // back to the full size.
      if (n >= 4 && is_number(f[3])) sizes.chosen = f[3];
      for (size_t i = 0; i < record_count; ++i)
        if (!strcmp(record_labels[i].key, "chosen")) values[i] = chosen_words;
    }
    if (n >= 4 && !strcmp(f[0], "file")) {
      ++d->file_count;
      text_add(&d->files, "<tr><td class=\"path\">");
      text_add_html(&d->files, f[3]);
      text_add(&d->files, "</td><td class=\"num\" data-label=\"Size\">");
      add_bytes(&d->files, f[1]);
      text_add(&d->files, "</td><td class=\"num\" data-label=\"Done\">");
      add_percent(&d->files, f[2], f[1]);
      // A fifth field is what marks a file as having a choice. When the choice is fixed it is
      // shown as a word instead of a select, but is still counted.
      if (n >= 5 && d->files_fixed) {
        text_add(&d->files, "</td><td data-label=\"Download\">");
        text_add(&d->files, choice_label(f[4]));
        ++d->choices;
      } else if (n >= 5) {
        text_add(&d->files, "</td><td data-label=\"Download\">");
        // The index handed out is the count before the increment, so the selects are numbered f0,
        // f1 and so on in the order of the reply. Files without a choice field do not use up a
        // number.
        choice_select(&d->files, d->choices++, f[4]);
      }
      text_add(&d->files, "</td></tr>");
    } else if (n >= 3 && !strcmp(f[0], "tracker")) {
      ++d->tracker_count;
      text_add(&d->trackers, "<li><span class=\"url\">");
      text_add_html(&d->trackers, f[1]);
      text_add(&d->trackers, "</span>: ");
      text_add_html(&d->trackers, *f[2] ? f[2] : "no answer yet");
      text_add(&d->trackers, "</li>");
    } else if (n >= 6 && !strcmp(f[0], "peer")) {
      ++d->peer_count;
      text_add(&d->peers, "<tr><td class=\"address\">");
      peer_address(&d->peers, f[1]);
      text_add(&d->peers, "</td><td>");
      text_add_html(&d->peers, f[2]);
      text_add(&d->peers, "</td><td class=\"num\" data-label=\"Down KiB/s\">");
      text_add_html(&d->peers, f[3]);
      text_add(&d->peers, "</td><td class=\"num\" data-label=\"Up KiB/s\">");
      text_add_html(&d->peers, f[4]);
      text_add(&d->peers, "</td><td class=\"num\" data-label=\"Has\">");
      text_add_html(&d->peers, f[5]);
      text_add(&d->peers, "&nbsp;%</td></tr>");
    } else if (n >= 4 && !strcmp(f[0], "swarm")) {
      const char *labels[3] = {"Seeders", "Leechers", "Completed"};
      for (int i = 0; i < 3; ++i) {
        text_printf(&d->swarm, "<div><dt>%s</dt><dd>", labels[i]);
        // A count starting with "-" is shown as unknown.
        text_add_html(&d->swarm, f[i + 1][0] == '-' ? "unknown" : f[i + 1]);
        text_add(&d->swarm, "</dd></div>");
      }
    } else if (n >= 3 && !strcmp(f[0], "notice")) {
      notice_html(&d->notice, f[1], f[2]);
    }
    // The last line may lack its newline; it has been handled by now, and there is nothing after
    // it to move on to.
    if (!end) break;
    line = end + 1;
  }
  // Worked out after the loop because the two counts may come in either order. The result replaces
  // a ratio the reply itself may have carried.
  if (downloaded && uploaded && is_number(downloaded) && is_number(uploaded)) {
    // The status row's share ratio; before any data, a dash instead of "nan".
    float ratio = share_ratio(strtoull(uploaded, nullptr, 10), strtoull(downloaded, nullptr, 10));
    if (std::isnan(ratio))
      snprintf(ratio_words, sizeof ratio_words, "&ndash;");
    else if (std::isinf(ratio))
      snprintf(ratio_words, sizeof ratio_words, "&infin;");
    else
      format_two_decimals(ratio_words, static_cast<double>(ratio));
    for (size_t i = 0; i < record_count; ++i)
      if (!strcmp(record_labels[i].key, "ratio")) values[i] = ratio_words;
  }
  // The record is written only now for two reasons: it follows the order of record_labels rather
  // than that of the reply, and "have" needs the size and chosen totals, which may arrive on later
  // lines. Keys the reply did not mention are skipped.
  for (size_t i = 0; i < record_count; ++i) {
    if (!values[i]) continue;
    text_printf(&d->record, "<div><dt>%s</dt><dd>", record_labels[i].label);
    record_value(&d->record, record_labels[i].key, values[i], sizes);
    text_add(&d->record, "</dd></div>");
  }
}

}  // namespace

void details_page(const char *) {
  const char *id = qValueDefault("", "id");
  const char *cgi = script_name();
  // The identifier becomes part of a command line to the daemon, so it must be a single token of
  // at most 10 characters. That also keeps "details " plus the identifier well inside the 64-byte
  // buffer. Anything else goes back to the start page without asking the daemon.
  if (!*id || !is_command_token(id) || strlen(id) > 10) {
    _qRedirect(cgi);
    return;
  }
  char command[64];
  snprintf(command, sizeof command, "details %s", id);
  int sock = send_command(command);
  if (!daemon_answers(sock)) daemon_silent();
  char *reply = nullptr;
  size_t length = 0;
  read_reply(sock, &reply, &length, 1u << 20);
  close(sock);

  Details d;
  parse(reply, &d);
  qContentType("text/html");
  Q_Entry *args = html_arg_add(nullptr, "${CGI}", cgi);
  args = html_arg_add(args, "${ID}", id);
  // A reply without a name is taken to mean an unknown torrent. Notices gathered from the reply
  // are dropped and replaced by this one message.
  if (!*d.name) {
    text_free(&d.notice);
    message_html(&d.notice, "The daemon holds no torrent with this identifier (any more).", false);
  }
  args = html_arg_add(args, "${NAME}", *d.name ? d.name : "Unknown torrent");
  args = html_arg_add(args, "${STATE}", d.state);
  // These three states offer Start. Others, "queued" among them, offer Stop.
  bool stopped = !strcmp(d.state, "stopped") || !strcmp(d.state, "stopping") || !strcmp(d.state, "seeding done");
  args = sed_arg_put(args, "${TOGGLEACTION}", stopped ? "start" : "stop", strlen(stopped ? "start" : "stop"));
  args = sed_arg_put(args, "${TOGGLE}", stopped ? "Start" : "Stop", strlen(stopped ? "Start" : "Stop"));
  if (!strcmp(d.state, "queued")) {
    // A queued torrent waits for one of the slots "Active torrents" gives
    // (as many downloads, and as many seeding torrents, at once).
    Summary summary;
    // Fetched only for a queued torrent, since nothing else on this page uses the summary. It is
    // freed after torrent_active has been written out.
    summary_fetch(&summary);
    text_add(&d.notice, "<p class=\"notice wait\" role=\"status\"><strong>Waiting for a free slot:</strong> Active "
                        "torrents ");
    text_add_html(&d.notice, summary.torrent_active ? summary.torrent_active : "(not known)");
    text_add(&d.notice, " &ndash; that many torrents download, and as many seed, at once. It starts when one of "
                        "them ends or is stopped, or with more <a href=\"");
    text_add_html(&d.notice, cgi);
    text_add(&d.notice, "?action=getopt\">active torrents in the settings</a>.</p>");
    summary_free(&summary);
  }
  args = sed_arg_put(args, "${NOTICE}", text_str(&d.notice), d.notice.length);
  char back[32];
  snprintf(back, sizeof back, "details %s", id);
  args = in_force_arg(args, "tmpl/details.tmpl", cgi, back);
  args = sed_arg_put(args, "${RECORD}", text_str(&d.record), d.record.length);
  // Three columns are enough here: without file lines d.choices is 0, so the Download heading is
  // left out as well.
  if (!d.file_count)
    text_add(&d.files, d.waiting_for_files
                           ? "<tr><td colspan=\"3\"><strong>Waiting for the file list</strong>: it comes from the "
                             "peers. Refresh this page to choose the files once it is here.</td></tr>"
                           : "<tr><td colspan=\"3\">Not known until the metadata has arrived.</td></tr>");
  if (!d.tracker_count) text_add(&d.trackers, "<li>No tracker.</li>");
  if (!d.peer_count) text_add(&d.peers, "<tr><td colspan=\"5\">No peer connected.</td></tr>");
  // The swarm has no counter of its own, so an empty text stands for a missing swarm line.
  if (!d.swarm.length) text_add(&d.swarm, "<div><dt>Swarm</dt><dd>not asked yet</dd></div>");
  char count[64];
  snprintf(count, sizeof count, "%d", d.file_count);
  args = sed_arg_put(args, "${FILECOUNT}", count, strlen(count));
  snprintf(count, sizeof count, "%d", d.peer_count);
  args = sed_arg_put(args, "${PEERCOUNT}", count, strlen(count));
  args = sed_arg_put(args, "${FILES}", text_str(&d.files), d.files.length);
  // The choice of files and the torrent's own seeding limits.
  Text choose, limits;
  if (d.choices > 0 && d.files_fixed) {
    // The daemon would refuse a new choice: say so instead of offering it.
    text_add(&choose, "<p class=\"hint\">The choice of files is fixed: ");
    text_add_html(&choose, *d.files_fixed ? d.files_fixed : "the download is finished");
    text_add(&choose, ". Skipped files were never downloaded; to fetch them, load the torrent again once this one "
                      "is closed.</p>");
  } else if (d.choices > 0) {
    // The hidden field carries the number of selects: with a value of 3 the form holds f0, f1 and
    // f2.
    text_printf(&choose,
                "<input type=\"hidden\" name=\"files\" value=\"%d\"><p class=\"hint\">Skipped files are not "
                "downloaded and never appear among the finished downloads; size and progress count the chosen "
                "files.</p>",
                d.choices);
    // A stopped torrent (one added with its files to be chosen first among
    // them) starts with its choice in one step.
    if (!strcmp(d.state, "stopped"))
      text_add(&choose, "<div class=\"buttons\"><button class=\"main\" type=\"submit\" name=\"start\" "
                        "value=\"1\">Save and start</button><button type=\"submit\">Save the choice of "
                        "files</button></div>");
    else
      text_add(&choose, "<button class=\"main\" type=\"submit\">Save the choice of files</button>");
  }
  args = sed_arg_put(args, "${CHOOSE}", text_str(&choose), choose.length);
  // 17 is the length of the heading markup and must change along with it. The column appears when
  // at least one file has a choice, fixed or open.
  args = sed_arg_put(args, "${CHOICEHEAD}", d.choices ? "<th>Download</th>" : "", d.choices ? 17 : 0);
  if (d.limit_reached)
    text_add(&limits, !strcmp(d.limit_reached, "ratio")
                          ? "<p class=\"notice\">Stopped: its ratio limit was reached. Starting it lifts its limits.</p>"
                          : "<p class=\"notice\">Stopped: its seeding time limit was reached. Starting it lifts its limits.</p>");
  args = sed_arg_put(args, "${LIMITNOTE}", text_str(&limits), limits.length);
  args = html_arg_add(args, "${RATIOLIMIT}", strcmp(d.ratio_limit, "-") ? d.ratio_limit : "");
  args = html_arg_add(args, "${HOURSLIMIT}", strcmp(d.hours_limit, "-") ? d.hours_limit : "");
  text_free(&choose);
  text_free(&limits);
  args = sed_arg_put(args, "${TRACKERS}", text_str(&d.trackers), d.trackers.length);
  args = sed_arg_put(args, "${PEERS}", text_str(&d.peers), d.peers.length);
  args = sed_arg_put(args, "${SWARM}", text_str(&d.swarm), d.swarm.length);
  if (!qSedFile(args, "tmpl/details.tmpl", stdout)) qError("Template not found!");
  qSedArgFree(args);
  for (Text *t : {&d.record, &d.files, &d.trackers, &d.peers, &d.swarm, &d.notice}) text_free(t);
  // Freed last, because the name, state and limits in d point into this buffer.
  free(reply);
}

namespace {

// A POST of the details page: sends "VERB ID" to the daemon, then shows the
// details again, where the daemon's answer appears.
void command_then_details(const char *verb) {
  const char *id = qValueDefault("", "id");
  char location[1100];
  const char *cgi = script_name();
  if (*id && is_command_token(id) && strlen(id) <= 10) {
    char command[64];
    snprintf(command, sizeof command, "%s %s", verb, id);
    // The command is finished before the redirect is sent, so the browser's next request for the
    // details comes after it.
    finish_command(send_command(command), nullptr, 0);
    snprintf(location, sizeof location, "%s?action=details&id=%s", cgi, id);
  } else {
    snprintf(location, sizeof location, "%s", cgi);
  }
  _qRedirect(location);
}

}  // namespace

// "rescrape": asks the tracker.
void rescrape_page(const char *) { command_then_details("scrape"); }

// "recheck": has the daemon check the torrent's data piece by piece.
void recheck_page(const char *) { command_then_details("recheck"); }
