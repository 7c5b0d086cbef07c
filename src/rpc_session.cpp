// The protocol's session methods: session-get, session-set, session-stats
// and free-space, carried out with the daemon's settings, limits and
// schedule commands.
#include "channel.h"
#include "paths.h"
#include "request.h"
#include "rpc_methods.h"
#include "status_stream.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/statvfs.h>

namespace rpc_method {
namespace {

constexpr long long LIMIT_MAX_KIB = 1048576;  // the daemon's largest speed limit

// The protocol's day bits (Sunday 1, Monday 2 ... Saturday 64) and the
// daemon's (Monday 1 ... Sunday 64).
int protocol_days(int days) { return ((days & 0x3f) << 1) | ((days >> 6) & 1); }
// The inverse of protocol_days: Sunday moves from the lowest bit to bit 6 and the other days move
// down one. Sunday and Monday are 3 in the protocol, which gives 1 | 64 = 65 here, and
// protocol_days(65) gives 2 | 1 = 3 again.
int daemon_days(int days) { return ((days >> 1) & 0x3f) | ((days & 1) << 6); }

// Ties a protocol name to the case of session_value that writes it. An entry without a case there
// would leave a key with no value and spoil the JSON.
struct SessionKey {
  const char *name;
  int kind;
};
// The numbers only link the table to the switch, so their order carries no meaning.
enum { K_ALT_DOWN, K_ALT_UP, K_ALT_ENABLED, K_ALT_TIME_ENABLED, K_ALT_BEGIN, K_ALT_END, K_ALT_DAY, K_DOWN,
       K_DOWN_ENABLED, K_UP, K_UP_ENABLED, K_PORT, K_QUEUE_SIZE, K_QUEUE_ENABLED, K_RATIO, K_RATIO_LIMITED,
       K_IDLE, K_IDLE_ENABLED, K_DOWNLOAD_DIR, K_START_ADDED, K_RPC_VERSION, K_RPC_MINIMUM, K_RPC_SEMVER,
       K_VERSION, K_SESSION_ID, K_UNITS, K_PEER_LIMIT };
// session_get walks this table from the top, so its order is the order of the fields in the
// answer.
const SessionKey session_keys[] = {
    {"alt-speed-down", K_ALT_DOWN},
    {"alt-speed-up", K_ALT_UP},
    {"alt-speed-enabled", K_ALT_ENABLED},
    {"alt-speed-time-enabled", K_ALT_TIME_ENABLED},
    {"alt-speed-time-begin", K_ALT_BEGIN},
    {"alt-speed-time-end", K_ALT_END},
    {"alt-speed-time-day", K_ALT_DAY},
    {"speed-limit-down", K_DOWN},
    {"speed-limit-down-enabled", K_DOWN_ENABLED},
    {"speed-limit-up", K_UP},
    {"speed-limit-up-enabled", K_UP_ENABLED},
    {"peer-port", K_PORT},
    {"download-queue-size", K_QUEUE_SIZE},
    {"download-queue-enabled", K_QUEUE_ENABLED},
    {"seedRatioLimit", K_RATIO},
    {"seedRatioLimited", K_RATIO_LIMITED},
    {"idle-seeding-limit", K_IDLE},
    {"idle-seeding-limit-enabled", K_IDLE_ENABLED},
    {"download-dir", K_DOWNLOAD_DIR},
    {"start-added-torrents", K_START_ADDED},
    {"rpc-version", K_RPC_VERSION},
    {"rpc-version-minimum", K_RPC_MINIMUM},
    {"rpc-version-semver", K_RPC_SEMVER},
    {"version", K_VERSION},
    {"session-id", K_SESSION_ID},
    {"units", K_UNITS},
    {"peer-limit-global", K_PEER_LIMIT},
};

// The completed folder without its trailing slash: where finished
// downloads are, so what clients know as the download folder.
void download_dir(char *out, size_t size) {
  snprintf(out, size, "%s", completed_dir);
  size_t length = strlen(out);
  // A path of one character is kept, so that "/" does not become an empty text; "/a/b/" becomes
  // "/a/b".
  if (length > 1 && out[length - 1] == '/') out[length - 1] = '\0';
}

void units(JsonOut &out) {
  static const char *const speed[] = {"KiB/s", "MiB/s", "GiB/s", "TiB/s"};
  static const char *const size[] = {"KiB", "MiB", "GiB", "TiB"};
  // The three arrays run in parallel: lists[k] holds the unit names written under names[k], and
  // bytes[k] is the key of the step between them. Sizes and memory share one list.
  const char *const *lists[] = {speed, size, size};
  const char *names[] = {"speed-units", "size-units", "memory-units"};
  const char *bytes[] = {"speed-bytes", "size-bytes", "memory-bytes"};
  out.StartObject();
  for (int k = 0; k < 3; ++k) {
    json_key(out, names[k]);
    out.StartArray();
    for (int i = 0; i < 4; ++i) out.String(lists[k][i]);
    out.EndArray();
    json_key(out, bytes[k]);
    out.Int(1024);
  }
  out.EndObject();
}

// Writes exactly one value for the key session_get has just written. The settings must be loaded
// before the call, as the cases read them without a check.
void session_value(JsonOut &out, int kind, RpcState *state) {
  const RpcSettings &s = state->settings;
  char dir[1024];
  switch (kind) {
    case K_ALT_DOWN: out.Int64(s.alt_download); break;
    case K_ALT_UP: out.Int64(s.alt_upload); break;
    case K_ALT_ENABLED: out.Bool(s.alt_now); break;
    case K_ALT_TIME_ENABLED: out.Bool(s.schedule); break;
    case K_ALT_BEGIN: out.Int(s.from); break;
    case K_ALT_END: out.Int(s.to); break;
    case K_ALT_DAY: out.Int(protocol_days(s.days)); break;
    case K_DOWN: out.Int64(s.download); break;
    // The daemon has no separate switch for a limit: 0 means off, so the flag is derived from the
    // value here, and likewise for the upload, ratio and idle limits.
    case K_DOWN_ENABLED: out.Bool(s.download > 0); break;
    case K_UP: out.Int64(s.upload); break;
    case K_UP_ENABLED: out.Bool(s.upload > 0); break;
    case K_PORT: out.Int64(s.port); break;
    case K_QUEUE_SIZE: out.Int64(s.active); break;
    case K_QUEUE_ENABLED: out.Bool(true); break;
    case K_RATIO: out.Double(s.ratio); break;
    case K_RATIO_LIMITED: out.Bool(s.ratio > 0); break;
    // The protocol counts minutes and the daemon hours. session_set rounds up on the way in, so a
    // client that sets 90 minutes reads back 120.
    case K_IDLE: out.Int64(s.seed_hours * 60); break;
    case K_IDLE_ENABLED: out.Bool(s.seed_hours > 0); break;
    case K_DOWNLOAD_DIR: download_dir(dir, sizeof dir); out.String(dir); break;
    case K_START_ADDED: out.Bool(true); break;
    case K_RPC_VERSION: out.Int(17); break;
    case K_RPC_MINIMUM: out.Int(14); break;
    case K_RPC_SEMVER: out.String("5.3.0"); break;
    // The edition of the protocol this panel speaks, which clients read
    // from the version's first word, then who answers.
    case K_VERSION: out.String("4.0.0 (fenlowd)"); break;
    case K_SESSION_ID: out.String(state->session); break;
    case K_UNITS: units(out); break;
    // libtorrent's own limit of connections, which fenlowd leaves as it is.
    case K_PEER_LIMIT: out.Int(200); break;
  }
}

}  // namespace

// Without a "fields" list the whole table is answered; an empty list answers nothing. As the loop
// runs over the table and not over the request, a name asked for twice is written once and an
// unknown one is passed over. args may be null, which json_member takes as no fields.
const char *session_get(const JsonValue *args, JsonOut &out, RpcState *state) {
  rpc_load_settings(state);
  const JsonValue *fields = json_member(args, "fields");
  for (const SessionKey &key : session_keys) {
    bool wanted = !fields || !fields->IsArray();
    if (!wanted)
      for (const JsonValue &f : fields->GetArray()) wanted = wanted || (f.IsString() && !strcmp(f.GetString(), key.name));
    if (!wanted) continue;
    json_key(out, key.name);
    session_value(out, key.kind, state);
  }
  return SUCCESS;
}

namespace {

// A speed limit and whether it is on, as one value of the daemon (0: off).
// A limit that is off keeps no value, so "on" without a value keeps what is
// set.
bool speed_limit(const JsonValue *args, const char *value_key, const char *enabled_key, long long *limit) {
  int64_t value = 0;
  bool enabled = true;
  bool has_value = json_whole(json_member(args, value_key), &value);
  bool has_enabled = json_flag(json_member(args, enabled_key), &enabled);
  // The range is checked before the switch is looked at, so a value out of range is refused even
  // when the same request turns the limit off. A missing or unreadable value is not an error and
  // leaves the limit as it was.
  if (has_value && (value < 0 || value > LIMIT_MAX_KIB)) return false;
  // Off wins over a value: 500 together with "enabled" false gives 0.
  if (has_enabled && !enabled) *limit = 0;
  else if (has_value) *limit = value;
  return true;
}

// The space goes between pairs only, so the line stays empty until the first change, which
// session_set relies on to tell whether there is anything to send.
void append_pair(Text *line, const char *name, const char *value) {
  if (line->length) text_add(line, " ");
  text_printf(line, "%s %s", name, value);
}

}  // namespace

// Works in two halves. First the arguments are checked and laid over a copy of the daemon's
// settings, and a value out of range returns before a command is sent; then what differs from the
// loaded settings goes out as "setopt" and "setlimits". Keep new checks in the first half, or a
// refused request could already have changed something.
const char *session_set(const JsonValue *args, JsonOut &, RpcState *state) {
  rpc_load_settings(state);
  // "was" stays as loaded for the comparisons below, while "s" takes the requested values;
  // state->settings itself is not given them.
  RpcSettings was = state->settings, s = was;
  // Static because the returned pointer is read by rpc_answer after this function has ended.
  static char error[1200];
  if (!speed_limit(args, "speed-limit-down", "speed-limit-down-enabled", &s.download) ||
      !speed_limit(args, "speed-limit-up", "speed-limit-up-enabled", &s.upload))
    return "session-set: a speed limit is a number of KiB/s from 0 to 1048576";
  int64_t number = 0;
  // An argument that is absent or not a whole number is passed over; only a number outside the
  // range is refused. The other numeric arguments follow the same rule.
  if (json_whole(json_member(args, "peer-port"), &number)) {
    if (number < 1 || number > 65535) return "session-set: peer-port is from 1 to 65535";
    s.port = number;
  }
  if (json_whole(json_member(args, "download-queue-size"), &number)) {
    if (number < 1 || number > 1000) return "session-set: download-queue-size is from 1 to 1000";
    s.active = number;
  }
  if (const char *dir = json_text(json_member(args, "download-dir"))) {
    char ours[1024];
    download_dir(ours, sizeof ours);
    size_t length = strlen(dir);
    if (strncmp(dir, ours, length) != 0 || (ours[length] && strcmp(ours + length, "/") != 0) ||
        (length > strlen(ours) + 1)) {
      snprintf(error, sizeof error, "session-set: download-dir is fixed: %s", ours);
      return error;
    }
  }

  // The protocol's "alternative speeds on" is the daemon's switch that
  // holds the second pair whatever the schedule says; the schedule is
  // alt-speed-time-*.
  bool flag = false;
  if (json_flag(json_member(args, "alt-speed-enabled"), &flag)) s.alt_now = flag;
  if (json_flag(json_member(args, "alt-speed-time-enabled"), &flag)) s.schedule = flag;
  if (!speed_limit(args, "alt-speed-down", "", &s.alt_download) || !speed_limit(args, "alt-speed-up", "", &s.alt_upload))
    return "session-set: a speed limit is a number of KiB/s from 0 to 1048576";
  const char *minute_keys[] = {"alt-speed-time-begin", "alt-speed-time-end"};
  // Runs in parallel with minute_keys, so that both ends of the schedule share one check.
  int *minutes[] = {&s.from, &s.to};
  for (int k = 0; k < 2; ++k)
    if (json_whole(json_member(args, minute_keys[k]), &number)) {
      if (number < 0 || number >= 1440) return "session-set: a time of the schedule is a minute of the day (0 to 1439)";
      *minutes[k] = static_cast<int>(number);
    }
  if (json_whole(json_member(args, "alt-speed-time-day"), &number)) {
    if (number < 0 || number > 127) return "session-set: alt-speed-time-day is from 0 to 127";
    // Kept in the daemon's bit order from here on, so that it compares with the loaded value and
    // can be written out bit by bit below.
    s.days = daemon_days(static_cast<int>(number));
  }
  double ratio = 0;
  if (json_real(json_member(args, "seedRatioLimit"), &ratio)) {
    if (ratio < 0 || ratio > 1000) return "session-set: seedRatioLimit is from 0 to 1000";
    // Rounded to the two decimals that are sent, so the comparison with the old ratio sees the
    // value the daemon will get: 1.256 becomes 1.26.
    s.ratio = std::round(ratio * 100) / 100;
  }
  // Comes after the limit, so that switching it off wins over a value in the same request.
  // Switching it on without a value changes nothing.
  if (json_flag(json_member(args, "seedRatioLimited"), &flag) && !flag) s.ratio = 0;
  if (json_whole(json_member(args, "idle-seeding-limit"), &number)) {
    if (number < 0 || number > 87600LL * 60) return "session-set: idle-seeding-limit is from 0 to 5256000 minutes";
    // Rounds up, so that a short limit does not turn into 0, which means off: 1 and 60 minutes
    // give 1 hour, 61 give 2, and 0 stays 0.
    s.seed_hours = (number + 59) / 60;  // the daemon counts whole hours of seeding
  }
  if (json_flag(json_member(args, "idle-seeding-limit-enabled"), &flag) && !flag) s.seed_hours = 0;

  char line[256], reply[256];
  // The command carries all four values together, so one change sends the other three as they were
  // loaded.
  if (s.download != was.download || s.upload != was.upload || s.port != was.port || s.active != was.active) {
    snprintf(line, sizeof line, "setopt uploadlimit %lld downloadlimit %lld port %lld torrentactive %lld newtorrenturl \n",
             s.upload, s.download, s.port, s.active);
    command_line(line, reply, sizeof reply);
    if (strstr(reply, "refused")) {
      // The reply itself begins or contains "refused", so it is quoted as the rest of the
      // sentence.
      snprintf(error, sizeof error, "session-set: the daemon %s", reply);
      return error;
    }
  }
  // Unlike "setopt", this line names only the settings that changed.
  Text limits;
  char value[32];
  if (s.ratio != was.ratio) {
    snprintf(value, sizeof value, "%.2f", s.ratio);
    append_pair(&limits, "ratio", value);
  }
  if (s.seed_hours != was.seed_hours) {
    snprintf(value, sizeof value, "%lld", s.seed_hours);
    append_pair(&limits, "seedhours", value);
  }
  if (s.schedule != was.schedule) append_pair(&limits, "schedule", s.schedule ? "on" : "off");
  if (s.alt_now != was.alt_now) append_pair(&limits, "altnow", s.alt_now ? "on" : "off");
  if (s.alt_upload != was.alt_upload) text_printf(&limits, "%saltupload %lld", limits.length ? " " : "", s.alt_upload);
  if (s.alt_download != was.alt_download)
    text_printf(&limits, "%saltdownload %lld", limits.length ? " " : "", s.alt_download);
  if (s.days != was.days) {
    // One character for each day, Monday first as in the daemon's bits: 65 (Monday and Sunday) is
    // sent as "1000001". The loop writes no end of text, so it is set after it.
    for (int i = 0; i < 7; ++i) value[i] = (s.days >> i) & 1 ? '1' : '0';
    value[7] = '\0';
    append_pair(&limits, "days", value);
  }
  // Minutes since midnight become a clock time: 90 is sent as 01:30.
  if (s.from != was.from) text_printf(&limits, "%sfrom %02d:%02d", limits.length ? " " : "", s.from / 60, s.from % 60);
  if (s.to != was.to) text_printf(&limits, "%sto %02d:%02d", limits.length ? " " : "", s.to / 60, s.to % 60);
  const char *result = SUCCESS;
  // With no difference there is no command, and the request still counts as a success.
  if (limits.length) {
    command_linef(reply, sizeof reply, "setlimits %s", text_str(&limits));
    if (strncmp(reply, "refused", 7) == 0) {
      snprintf(error, sizeof error, "session-set: the daemon %s", reply);
      result = error;
    }
  }
  text_free(&limits);
  state->settings.loaded = false;  // read again by whoever asks next
  return result;
}

void stats(JsonOut &out, const char *key, unsigned long long up, unsigned long long down, long long added,
           long long seconds) {
  json_key(out, key);
  out.StartObject();
  json_key(out, "uploadedBytes");
  out.Uint64(up);
  json_key(out, "downloadedBytes");
  out.Uint64(down);
  json_key(out, "filesAdded");
  out.Int64(added);
  json_key(out, "sessionCount");
  out.Int(1);
  json_key(out, "secondsActive");
  out.Int64(seconds);
  out.EndObject();
}

// Adds up the loaded torrents in one pass and writes the sums into the "arguments" object that
// rpc_answer has opened.
const char *session_stats(const JsonValue *, JsonOut &out, RpcState *state) {
  rpc_load_torrents(state);
  int active = 0, paused = 0;
  long long down_rate = 0, up_rate = 0;
  unsigned long long up = 0, down = 0;
  for (size_t i = 0; i < state->count; ++i) {
    const RpcTorrent &t = state->torrents[i];
    // Status 0 counts as paused and the rest as active, so the two counts add up to torrentCount.
    if (rpc_status(t.stat) == 0) ++paused;
    else ++active;
    // Scaled by 1024 and rounded for each torrent before adding, so the sum stays a whole number:
    // a rate of 1.5 adds 1536.
    down_rate += std::llround(static_cast<double>(t.stat.rateDownload) * 1024.0);
    up_rate += std::llround(static_cast<double>(t.stat.rateUpload) * 1024.0);
    up += t.stat.uploaded;
    down += t.stat.downloaded;
  }
  json_key(out, "activeTorrentCount");
  out.Int(active);
  json_key(out, "pausedTorrentCount");
  out.Int(paused);
  json_key(out, "torrentCount");
  out.Uint64(state->count);
  json_key(out, "downloadSpeed");
  out.Int64(down_rate);
  json_key(out, "uploadSpeed");
  out.Int64(up_rate);
  // The daemon counts what its torrents moved over their lives: the same
  // figures stand for this run and for all of them.
  long long seconds = state->started > 0 && state->now > state->started ? state->now - state->started : 0;
  // The time is 0 when the start is not known or the clock stands at or before it, so it is never
  // negative.
  stats(out, "cumulative-stats", up, down, static_cast<long long>(state->count), seconds);
  stats(out, "current-stats", up, down, static_cast<long long>(state->count), seconds);
  return SUCCESS;
}

// Refusals return before the first key is written, so a refused request leaves the answer's
// arguments empty.
const char *free_space(const JsonValue *args, JsonOut &out, RpcState *) {
  const char *path = json_text(json_member(args, "path"));
  char ours[1024];
  download_dir(ours, sizeof ours);
  if (!path) return "free-space: no path given";
  size_t length = strlen(path);
  while (length > 1 && path[length - 1] == '/') --length;
  // The lengths are compared as well, since strncmp alone would accept the beginning of a folder's
  // name. With "/a/b" as the download folder, "/a/b//" is cut to 4 characters and matches, while
  // "/a" does not. The 1 added for the upload folder stands for its trailing slash.
  bool known = (length == strlen(ours) && !strncmp(path, ours, length)) ||
               (length + 1 == strlen(upload_dir) && !strncmp(path, upload_dir, length));
  if (!known) return "free-space: only the download folder and the upload folder are answered";
  struct statvfs fs;
  if (statvfs(path, &fs) != 0) return "free-space: the folder cannot be read";
  json_key(out, "path");
  out.String(path);
  json_key(out, "size-bytes");
  // f_bavail counts the blocks open to ordinary users, in units of f_frsize. The cast comes before
  // the product because 2000000 blocks of 4096 bytes would overflow 32 bits.
  out.Uint64(static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize);
  json_key(out, "total_size");
  out.Uint64(static_cast<unsigned long long>(fs.f_blocks) * fs.f_frsize);
  return SUCCESS;
}

}  // namespace rpc_method
