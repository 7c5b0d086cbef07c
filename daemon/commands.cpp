/*
 * Turns one line of text from a client into an engine call and a text answer. The caller first
 * asks command_readiness whether the bytes so far can be acted on, then passes them to
 * run_command, which tries the verbs in turn and appends to the reply. Changing commands also
 * leave the first line of their answer in a single notice slot, which the next "summary" or
 * "details" hands out and empties. Feed and URL commands go through function pointers that stay
 * null until they are set.
 */
#include "commands.h"

#include "engine.h"
#include "fenlow.h"
#include "status_order.h"
#include "torrent_lines.h"

#include <cstring>
#include <ctime>

namespace {

// The monotonic clock keeps a step of the wall clock from ageing a notice or keeping it alive.
double monotonic_now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double (*clock_now)() = monotonic_now;
void (*feed_report)(std::string *) = nullptr;
bool (*feed_command)(const char *, size_t, std::string *) = nullptr;
void (*url_fetch)(const char *, size_t, std::string *) = nullptr;
void (*url_fetched)(uint32_t, std::string *) = nullptr;

// The last change's outcome, waiting for a page to show it once.
std::string notice;
// Has a meaning only while the notice is not empty.
double notice_at = 0;

// Keeps only the first line of the answer that starts at `from`, without its line feed, and
// overwrites a notice nobody has fetched. For "stop 7" answered with "done\n" the slot holds
// "stop", a tab and "done".
void hold_notice(const char *verb, const std::string &reply, size_t from) {
  size_t end = reply.find('\n', from);
  notice.assign(verb);
  notice.push_back('\t');
  notice.append(reply, from, end == std::string::npos ? std::string::npos : end - from);
  notice_at = clock_now();
}

// "notice VERB TEXT", once, while it is fresh.
void hand_out_notice(std::string *reply) {
  if (notice.empty()) return;
  if (clock_now() - notice_at <= NOTICE_SECONDS) {
    reply->append("notice\t");
    reply->append(notice);
    reply->push_back('\n');
  }
  // Cleared even when it was too old to show, so a stale notice is not looked at twice.
  notice.clear();
}

void summary(std::string *reply) {
  hand_out_notice(reply);
  const DaemonSettings *settings = engine_settings();
  if (settings) {
    detail_line(reply, {"uploadlimit", std::to_string(settings->upload_limit)});
    detail_line(reply, {"downloadlimit", std::to_string(settings->download_limit)});
    detail_line(reply, {"torrentactive", std::to_string(settings->torrent_active)});
    detail_line(reply, {"newtorrenturl", settings->new_torrent_url});
  }
  // The pair of speed limits in force, as "getlimits" ends with it: the
  // pages' headers show this one, not the options page's pair alone.
  if (engine_extra_settings()) {
    ScheduleNow now = engine_schedule_now();
    detail_line(reply, {"now", now.clock_unset ? "unset" : now.alternative ? "alternative" : "normal",
                        std::to_string(now.upload), std::to_string(now.download), std::to_string(now.until)});
    // Slow mode: the alternative pair switched on by hand, whatever the schedule.
    detail_line(reply, {"altnow", engine_extra_settings()->alt_now ? "on" : "off"});
  }
  if (feed_report) feed_report(reply);
}

typedef void (*TorrentAction)(uint32_t id, std::string *reply);

// Verbs that take a torrent identifier.
const struct {
  const char *word;
  TorrentAction act;
} torrent_verbs[] = {
    {"start", engine_start}, {"stop", engine_stop},     {"close", engine_close},
    {"moveup", engine_moveup}, {"scrape", engine_scrape}, {"info", engine_info},
    {"purge", engine_purge},   {"details", engine_details}, {"recheck", engine_recheck},
};

// Every command's first word, as far as it must arrive before acting.
const char *const command_openings[] = {"status",  "getopt",   "setopt ",  "init ",   "start ",
                                        "stop ",   "close ",   "moveup ",  "scrape ", "info ",
                                        "purge ",  "details ", "summary",  "orphans", "orphandel ",
                                        "getlimits", "setlimits ", "tlimits ", "setfiles ", "torrents", "labels ",
                                        "fetch ", "fetched ", "recheck ", "initstopped ",
                                        "feedlist", "feedtaken", "feedput ", "feeddel ", "feedforget "};

// The bytes come with a length and need not end in a zero, so the length is compared first and
// memcmp stays within them.
bool same(const char *text, size_t length, const char *word) {
  return length == strlen(word) && memcmp(text, word, length) == 0;
}

bool starts_with(const char *text, size_t length, const char *word) {
  size_t n = strlen(word);
  return length >= n && memcmp(text, word, n) == 0;
}

// The cast matters where char is signed: bytes from 128 up, as in UTF-8 names, would be negative
// and count as control characters.
bool has_control(const char *text, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 32 || c == 127) return true;
  }
  return false;
}

void set_options(const char *args, size_t length, bool cut, std::string *reply) {
  if (cut) {
    // The line lost its end on the way: its last value may be incomplete.
    const char *last_blank = static_cast<const char *>(memrchr(args, ' ', length));
    // Everything from the last blank on is dropped: "a 1 b 25" becomes "a 1 b", since 25 may have
    // been the start of 250. With no blank at all nothing is left to apply.
    length = last_blank ? static_cast<size_t>(last_blank - args) : 0;
  }
  // Works on a copy, so the engine sees the new values only through engine_apply_settings, and
  // only when settings_apply_line answers true.
  DaemonSettings updated = *engine_settings();
  std::string refused;
  // Marks where this command's own answer begins, so that the notice takes nothing that was in the
  // reply before.
  size_t from = reply->size();
  if (settings_apply_line(&updated, args, length, &refused)) {
    engine_apply_settings(&updated);
    reply->append("ok");
  } else {
    reply->append("no change");
  }
  if (!refused.empty()) reply->append("; refused: " + refused);
  reply->push_back('\n');
  hold_notice("setopt", *reply, from);
}

// "getlimits": the limits page's settings, one "name VALUE" line each (as
// "setlimits" takes them), then the pair of speed limits in force:
// "now normal|alternative|unset UPLOAD DOWNLOAD UNTIL" (KiB/s, UNTIL the
// wall-clock second of the next change, 0: none).
void get_limits(std::string *reply) {
  const ExtraSettings *s = engine_extra_settings();
  // Leaves the reply as it is; run_command then sends a bare line feed if it is empty.
  if (!s) return;
  std::string line;
  extra_settings_line(s, &line);
  size_t start = 0;
  // The line is pairs of words: each pair is one line of the answer.
  while (start < line.size()) {
    // Traced on "a 1 b 2": the first round has blank 1 and end 3 and gives "a" and "1"; the second
    // starts at 4, finds no further blank, takes end 7 and gives "b" and "2"; start 8 then ends
    // the loop.
    size_t blank = line.find(' ', start);
    size_t end = line.find(' ', blank + 1);
    if (end == std::string::npos) end = line.size();
    detail_line(reply, {std::string_view(line).substr(start, blank - start),
                        std::string_view(line).substr(blank + 1, end - blank - 1)});
    start = end + 1;
  }
  ScheduleNow now = engine_schedule_now();
  detail_line(reply, {"now", now.clock_unset ? "unset" : now.alternative ? "alternative" : "normal",
                      std::to_string(now.upload), std::to_string(now.download), std::to_string(now.until)});
}

void set_limits(const char *args, size_t length, std::string *reply) {
  ExtraSettings updated = *engine_extra_settings();
  std::string refused;
  bool changed = false;
  size_t from = reply->size();
  // Unlike "setopt", one refused value discards the whole line: the altered copy is dropped and
  // the engine is not called. All three outcomes, refusals too, become the notice.
  if (!extra_settings_apply(&updated, args, length, &refused, &changed)) {
    reply->append("refused: " + refused + "; nothing changed\n");
  } else if (changed) {
    engine_apply_extra_settings(&updated);
    reply->append("ok\n");
  } else {
    reply->append("no change\n");
  }
  hold_notice("setlimits", *reply, from);
}

// "tlimits ID ratio R seedhours T", either pair may be left out.
void torrent_limits(const char *args, size_t length, std::string *reply) {
  uint32_t id = 0;
  const char *rest = nullptr;
  size_t rest_length = 0;
  // The refusal has already been written by split_torrent_id. Neither it nor the one for bad
  // limits below replaces the waiting notice.
  if (!split_torrent_id(args, length, &id, &rest, &rest_length, reply)) return;
  TorrentLimits limits;
  if (!parse_torrent_limits(rest, rest_length, &limits)) {
    reply->append("refused: not a limit (\"ratio R seedhours T\", \"-\" for the global one); nothing changed\n");
    return;
  }
  size_t from = reply->size();
  engine_torrent_limits(id, &limits, reply);
  hold_notice("tlimits", *reply, from);
}

void set_files(const char *args, size_t length, std::string *reply) {
  const char *blank = static_cast<const char *>(memchr(args, ' ', length));
  uint32_t id = 0;
  if (!blank || !parse_torrent_id(args, static_cast<size_t>(blank - args), &id)) {
    reply->append("bad torrent identifier\n");
    return;
  }
  const char *choice = blank + 1;
  // For "12 snh" the identifier is 12, the choice begins at offset 3 and its length is 6 - 3 = 3.
  size_t choice_length = length - static_cast<size_t>(choice - args);
  // All letters are checked before the engine is called, so a bad one late in the list cannot
  // leave the choice half applied. An empty choice passes this loop and reaches the engine.
  for (size_t i = 0; i < choice_length; ++i) {
    if (choice[i] != 's' && choice[i] != 'n' && choice[i] != 'h') {
      reply->append("refused: a file's choice is s (skip), n (normal) or h (high); nothing changed\n");
      return;
    }
  }
  size_t from = reply->size();
  engine_set_files(id, choice, choice_length, reply);
  hold_notice("setfiles", *reply, from);
}

// "init" and "initstopped" answer alike and leave the same notice.
void add_torrent(const char *argument, size_t length, void (*add)(const char *, size_t, std::string *),
                 std::string *reply) {
  size_t from = reply->size();
  if (length == 0)
    reply->append("no torrent file named\n");
  else
    add(argument, length, reply);
  // An `add` that wrote nothing is answered with "done", so the client and the notice both get a
  // line.
  if (reply->size() == from) reply->append("done\n");
  hold_notice("init", *reply, from);
}

}  // namespace

// Reads "name value" pairs and writes to `limits` only when the whole text is good. A pair left
// out keeps what a new TorrentLimits holds, and a name given twice takes its last value. Empty
// text is refused, as are an unknown name and a name without a value.
bool parse_torrent_limits(const char *text, size_t length, TorrentLimits *limits) {
  TorrentLimits parsed;
  const char *p = text;
  const char *end = text + length;
  bool any = false;
  while (p < end) {
    const char *name_end = static_cast<const char *>(memchr(p, ' ', static_cast<size_t>(end - p)));
    if (!name_end) return false;
    const char *value = name_end + 1;
    const char *value_end = static_cast<const char *>(memchr(value, ' ', static_cast<size_t>(end - value)));
    if (!value_end) value_end = end;
    size_t n = static_cast<size_t>(name_end - p), v = static_cast<size_t>(value_end - value);
    bool global = v == 1 && value[0] == '-';
    uint32_t number = 0;
    if (same(p, n, "ratio")) {
      if (!global && !parse_ratio(value, v, &number)) return false;
      parsed.ratio = global ? LIMIT_GLOBAL : number;
    } else if (same(p, n, "seedhours")) {
      if (!global && !parse_whole(value, v, 0, SEED_HOURS_MAX, &number)) return false;
      parsed.hours = global ? LIMIT_GLOBAL : number;
    } else {
      return false;
    }
    any = true;
    // Steps over the blank to the next name: in "ratio 2 seedhours 24" the value ends at 7 and the
    // next name starts at 8. A single trailing blank lands on the end and is accepted.
    p = value_end < end ? value_end + 1 : end;
  }
  if (!any) return false;
  *limits = parsed;
  return true;
}

// Splits "7 ratio 2" into identifier 7 and the 7 bytes "ratio 2". Without a blank the whole text
// is the identifier, and the rest is empty but not null. On a bad identifier it writes the refusal
// itself and leaves the outputs untouched.
bool split_torrent_id(const char *args, size_t length, uint32_t *id, const char **rest, size_t *rest_length,
                      std::string *reply) {
  const char *blank = static_cast<const char *>(memchr(args, ' ', length));
  size_t id_length = blank ? static_cast<size_t>(blank - args) : length;
  if (!parse_torrent_id(args, id_length, id)) {
    reply->append("bad torrent identifier\n");
    return false;
  }
  *rest = blank ? blank + 1 : args + length;
  *rest_length = blank ? length - id_length - 1 : 0;
  return true;
}

bool parse_torrent_id(const char *text, size_t length, uint32_t *id) {
  // UINT32_MAX, 4294967295, has ten digits. Ten digits at most fit easily in the 64-bit sum, so
  // the range check after the loop cannot be fooled by an overflow.
  if (length == 0 || length > 10) return false;
  uint64_t value = 0;
  for (size_t i = 0; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  if (value > UINT32_MAX) return false;
  *id = static_cast<uint32_t>(value);
  return true;
}

// Decides from an unfinished input whether to act now, wait briefly for more, or insist on a line
// feed. Empty input is a prefix of every opening and so waits briefly.
CommandReadiness command_readiness(const char *bytes, size_t length) {
  if (memchr(bytes, '\n', length)) return COMMAND_READY;
  // Has to come before the openings, where "setopt " would only earn a brief wait: without its
  // line feed, set_options throws the last value away.
  if (starts_with(bytes, length, "setopt")) return COMMAND_WAIT_FOR_LINE;
  // Complete words must be tested before the loop, which takes a full word for a possible
  // beginning and would delay its answer.
  if (same(bytes, length, "status") || same(bytes, length, "getopt") || same(bytes, length, "summary") ||
      same(bytes, length, "orphans") || same(bytes, length, "getlimits") || same(bytes, length, "torrents") ||
      same(bytes, length, "feedlist") || same(bytes, length, "feedtaken"))
    return COMMAND_READY;
  for (const char *opening : command_openings) {
    size_t n = strlen(opening);
    // Covers a first word that is still incomplete: "star" may yet become "start ". The next test
    // covers the argument, as "start 4" may yet become "start 42".
    if (length <= n && memcmp(bytes, opening, length) == 0) return COMMAND_WAIT_BRIEFLY;
    // A verb's argument may still be on its way (a script's second write):
    // it is complete with a line feed, the end of the input or a quiet moment.
    if (length > n && opening[n - 1] == ' ' && memcmp(bytes, opening, n) == 0) return COMMAND_WAIT_BRIEFLY;
  }
  return COMMAND_READY;  // nothing this daemon knows starts like this
}

// Acts on the first line only; bytes after its line feed are ignored. The status stream is not
// written here: the result tells the caller that it is wanted, and the reply stays as it was.
CommandResult run_command(const char *bytes, size_t length, std::string *reply) {
  const char *line_end = static_cast<const char *>(memchr(bytes, '\n', length));
  if (line_end) {
    length = static_cast<size_t>(line_end - bytes);
    if (length > 0 && bytes[length - 1] == '\r') --length;
  }
  // Checked before any verb, so no argument can carry a tab or another control character into an
  // engine call, a label or a notice.
  if (has_control(bytes, length)) {
    reply->append("unknown command\n");
    return COMMAND_REPLIED;
  }
  if (same(bytes, length, "status")) return COMMAND_STATUS_STREAM;
  // The null output means the order is only checked here. One that does not parse goes on down the
  // chain like any unknown word.
  if (starts_with(bytes, length, "status ") && status_order_parse(bytes + 7, length - 7, nullptr))
    return COMMAND_STATUS_STREAM;
  if (same(bytes, length, "getopt")) {
    settings_text(engine_settings(), reply);
    return COMMAND_REPLIED;
  }
  if (starts_with(bytes, length, "setopt ")) {
    // A missing line feed is passed on as `cut`, which makes set_options distrust the last value.
    set_options(bytes + 7, length - 7, line_end == nullptr, reply);
    return COMMAND_REPLIED;
  }
  if (same(bytes, length, "getlimits")) {
    get_limits(reply);
    if (reply->empty()) reply->append("\n");
    return COMMAND_REPLIED;
  }
  if (starts_with(bytes, length, "setlimits ")) {
    set_limits(bytes + 10, length - 10, reply);
    return COMMAND_REPLIED;
  }
  if (starts_with(bytes, length, "tlimits ")) {
    torrent_limits(bytes + 8, length - 8, reply);
    return COMMAND_REPLIED;
  }
  if (starts_with(bytes, length, "setfiles ")) {
    set_files(bytes + 9, length - 9, reply);
    return COMMAND_REPLIED;
  }
  if (same(bytes, length, "torrents")) {
    torrent_lines(reply);
    return COMMAND_REPLIED;
  }
  if (starts_with(bytes, length, "labels ")) {
    torrent_labels_set(bytes + 7, length - 7, reply);
    return COMMAND_REPLIED;
  }
  if (same(bytes, length, "summary")) {
    summary(reply);
    if (reply->empty()) reply->append("\n");
    return COMMAND_REPLIED;
  }
  if (same(bytes, length, "orphans")) {
    engine_orphans(reply);
    if (reply->empty()) reply->append("\n");
    return COMMAND_REPLIED;
  }
  if (starts_with(bytes, length, "orphandel ")) {
    size_t from = reply->size();
    engine_orphan_remove(bytes + 10, length - 10, reply);
    if (reply->size() == from) reply->append("done\n");
    hold_notice("orphandel", *reply, from);
    return COMMAND_REPLIED;
  }
  if (starts_with(bytes, length, "initstopped ")) {
    add_torrent(bytes + 12, length - 12, engine_init_stopped, reply);
    return COMMAND_REPLIED;
  }
  // The blank is part of the word, so "initstopped x" cannot match here, whichever of the two
  // tests comes first.
  if (starts_with(bytes, length, "init ")) {
    add_torrent(bytes + 5, length - 5, engine_init, reply);
    return COMMAND_REPLIED;
  }
  if (starts_with(bytes, length, "fetch ")) {
    if (!url_fetch)
      reply->append("refused: this fenlowd was built without the feed watcher and fetches no URL; "
                    "send the torrent file itself\n");
    else
      url_fetch(bytes + 6, length - 6, reply);
    return COMMAND_REPLIED;
  }
  if (starts_with(bytes, length, "fetched ")) {
    uint32_t ticket = 0;
    // A ticket has the same form as a torrent identifier: one to ten digits, no more than
    // UINT32_MAX.
    if (!parse_torrent_id(bytes + 8, length - 8, &ticket))
      reply->append("bad fetch ticket\n");
    else if (!url_fetched)
      reply->append("unknown fetch " + std::to_string(ticket) + "\n");
    else
      url_fetched(ticket, reply);
    return COMMAND_REPLIED;
  }
  // Asked before the torrent verbs; it must answer false for a command that is not its own, or
  // those verbs are never reached.
  if (feed_command && feed_command(bytes, length, reply)) return COMMAND_REPLIED;
  for (const auto &verb : torrent_verbs) {
    size_t n = strlen(verb.word);
    // The length test comes first and keeps bytes[n] within the input. For "start 12" n is 5, the
    // blank is at 5 and the identifier is the 2 bytes from 6.
    if (length <= n || memcmp(bytes, verb.word, n) != 0 || bytes[n] != ' ') continue;
    uint32_t id = 0;
    if (!parse_torrent_id(bytes + n + 1, length - n - 1, &id)) {
      reply->append("bad torrent identifier\n");
      return COMMAND_REPLIED;
    }
    size_t before = reply->size();
    verb.act(id, reply);
    if (reply->size() == before) reply->append("done\n");
    // "details" ends with the waiting notice and uses it up, "info" leaves it alone, and the other
    // verbs replace it with their own outcome.
    if (verb.act == engine_details)
      hand_out_notice(reply);
    else if (verb.act != engine_info)
      hold_notice(verb.word, *reply, before);
    return COMMAND_REPLIED;
  }
  reply->append("unknown command\n");
  return COMMAND_REPLIED;
}

// Joins the fields with tabs into one line. Control characters inside a field become blanks, since
// a tab or line feed in a torrent's name would otherwise read as another field or line.
void detail_line(std::string *reply, std::initializer_list<std::string_view> fields) {
  bool first = true;
  for (std::string_view field : fields) {
    if (!first) reply->push_back('\t');
    first = false;
    for (char c : field) {
      unsigned char u = static_cast<unsigned char>(c);
      reply->push_back(u < 32 || u == 127 ? ' ' : c);
    }
  }
  reply->push_back('\n');
}

// Null brings the monotonic clock back.
void notice_clock_for_tests(double (*now)()) { clock_now = now ? now : monotonic_now; }

void set_feed_report(void (*report)(std::string *reply)) { feed_report = report; }

void set_feed_commands(bool (*command)(const char *bytes, size_t length, std::string *reply)) {
  feed_command = command;
}

// With a null `fetch` the command "fetch" is refused with an explanation; with a null `fetched`
// each valid ticket is answered as unknown.
void set_url_fetcher(void (*fetch)(const char *, size_t, std::string *), void (*fetched)(uint32_t, std::string *)) {
  url_fetch = fetch;
  url_fetched = fetched;
}
