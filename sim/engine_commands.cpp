// engine.h for fenlowd-sim: the model moves on to the present moment before
// every answer, so figures change between two looks at the status page.
#include "engine.h"

#include "bencode.h"
#include "sim_engine.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Null until sim_engine_use sets it, which has to happen before any function that works on the
// model, as they use the pointer without a test. The caller keeps ownership and must keep the
// state alive.
SimState *sim = nullptr;
// When false, catch_up leaves both clocks alone and time moves only when the owner of the state
// advances it.
bool follow_clock = true;

void append_format(std::string *reply, const char *format, ...) __attribute__((format(printf, 2, 3)));
void append_format(std::string *reply, const char *format, ...) {
  char line[1600];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (n > 0) reply->append(line, static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1);
}

// The monotonic clock does not jump when the date is changed. The model must have been started on
// this same clock, or the first step would cover the gap between the two.
double monotonic_seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// wall_clock is set first because sim_advance stamps activity dates and decides the speed schedule
// from it. On a frozen model only wall_clock changes, since sim_advance returns at once.
void catch_up() {
  if (!follow_clock) return;
  sim->wall_clock = static_cast<uint64_t>(time(nullptr));
  sim_advance(sim, monotonic_seconds());
}

// A torrent command on a torrent that exists, or the reply that it does not.
SimTorrent *command_target(uint32_t id, std::string *reply) {
  catch_up();
  SimTorrent *t = sim_find(sim, id);
  if (!t) append_format(reply, "unknown torrent\n");
  return t;
}

// command_target has already answered for an unknown id, so the result of act is not needed. Its
// pointer is not kept, as act may shift the list.
void simple_command(bool (*act)(SimState *, uint32_t), uint32_t id, std::string *reply) {
  if (!command_target(id, reply)) return;
  act(sim, id);
  append_format(reply, "ok\n");
}

// Reads a regular file of at most SIM_MAX_TORRENT_FILE bytes.
bool read_small_file(const char *path, std::string *content) {
  // O_NONBLOCK matters for a FIFO: open returns at once instead of waiting, and S_ISREG then
  // refuses it.
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
            static_cast<uint64_t>(st.st_size) <= SIM_MAX_TORRENT_FILE;
  if (ok) {
    content->resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < content->size()) {
      ssize_t n = read(fd, &(*content)[got], content->size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    content->resize(got);
  }
  close(fd);
  return ok;
}

// A stand-in for the info-hash: the same file gives the same torrent.
void content_hash(const char *bytes, size_t length, uint8_t hash[20]) {
  // Uses the same steps and constants as content_hash in commands.cpp, so a file gets the same id
  // by either way in.
  uint64_t h = 14695981039346656037ull;
  for (size_t i = 0; i < length; ++i) {
    h ^= static_cast<unsigned char>(bytes[i]);
    h *= 1099511628211ull;
  }
  for (int i = 0; i < 20; ++i) {
    h ^= h >> 31;
    h *= 0x94d049bb133111ebull;
    hash[i] = static_cast<uint8_t>(h >> 56);
  }
}

// The common end of engine_init and engine_add_torrent_data. torrent_file is not opened here; it
// is stored as the torrent's file name and shown in the error text. The result is true only once
// the torrent is in the list.
bool add_torrent(const char *bytes, size_t length, const char *torrent_file, std::string *reply) {
  catch_up();
  TorrentMeta meta;
  if (!parse_torrent(reinterpret_cast<const unsigned char *>(bytes), length, &meta)) {
    append_format(reply, "not a torrent file: %s\n", torrent_file);
    return false;
  }
  uint8_t hash[20];
  content_hash(bytes, length, hash);
  SimTorrent probe;
  memcpy(probe.hash, hash, sizeof hash);
  // Tested before sim_add, which answers a known id and a full list alike with null.
  if (sim_find(sim, sim_id(&probe))) {
    append_format(reply, "torrent already loaded\n");
    return false;
  }
  SimTorrent *t = sim_add(sim, hash, meta.name, torrent_file, meta.total_size, meta.piece_size, meta.file_count);
  if (!t) {
    append_format(reply, "too many torrents\n");
    return false;
  }
  uint32_t id = sim_id(t);
  sim_start(sim, id);
  append_format(reply, "ok %u\n", id);
  return true;
}

}  // namespace

void sim_engine_use(SimState *state, bool follow) {
  sim = state;
  follow_clock = follow;
}

// Hands out the live model, so torrent pointers found in it hold only until a close or moveup
// changes the list.
SimState *sim_engine_now() {
  catch_up();
  return sim;
}

size_t engine_torrent_count() {
  catch_up();
  return static_cast<size_t>(sim->count);
}

// Leaves the clock alone, unlike engine_torrent_count, so records read one after another behind a
// single count show the same moment. A position past the end returns false and leaves both records
// unwritten.
bool engine_torrent_records(size_t position, fl_stat_t *stat, fl_info_t *info) {
  if (position >= static_cast<size_t>(sim->count)) return false;
  sim_fill_records(sim, &sim->torrents[position], stat, info);
  return true;
}

void engine_start(uint32_t id, std::string *reply) { simple_command(sim_start, id, reply); }
void engine_stop(uint32_t id, std::string *reply) { simple_command(sim_stop, id, reply); }
void engine_close(uint32_t id, std::string *reply) { simple_command(sim_close, id, reply); }
void engine_moveup(uint32_t id, std::string *reply) { simple_command(sim_moveup, id, reply); }
// A simulated torrent's data is always what it claims.
void engine_recheck(uint32_t id, std::string *reply) {
  if (command_target(id, reply)) append_format(reply, "ok\n");
}

void engine_scrape(uint32_t id, std::string *reply) {
  SimTorrent *t = command_target(id, reply);
  if (!t) return;
  sim_scrape(sim, id);
  append_format(reply, "seeders %d leechers %d\n", t->seeders, t->leechers);
}

void engine_info(uint32_t id, std::string *reply) {
  SimTorrent *t = command_target(id, reply);
  if (!t) return;
  static fl_stat_t stat;
  static fl_info_t info;
  sim_fill_records(sim, t, &stat, &info);
  append_format(reply, "name %s\nhash %s\nsize %llu\nprogress %.2f\nstatus %d\nerror %d\nfiles %d\n", info.name,
                info.hashString, static_cast<unsigned long long>(info.totalSize),
                static_cast<double>(stat.progress) * 100.0, stat.status, stat.error, info.fileCount);
}

// The simulation has no stopped add: the torrent is added as "init" adds it.
void engine_init_stopped(const char *argument, size_t length, std::string *reply) {
  engine_init(argument, length, reply);
}

void engine_init(const char *argument, size_t length, std::string *reply) {
  // Tested ahead of the path rules, since a magnet link would otherwise be tried as a file name or
  // refused for its length.
  if (length >= 7 && memcmp(argument, "magnet:", 7) == 0) {
    append_format(reply, "magnet links are not simulated\n");
    return;
  }
  if (length == 0 || length >= 1024 || memchr(argument, '\0', length)) {
    append_format(reply, "cannot read torrent file\n");
    return;
  }
  char path[1024];
  memcpy(path, argument, length);
  path[length] = '\0';
  std::string content;
  if (!read_small_file(path, &content)) {
    append_format(reply, "cannot read %s\n", path);
    return;
  }
  add_torrent(content.data(), content.size(), path, reply);
}

bool engine_add_torrent_data(const char *bytes, size_t length, const char *origin, std::string *reply) {
  return add_torrent(bytes, length, origin, reply);
}

bool engine_add_magnet(const char *, size_t, const char *, std::string *reply) {
  append_format(reply, "magnet links are not simulated\n");
  return false;
}

// Points into the live model, so a later engine_apply_settings changes what the holder of the
// pointer sees.
const DaemonSettings *engine_settings() { return &sim->settings; }

void engine_apply_settings(const DaemonSettings *updated) {
  // The time that has passed is worked off under the old limits before the new ones take over.
  catch_up();
  sim->settings = *updated;
}

// -1 is no valid descriptor: the model has nothing to wait for and moves only when it is called.
int engine_wakeup_fd() { return -1; }

void engine_tick(double) { catch_up(); }

void engine_shutdown() {}
