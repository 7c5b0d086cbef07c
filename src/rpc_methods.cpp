// The protocol's methods, each carried out with the daemon's own commands.
// What the daemon cannot do is answered as the protocol answers a method or
// an argument it does not know: an unknown method with an error text,
// unknown arguments and fields are passed over.
//
// The session's methods are in rpc_session.cpp, torrent-get and torrent-add
// in rpc_torrent_methods.cpp; here the helpers they share, removal, the
// torrents' limits, the queue, and the table of methods.
#include "channel.h"
#include "paths.h"
#include "removal.h"
#include "request.h"
#include "rpc_methods.h"

#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace rpc_method {

const char SUCCESS[] = "success";
const char BAD_IDS[] = "invalid or corrupt torrent ids";

void command_line(const char *command, char *line, size_t size) {
  Text reply;
  line[0] = '\0';
  if (rpc_command(command, &reply) && reply.data) snprintf(line, size, "%.*s", static_cast<int>(strcspn(reply.data, "\n")), reply.data);
  text_free(&reply);
}

void command_linef(char *line, size_t size, const char *format, ...) {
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

bool select(RpcState *state, const JsonValue *args, bool *recent) {
  bool recently_active = false;
  bool ok = rpc_select(state, json_member(args, "ids"), &recently_active);
  if (recent) *recent = recently_active;
  return ok;
}

}  // namespace rpc_method

namespace {

using namespace rpc_method;

const char UNKNOWN_METHOD[] = "method name not recognized";

const char *on_each(RpcState *state, const JsonValue *args, const char *verb) {
  if (!select(state, args)) return BAD_IDS;
  for (size_t i = 0; i < state->count; ++i)
    if (state->torrents[i].selected) torrent_command(verb, state->torrents[i].id);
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
