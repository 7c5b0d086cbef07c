#include "commands.h"

#include "engine.h"

#include <cstring>

namespace {

typedef void (*TorrentAction)(uint32_t id, std::string *reply);

// Verbs that take a torrent identifier.
const struct {
  const char *word;
  TorrentAction act;
} torrent_verbs[] = {
    {"start", engine_start}, {"stop", engine_stop},     {"close", engine_close},
    {"moveup", engine_moveup}, {"scrape", engine_scrape}, {"info", engine_info},
};

// Every command's first word, as far as it must arrive before acting.
const char *const command_openings[] = {"status", "getopt", "setopt ", "init ",   "start ",
                                        "stop ",  "close ", "moveup ", "scrape ", "info "};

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
  if (settings_apply_line(&updated, args, length)) {
    engine_apply_settings(&updated);
    reply->append("ok\n");
  } else {
    reply->append("no change\n");
  }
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
  if (same(bytes, length, "status") || same(bytes, length, "getopt")) return COMMAND_READY;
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
  if (starts_with(bytes, length, "init ")) {
    if (length == 5)
      reply->append("no torrent file named\n");
    else
      engine_init(bytes + 5, length - 5, reply);
    if (reply->empty()) reply->append("done\n");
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
    return COMMAND_REPLIED;
  }
  reply->append("unknown command\n");
  return COMMAND_REPLIED;
}
