// The feeds page: the feeds the daemon watches, each with its switch, URL
// and include and exclude patterns ("feeds" shows them, "savefeed" and
// "deletefeed" change them), and the items they brought, which the user can
// forget one by one or all at once ("forgettaken"), so that a feed still
// offering one gives it again. Removing a feed and forgetting everything ask
// first, on this page itself. The daemon checks every value and names what
// it refuses; the redirect carries the outcome as a code, never as text.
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

// Bounds both the numbers feed_number accepts and the offer of a blank form in feeds_page. A value
// above 99 would also need the two-digit length test below to change.
constexpr int FEEDS_MOST = 16;

// A feed's number as the forms carry it: 1 to 16, digits only.
int feed_number(const char *text) {
  // The length and digit tests come before atoi, which would otherwise take " 3", "+3" or "3x" as
  // 3. With two digits at most, the conversion cannot overflow.
  if (!*text || strlen(text) > 2 || strspn(text, "0123456789") != strlen(text)) return 0;
  int n = atoi(text);
  // 0 means "not a feed number" to every caller: "07" gives 7, while "0", "00" and "17" give 0.
  return n >= 1 && n <= FEEDS_MOST ? n : 0;
}

// The id stays text and is never converted. Since it holds digits only, callers can put it into a
// command or an HTML attribute without encoding it. The word "all" fails here, so forgettaken_page
// tests for it separately.
bool valid_taken_id(const char *id) { return *id && strlen(id) <= 10 && strspn(id, "0123456789") == strlen(id); }

// One field of a feed command as one word (the daemon's own encoding):
// "-" when empty, %XX for '%', blanks and anything the command rule forbids.
void add_field(Text *command, const char *value) {
  // An empty value still has to take up a word, or the fields after it in the space-separated
  // command would move up one place.
  if (!*value) {
    text_add(command, "-");
    return;
  }
  // A value that really is "-" is encoded, so that it cannot be read as the empty marker above.
  if (!strcmp(value, "-")) {
    text_add(command, "%2D");
    return;
  }
  // The bytes are read as unsigned so that those of UTF-8 text, 128 and up, pass through unchanged
  // instead of comparing as negative and thus below 32. '%' is itself encoded to keep the result
  // unambiguous: "a b%" becomes "a%20b%25".
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(value); *p; ++p) {
    if (*p <= 32 || *p == 127 || *p == '%')
      text_printf(command, "%%%02X", *p);
    else
      text_add_n(command, reinterpret_cast<const char *>(p), 1);
  }
}

// Unlike its namesake in page_limits.cpp, this leaves the command for the caller to free. The
// caller also frees the reply, which may be null; refusal_code accepts that.
char *send_and_wait(Text *command) {
  int sock = send_command(text_str(command));
  char *reply = nullptr;
  size_t length = 0;
  read_reply(sock, &reply, &length, 4096);
  close(sock);
  return reply;
}

// The outcome goes into the address unencoded, so it must be one of the fixed codes outcome_html
// knows, never request text. A feed other than 0 adds its number and a fragment that leads to its
// card: feed 3 ends in "&feed=3#feed3", matching the id feed_form writes.
void back_to_feeds(const char *outcome, int feed) {
  char location[256];
  if (feed)
    snprintf(location, sizeof location, "%s?action=feeds&outcome=%s&feed=%d#feed%d", script_name(), outcome, feed, feed);
  else
    snprintf(location, sizeof location, "%s?action=feeds&outcome=%s", script_name(), outcome);
  _qRedirect(location);
}

// The daemon's refusal, as a code: which part of the feed it was.
const char *refusal_code(const char *reply) {
  if (!reply || !*reply) return "silent";
  // Null stands for success, because only the caller knows whether to report "saved", "deleted" or
  // a forgotten item.
  if (!strncmp(reply, "ok", 2)) return nullptr;
  // The specific prefixes are tested before the general "refused" at the end, which also takes any
  // reply not recognised here. Each number is the length of its prefix and has to change with the
  // text.
  if (!strncmp(reply, "refused: include:", 17)) return "include";
  if (!strncmp(reply, "refused: exclude:", 17)) return "exclude";
  if (!strncmp(reply, "refused: a feed's address", 25)) return "url";
  if (!strncmp(reply, "unknown command", 15)) return "nofeeds";
  return "refused";
}

// Turns the code in the address into a message. Each code that refusal_code or a page function
// below can send needs a row here, or the redirect shows no outcome.
void outcome_html(Text *out) {
  static const struct {
    const char *code;
    const char *message;
    bool good;
  } outcomes[] = {
      {"saved", "Feed saved.", true},
      {"deleted", "Feed removed.", true},
      {"forgot", "Forgotten: a feed that still offers the item adds it again at its next fetch.", true},
      {"forgotall", "Every taken item is forgotten: the feeds add again whatever they still offer.", true},
      {"include", "Not saved: the include pattern is not valid. A regular expression (between slashes) must be "
                  "a valid extended one without back-references such as \\1; a pattern is at most 200 characters.",
       false},
      {"exclude", "Not saved: the exclude pattern is not valid. A regular expression (between slashes) must be "
                  "a valid extended one without back-references such as \\1; a pattern is at most 200 characters.",
       false},
      {"url", "Not saved: a feed's address is an http:// or https:// URL without blanks.", false},
      {"refused", "Nothing changed: the daemon refused it (that feed or item is no longer there).", false},
      {"silent", "Nothing changed: the torrent daemon did not answer.", false},
      {"nofeeds", "This torrent daemon follows no feeds.", false},
  };
  const char *code = qValueDefault("", "outcome");
  // The message comes from the table and not from the request, so an unknown or absent code simply
  // adds nothing.
  for (const auto &o : outcomes)
    if (!strcmp(code, o.code)) message_html(out, o.message, o.good);
}

// A hidden field and the action's name: every form of the page posts.
void form_start(Text *out, const char *action) {
  // The form element is left open: the caller adds its own fields and button and must write the
  // closing tag.
  text_printf(out, "<form method=\"post\" action=\"%s\"><input type=\"hidden\" name=\"action\" value=\"%s\">",
              script_name(), action);
}

// Draws both the card of an existing feed and the blank one for a new feed. The number is part of
// every element id, since several of these forms share the page and each label must find its own
// input.
void feed_form(Text *out, int n, const char *on, const char *url, const char *include, const char *exclude,
               bool is_new) {
  text_printf(out, "<section class=\"card\" id=\"feed%d\"><h2>", n);
  if (is_new) {
    text_add(out, "Add a feed");
  } else {
    text_printf(out, "Feed %d", n);
    if (strcmp(on, "on") != 0) text_add(out, " <span class=\"off\">(switched off)</span>");
  }
  text_add(out, "</h2>");
  form_start(out, "savefeed");
  text_printf(out, "<input type=\"hidden\" name=\"n\" value=\"%d\"><div class=\"limits\"><div class=\"fields\">", n);
  text_printf(out, "<label for=\"url%d\">Address</label>\n<input type=\"text\" inputmode=\"url\" id=\"url%d\" "
                   "name=\"url\" autocomplete=\"off\" placeholder=\"https://\" value=\"", n, n);
  // The address and both patterns are free text placed inside quoted attributes, so they go
  // through text_add_html; a quote in a pattern would otherwise end the attribute.
  text_add_html(out, url);
  text_printf(out, "\">\n<label for=\"include%d\">Include</label>\n<input type=\"text\" id=\"include%d\" "
                   "name=\"include\" autocomplete=\"off\" value=\"", n, n);
  text_add_html(out, include);
  text_printf(out, "\">\n<label for=\"exclude%d\">Exclude</label>\n<input type=\"text\" id=\"exclude%d\" "
                   "name=\"exclude\" autocomplete=\"off\" value=\"", n, n);
  text_add_html(out, exclude);
  text_printf(out, "\">\n<label class=\"check\"><input type=\"checkbox\" name=\"on\" value=\"on\"%s> Watch this feed</label>\n",
              strcmp(on, "off") != 0 ? " checked" : "");
  if (n == 1)
    text_add(out, "<p class=\"hint\">The first feed's address is the settings' URL for new torrents.</p>");
  text_printf(out, "<div class=\"go buttons\"><button class=\"main\" type=\"submit\">%s</button>\n",
              is_new ? "Add feed" : "Save feed");
  // This is a plain link, not a post, because it changes nothing: it reloads the page with
  // "ask=delete", for which question_html shows the form that does the removal.
  if (!is_new)
    text_printf(out, "<a class=\"btn\" href=\"%s?action=feeds&amp;ask=delete&amp;n=%d\">Remove feed %d&hellip;</a>",
                script_name(), n, n);
  text_add(out, "</div></div></div></form></section>");
}

// When an item was taken, in the device's local time.
void when_html(Text *out, const char *when) {
  // Text that is not a number parses as 0, which the test below turns into an empty cell instead
  // of a date in 1970.
  time_t t = static_cast<time_t>(strtoll(when, nullptr, 10));
  struct tm local;
  char stamp[32];
  if (t > 0 && localtime_r(&t, &local) && strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M", &local))
    text_add(out, stamp);
}

// Collects the rows in a text of their own and decides only afterwards whether to show them,
// because the line that proves the answer whole comes last. A failure here costs only this
// section; the feed forms still appear.
void taken_html(Text *out) {
  int sock = try_side_command("feedtaken");
  char *reply = nullptr;
  size_t length = 0;
  bool whole = false;
  if (sock >= 0) {
    read_reply(sock, &reply, &length, 512 * 1024);  // 200 entries at their longest
    close(sock);
  }
  Text rows;
  int count = 0;
  const char *f[6];
  for (char *line = reply; line && *line;) {
    char *end = strchr(line, '\n');
    if (!end) break;  // a cut answer's last line is not shown
    *end = '\0';
    int n = split_fields(line, f, 6);
    // Only this closing line makes the answer count as whole. Without it the rows gathered so far
    // are dropped and the hint about the daemon is shown.
    if (n == 2 && !strcmp(f[0], "end")) whole = true;
    // Lines of another shape are skipped without being counted, so the number on the "Forget all"
    // link is that of the rows shown.
    if (n == 6 && !strcmp(f[0], "taken") && valid_taken_id(f[1])) {
      ++count;
      text_add(&rows, "<tr><td class=\"path\" data-label=\"Title\">");
      text_add_html(&rows, f[4]);
      text_add(&rows, "</td><td data-label=\"Became\">");
      text_add_html(&rows, f[5]);
      text_add(&rows, "</td><td data-label=\"Feed\">");
      text_add_html(&rows, f[3]);
      text_add(&rows, "</td><td class=\"num\" data-label=\"Taken\">");
      when_html(&rows, f[2]);
      text_add(&rows, "</td><td class=\"act\">");
      form_start(&rows, "forgettaken");
      // The id needs no escaping, as valid_taken_id has let only digits through.
      text_printf(&rows, "<input type=\"hidden\" name=\"id\" value=\"%s\"><button type=\"submit\">Forget</button></form></td></tr>",
                  f[1]);
    }
    line = end + 1;
  }
  // Completeness is tested before the count: no rows in a broken answer must not be reported as
  // "No item taken yet."
  if (!whole) {
    text_add(out, "<p class=\"hint\">The torrent daemon did not tell the taken items.</p>");
  } else if (!count) {
    text_add(out, "<p class=\"hint\">No item taken yet.</p>");
  } else {
    text_add(out, "<p class=\"hint\">Forgetting an item lets its feed add it again, if the feed still offers it "
                  "and its patterns take it.</p><table class=\"list filelist taken\"><thead><tr><th>Title</th>"
                  "<th>Became</th><th>Feed</th><th>Taken</th><th></th></tr></thead><tbody>");
    text_add(out, text_str(&rows));
    text_printf(out, "</tbody></table><p><a class=\"btn\" href=\"%s?action=feeds&amp;ask=forgetall\">Forget all %d&hellip;</a></p>",
                script_name(), count);
  }
  text_free(&rows);
  free(reply);
}

// The question a removal asks first, on this page: its POST form, or a
// link back.
void question_html(Text *out, int feeds) {
  const char *ask = qValueDefault("", "ask");
  if (!strcmp(ask, "delete")) {
    int n = feed_number(qValueDefault("", "n"));
    // The limit is the number of feeds listed, not FEEDS_MOST, so the blank form cannot be asked
    // about: with 3 feeds, n=4 shows no question.
    if (!n || n > feeds) return;
    text_printf(out, "<section class=\"card\" role=\"alert\"><h2>Remove feed %d?</h2><p>Its address and patterns "
                     "go; what it brought stays, and so does its history.%s</p><div class=\"buttons\">",
                n, n == 1 ? " The first feed is emptied (its address is the settings' URL for new torrents)." : "");
    form_start(out, "deletefeed");
    text_printf(out, "<input type=\"hidden\" name=\"n\" value=\"%d\"><button class=\"danger\" type=\"submit\">"
                     "Remove feed %d</button></form>\n<a class=\"btn\" href=\"%s?action=feeds\">Keep it</a></div></section>",
                n, n, script_name());
  } else if (!strcmp(ask, "forgetall")) {
    text_add(out, "<section class=\"card\" role=\"alert\"><h2>Forget every taken item?</h2><p>The history is "
                  "emptied, and every feed adds again, at its next fetch, whatever it still offers that its "
                  "patterns take: torrents closed since may come back.</p><div class=\"buttons\">");
    // Shares its action with the single "Forget" buttons; the id "all" in place of a number makes
    // it cover the whole history.
    form_start(out, "forgettaken");
    text_printf(out, "<input type=\"hidden\" name=\"id\" value=\"all\"><button class=\"danger\" type=\"submit\">"
                     "Forget all</button></form>\n<a class=\"btn\" href=\"%s?action=feeds\">Keep them</a></div></section>",
                script_name());
  }
}

}  // namespace

void feeds_page(const char *) {
  int sock = send_command("feedlist");
  if (!daemon_answers(sock)) daemon_silent();
  char *reply = nullptr;
  size_t length = 0;
  read_reply(sock, &reply, &length, 64 * 1024);
  close(sock);

  // The forms are built only from a whole answer: its last line counts the
  // feeds it listed.
  Text feeds;
  // The count starts at -1, which no number of listed feeds can equal, so an answer without its
  // closing "feeds" line fails the check after the loop.
  int listed = 0, count = -1;
  const char *f[6];
  bool unknown = reply && !strncmp(reply, "unknown command", 15);
  for (char *line = reply; line && *line && !unknown;) {
    char *end = strchr(line, '\n');
    if (!end) break;
    *end = '\0';
    int n = split_fields(line, f, 6);
    // Feeds must arrive numbered 1, 2, 3 without a gap. If 1 is followed by 3, listed stays at 1
    // and no longer matches a total of 3, so no form is shown under a wrong number.
    if (n == 6 && !strcmp(f[0], "feed") && feed_number(f[1]) == listed + 1) {
      ++listed;
      feed_form(&feeds, listed, f[2], f[3], f[4], f[5], false);
    } else if (n == 3 && !strcmp(f[0], "feeds")) {
      count = atoi(f[1]);
    }
    line = end + 1;
  }
  if (unknown) {
    free(reply);
    text_free(&feeds);
    daemon_unanswered("This torrent daemon was built without the feed watcher: it follows no feeds.");
  }
  // An answer that lists no feed at all is treated as broken too, even if its total agrees. The
  // code below must not run after this branch, as reply and feeds are already freed.
  if (count != listed || listed == 0) {
    free(reply);
    text_free(&feeds);
    daemon_unanswered("The torrent daemon closed the connection without telling its feeds.");
  }
  // The blank form takes the next free number, so saving it uses the same "savefeed" path as a
  // change: after 3 feeds it is number 4. With all 16 in use there is none.
  if (listed < FEEDS_MOST) feed_form(&feeds, listed + 1, "on", "", "", "", true);

  Text notice, question, taken;
  outcome_html(&notice);
  question_html(&question, listed);
  taken_html(&taken);
  Q_Entry *args = html_arg_add(nullptr, "${CGI}", script_name());
  args = sed_arg_put(args, "${NOTICE}", text_str(&notice), notice.length);
  args = sed_arg_put(args, "${QUESTION}", text_str(&question), question.length);
  args = sed_arg_put(args, "${FEEDS}", text_str(&feeds), feeds.length);
  args = sed_arg_put(args, "${TAKEN}", text_str(&taken), taken.length);
  args = in_force_arg(args, "tmpl/feeds.tmpl", script_name(), "feeds");
  qContentType("text/html");
  if (!qSedFile(args, "tmpl/feeds.tmpl", stdout)) qError("Template not found!");
  qSedArgFree(args);
  text_free(&notice);
  text_free(&question);
  text_free(&taken);
  text_free(&feeds);
  free(reply);
}

void savefeed_page(const char *) {
  int n = feed_number(qValueDefault("", "n"));
  const char *url = qValueDefault("", "url"), *include = qValueDefault("", "include"),
             *exclude = qValueDefault("", "exclude");
  if (!n) {
    back_to_feeds("refused", 0);
    return;
  }
  // All three values are checked before any command is built, and the first that fails, in the
  // order address, include, exclude, is the one named. The feed's number goes along so the browser
  // returns to that card.
  if (!is_command_text(url) || !is_command_text(include) || !is_command_text(exclude)) {
    back_to_feeds(!is_command_text(url) ? "url" : !is_command_text(include) ? "include" : "exclude", n);
    return;
  }
  Text command;
  // A browser leaves an unticked checkbox out of the post, so an absent "on" means off. A finished
  // command reads like "feedput 2 on URL /news/ -", the last word being an empty exclude pattern.
  text_printf(&command, "feedput %d %s ", n, *qValueDefault("", "on") ? "on" : "off");
  add_field(&command, url);
  text_add(&command, " ");
  add_field(&command, include);
  text_add(&command, " ");
  add_field(&command, exclude);
  char *reply = send_and_wait(&command);
  text_free(&command);
  const char *code = refusal_code(reply);
  // The code is a string constant and does not point into the reply, so it does not depend on when
  // the reply is freed.
  back_to_feeds(code ? code : "saved", n);
  free(reply);
}

void deletefeed_page(const char *) {
  int n = feed_number(qValueDefault("", "n"));
  if (!n) {
    back_to_feeds("refused", 0);
    return;
  }
  Text command;
  text_printf(&command, "feeddel %d", n);
  char *reply = send_and_wait(&command);
  text_free(&command);
  const char *code = refusal_code(reply);
  // The redirect names no feed, because the card it would lead to may be gone.
  back_to_feeds(code ? code : "deleted", 0);
  free(reply);
}

void forgettaken_page(const char *) {
  const char *id = qValueDefault("", "id");
  bool all = !strcmp(id, "all");
  if (!all && !valid_taken_id(id)) {
    back_to_feeds("refused", 0);
    return;
  }
  Text command;
  // The id is either "all" or up to ten digits by now, so it is one word and needs no add_field.
  text_printf(&command, "feedforget %s", id);
  char *reply = send_and_wait(&command);
  text_free(&command);
  const char *code = refusal_code(reply);
  // A refusal takes precedence; only on success does it matter whether one item or the whole
  // history was meant.
  back_to_feeds(code ? code : all ? "forgotall" : "forgot", 0);
  free(reply);
}
