// An engine that only records what the front asked of it, so the front's
// tests see exactly which engine call a command turned into.
#include "fake_engine.h"

#include <cstdio>

// Calls are appended in order, each closed by a semicolon: starting and then stopping torrent 7
// leaves "start 7;stop 7;".
std::string fake_calls;
DaemonSettings fake_settings;
// How many torrents the engine claims to have. fake_rows may hold fewer; the positions beyond it
// get only a status and a hash byte.
size_t fake_torrents = 0;
int fake_ticks = 0;
std::vector<FakeRow> fake_rows;

namespace {

// Appends to the reply without clearing it, so text that the caller already put there stays in
// front.
void record(const char *verb, uint32_t id, std::string *reply) {
  char line[64];
  snprintf(line, sizeof line, "%s %u;", verb, static_cast<unsigned>(id));
  fake_calls += line;
  reply->append("ok\n");
}

}  // namespace

// These globals outlive a single test, so a test that needs a known state calls this first. The
// upload limit is 100 and the download limit 0, so mixing up the two shows.
void fake_reset() {
  fake_calls.clear();
  fake_settings = DaemonSettings{};
  fake_settings.upload_limit = 100;
  fake_settings.download_limit = 0;
  fake_settings.port = 6881;
  fake_settings.torrent_active = 3;
  snprintf(fake_settings.new_torrent_url, sizeof fake_settings.new_torrent_url, "%s", "http://feed/x");
  fake_torrents = 0;
  fake_extra = ExtraSettings{};
  fake_ticks = 0;
  fake_rows.clear();
}

size_t engine_torrent_count() { return fake_torrents; }

bool engine_torrent_records(size_t position, fl_stat_t *stat, fl_info_t *info) {
  if (position >= fake_torrents) return false;
  stat->status = FL_STATUS_DOWNLOAD;
  // Only the first hash byte is set, and it wraps at 256: positions 0 and 256 get the same one.
  // The other bytes stay as the caller left them.
  info->hash[0] = static_cast<uint8_t>(position);
  if (position < fake_rows.size()) {
    const FakeRow &row = fake_rows[position];
    // A name longer than the field is cut, and still ends in a NUL.
    snprintf(info->name, sizeof info->name, "%s", row.name);
    info->totalSize = row.size;
    stat->progress = row.progress;
    stat->rateDownload = row.down;
    stat->rateUpload = row.up;
    stat->downloaded = row.downloaded;
    stat->uploaded = row.uploaded;
    stat->startDate = row.added;
  }
  return true;
}

void engine_start(uint32_t id, std::string *reply) { record("start", id, reply); }
void engine_stop(uint32_t id, std::string *reply) { record("stop", id, reply); }
void engine_close(uint32_t id, std::string *reply) { record("close", id, reply); }
void engine_moveup(uint32_t id, std::string *reply) { record("moveup", id, reply); }
void engine_scrape(uint32_t id, std::string *reply) { record("scrape", id, reply); }
void engine_recheck(uint32_t id, std::string *reply) { record("recheck", id, reply); }
void engine_info(uint32_t, std::string *) { fake_calls += "info;"; }  // answers nothing: the front must

// The argument is taken by its length and needs no NUL. The brackets make stray spaces at either
// end visible in the record.
void engine_init(const char *argument, size_t length, std::string *reply) {
  fake_calls += "init [" + std::string(argument, length) + "];";
  reply->append("ok\n");
}

// Unlike engine_init, the reply has a second line with an id, which is 7 whatever the argument.
void engine_init_stopped(const char *argument, size_t length, std::string *reply) {
  fake_calls += "initstopped [" + std::string(argument, length) + "];";
  reply->append("ok\nid 7\n");
}

// Both refuse without leaving a record or a reply.
bool engine_add_torrent_data(const char *, size_t, const char *, std::string *) { return false; }
bool engine_add_magnet(const char *, size_t, const char *, std::string *) { return false; }

const DaemonSettings *engine_settings() { return &fake_settings; }

// The settings are copied into the same object, so a pointer from engine_settings stays valid and
// shows the new values.
void engine_apply_settings(const DaemonSettings *updated) {
  fake_calls += "apply;";
  fake_settings = *updated;
}

int engine_wakeup_fd() { return -1; }
void engine_tick(double) { ++fake_ticks; }
void engine_shutdown() {}

void engine_purge(uint32_t id, std::string *reply) { record("purge", id, reply); }
void engine_details(uint32_t id, std::string *reply) { record("details", id, reply); }
// The reply is fixed: engine_orphan_remove records its call but does not shorten this list.
void engine_orphans(std::string *reply) { fake_calls += "orphans;"; reply->append("orphan\t5\tleft over\n"); }
void engine_orphan_remove(const char *name, size_t length, std::string *reply) {
  fake_calls += "orphandel [" + std::string(name, length) + "];";
  reply->append("ok\n");
}

ExtraSettings fake_extra;

const ExtraSettings *engine_extra_settings() { return &fake_extra; }
// Recorded as "applylimits;", which tells it apart from the "apply;" of engine_apply_settings.
void engine_apply_extra_settings(const ExtraSettings *updated) {
  fake_calls += "applylimits;";
  fake_extra = *updated;
}
// Reads the limits afresh on each call, so a change made through engine_apply_settings shows here
// at once.
ScheduleNow engine_schedule_now() {
  ScheduleNow now;
  now.upload = fake_settings.upload_limit;
  now.download = fake_settings.download_limit;
  return now;
}
void engine_torrent_limits(uint32_t id, const TorrentLimits *limits, std::string *reply) {
  fake_calls += "tlimits " + std::to_string(id) + " " + std::to_string(limits->ratio) + " " +
                std::to_string(limits->hours) + ";";
  reply->append("ok\n");
}
void engine_set_files(uint32_t id, const char *choice, size_t length, std::string *reply) {
  fake_calls += "setfiles " + std::to_string(id) + " " + std::string(choice, length) + ";";
  reply->append("ok\n");
}

// Answers the one id that engine_init_stopped hands out, independent of fake_torrents and
// fake_rows.
void engine_torrent_lines(std::string *reply) {
  fake_calls += "torrents;";
  reply->append("torrent\t7\n");
}
