// The protocol's methods, each carried out with the daemon's own commands.
// What the daemon cannot do is answered as the protocol answers a method or
// an argument it does not know: an unknown method with an error text,
// unknown arguments and fields are passed over.
#include "channel.h"
#include "paths.h"
#include "removal.h"
#include "request.h"
#include "rpc.h"
#include "status_stream.h"

#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

const char SUCCESS[] = "success";
const char UNKNOWN_METHOD[] = "method name not recognized";
const char BAD_IDS[] = "invalid or corrupt torrent ids";

constexpr long long LIMIT_MAX_KIB = 1048576;  // the daemon's largest speed limit
// How long torrent-add waits for a .torrent file the daemon fetches by URL
// to be added, so that the client learns its id and hash; a slower server
// gets a plain "success", the torrent being added once its file arrives.
constexpr int FETCH_WAIT_MS = 10000;
constexpr int FETCH_POLL_MS = 200;

// The protocol's day bits (Sunday 1, Monday 2 ... Saturday 64) and the
// daemon's (Monday 1 ... Sunday 64).
int protocol_days(int days) { return ((days & 0x3f) << 1) | ((days >> 6) & 1); }
int daemon_days(int days) { return ((days >> 1) & 0x3f) | ((days & 1) << 6); }

// The first line of a command's reply, or "" when the daemon is gone.
void command_line(const char *command, char *line, size_t size) {
  Text reply;
  line[0] = '\0';
  if (rpc_command(command, &reply) && reply.data) snprintf(line, size, "%.*s", static_cast<int>(strcspn(reply.data, "\n")), reply.data);
  text_free(&reply);
}

// The same for a command made from `format`.
__attribute__((format(printf, 3, 4))) void command_linef(char *line, size_t size, const char *format, ...) {
  Text command;
  va_list arguments;
  va_start(arguments, format);
  text_vprintf(&command, format, arguments);
  va_end(arguments);
  command_line(text_str(&command), line, size);
  text_free(&command);
}

void torrent_command(const char *verb, uint32_t id) {
  char command[64], line[256];
  snprintf(command, sizeof command, "%s %u", verb, static_cast<unsigned>(id));
  command_line(command, line, sizeof line);
}

bool select(RpcState *state, const JsonValue *args, bool *recent = nullptr) {
  bool recently_active = false;
  bool ok = rpc_select(state, json_member(args, "ids"), &recently_active);
  if (recent) *recent = recently_active;
  return ok;
}

const char *on_each(RpcState *state, const JsonValue *args, const char *verb) {
  if (!select(state, args)) return BAD_IDS;
  for (size_t i = 0; i < state->count; ++i)
    if (state->torrents[i].selected) torrent_command(verb, state->torrents[i].id);
  return SUCCESS;
}

// --- session-get, session-set, session-stats, free-space ---------------

struct SessionKey {
  const char *name;
  int kind;
};
enum { K_ALT_DOWN, K_ALT_UP, K_ALT_ENABLED, K_ALT_TIME_ENABLED, K_ALT_BEGIN, K_ALT_END, K_ALT_DAY, K_DOWN,
       K_DOWN_ENABLED, K_UP, K_UP_ENABLED, K_PORT, K_QUEUE_SIZE, K_QUEUE_ENABLED, K_RATIO, K_RATIO_LIMITED,
       K_IDLE, K_IDLE_ENABLED, K_DOWNLOAD_DIR, K_START_ADDED, K_RPC_VERSION, K_RPC_MINIMUM, K_RPC_SEMVER,
       K_VERSION, K_SESSION_ID, K_UNITS, K_PEER_LIMIT };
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
  if (length > 1 && out[length - 1] == '/') out[length - 1] = '\0';
}

void units(JsonOut &out) {
  static const char *const speed[] = {"KiB/s", "MiB/s", "GiB/s", "TiB/s"};
  static const char *const size[] = {"KiB", "MiB", "GiB", "TiB"};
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
    case K_DOWN_ENABLED: out.Bool(s.download > 0); break;
    case K_UP: out.Int64(s.upload); break;
    case K_UP_ENABLED: out.Bool(s.upload > 0); break;
    case K_PORT: out.Int64(s.port); break;
    case K_QUEUE_SIZE: out.Int64(s.active); break;
    case K_QUEUE_ENABLED: out.Bool(true); break;
    case K_RATIO: out.Double(s.ratio); break;
    case K_RATIO_LIMITED: out.Bool(s.ratio > 0); break;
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

// A speed limit and whether it is on, as one value of the daemon (0: off).
// A limit that is off keeps no value, so "on" without a value keeps what is
// set.
bool speed_limit(const JsonValue *args, const char *value_key, const char *enabled_key, long long *limit) {
  int64_t value = 0;
  bool enabled = true;
  bool has_value = json_whole(json_member(args, value_key), &value);
  bool has_enabled = json_flag(json_member(args, enabled_key), &enabled);
  if (has_value && (value < 0 || value > LIMIT_MAX_KIB)) return false;
  if (has_enabled && !enabled) *limit = 0;
  else if (has_value) *limit = value;
  return true;
}

void append_pair(Text *line, const char *name, const char *value) {
  if (line->length) text_add(line, " ");
  text_printf(line, "%s %s", name, value);
}

const char *session_set(const JsonValue *args, JsonOut &, RpcState *state) {
  rpc_load_settings(state);
  RpcSettings was = state->settings, s = was;
  static char error[1200];
  if (!speed_limit(args, "speed-limit-down", "speed-limit-down-enabled", &s.download) ||
      !speed_limit(args, "speed-limit-up", "speed-limit-up-enabled", &s.upload))
    return "session-set: a speed limit is a number of KiB/s from 0 to 1048576";
  int64_t number = 0;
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
  int *minutes[] = {&s.from, &s.to};
  for (int k = 0; k < 2; ++k)
    if (json_whole(json_member(args, minute_keys[k]), &number)) {
      if (number < 0 || number >= 1440) return "session-set: a time of the schedule is a minute of the day (0 to 1439)";
      *minutes[k] = static_cast<int>(number);
    }
  if (json_whole(json_member(args, "alt-speed-time-day"), &number)) {
    if (number < 0 || number > 127) return "session-set: alt-speed-time-day is from 0 to 127";
    s.days = daemon_days(static_cast<int>(number));
  }
  double ratio = 0;
  if (json_real(json_member(args, "seedRatioLimit"), &ratio)) {
    if (ratio < 0 || ratio > 1000) return "session-set: seedRatioLimit is from 0 to 1000";
    s.ratio = std::round(ratio * 100) / 100;
  }
  if (json_flag(json_member(args, "seedRatioLimited"), &flag) && !flag) s.ratio = 0;
  if (json_whole(json_member(args, "idle-seeding-limit"), &number)) {
    if (number < 0 || number > 87600LL * 60) return "session-set: idle-seeding-limit is from 0 to 5256000 minutes";
    s.seed_hours = (number + 59) / 60;  // the daemon counts whole hours of seeding
  }
  if (json_flag(json_member(args, "idle-seeding-limit-enabled"), &flag) && !flag) s.seed_hours = 0;

  char line[256], reply[256];
  if (s.download != was.download || s.upload != was.upload || s.port != was.port || s.active != was.active) {
    snprintf(line, sizeof line, "setopt uploadlimit %lld downloadlimit %lld port %lld torrentactive %lld newtorrenturl \n",
             s.upload, s.download, s.port, s.active);
    command_line(line, reply, sizeof reply);
    if (strstr(reply, "refused")) {
      snprintf(error, sizeof error, "session-set: the daemon %s", reply);
      return error;
    }
  }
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
    for (int i = 0; i < 7; ++i) value[i] = (s.days >> i) & 1 ? '1' : '0';
    value[7] = '\0';
    append_pair(&limits, "days", value);
  }
  if (s.from != was.from) text_printf(&limits, "%sfrom %02d:%02d", limits.length ? " " : "", s.from / 60, s.from % 60);
  if (s.to != was.to) text_printf(&limits, "%sto %02d:%02d", limits.length ? " " : "", s.to / 60, s.to % 60);
  const char *result = SUCCESS;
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

const char *session_stats(const JsonValue *, JsonOut &out, RpcState *state) {
  rpc_load_torrents(state);
  int active = 0, paused = 0;
  long long down_rate = 0, up_rate = 0;
  unsigned long long up = 0, down = 0;
  for (size_t i = 0; i < state->count; ++i) {
    const RpcTorrent &t = state->torrents[i];
    if (rpc_status(t.stat) == 0) ++paused;
    else ++active;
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
  stats(out, "cumulative-stats", up, down, static_cast<long long>(state->count), seconds);
  stats(out, "current-stats", up, down, static_cast<long long>(state->count), seconds);
  return SUCCESS;
}

const char *free_space(const JsonValue *args, JsonOut &out, RpcState *) {
  const char *path = json_text(json_member(args, "path"));
  char ours[1024];
  download_dir(ours, sizeof ours);
  if (!path) return "free-space: no path given";
  size_t length = strlen(path);
  while (length > 1 && path[length - 1] == '/') --length;
  bool known = (length == strlen(ours) && !strncmp(path, ours, length)) ||
               (length + 1 == strlen(upload_dir) && !strncmp(path, upload_dir, length));
  if (!known) return "free-space: only the download folder and the upload folder are answered";
  struct statvfs fs;
  if (statvfs(path, &fs) != 0) return "free-space: the folder cannot be read";
  json_key(out, "path");
  out.String(path);
  json_key(out, "size-bytes");
  out.Uint64(static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize);
  json_key(out, "total_size");
  out.Uint64(static_cast<unsigned long long>(fs.f_blocks) * fs.f_frsize);
  return SUCCESS;
}

// --- torrent-get ----------------------------------------------------------

bool asked_before(const JsonValue &fields, rapidjson::SizeType index) {
  for (rapidjson::SizeType k = 0; k < index; ++k)
    if (fields[k].IsString() && !strcmp(fields[k].GetString(), fields[index].GetString())) return true;
  return false;
}

const char *torrent_get(const JsonValue *args, JsonOut &out, RpcState *state) {
  const JsonValue *fields = json_member(args, "fields");
  if (!fields || !fields->IsArray()) return "no fields specified";
  bool recent = false;
  if (!select(state, args, &recent)) return BAD_IDS;
  const char *format = json_text(json_member(args, "format"));
  bool table = format && !strcmp(format, "table");
  // The fields served, each once, "id" always among them.
  const char *names[128];
  size_t count = 0;
  bool details = false, has_id = false;
  for (rapidjson::SizeType i = 0; i < fields->Size() && count < 127; ++i) {
    const JsonValue &f = (*fields)[i];
    bool needs = false;
    if (!f.IsString() || !rpc_field_known(f.GetString(), &needs) || asked_before(*fields, i)) continue;
    names[count++] = f.GetString();
    details = details || needs;
    has_id = has_id || !strcmp(f.GetString(), "id");
  }
  if (!has_id) names[count++] = "id";
  for (const char *name : {"seedRatioLimit", "seedIdleLimit"})
    for (size_t i = 0; i < count; ++i)
      if (!strcmp(names[i], name)) rpc_load_settings(state);

  json_key(out, "torrents");
  out.StartArray();
  if (table) {
    out.StartArray();
    for (size_t i = 0; i < count; ++i) out.String(names[i]);
    out.EndArray();
  }
  for (size_t k = 0; k < state->count; ++k) {
    const RpcTorrent &t = state->torrents[k];
    if (!t.selected) continue;
    RpcDetails d{};
    bool have_details = details && rpc_details(t.id, &d);
    if (table) out.StartArray();
    else out.StartObject();
    for (size_t i = 0; i < count; ++i) rpc_write_field(out, names[i], t, have_details ? &d : nullptr, *state, !table);
    if (table) out.EndArray();
    else out.EndObject();
    rpc_details_free(&d);
  }
  out.EndArray();
  if (recent) {
    json_key(out, "removed");
    out.StartArray();
    out.EndArray();
  }
  return SUCCESS;
}

// --- torrent-add ------------------------------------------------------------

// Decodes base64 (blanks and line ends skipped) into a malloc'ed buffer.
bool base64_decode(const char *text, char **out, size_t *length) {
  size_t room = strlen(text) / 4 * 3 + 3;
  char *bytes = static_cast<char *>(malloc(room));
  if (!bytes) return false;
  unsigned value = 0;
  int bits = 0;
  size_t used = 0;
  for (const char *p = text; *p && *p != '='; ++p) {
    int c = *p;
    int digit = c >= 'A' && c <= 'Z' ? c - 'A' : c >= 'a' && c <= 'z' ? c - 'a' + 26 : c >= '0' && c <= '9' ? c - '0' + 52
                : c == '+' || c == '-' ? 62 : c == '/' || c == '_' ? 63 : -1;
    if (digit < 0) {
      if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
      free(bytes);
      return false;
    }
    value = (value << 6) | static_cast<unsigned>(digit);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes[used++] = static_cast<char>((value >> bits) & 0xff);
    }
  }
  if (used == 0) {
    free(bytes);
    return false;
  }
  *out = bytes;
  *length = used;
  return true;
}

// Writes the torrent file into the upload folder under a fresh name, as the
// upload page stores one; the daemon loads it from there.
bool store_metainfo(const char *bytes, size_t length, char *path, size_t size) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    unsigned value = 0;
    if (getrandom(&value, sizeof value, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof value))
      value = static_cast<unsigned>(getpid()) * 2654435761u + static_cast<unsigned>(attempt);
    snprintf(path, size, "%sremote-%08x.torrent", upload_dir, value);
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) continue;
    bool whole = write_all(fd, bytes, length) == length;
    whole = close(fd) == 0 && whole;
    if (whole) return true;
    unlink(path);
    return false;
  }
  return false;
}

// The info-hash a magnet link names, in 40 hexadecimal digits (a base32
// one converted); empty when it names none.
void magnet_hash(const char *link, char *hex) {
  hex[0] = '\0';
  const char *xt = strstr(link, "urn:btih:");
  if (!xt) return;
  xt += 9;
  size_t length = strspn(xt, "0123456789abcdefABCDEFGHIJKLMNOPQRSTUVWXYZghijklmnopqrstuvwxyz");
  if (length == 40) {
    for (size_t i = 0; i < 40; ++i) hex[i] = static_cast<char>(xt[i] >= 'A' && xt[i] <= 'F' ? xt[i] + 32 : xt[i]);
    hex[40] = '\0';
  } else if (length == 32) {
    unsigned char bytes[20];
    unsigned long long value = 0;
    int bits = 0, used = 0;
    for (size_t i = 0; i < 32; ++i) {
      char c = xt[i];
      int digit = c >= 'A' && c <= 'Z' ? c - 'A' : c >= 'a' && c <= 'z' ? c - 'a' : c >= '2' && c <= '7' ? c - '2' + 26 : -1;
      if (digit < 0) return;
      value = (value << 5) | static_cast<unsigned>(digit);
      bits += 5;
      if (bits >= 8) {
        bits -= 8;
        bytes[used++] = static_cast<unsigned char>((value >> bits) & 0xff);
      }
    }
    for (int i = 0; i < 20; ++i) snprintf(hex + 2 * i, 3, "%02x", bytes[i]);
  }
}

// Applies a file choice (`files-wanted` and the others) to the torrent:
// an empty list names every file. Answers false when nothing was asked.
bool choose_files(const JsonValue *args, uint32_t id) {
  static const struct {
    const char *key;
    char choice;
  } lists[] = {{"files-unwanted", 's'}, {"files-wanted", 'n'}, {"priority-low", 'n'}, {"priority-normal", 'n'},
               {"priority-high", 'h'}};
  bool asked = false;
  for (const auto &list : lists) {
    const JsonValue *v = json_member(args, list.key);
    asked = asked || (v && v->IsArray());
  }
  if (!asked) return false;
  RpcDetails d;
  if (!rpc_details(id, &d) || d.file_count == 0) return true;
  Text choice;
  text_add(&choice, "");
  for (size_t i = 0; i < d.file_count; ++i) {
    char c = d.files[i].choice;
    bool wanted = c != 's';
    bool high = c == 'h';
    for (const auto &list : lists) {
      const JsonValue *v = json_member(args, list.key);
      if (!v || !v->IsArray()) continue;
      bool named = v->Empty();
      for (const JsonValue &index : v->GetArray()) {
        int64_t k = -1;
        named = named || (json_whole(&index, &k) && k == static_cast<int64_t>(i));
      }
      if (!named) continue;
      if (list.choice == 's') wanted = false;
      else if (!strcmp(list.key, "files-wanted")) wanted = true;
      else high = list.choice == 'h';
    }
    char letter = !wanted ? 's' : high ? 'h' : 'n';
    text_add_n(&choice, &letter, 1);
  }
  char line[256];
  command_linef(line, sizeof line, "setfiles %u %s", static_cast<unsigned>(id), text_str(&choice));
  text_free(&choice);
  rpc_details_free(&d);
  return true;
}

// "labels": a list of texts, joined by commas for the daemon.
const char *set_labels(const JsonValue *labels, uint32_t id) {
  if (!labels) return nullptr;
  if (!labels->IsArray()) return "labels must be a list of texts";
  Text joined;
  text_add(&joined, "");
  for (const JsonValue &label : labels->GetArray()) {
    if (!label.IsString() || strchr(label.GetString(), ',') || !is_command_text(label.GetString())) {
      text_free(&joined);
      return "a label is a text without commas or control characters";
    }
    if (joined.length) text_add(&joined, ",");
    text_add(&joined, label.GetString());
  }
  char line[256];
  command_linef(line, sizeof line, "labels %u %s", static_cast<unsigned>(id), text_str(&joined));
  text_free(&joined);
  return strncmp(line, "ok", 2) == 0 ? nullptr : "labels: the daemon refused them";
}

void added_torrent(JsonOut &out, const char *key, const RpcTorrent &t, const RpcState &state) {
  json_key(out, key);
  out.StartObject();
  for (const char *name : {"id", "name", "hashString"}) rpc_write_field(out, name, t, nullptr, state);
  out.EndObject();
}

// Follows a fetch the daemon runs in the background ("fetched TICKET")
// for a bounded time; answers its outcome, or false while it still runs
// (a slow server: the torrent is added once the file arrives).
bool await_fetch(const char *ticket, char *reply, size_t size) {
  char command[64];
  snprintf(command, sizeof command, "fetched %.12s", ticket);
  for (int i = 0; i < FETCH_WAIT_MS / FETCH_POLL_MS; ++i) {
    poll(nullptr, 0, FETCH_POLL_MS);
    command_line(command, reply, size);
    if (strcmp(reply, "fetching") != 0) return reply[0] != '\0';
  }
  return false;
}

const char *torrent_add(const JsonValue *args, JsonOut &out, RpcState *state) {
  static char error[512];
  const char *filename = json_text(json_member(args, "filename"));
  const char *metainfo = json_text(json_member(args, "metainfo"));
  char stored[1100] = "";
  char wanted_hash[41] = "";
  bool by_url = false;
  Text command;
  if (metainfo && *metainfo) {
    char *bytes = nullptr;
    size_t length = 0;
    if (!base64_decode(metainfo, &bytes, &length)) return "invalid or corrupt torrent file";
    bool kept = store_metainfo(bytes, length, stored, sizeof stored);
    free(bytes);
    if (!kept) return "the torrent file could not be stored in the upload folder";
    text_printf(&command, "init %s", stored);
  } else if (filename && !strncmp(filename, "magnet:", 7)) {
    if (!is_command_text(filename) || strlen(filename) > 3000) return "invalid magnet link";
    magnet_hash(filename, wanted_hash);
    text_printf(&command, "init %s", filename);
  } else if (filename && (!strncmp(filename, "http://", 7) || !strncmp(filename, "https://", 8))) {
    if (!is_command_text(filename) || strlen(filename) > 2048) return "torrent-add: not a URL the daemon fetches";
    text_printf(&command, "fetch %s", filename);
    by_url = true;
  } else if (filename && removal_name_ok(upload_dir, filename)) {
    text_printf(&command, "init %s", filename);
  } else {
    return filename ? "torrent-add: filename is a magnet link, an http(s) URL or a file of the upload folder"
                    : "no filename or metainfo specified";
  }
  char reply[512];
  command_line(text_str(&command), reply, sizeof reply);
  text_free(&command);
  if (stored[0]) unlink(stored);  // the daemon keeps its own copy
  if (by_url) {
    if (strncmp(reply, "ok fetching ", 12) != 0) {
      snprintf(error, sizeof error, "torrent-add: %.400s", reply[0] ? reply : "the daemon did not answer");
      return error;
    }
    if (!await_fetch(reply + 12, reply, sizeof reply)) return SUCCESS;  // added once fetched, unnamed here
    if (!strncmp(reply, "failed: ", 8)) {
      snprintf(error, sizeof error, "torrent-add: the torrent file could not be fetched: %.300s", reply + 8);
      return error;
    }
  }
  bool added = !strncmp(reply, "ok", 2);
  bool duplicate = !strncmp(reply, "already held", 12);
  if (!added && !duplicate) {
    snprintf(error, sizeof error, "%s", reply[0] ? reply : "the daemon did not answer");
    return error;
  }
  // The torrent is the one whose hash is new since the request began, or,
  // when it was held already, the one the magnet link or the name names.
  RpcState before = *state;
  *state = RpcState{};
  state->now = before.now;
  bool fetched = rpc_fetch_session(state);
  rpc_load_torrents(state);
  const RpcTorrent *found = nullptr;
  for (size_t i = 0; fetched && i < state->count && !found; ++i) {
    const RpcTorrent &t = state->torrents[i];
    bool known = false;
    for (size_t k = 0; k < before.line_count; ++k) known = known || !strcmp(before.line_fields[k].field[2], t.hash);
    if (wanted_hash[0] ? !strcmp(wanted_hash, t.hash) : (added && !known)) found = &t;
  }
  if (!found && duplicate) {
    const char *name = reply + 12 + strspn(reply + 12, ": ");
    for (size_t i = 0; i < state->count && !found; ++i) {
      const RpcTorrent &t = state->torrents[i];
      if (text_length(t.info.name) == strlen(name) && !memcmp(t.info.name, name, strlen(name))) found = &t;
    }
  }
  rpc_state_free(&before);
  if (!found) return SUCCESS;  // added, but gone again before it could be named
  if (added) {
    bool paused = false;
    if (json_flag(json_member(args, "paused"), &paused) && paused) torrent_command("stop", found->id);
    choose_files(args, found->id);
    if (const char *refused = set_labels(json_member(args, "labels"), found->id)) return refused;
  }
  added_torrent(out, added ? "torrent-added" : "torrent-duplicate", *found, *state);
  return SUCCESS;
}

// --- torrent-remove, torrent-set, the queue --------------------------------

const char *torrent_remove(const JsonValue *args, JsonOut &, RpcState *state) {
  if (!select(state, args)) return BAD_IDS;
  bool delete_data = false;
  json_flag(json_member(args, "delete-local-data"), &delete_data);
  for (size_t i = 0; i < state->count; ++i) {
    const RpcTorrent &t = state->torrents[i];
    if (!t.selected) continue;
    if (!delete_data) {
      torrent_command("close", t.id);
    } else if (t.content[0]) {
      // Finished and moved: closed, then removed from the completed folder
      // and logged as the finished page removes it.
      torrent_command("close", t.id);
      char path[2100];
      snprintf(path, sizeof path, "%s%s", completed_dir, t.content);
      if (removal_name_ok(completed_dir, path)) remove_finished(path);
    } else {
      torrent_command("purge", t.id);  // its partial data, as the panel's close-and-delete
    }
  }
  return SUCCESS;
}

// A seeding limit and its mode as "tlimits" takes it: "-" global, "0"
// none, else the value.
bool limit_value(const JsonValue *args, const char *limit_key, const char *mode_key, bool hours, char *out, size_t size) {
  double limit = 0;
  int64_t mode = -1;
  bool has_limit = json_real(json_member(args, limit_key), &limit);
  bool has_mode = json_whole(json_member(args, mode_key), &mode);
  if (!has_limit && !has_mode) return false;
  if (has_mode && mode == 0) snprintf(out, size, "-");
  else if (has_mode && mode == 2) snprintf(out, size, "0");
  else if (!has_limit) return false;  // "its own limit" without a value keeps what it has
  else if (hours) snprintf(out, size, "%lld", limit <= 0 ? 0LL : static_cast<long long>(std::ceil(limit / 60)));
  else snprintf(out, size, "%.2f", limit < 0 ? 0.0 : limit);
  return true;
}

const char *torrent_set(const JsonValue *args, JsonOut &, RpcState *state) {
  if (!select(state, args)) return BAD_IDS;
  char ratio[32], hours[32];
  bool has_ratio = limit_value(args, "seedRatioLimit", "seedRatioMode", false, ratio, sizeof ratio);
  bool has_hours = limit_value(args, "seedIdleLimit", "seedIdleMode", true, hours, sizeof hours);
  const char *result = SUCCESS;
  for (size_t i = 0; i < state->count; ++i) {
    const RpcTorrent &t = state->torrents[i];
    if (!t.selected) continue;
    choose_files(args, t.id);
    if (has_ratio || has_hours) {
      char command[128], line[256];
      snprintf(command, sizeof command, "tlimits %u%s%s%s%s", static_cast<unsigned>(t.id), has_ratio ? " ratio " : "",
               has_ratio ? ratio : "", has_hours ? " seedhours " : "", has_hours ? hours : "");
      command_line(command, line, sizeof line);
    }
    if (const char *refused = set_labels(json_member(args, "labels"), t.id)) result = refused;
  }
  return result;
}

enum Move { TOP, UP, DOWN, BOTTOM };

// The daemon moves a torrent one place up at a time ("moveup"); moving one
// down is moving its neighbour below up.
const char *queue_move(const JsonValue *args, RpcState *state, Move move) {
  if (!select(state, args)) return BAD_IDS;
  size_t n = state->count;
  uint32_t *order = static_cast<uint32_t *>(malloc((n ? n : 1) * sizeof(uint32_t)));
  bool *chosen = static_cast<bool *>(malloc((n ? n : 1) * sizeof(bool)));
  if (!order || !chosen) qError("Out of memory.");
  for (size_t i = 0; i < n; ++i) {
    order[i] = state->torrents[i].id;
    chosen[i] = state->torrents[i].selected;
  }
  auto up = [&](size_t position) {  // position > 0
    torrent_command("moveup", order[position]);
    uint32_t id = order[position];
    order[position] = order[position - 1];
    order[position - 1] = id;
    bool c = chosen[position];
    chosen[position] = chosen[position - 1];
    chosen[position - 1] = c;
  };
  if (move == TOP || move == UP) {
    size_t target = 0;
    for (size_t p = 0; p < n; ++p) {
      if (!chosen[p]) continue;
      size_t stop = move == TOP ? target : (p > target ? p - 1 : target);
      for (size_t q = p; q > stop; --q) up(q);
      target = stop + 1;
    }
  } else {
    size_t target = n;
    for (size_t p = n; p-- > 0;) {
      if (!chosen[p]) continue;
      size_t stop = move == BOTTOM ? target - 1 : (p + 1 < target ? p + 1 : target - 1);
      for (size_t q = p; q < stop; ++q) up(q + 1);
      target = stop;
    }
  }
  free(order);
  free(chosen);
  return SUCCESS;
}

const char *start(const JsonValue *a, JsonOut &, RpcState *s) { return on_each(s, a, "start"); }
const char *stop(const JsonValue *a, JsonOut &, RpcState *s) { return on_each(s, a, "stop"); }
const char *verify(const JsonValue *a, JsonOut &, RpcState *s) { return on_each(s, a, "recheck"); }
// The daemon asks the trackers for the swarm's counts; announcing follows
// libtorrent's own timing.
const char *reannounce(const JsonValue *a, JsonOut &, RpcState *s) { return on_each(s, a, "scrape"); }
const char *move_top(const JsonValue *a, JsonOut &, RpcState *s) { return queue_move(a, s, TOP); }
const char *move_up(const JsonValue *a, JsonOut &, RpcState *s) { return queue_move(a, s, UP); }
const char *move_down(const JsonValue *a, JsonOut &, RpcState *s) { return queue_move(a, s, DOWN); }
const char *move_bottom(const JsonValue *a, JsonOut &, RpcState *s) { return queue_move(a, s, BOTTOM); }

const struct {
  const char *name;
  const char *(*run)(const JsonValue *, JsonOut &, RpcState *);
} methods[] = {
    {"session-get", session_get},
    {"session-set", session_set},
    {"session-stats", session_stats},
    {"free-space", free_space},
    {"torrent-get", torrent_get},
    {"torrent-add", torrent_add},
    {"torrent-start", start},
    // Started as any other: the daemon's queue decides when it runs.
    {"torrent-start-now", start},
    {"torrent-stop", stop},
    {"torrent-verify", verify},
    {"torrent-reannounce", reannounce},
    {"torrent-remove", torrent_remove},
    {"torrent-set", torrent_set},
    {"queue-move-top", move_top},
    {"queue-move-up", move_up},
    {"queue-move-down", move_down},
    {"queue-move-bottom", move_bottom},
};

}  // namespace

const char *rpc_run_method(const char *method, const JsonValue *arguments, JsonOut &out, RpcState *state) {
  for (const auto &m : methods)
    if (!strcmp(m.name, method)) return m.run(arguments, out, state);
  return UNKNOWN_METHOD;
}
