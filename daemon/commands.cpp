#include "commands.h"

#include "engine.h"
#include "fenlow.h"

#include <cstring>
#include <ctime>

namespace {

double monotonic_now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double (*clock_now)() = monotonic_now;
void (*feed_report)(std::string *) = nullptr;

// The last change's outcome, waiting for a page to show it once.
std::string notice;
double notice_at = 0;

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
    {"purge", engine_purge},   {"details", engine_details},
};

// Every command's first word, as far as it must arrive before acting.
const char *const command_openings[] = {"status",  "getopt",   "setopt ",  "init ",   "start ",
                                        "stop ",   "close ",   "moveup ",  "scrape ", "info ",
                                        "purge ",  "details ", "summary",  "orphans", "orphandel "};

bool same(const char *text, size_t length, const char *word) {
  return length == strlen(word) && memcmp(text, word, length) == 0;
}

bool starts_with(const char *text, size_t length, const char *word) {
  size_t n = strlen(word);
  return length >= n && memcmp(text, word, n) == 0;
}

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
    length = last_blank ? static_cast<size_t>(last_blank - args) : 0;
  }
  DaemonSettings updated = *engine_settings();
  std::string refused;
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

}  // namespace

bool parse_torrent_id(const char *text, size_t length, uint32_t *id) {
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

CommandReadiness command_readiness(const char *bytes, size_t length) {
  if (memchr(bytes, '\n', length)) return COMMAND_READY;
  if (starts_with(bytes, length, "setopt")) return COMMAND_WAIT_FOR_LINE;
  if (same(bytes, length, "status") || same(bytes, length, "getopt") || same(bytes, length, "summary") ||
      same(bytes, length, "orphans"))
    return COMMAND_READY;
  for (const char *opening : command_openings) {
    size_t n = strlen(opening);
    if (length <= n && memcmp(bytes, opening, length) == 0) return COMMAND_WAIT_BRIEFLY;
    // A verb's argument may still be on its way (a script's second write):
    // it is complete with a line feed, the end of the input or a quiet moment.
    if (length > n && opening[n - 1] == ' ' && memcmp(bytes, opening, n) == 0) return COMMAND_WAIT_BRIEFLY;
  }
  return COMMAND_READY;  // nothing this daemon knows starts like this
}

CommandResult run_command(const char *bytes, size_t length, std::string *reply) {
  const char *line_end = static_cast<const char *>(memchr(bytes, '\n', length));
  if (line_end) {
    length = static_cast<size_t>(line_end - bytes);
    if (length > 0 && bytes[length - 1] == '\r') --length;
  }
  if (has_control(bytes, length)) {
    reply->append("unknown command\n");
    return COMMAND_REPLIED;
  }
  if (same(bytes, length, "status")) return COMMAND_STATUS_STREAM;
  if (same(bytes, length, "getopt")) {
    settings_text(engine_settings(), reply);
    return COMMAND_REPLIED;
  }
  if (starts_with(bytes, length, "setopt ")) {
    set_options(bytes + 7, length - 7, line_end == nullptr, reply);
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
  if (starts_with(bytes, length, "init ")) {
    size_t from = reply->size();
    if (length == 5)
      reply->append("no torrent file named\n");
    else
      engine_init(bytes + 5, length - 5, reply);
    if (reply->size() == from) reply->append("done\n");
    hold_notice("init", *reply, from);
    return COMMAND_REPLIED;
  }
  for (const auto &verb : torrent_verbs) {
    size_t n = strlen(verb.word);
    if (length <= n || memcmp(bytes, verb.word, n) != 0 || bytes[n] != ' ') continue;
    uint32_t id = 0;
    if (!parse_torrent_id(bytes + n + 1, length - n - 1, &id)) {
      reply->append("bad torrent identifier\n");
      return COMMAND_REPLIED;
    }
    size_t before = reply->size();
    verb.act(id, reply);
    if (reply->size() == before) reply->append("done\n");
    if (verb.act == engine_details)
      hand_out_notice(reply);
    else if (verb.act != engine_info)
      hold_notice(verb.word, *reply, before);
    return COMMAND_REPLIED;
  }
  reply->append("unknown command\n");
  return COMMAND_REPLIED;
}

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

void notice_clock_for_tests(double (*now)()) { clock_now = now ? now : monotonic_now; }

void set_feed_report(void (*report)(std::string *reply)) { feed_report = report; }
