// What the panel's own pages add around the daemon's answers: the outcome
// of the last change, the limits in force, the storage's free space. Each
// is asked for only when the page's template shows it, so a template set
// without these placeholders sees every page exactly as before.
#pragma once

#include "text.h"

#include <cstddef>

// Whether the template at `path` holds `placeholder` (as "${NAME}").
bool template_mentions(const char *path, const char *placeholder);

// The daemon's "summary", parsed. Texts point into `reply`.
struct Summary {
  char *reply = nullptr;
  const char *notice_verb = nullptr;  // null: nothing to report
  const char *notice_text = nullptr;
  const char *upload_limit = nullptr;
  const char *download_limit = nullptr;
  const char *torrent_active = nullptr;
  const char *new_torrent_url = nullptr;
  const char *feed_when = nullptr;  // "feed WHEN TAKEN ERROR", null: no feed report
  const char *feed_taken = nullptr;
  const char *feed_error = nullptr;
  // The pair of speed limits in force: "now normal|alternative|unset
  // UPLOAD DOWNLOAD UNTIL"; null when the daemon does not say.
  const char *now_pair = nullptr;
  const char *now_upload = nullptr;
  const char *now_download = nullptr;
  const char *now_until = nullptr;
  bool alt_now = false;  // slow mode: the alternative pair by hand
};
// Asks the daemon (bounded; a daemon that cannot be asked leaves it empty).
void summary_fetch(Summary *summary);
// The same in two steps, so that a page can ask early and read the answer
// when it needs it, the daemon having answered meanwhile: the connection
// (-1 when the daemon cannot be asked), then its answer, which closes it.
int summary_request();
void summary_read(int sock, Summary *summary);
// Reads the summary's lines out of `reply`, which it splits in place and
// which must outlive `summary`; "getlimits" ends with the same "now" and
// "altnow" lines, so its answer is read this way too.
void summary_parse(char *reply, Summary *summary);
void summary_free(Summary *summary);

// Splits a line of tab-separated fields in place: at most `most` fields,
// the last taking the rest of the line. Answers the number found.
int split_fields(char *line, const char **fields, int most);

// The outcome of an action as a short paragraph (role "status"): `verb`
// names the action ("stop", "setopt", ...), `text` is the daemon's reply.
void notice_html(Text *out, const char *verb, const char *text);
// A message of the panel's own, `good` or not.
void message_html(Text *out, const char *message, bool good);
// The outcome of a removal that the redirect's address carries as a code:
// "notice=removed", or "notice=notremoved&name=NAME", whose name is shown
// only while `folder` holds an entry of that name. Any link can carry an
// address, so nothing else of it is ever shown; `thing` names what went
// ("finished download").
void removal_notice_html(Text *out, const char *folder, const char *thing);

// The speed limits in force: "Download limit: 500 KiB/s · Upload limit:
// none", and while the schedule's pair holds, that pair, said to be the
// schedule's and until when. A daemon that tells no pair in force gives the
// options page's limits.
void limits_html(Text *out, const Summary *summary);
// The one-click slow mode: a small form that posts "slowmode" to switch it
// `on` or off, coming back to the page named by `back` ("" is the status page).
void slow_mode_html(Text *out, const char *cgi, bool on, const char *back);
// "${INFORCE}" for a page without a summary of its own: the limits in force
// and the slow mode button, from the daemon's "getlimits" (asked with the
// side wait); empty when the daemon does not tell them, so a silent daemon
// gets no button.
void in_force_html(Text *out, const char *cgi, const char *back);
// Puts "${INFORCE}" into `args` for the template at `template_path`, asking
// the daemon only when the template shows it.
struct Q_Entry;
Q_Entry *in_force_arg(Q_Entry *args, const char *template_path, const char *cgi, const char *back);
// The same from a summary the page already has.
void in_force_summary_html(Text *out, const Summary *summary, const char *cgi, const char *back);
// The same from a "getlimits" answer the page already has (`reply` is
// split in place).
void in_force_from_limits(Text *out, char *reply, const char *cgi, const char *back);
// For the options page: a sentence on the pair in force when the schedule's
// holds (its limits differ from the fields then); empty otherwise.
void limits_now_html(Text *out, const Summary *summary, const char *cgi);
// "12.30 GB free of 58.00 GB" for the file system holding `folder`; empty
// when it cannot be read.
void storage_html(Text *out, const char *folder);
