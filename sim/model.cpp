/*
 * Keeps a list of made-up torrents and works out what they would be doing at a given clock.
 * sim_advance carries each step: passing states end, the queue hands out download places, rates
 * and peers are drawn from slow waves, and bytes move at those rates. Starting, stopping, closing
 * and moving up change a state or the list and then settle queue and rates again, so the figures
 * fit at once. The order of the list is the order of the queue. sim_init must come first, and
 * sim_fill_records turns a torrent into the two records that are sent.
 */
#include "model.h"

#include "records.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void copy_text(char *to, size_t size, const char *from) { copy_text_field(to, size, from); }

// FNV-1a spread over 20 bytes: a stable stand-in for a torrent's info hash.
void name_hash(const char *text, uint8_t hash[20]) {
  uint64_t h = 14695981039346656037ull;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) {
    h ^= *p;
    h *= 1099511628211ull;
  }
  for (int i = 0; i < 20; ++i) {
    h ^= h >> 29;
    h *= 0xbf58476d1ce4e5b9ull;
    hash[i] = static_cast<uint8_t>(h >> 56);
  }
}

// A number in [0, 1) that belongs to the torrent, from its hash.
double hash_fraction(const SimTorrent *t, int salt) {
  // Two neighbouring hash bytes, low byte first, wrapped at 20: the bytes 0x00 and 0x80 give
  // 32768, or 0.5. Salts one apart share a byte, so their results are not independent.
  unsigned value = t->hash[(4 + salt) % 20] | static_cast<unsigned>(t->hash[(5 + salt) % 20]) << 8;
  return value / 65536.0;
}

// Slow ups and downs between 0.55 and 1.05 around a torrent's base figures.
double wave(double clock, double phase) {
  return 0.8 + 0.2 * sin(0.35 * clock + phase) + 0.05 * sin(1.7 * clock + 2.0 * phase);
}

// Measured against the chosen files and not the whole size; with nothing wanted, a torrent is
// complete from the start.
bool complete(const SimTorrent *t) { return t->have >= sim_wanted(t); }

// A seeding torrent stops at its ratio or seeding time limit.
void check_limits(SimState *sim, SimTorrent *t, double seconds) {
  if (t->status != FL_STATUS_SEED || t->error) return;
  // Counts only time spent seeding without an error. sim_apply_limits passes 0 seconds, which
  // tests the limits without adding any.
  t->seeded += seconds;
  // A negative limit takes the general one, and 0 switches a limit off because the tests below ask
  // for more than 0.
  int64_t ratio = t->ratio_limit < 0 ? sim->extra.ratio_limit : t->ratio_limit;
  int64_t hours = t->hours_limit < 0 ? sim->extra.seed_hours : t->hours_limit;
  // Data that was there from the start has no download to compare with, so the wanted size takes
  // its place.
  double base = t->downloaded > 0.0 ? t->downloaded : sim_wanted(t);
  char text[96];
  // Ratio limits are in hundredths. With a limit of 200 and 1000 bytes downloaded, 2000 bytes
  // uploaded reach it, as 2000 * 100 equals 200 * 1000. When both limits are reached, the ratio is
  // the one reported.
  if (ratio > 0 && base > 0.0 && t->uploaded * 100.0 >= static_cast<double>(ratio) * base) {
    t->limit_reached = 1;
    snprintf(text, sizeof text, "Ratio limit %s reached", ratio_text(static_cast<uint32_t>(ratio)).c_str());
  } else if (hours > 0 && t->seeded >= static_cast<double>(hours) * 3600.0) {
    t->limit_reached = 2;
    snprintf(text, sizeof text, "Seeded for %lld h, its limit", static_cast<long long>(hours));
  } else {
    return;
  }
  copy_text(t->error_text, sizeof t->error_text, text);
  t->status = FL_STATUS_LIMIT;
  t->state_since = sim->clock;
}

void enter(SimState *sim, SimTorrent *t, int32_t status) {
  // The time restarts only on a real change, because apply_queue calls this on every pass, mostly
  // with the status the torrent already has.
  if (t->status != status) t->state_since = sim->clock;
  t->status = status;
}

// The passing states give way to the next once their time is up.
void follow_transitions(SimState *sim, SimTorrent *t) {
  double in_state = sim->clock - t->state_since;
  if (t->status == FL_STATUS_CHECK_WAIT && in_state >= SIM_CHECK_WAIT_SECONDS) enter(sim, t, FL_STATUS_CHECK);
  // Worked out again because enter may just have reset state_since; the old value would count the
  // waiting time toward the check as well.
  in_state = sim->clock - t->state_since;
  if (t->status == FL_STATUS_CHECK && in_state >= SIM_CHECK_SECONDS)
    enter(sim, t, complete(t) ? FL_STATUS_SEED : FL_STATUS_DOWNLOAD);
  if (t->status == FL_STATUS_STOPPING && in_state >= SIM_STOPPING_SECONDS) enter(sim, t, FL_STATUS_STOPPED);
}

// At most `torrentactive` downloads run at once, the first in the list
// first; the rest wait in the queue. Torrents in error are left alone.
void apply_queue(SimState *sim) {
  long limit = static_cast<long>(sim->settings.torrent_active);
  long active = 0;
  for (int i = 0; i < sim->count; ++i) {
    SimTorrent *t = &sim->torrents[i];
    if (t->error || complete(t)) continue;
    if (t->status != FL_STATUS_DOWNLOAD && t->status != FL_STATUS_QUEUED) continue;
    // A limit of 0 means no limit. With the demonstration list and a limit of 2, the debian and
    // Sintel downloads take the places and "Tears of Steel" stays queued.
    if (limit == 0 || active < limit) {
      enter(sim, t, FL_STATUS_DOWNLOAD);
      ++active;
    } else {
      enter(sim, t, FL_STATUS_QUEUED);
    }
  }
}

// Rates and peers for the current clock, within the speed limits.
void update_figures(SimState *sim) {
  double total_down = 0.0, total_up = 0.0;
  for (int i = 0; i < sim->count; ++i) {
    SimTorrent *t = &sim->torrents[i];
    bool downloading = t->status == FL_STATUS_DOWNLOAD && !t->error;
    bool seeding = t->status == FL_STATUS_SEED && !t->error;
    double w = wave(sim->clock, t->phase);
    // Worked out from the base rate each time, so the scaling at the end does not pile up over
    // repeated calls.
    t->rate_download = downloading ? t->base_download * w : 0.0;
    t->rate_upload = downloading || seeding ? t->base_upload * wave(sim->clock, t->phase + 2.0) : 0.0;
    total_down += t->rate_download;
    total_up += t->rate_upload;
    if (downloading) {
      // w lies between 0.55 and 1.05, so this gives 5 to 17 peers, more of them while the download
      // runs fast.
      t->peers_uploading = 3 + static_cast<int32_t>(9.0 * w * (0.5 + hash_fraction(t, 1)));
      t->peers_downloading = 1 + static_cast<int32_t>(4.0 * wave(sim->clock, t->phase + 1.0));
      t->peers_total = t->peers_uploading + t->peers_downloading + 6 + static_cast<int32_t>(10.0 * hash_fraction(t, 2));
    } else if (seeding) {
      t->peers_uploading = 0;
      t->peers_downloading = 1 + static_cast<int32_t>(5.0 * wave(sim->clock, t->phase + 1.0));
      t->peers_total = t->peers_downloading + 2 + static_cast<int32_t>(6.0 * hash_fraction(t, 2));
    } else {
      t->peers_uploading = t->peers_downloading = t->peers_total = 0;
    }
  }
  sim_decide_schedule(sim);
  long down_limit = static_cast<long>(sim->schedule.download);
  long up_limit = static_cast<long>(sim->schedule.upload);
  // A limit is shared in proportion: downloads of 200 and 100 under a limit of 150 get a scale of
  // 0.5 and become 100 and 50. A limit of 0 leaves the rates alone.
  double down_scale = down_limit && total_down > down_limit ? down_limit / total_down : 1.0;
  double up_scale = up_limit && total_up > up_limit ? up_limit / total_up : 1.0;
  for (int i = 0; i < sim->count; ++i) {
    sim->torrents[i].rate_download *= down_scale;
    sim->torrents[i].rate_upload *= up_scale;
  }
}

// Bytes moved over `seconds` at the current rates.
void move_bytes(SimState *sim, double seconds) {
  for (int i = 0; i < sim->count; ++i) {
    SimTorrent *t = &sim->torrents[i];
    // Rates are in KiB per second: 850 over 2 seconds is 1740800 bytes.
    double down = t->rate_download * 1024.0 * seconds;
    double up = t->rate_upload * 1024.0 * seconds;
    if (down > 0.0) {
      double room = sim_wanted(t) - t->have;
      // A step may be long when nobody asked for a while, so the bytes are held to what is still
      // wanted.
      if (down > room) down = room;
      t->have += down;
      t->downloaded += down * 1.01;
    }
    t->uploaded += up;
    if (down > 0.0 || up > 0.0) t->activity_date = sim->wall_clock;
    if (t->status == FL_STATUS_DOWNLOAD && complete(t)) {
      t->have = sim_wanted(t);
      enter(sim, t, FL_STATUS_SEED);
    }
    check_limits(sim, t, seconds);
  }
}

void settle(SimState *sim) {
  apply_queue(sim);
  update_figures(sim);
}

void rescrape(const SimState *sim, SimTorrent *t) {
  // A tenth of the clock makes the swarm change slowly, and at an unchanged clock a new scrape
  // gives the same numbers. They stay within 5 to 88 seeders and 2 to 33 leechers.
  double w = wave(sim->clock * 0.1, t->phase);
  t->seeders = 5 + static_cast<int32_t>(80.0 * hash_fraction(t, 3) * w);
  t->leechers = 2 + static_cast<int32_t>(30.0 * hash_fraction(t, 5) * w);
}

struct Demo {
  const char *name;
  uint64_t size;
  int32_t status;
  double done;      // fraction present
  double shared;    // bytes uploaded, as a multiple of the size
  double down_kib;  // base rates
  double up_kib;
  int32_t error;
  const char *error_text;
};

const Demo demo_torrents[] = {
    {"debian-12.5.0-amd64-netinst.iso", 658505728ull, FL_STATUS_DOWNLOAD, 0.37, 0.04, 850.0, 45.0, 0, ""},
    {"Big Buck Bunny (1080p, 2008).mkv", 725106140ull, FL_STATUS_SEED, 1.0, 2.26, 0.0, 120.0, 0, ""},
    {"Sintel.2010.1080p.mkv", 1223055360ull, FL_STATUS_DOWNLOAD, 0.08, 0.01, 420.0, 30.0, 0, ""},
    {"archlinux-2024.03.01-x86_64.iso", 1019215872ull, FL_STATUS_STOPPED, 0.62, 0.15, 700.0, 60.0, 0, ""},
    {"Tears of Steel (4K).mov", 6736199680ull, FL_STATUS_QUEUED, 0.0, 0.0, 1500.0, 80.0, 0, ""},
    {"ubuntu-22.04.4-live-server-amd64.iso", 2104408064ull, FL_STATUS_DOWNLOAD, 0.12, 0.02, 900.0, 50.0,
     FL_ERROR_TRACKER, "Tracker gave HTTP response code 404 (Not Found)"},
};

}  // namespace

void sim_init(SimState *sim, double clock, uint64_t wall_clock, bool frozen) {
  // The torrent slots are left untouched until used, so an idle simulation
  // does not hold memory for all of them.
  sim->count = 0;
  memset(&sim->settings, 0, sizeof sim->settings);
  sim->clock = clock;
  sim->wall_clock = wall_clock;
  sim->frozen = frozen;
  sim->extra = ExtraSettings{};
  sim->tracker = ScheduleTracker{};
  sim->settings.upload_limit = 200;
  sim->settings.download_limit = 0;
  sim->settings.port = 51413;
  sim->settings.torrent_active = 2;
  set_text(sim->settings.new_torrent_url, "http://127.0.0.1/feeds/new-torrents.rss");
  // Comes last because it works from the wall clock, the extra settings, the tracker and the speed
  // limits set above.
  sim_decide_schedule(sim);
}

void sim_add_demo(SimState *sim, const char *upload_dir) {
  for (const Demo &demo : demo_torrents) {
    uint8_t hash[20];
    name_hash(demo.name, hash);
    char file[1024];
    snprintf(file, sizeof file, "%s%s.torrent", upload_dir, demo.name);
    SimTorrent *t = sim_add(sim, hash, demo.name, file, demo.size, 262144, 1);
    if (!t) continue;
    t->status = demo.status;
    t->have = static_cast<double>(demo.size) * demo.done;
    t->downloaded = t->have * 1.02;
    t->uploaded = static_cast<double>(demo.size) * demo.shared;
    t->base_download = demo.down_kib;
    t->base_upload = demo.up_kib;
    t->error = demo.error;
    copy_text(t->error_text, sizeof t->error_text, demo.error_text);
    // count already includes this torrent, so in a list that was empty the first one starts 2
    // hours back and the second 3.
    t->start_date = sim->wall_clock - 3600 * static_cast<uint64_t>(1 + sim->count);
  }
  settle(sim);
}

void sim_advance(SimState *sim, double clock) {
  if (sim->frozen || clock <= sim->clock) return;
  double seconds = clock - sim->clock;
  sim->clock = clock;
  for (int i = 0; i < sim->count; ++i) follow_transitions(sim, &sim->torrents[i]);
  // Settled before the bytes move, so a torrent that has just left its check is queued or given a
  // rate, and again afterwards, so a finished or limited torrent gives up its place and its rates
  // at once.
  settle(sim);
  move_bytes(sim, seconds);
  settle(sim);
}

uint32_t sim_id(const SimTorrent *t) { return hash_id(t->hash); }

SimTorrent *sim_find(SimState *sim, uint32_t id) {
  for (int i = 0; i < sim->count; ++i)
    if (sim_id(&sim->torrents[i]) == id) return &sim->torrents[i];
  return nullptr;
}

SimTorrent *sim_add(SimState *sim, const uint8_t hash[20], const char *name, const char *torrent_file,
                    uint64_t total_size, int32_t piece_size, int32_t file_count) {
  if (sim->count >= SIM_MAX_TORRENTS) return nullptr;
  SimTorrent probe;
  memcpy(probe.hash, hash, sizeof probe.hash);
  // Refused by the id and not the full hash, because sim_find returns the first match and a second
  // torrent with that id could not be reached.
  if (sim_find(sim, sim_id(&probe))) return nullptr;
  SimTorrent *t = &sim->torrents[sim->count++];
  // The slot may still hold a torrent closed earlier, and sim_init does not clear it.
  memset(t, 0, sizeof *t);
  memcpy(t->hash, hash, sizeof t->hash);
  copy_text(t->name, sizeof t->name, name);
  copy_text(t->torrent, sizeof t->torrent, torrent_file);
  t->total_size = total_size;
  t->piece_size = piece_size;
  t->file_count = file_count;
  // -1 follows the general limits; the zero left by memset would mean no limit at all.
  t->ratio_limit = t->hours_limit = -1;
  t->status = FL_STATUS_STOPPED;
  t->state_since = sim->clock;
  t->base_download = 200.0 + 700.0 * hash_fraction(t, 7);
  t->base_upload = 20.0 + 60.0 * hash_fraction(t, 9);
  t->phase = 6.2831853 * hash_fraction(t, 11);
  t->start_date = t->activity_date = sim->wall_clock;
  rescrape(sim, t);
  return t;
}

bool sim_start(SimState *sim, uint32_t id) {
  SimTorrent *t = sim_find(sim, id);
  if (!t) return false;
  if (t->status == FL_STATUS_LIMIT) {
    // Starting it again lifts the limits for it.
    t->limit_reached = 0;
    // 0 and not -1: uploaded and seeded are kept, so under the general limits the torrent could
    // stop again as soon as it seeds.
    t->ratio_limit = t->hours_limit = 0;
    t->error_text[0] = '\0';
    t->status = FL_STATUS_STOPPED;
  }
  bool idle = t->status == FL_STATUS_STOPPED || t->status == FL_STATUS_STOPPING;
  if (idle || t->error) {
    t->error = 0;
    t->error_text[0] = '\0';
    // A frozen clock would never end the check states, so they are left out. settle may still turn
    // the download into a queued one.
    if (sim->frozen)
      enter(sim, t, complete(t) ? FL_STATUS_SEED : FL_STATUS_DOWNLOAD);
    else
      enter(sim, t, FL_STATUS_CHECK_WAIT);
    t->start_date = sim->wall_clock;
  }
  settle(sim);
  return true;
}

bool sim_stop(SimState *sim, uint32_t id) {
  SimTorrent *t = sim_find(sim, id);
  if (!t) return false;
  t->error = 0;
  t->error_text[0] = '\0';
  if (t->status != FL_STATUS_STOPPED && t->status != FL_STATUS_STOPPING)
    enter(sim, t, sim->frozen ? FL_STATUS_STOPPED : FL_STATUS_STOPPING);
  settle(sim);
  return true;
}

bool sim_close(SimState *sim, uint32_t id) {
  SimTorrent *t = sim_find(sim, id);
  if (!t) return false;
  int index = static_cast<int>(t - sim->torrents);
  // Closes the gap and keeps the order, and with it the queue. Later torrents move down one slot,
  // so t and pointers to those torrents must not be used from here on.
  memmove(&sim->torrents[index], &sim->torrents[index + 1],
          sizeof(SimTorrent) * static_cast<size_t>(sim->count - index - 1));
  --sim->count;
  settle(sim);
  return true;
}

bool sim_moveup(SimState *sim, uint32_t id) {
  SimTorrent *t = sim_find(sim, id);
  if (!t) return false;
  int index = static_cast<int>(t - sim->torrents);
  if (index > 0) {
    SimTorrent swap = sim->torrents[index - 1];
    sim->torrents[index - 1] = sim->torrents[index];
    sim->torrents[index] = swap;
  }
  settle(sim);
  return true;
}

bool sim_scrape(SimState *sim, uint32_t id) {
  SimTorrent *t = sim_find(sim, id);
  if (!t) return false;
  rescrape(sim, t);
  return true;
}

void sim_fill_records(const SimState *sim, const SimTorrent *t, fl_stat_t *stat, fl_info_t *info) {
  // Callers reuse static records, so fields not set below must not keep values of the torrent
  // before.
  memset(stat, 0, sizeof *stat);
  memset(info, 0, sizeof *info);
  double size = static_cast<double>(t->total_size);
  stat->status = t->status;
  stat->error = t->error;
  copy_text(stat->errorString, sizeof stat->errorString, t->error_text);
  stat->cannotConnect = t->error == FL_ERROR_TRACKER;
  size = sim_wanted(t);
  stat->progress = size > 0.0 ? static_cast<float>(t->have / size) : 1.0f;
  stat->rateDownload = static_cast<float>(t->rate_download);
  stat->rateUpload = static_cast<float>(t->rate_upload);
  double left = size - t->have;
  // Seconds left: 1048576 bytes at 512 KiB per second give 2. The cap at 2e9 keeps a tiny rate
  // from overflowing int32_t, and -1 stands for no estimate.
  stat->eta = t->rate_download > 0.0 ? static_cast<int32_t>(fmin(left / 1024.0 / t->rate_download, 2e9)) : -1;
  stat->peersTotal = t->peers_total;
  stat->peersFrom[0] = t->peers_total;  // all of them from the tracker
  stat->peersUploading = t->peers_uploading;
  stat->peersDownloading = t->peers_downloading;
  stat->seeders = t->seeders;
  stat->leechers = t->leechers;
  stat->completedFromTracker = t->seeders * 3;
  stat->left = static_cast<uint64_t>(left);
  stat->downloaded = static_cast<uint64_t>(t->downloaded);
  stat->uploaded = static_cast<uint64_t>(t->uploaded);
  stat->swarmspeed = static_cast<float>(t->rate_download + 40.0 * t->seeders);
  stat->ratio = t->downloaded > 0.0 ? static_cast<float>(t->uploaded / t->downloaded) : -1.0f;
  stat->startDate = t->start_date;
  stat->activityDate = t->activity_date;
  (void)sim;

  copy_text(info->torrent, sizeof info->torrent, t->torrent);
  memcpy(info->hash, t->hash, sizeof info->hash);
  hash_hex(t->hash, info->hashString);
  copy_text(info->name, sizeof info->name, t->name);
  info->trackerTiers = 1;
  copy_text(info->comment, sizeof info->comment, "Simulated torrent");
  copy_text(info->creator, sizeof info->creator, "fenlowd-sim");
  info->dateCreated = static_cast<int32_t>(t->start_date & 0x7fffffff);
  info->pieceSize = t->piece_size;
  uint64_t pieces = t->piece_size > 0 ? (t->total_size + static_cast<uint64_t>(t->piece_size) - 1) /
                                            static_cast<uint64_t>(t->piece_size)
                                      : 0;
  info->pieceCount = pieces > 0x7fffffff ? 0x7fffffff : static_cast<int32_t>(pieces);
  info->totalSize = static_cast<uint64_t>(size);
  int chosen = sim_chosen_files(t);
  // The count is masked before the shift so that it cannot spill into higher flag bits. The flags
  // stay 0 when all files are chosen.
  if (chosen < t->file_count) info->flags = FL_FLAG_FILES_CHOSEN | ((chosen & FL_FLAG_CHOSEN_MASK) << FL_FLAG_CHOSEN_SHIFT);
  info->multifile = t->file_count > 1;
  info->fileCount = t->file_count;
}

int sim_chosen_files(const SimTorrent *t) {
  // An empty choice means all files. Otherwise there is a letter per file and only 's' leaves one
  // out, so "nsh" gives 2.
  if (!t->choice[0]) return t->file_count;
  int chosen = 0;
  for (const char *c = t->choice; *c; ++c) chosen += *c != 's';
  return chosen;
}

bool sim_files_fixed(const SimTorrent *t) {
  return !t->error && t->have >= sim_wanted(t) && sim_wanted(t) > 0;
}

double sim_wanted(const SimTorrent *t) {
  double size = static_cast<double>(t->total_size);
  if (!t->choice[0] || t->file_count <= 0) return size;
  // Treats the files as equally large, as engine_details does: 3000 bytes in three files with the
  // choice "nsh" give 2000.
  return size * sim_chosen_files(t) / t->file_count;
}

void sim_decide_schedule(SimState *sim) {
  sim->schedule = schedule_step(&sim->tracker, &sim->extra, static_cast<int64_t>(sim->wall_clock),
                                sim->settings.upload_limit, sim->settings.download_limit);
}

void sim_apply_limits(SimState *sim) {
  for (int i = 0; i < sim->count; ++i) check_limits(sim, &sim->torrents[i], 0.0);
}
