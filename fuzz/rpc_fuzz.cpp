// libFuzzer target for the remote-control protocol's request path: one fuzz
// input is one request body, parsed as JSON and answered by the methods
// against three torrents and settings held in memory. The daemon's socket,
// the upload and the completed folders are paths where nothing is, so every
// command the methods send fails as with a daemon that is gone, which they
// must take in their stride.
#include "rpc.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

char lines[] =
    "torrent\t1\t0100000000000000000000000000000000000000\t1600000000\t0\t5\t0\t10\t100\t100\t-\t-\t/d\t\ta,b\t\n";

void fill(RpcState *state, RpcTorrent *torrents) {
  *state = RpcState{};
  state->now = 1700000000;
  state->loaded = true;
  state->settings.loaded = true;
  state->settings.days = 0x1f;
  strcpy(state->session, "0123456789abcdef0123456789abcdef");
  static const int statuses[] = {FL_STATUS_DOWNLOAD, FL_STATUS_SEED, FL_STATUS_LIMIT};
  for (int i = 0; i < 3; ++i) {
    RpcTorrent *t = &torrents[i];
    memset(t, 0, sizeof *t);
    t->stat.status = statuses[i];
    t->stat.error = i == 1 ? FL_ERROR_TRACKER : 0;
    t->stat.rateDownload = static_cast<float>(i) * 1.5f;
    t->stat.downloaded = static_cast<uint64_t>(i) * 1000;
    t->stat.uploaded = 777;
    t->info.hash[0] = static_cast<uint8_t>(i + 1);
    t->info.hash[3] = i == 2 ? 0x80 : 0;
    snprintf(t->info.name, sizeof t->info.name, "torrent %d", i);
    t->id = t->info.hash[0] | static_cast<uint32_t>(t->info.hash[3]) << 24;
    t->rpc_id = t->id & 0x7fffffffu;
    t->position = i;
    for (int k = 0; k < 20; ++k) snprintf(t->hash + 2 * k, 3, "%02x", t->info.hash[k]);
    t->has_line = true;
    t->have = 10 * i;
    t->wanted = t->total = 100;
    t->ratio_limit = i == 0 ? "-" : i == 1 ? "0" : "1.50";
    t->hours_limit = i == 2 ? "3" : "-";
    t->folder = "/d";
    t->content = i == 1 ? "torrent 1" : "";
    t->labels = i == 0 ? "a,,b" : "";
    t->error = "";
  }
  state->torrents = torrents;
  state->count = 3;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static RpcTorrent torrents[3];
  RpcState state;
  fill(&state, torrents);
  (void)lines;
  rapidjson::Document request;
  if (json_parse(&request, reinterpret_cast<const char *>(data), size)) {
    rapidjson::StringBuffer buffer;
    rpc_answer(&request, &state, &buffer);
    // What went out is JSON again.
    rapidjson::Document back;
    if (!json_parse(&back, buffer.GetString(), buffer.GetSize())) __builtin_trap();
  }
  // The methods may have read the state anew from the daemon that is not
  // there: what they allocated is theirs to free, the torrents are ours.
  if (state.torrents == torrents) state.torrents = nullptr;
  rpc_state_free(&state);
  return 0;
}
