// What the daemon tells the protocol's methods: its session token and
// torrent lines ("torrents"), the status stream, a torrent's "details", the
// settings ("getopt", "getlimits"), and which torrents a request's `ids`
// name.
#include "channel.h"
#include "extras.h"
#include "rpc.h"
#include "request.h"
#include "status_stream.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <unistd.h>

namespace {

constexpr size_t REPLY_LIMIT = 8u << 20;  // the longest answer read from the daemon
constexpr long long RECENT_SECONDS = 60;  // "recently-active"

// Text that doesn't start with a number gives 0, as does a null pointer.
long long whole(const char *text) { return text ? strtoll(text, nullptr, 10) : 0; }

// The block may move, so callers must store the result and take pointers to elements only
// afterwards. A count of 0 still asks for one element, because realloc with size 0 may free the
// block.
void *grow(void *block, size_t count, size_t size) {
  void *grown = realloc(block, (count ? count : 1) * size);
  if (!grown) qError("Out of memory.");
  return grown;
}

// Calls `line` for every line of `text` (split in place), with its fields.
template <class Each>
void each_line(char *text, Each &&line) {
  // Line ends are overwritten with terminators, and the fields handed on point into text. A
  // callback may keep those pointers as long as the buffer lives, but not the array itself, which
  // is local to each round. A null text gives no calls.
  for (char *p = text; p && *p;) {
    char *end = strchr(p, '\n');
    if (end) *end = '\0';
    const char *fields[16];
    int count = split_fields(p, fields, 16);
    line(fields, count);
    p = end ? end + 1 : nullptr;
  }
}

bool is_hash(const char *text) { return strlen(text) == 40 && strspn(text, "0123456789abcdefABCDEF") == 40; }

// Ten digits at most can't overflow the 64-bit value, so the range test after it is exact:
// "4294967295" passes and "4294967296" is refused.
bool decimal_id(const char *text, uint32_t *id) {
  size_t length = strlen(text);
  if (length == 0 || length > 10 || strspn(text, "0123456789") != length) return false;
  unsigned long long value = strtoull(text, nullptr, 10);
  if (value > UINT32_MAX) return false;
  *id = static_cast<uint32_t>(value);
  return true;
}

// Both sides are cut to 31 bits, so a torrent answers to its full id and to the shorter one. For
// id 2147483653 (0x80000005), the numbers 5, 2147483653 and -2147483643 all select it. The loop
// runs on, so torrents sharing those bits are all selected.
void select_id(RpcState *state, uint32_t id) {
  for (size_t i = 0; i < state->count; ++i)
    if (state->torrents[i].rpc_id == (id & 0x7fffffffu)) state->torrents[i].selected = true;
}

void select_hash(RpcState *state, const char *hash) {
  for (size_t i = 0; i < state->count; ++i)
    if (strcasecmp(state->torrents[i].hash, hash) == 0) state->torrents[i].selected = true;
}

// False means the item has the wrong type, neither number nor string. An item of the right type
// that matches nothing is no error.
bool select_one(RpcState *state, const JsonValue &item) {
  int64_t number = 0;
  if (item.IsNumber()) {
    if (json_whole(&item, &number) && number >= INT32_MIN && number <= UINT32_MAX)
      select_id(state, static_cast<uint32_t>(number));
    return true;  // a number naming no torrent selects nothing
  }
  if (!item.IsString()) return false;
  const char *text = item.GetString();
  uint32_t id = 0;
  // The hash test comes first, though the two can't clash: a hash has 40 characters and a decimal
  // id at most 10.
  if (is_hash(text))
    select_hash(state, text);
  else if (decimal_id(text, &id))
    select_id(state, id);
  return true;  // a text naming no torrent selects nothing
}

}  // namespace

// True means that the daemon could be reached, not that it said anything, so callers also check
// reply->data. The answer is added to what reply already holds.
bool rpc_command(const char *command, Text *reply) {
  int sock = try_command(command);
  if (sock < 0) return false;
  char *text = nullptr;
  size_t length = 0;
  read_reply(sock, &text, &length, REPLY_LIMIT);
  close(sock);
  text_add_n(reply, text, length);
  free(text);
  return true;
}

// Needs an emptied state, because the lines pointer is overwritten and the line count goes on from
// its old value. The stored fields point into state->lines, which therefore has to live as long as
// they do. Returns true only if a session token was found.
bool rpc_fetch_session(RpcState *state) {
  int sock = try_command("torrents");
  if (sock < 0) return false;
  size_t length = 0;
  read_reply(sock, &state->lines, &length, REPLY_LIMIT);
  close(sock);
  state->session[0] = '\0';
  each_line(state->lines, [&](const char **f, int n) {
    // A token too long for the buffer is ignored rather than cut short, which leaves the session
    // empty and makes the call fail.
    if (n >= 3 && !strcmp(f[0], "session") && strlen(f[1]) < sizeof state->session) {
      snprintf(state->session, sizeof state->session, "%s", f[1]);
      state->started = whole(f[2]);
    } else if (n == 16 && !strcmp(f[0], "torrent")) {
      state->line_fields = static_cast<RpcLine *>(grow(state->line_fields, state->line_count + 1, sizeof(RpcLine)));
      memcpy(state->line_fields[state->line_count++].field, f, sizeof(RpcLine::field));
    }
  });
  return state->session[0] != '\0';
}

// Joins two sources: the status stream gives the list and its order, and the lines kept by
// rpc_fetch_session add the rest. That call must therefore come first, or the torrents keep the
// defaults set here.
void rpc_load_torrents(RpcState *state) {
  if (state->loaded) return;
  // Set before the connection is tried, so a failure isn't retried for this state; the list then
  // stays empty.
  state->loaded = true;
  int sock = try_command("status");
  if (sock < 0) return;
  size_t room = 0;
  static StatusReader reader;
  status_reader_open(&reader, sock);
  int error = 0;
  const fl_stat_t *entry_stat;
  const fl_info_t *entry_info;
  while (read_status_entry_fd(&reader, &entry_stat, &entry_info, &error)) {
    const fl_stat_t &stat = *entry_stat;
    const fl_info_t &info = *entry_info;
    // Room doubles from 16, and the pointer to the new entry is taken only after growing, since
    // that may move the array.
    if (state->count == room) {
      room = room ? room * 2 : 16;
      state->torrents = static_cast<RpcTorrent *>(grow(state->torrents, room, sizeof(RpcTorrent)));
    }
    RpcTorrent *t = &state->torrents[state->count];
    memset(t, 0, sizeof *t);
    t->stat = stat;
    t->info = info;
    t->id = torrent_id(&info);
    t->rpc_id = t->id & 0x7fffffffu;
    t->position = static_cast<int>(state->count);
    static const char hex[] = "0123456789abcdef";
    // Each byte becomes two lower-case digits, high half first: 0x3f gives "3f". The terminator
    // comes from the memset above.
    for (int k = 0; k < 20; ++k) {
      t->hash[2 * k] = hex[info.hash[k] >> 4];
      t->hash[2 * k + 1] = hex[info.hash[k] & 15];
    }
    // Stand in for a torrent that has no line from the daemon, so that these texts are never null.
    t->ratio_limit = t->hours_limit = "-";
    t->folder = t->content = t->labels = t->error = "";
    t->wanted = t->total = static_cast<long long>(info.totalSize);
    // An estimate from the stream, 1000 bytes with 300 left giving 700, which the daemon's own
    // figure replaces below when there is a line.
    t->have = t->wanted - static_cast<long long>(stat.left);
    ++state->count;
  }
  close(sock);
  for (size_t k = 0; k < state->line_count; ++k) {
    const char *const *f = state->line_fields[k].field;
    uint32_t id = static_cast<uint32_t>(strtoul(f[1], nullptr, 10));
    for (size_t i = 0; i < state->count; ++i) {
      RpcTorrent *t = &state->torrents[i];
      // Id and hash must both agree before a line is applied to a torrent. The hash is compared
      // without regard to case.
      if (t->id != id || strcasecmp(t->hash, f[2]) != 0) continue;
      t->has_line = true;
      t->added = whole(f[3]);
      t->done = whole(f[4]);
      t->seconds_downloading = whole(f[5]);
      t->seconds_seeding = whole(f[6]);
      t->have = whole(f[7]);
      t->wanted = whole(f[8]);
      t->total = whole(f[9]);
      // These texts aren't copied: they point into state->lines and end with it in rpc_state_free.
      t->ratio_limit = f[10];
      t->hours_limit = f[11];
      t->folder = f[12];
      t->content = f[13];
      t->labels = f[14];
      t->error = f[15];
    }
  }
}

void rpc_load_settings(RpcState *state) {
  RpcSettings *s = &state->settings;
  if (s->loaded) return;
  // Marked before asking, so the daemon is questioned once per state even if it doesn't answer;
  // the defaults then stand.
  s->loaded = true;
  // The default sets bits 0 to 4, the same as a "days" text of 1111100.
  s->days = 0x1f;
  Text reply;
  if (rpc_command("getopt", &reply) && reply.data) {
    // "name value" per line.
    for (char *p = reply.data; p && *p;) {
      char *end = strchr(p, '\n');
      if (end) *end = '\0';
      char *blank = strchr(p, ' ');
      if (blank) {
        *blank = '\0';
        long long value = whole(blank + 1);
        if (!strcmp(p, "uploadlimit")) s->upload = value;
        else if (!strcmp(p, "downloadlimit")) s->download = value;
        else if (!strcmp(p, "port")) s->port = value;
        else if (!strcmp(p, "torrentactive")) s->active = value;
      }
      p = end ? end + 1 : nullptr;
    }
  }
  // rpc_command appends, so the first answer has to be cleared before the second question.
  text_clear(&reply);
  if (rpc_command("getlimits", &reply) && reply.data) {
    // Times come as five characters with a separator in the middle. The first atoi stops at it and
    // the second starts after it, so "08:30" becomes 8 * 60 + 30 = 510 minutes. Texts of another
    // length are ignored.
    each_line(reply.data, [&](const char **f, int n) {
      if (n < 2) return;
      if (!strcmp(f[0], "ratio")) s->ratio = strtod(f[1], nullptr);
      else if (!strcmp(f[0], "seedhours")) s->seed_hours = whole(f[1]);
      else if (!strcmp(f[0], "schedule")) s->schedule = !strcmp(f[1], "on");
      else if (!strcmp(f[0], "altupload")) s->alt_upload = whole(f[1]);
      else if (!strcmp(f[0], "altdownload")) s->alt_download = whole(f[1]);
      else if (!strcmp(f[0], "from") && strlen(f[1]) == 5) s->from = atoi(f[1]) * 60 + atoi(f[1] + 3);
      else if (!strcmp(f[0], "to") && strlen(f[1]) == 5) s->to = atoi(f[1]) * 60 + atoi(f[1] + 3);
      else if (!strcmp(f[0], "altnow")) s->alt_now = !strcmp(f[1], "on");
      else if (!strcmp(f[0], "days") && strlen(f[1]) == 7) {
        // The default must be cleared before the bits are collected; character i of the text sets
        // bit i.
        s->days = 0;
        for (int i = 0; i < 7; ++i)
          if (f[1][i] == '1') s->days |= 1 << i;
      }
    });
  }
  text_free(&reply);
}

// The torrents' texts point into lines, so nothing taken from the state may be used afterwards.
// The state is left empty, which makes it fit for loading again or for a second call.
void rpc_state_free(RpcState *state) {
  free(state->lines);
  free(state->line_fields);
  free(state->torrents);
  *state = RpcState{};
}

// Without ids every torrent is selected. A false return means that an entry had the wrong type;
// entries before it may already be marked, so the selection shouldn't be used then.
bool rpc_select(RpcState *state, const JsonValue *ids, bool *recently_active) {
  rpc_load_torrents(state);
  *recently_active = false;
  // Sets every mark anew, so nothing remains from an earlier selection on the same state.
  for (size_t i = 0; i < state->count; ++i) state->torrents[i].selected = ids == nullptr;
  if (!ids) return true;
  if (ids->IsString() && !strcmp(ids->GetString(), "recently-active")) {
    *recently_active = true;
    for (size_t i = 0; i < state->count; ++i) {
      const RpcTorrent &t = state->torrents[i];
      long long active = static_cast<long long>(t.stat.activityDate);
      bool running = t.stat.rateDownload > 0 || t.stat.rateUpload > 0 || t.stat.status == FL_STATUS_CHECK ||
                     t.stat.status == FL_STATUS_CHECK_WAIT;
      // Torrents that are transferring or being checked count whatever their dates. For the others
      // the limit is inclusive: a last activity exactly 60 seconds ago still counts.
      state->torrents[i].selected = running || state->now - active <= RECENT_SECONDS ||
                                    state->now - t.added <= RECENT_SECONDS;
    }
    return true;
  }
  // A single id or hash outside a list is treated as a list of one.
  if (!ids->IsArray()) return select_one(state, *ids);
  for (const JsonValue &item : ids->GetArray())
    if (!select_one(state, item)) return false;
  return true;
}

bool rpc_details(uint32_t id, RpcDetails *details) {
  *details = RpcDetails{};
  // The value -1 remains when the reply has no "swarm" line, which keeps "not known" apart from a
  // count of zero.
  details->seeders = details->leechers = details->completed = -1;
  details->metadata = true;
  char command[32];
  snprintf(command, sizeof command, "details %u", static_cast<unsigned>(id));
  Text reply;
  if (!rpc_command(command, &reply) || !reply.data) {
    text_free(&reply);
    return false;
  }
  // The reply isn't freed here on success, because the names and addresses collected below point
  // into it; rpc_details_free releases it together with the arrays.
  details->reply = reply.data;  // owned from here on
  size_t files = 0, trackers = 0, peers = 0;
  bool known = false;
  each_line(details->reply, [&](const char **f, int n) {
    // Only a "name" line proves that the daemon knows the torrent. Without one the result is
    // false.
    if (!strcmp(f[0], "name")) known = true;
    if (!strcmp(f[0], "metadata") && n >= 2) details->metadata = strcmp(f[1], "0") != 0;
    if (!strcmp(f[0], "file") && n >= 4) {
      if (details->file_count == files) {
        files = files ? files * 2 : 8;
        details->files = static_cast<RpcFile *>(grow(details->files, files, sizeof(RpcFile)));
      }
      // The fifth field is optional, and anything but "skip" or "high" counts as normal. These are
      // the letters that choose_files starts from and sends back.
      char choice = n >= 5 && !strcmp(f[4], "skip") ? 's' : n >= 5 && !strcmp(f[4], "high") ? 'h' : 'n';
      details->files[details->file_count++] = RpcFile{whole(f[1]), whole(f[2]), f[3], choice};
    } else if (!strcmp(f[0], "tracker") && n >= 3) {
      if (details->tracker_count == trackers) {
        trackers = trackers ? trackers * 2 : 4;
        details->trackers = static_cast<RpcTracker *>(grow(details->trackers, trackers, sizeof(RpcTracker)));
      }
      details->trackers[details->tracker_count++] = RpcTracker{f[1], f[2]};
    } else if (!strcmp(f[0], "peer") && n >= 6) {
      if (details->peer_count == peers) {
        peers = peers ? peers * 2 : 8;
        details->peers = static_cast<RpcPeer *>(grow(details->peers, peers, sizeof(RpcPeer)));
      }
      details->peers[details->peer_count++] =
          RpcPeer{f[1], f[2], strtod(f[3], nullptr), strtod(f[4], nullptr), strtod(f[5], nullptr)};
    } else if (!strcmp(f[0], "swarm") && n >= 4) {
      details->seeders = whole(f[1]);
      details->leechers = whole(f[2]);
      details->completed = whole(f[3]);
    }
  });
  // Everything gathered is released on failure, so a caller has nothing to free after a false
  // return.
  if (!known) rpc_details_free(details);
  return known;
}

// Also accepts details that were emptied or freed before, as free ignores null pointers and the
// struct is reset at the end.
void rpc_details_free(RpcDetails *details) {
  free(details->reply);
  free(details->files);
  free(details->trackers);
  free(details->peers);
  *details = RpcDetails{};
}
