// The remote-control protocol that phone apps, browser extensions, media
// servers and transmission-remote speak (JSON over HTTP POST, RPC version 17
// with its kebab-case and camelCase names), answered at PATH_INFO
// "/transmission/rpc". The panel translates it into the daemon's own
// commands; the daemon holds everything, the panel keeps nothing between runs.
//
// rpc_http.cpp     the HTTP side: path, method, origin, body size, session id
// rpc_torrents.cpp what the daemon tells: torrents, details, settings; `ids`
// rpc_fields.cpp   torrent-get's fields from the daemon's records and lines
// rpc_methods.cpp  the methods
#pragma once

#include "fenlow.h"
#include "rpc_json.h"
#include "text.h"

#include <cstddef>
#include <cstdint>

// Whether PATH_INFO names the protocol's address, with or without a
// trailing slash.
bool rpc_path(const char *path_info);
// Serves the request as a protocol request; writes the whole response.
void rpc_page();

struct RpcState;
// The response to a parsed request: {"arguments": ..., "result": ...,
// "tag": ...}.
void rpc_answer(const rapidjson::Document *request, RpcState *state, rapidjson::StringBuffer *buffer);

// One torrent: its two status records, its place in the daemon's order and
// what the daemon's "torrents" line adds (texts point into RpcState::lines).
struct RpcTorrent {
  fl_stat_t stat;
  fl_info_t info;
  uint32_t id;      // the daemon's identifier
  uint32_t rpc_id;  // the protocol's: its low 31 bits (see rpc_select)
  int position;
  bool has_line;
  char hash[41];
  long long added, done, seconds_downloading, seconds_seeding, have, wanted, total;
  const char *ratio_limit;  // "-": the global one, "0": none, else "1.50"
  const char *hours_limit;  // "-", "0", or whole hours
  const char *folder;
  const char *content;  // its name in the completed folder once moved there
  const char *labels;   // joined by commas
  const char *error;
  bool selected;
};

// The daemon's settings as "getopt" and "getlimits" tell them.
struct RpcSettings {
  bool loaded;
  long long upload, download, port, active;  // KiB/s (0: none), port, torrents at once
  double ratio;                             // 0: none
  long long seed_hours;                     // 0: none
  bool schedule;
  long long alt_upload, alt_download;
  int days;  // bit 0 Monday ... bit 6 Sunday
  int from, to;  // minutes of the day
  bool alt_now;  // the second pair switched on by hand ("altnow")
};

// One "torrents" line's sixteen fields ("torrent" first).
struct RpcLine {
  const char *field[16];
};

struct RpcState {
  char session[64];    // the daemon's token for this run; empty: not reached
  long long started;   // the daemon's start, wall-clock seconds
  char *lines;         // the "torrents" answer, split in place
  RpcLine *line_fields;
  size_t line_count;
  RpcTorrent *torrents;
  size_t count;
  bool loaded;         // the status stream was read
  RpcSettings settings;
  long long now;
};

// Asks the daemon for "torrents" (its session token and lines); false when
// the daemon cannot be reached or answers nothing usable.
bool rpc_fetch_session(RpcState *state);
// Reads the status stream once and joins each record with its line.
void rpc_load_torrents(RpcState *state);
// Reads the daemon's settings once.
void rpc_load_settings(RpcState *state);
void rpc_state_free(RpcState *state);

// Marks the torrents that `ids` names (absent: all). Numbers are
// identifiers: the daemon's own, which derive from the info-hash and so stay
// the same across restarts, cut to 31 bits so that clients that hold an id
// in a signed 32-bit number read it right (a clash of two torrents' ids
// would need their hashes to agree in 31 bits); a negative number is read as
// those 32 bits, texts 40-digit hash strings (any case) or decimal
// identifiers, "recently-active" those active in the last minute; a list may
// mix them. Answers false for an `ids` of another shape.
bool rpc_select(RpcState *state, const JsonValue *ids, bool *recently_active);

// A torrent's files, trackers and peers, from the daemon's "details".
struct RpcFile {
  long long size, done;
  const char *path;
  char choice;  // 's' skip, 'n' normal, 'h' high
};
struct RpcTracker {
  const char *url, *answer;
};
struct RpcPeer {
  const char *address, *client;
  double down, up, progress;  // KiB/s, KiB/s, percent
};
struct RpcDetails {
  char *reply;
  RpcFile *files;
  size_t file_count;
  RpcTracker *trackers;
  size_t tracker_count;
  RpcPeer *peers;
  size_t peer_count;
  long long seeders, leechers, completed;
  bool metadata;
};
bool rpc_details(uint32_t id, RpcDetails *details);
void rpc_details_free(RpcDetails *details);

// Sends one command and reads its whole reply into `reply` (bounded); false
// when the daemon cannot be reached.
bool rpc_command(const char *command, Text *reply);

// torrent-get's fields. Whether `name` is one this panel serves, and whether
// it needs the torrent's details.
bool rpc_field_known(const char *name, bool *needs_details);
// Writes "name": value for a known field, or the value alone (a row of
// the table format) without `keyed`.
void rpc_write_field(JsonOut &out, const char *name, const RpcTorrent &t, const RpcDetails *details,
                     const RpcState &state, bool keyed = true);
// The protocol's status (0 stopped ... 6 seeding) for a daemon state code.
int rpc_status(const fl_stat_t &stat);

// Runs `method` with `arguments` (an object, or null when absent), writing
// the response's arguments as members of an open object; answers the
// response's "result": "success" or an error text.
const char *rpc_run_method(const char *method, const JsonValue *arguments, JsonOut &out, RpcState *state);
