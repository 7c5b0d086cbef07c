// libFuzzer target for the daemon's command parsing: one input is the bytes
// a client sent on one connection. The front decides when to act on them,
// runs the command against a stub engine that only checks what it is
// handed, and applies the same bytes as a "setopt" line to settings that
// must stay valid whatever arrives.
//
// Input layout: byte 0 chooses the starting settings' URL length (0..255,
// so a value close to the longest kept is reached); the rest are the bytes.
#include "commands.h"
#include "engine.h"
#include "records.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

namespace {

DaemonSettings current;
ExtraSettings current_extra;

void check_settings(const DaemonSettings *s) {
  if (s->port < 1 || s->port > 65535) abort();
  if (s->torrent_active < 1) abort();
  size_t url = strnlen(s->new_torrent_url, sizeof s->new_torrent_url);
  if (url > SETTINGS_URL_MAX) abort();
  for (size_t i = 0; i < url; ++i)
    if (static_cast<unsigned char>(s->new_torrent_url[i]) <= ' ') abort();
  std::string text;
  settings_text(s, &text);
  if (text.size() > 1023) abort();  // the panel reads the answer in one 1023-byte read
}

void torrent_command(uint32_t, std::string *reply) { reply->append("ok\n"); }

}  // namespace

size_t engine_torrent_count() { return 0; }
bool engine_torrent_records(size_t, fl_stat_t *, fl_info_t *) { return false; }
void engine_init_stopped(const char *argument, size_t length, std::string *reply) {
  engine_init(argument, length, reply);
}
void engine_start(uint32_t id, std::string *reply) { torrent_command(id, reply); }
void engine_stop(uint32_t id, std::string *reply) { torrent_command(id, reply); }
void engine_close(uint32_t id, std::string *reply) { torrent_command(id, reply); }
void engine_moveup(uint32_t id, std::string *reply) { torrent_command(id, reply); }
void engine_scrape(uint32_t id, std::string *reply) { torrent_command(id, reply); }
void engine_info(uint32_t, std::string *) {}
void engine_purge(uint32_t id, std::string *reply) { torrent_command(id, reply); }
void engine_details(uint32_t id, std::string *reply) { torrent_command(id, reply); }
void engine_orphans(std::string *reply) { detail_line(reply, {"orphan", "1", "x"}); }
void engine_orphan_remove(const char *, size_t, std::string *reply) { reply->append("ok\n"); }
void engine_init(const char *argument, size_t length, std::string *reply) {
  // The promise to the engine: a non-empty argument without control bytes.
  if (length == 0) abort();
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(argument[i]);
    if (c < 32 || c == 127) abort();
  }
  reply->append("ok\n");
}
bool engine_add_torrent_data(const char *, size_t, const char *, std::string *) { return false; }
bool engine_add_magnet(const char *, size_t, const char *, std::string *) { return false; }
const DaemonSettings *engine_settings() { return &current; }
void engine_apply_settings(const DaemonSettings *updated) {
  check_settings(updated);
  current = *updated;
}
const ExtraSettings *engine_extra_settings() { return &current_extra; }
void engine_apply_extra_settings(const ExtraSettings *updated) { current_extra = *updated; }
ScheduleNow engine_schedule_now() { return ScheduleNow{}; }
void engine_torrent_limits(uint32_t id, const TorrentLimits *, std::string *reply) { torrent_command(id, reply); }
void engine_set_files(uint32_t id, const char *, size_t, std::string *reply) { torrent_command(id, reply); }
void engine_recheck(uint32_t id, std::string *reply) { torrent_command(id, reply); }
void torrent_lines(std::string *reply) { detail_line(reply, {"session", "x", "1"}); }
void torrent_labels_set(const char *, size_t, std::string *reply) { reply->append("ok\n"); }
int engine_wakeup_fd() { return -1; }
void engine_tick(double) {}
void engine_shutdown() {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  memset(&current, 0, sizeof current);
  current.upload_limit = 10;
  current.port = 6881;
  current.torrent_active = 2;
  memset(current.new_torrent_url, 'u', data[0] * SETTINGS_URL_MAX / 255);
  const char *bytes = reinterpret_cast<const char *>(data + 1);
  size_t length = size - 1;

  command_readiness(bytes, length);
  std::string reply;
  if (run_command(bytes, length, &reply) == COMMAND_REPLIED && reply.empty()) abort();
  // The panel reads a command's answer in one 1023-byte read; the answers it
  // reads whole, up to a larger bound, are the listings of its own pages.
  size_t bound = 1023;
  for (const auto &[verb, limit] : {std::pair<const char *, size_t>{"summary", 16384}, {"getlimits", 4096},
                                    {"setlimits", 8192}, {"details", 1u << 20}, {"orphans", 1u << 20}}) {
    size_t n = strlen(verb);
    if (length >= n && memcmp(bytes, verb, n) == 0) bound = limit;
  }
  if (reply.size() > bound) abort();

  DaemonSettings updated = current;
  settings_apply_line(&updated, bytes, length);
  check_settings(&updated);

  // The same bytes as a text for a record field, cut to a field of the
  // size given by the length's low byte.
  char field[256];
  size_t room = 1 + (length & 0xff);
  copy_text_field(field, room, bytes, length);
  if (field[room - 1] != '\0') abort();
  return 0;
}
