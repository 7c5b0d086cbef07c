// The libtorrent engine's life: start-up, the settings, the records of the
// status stream, the front's ticks and the shutdown.
#include "alerts.h"
#include "boundary.h"
#include "completed_watch.h"
#include "disk_io.h"
#include "folders_apart.h"
#include "confine.h"
#include "engine.h"
#include "seed_limits.h"
#include "mover.h"
#include "records.h"
#include "registry.h"
#include "restore.h"
#include "resume_store.h"
#include "state_files.h"

#include <libtorrent/ip_filter.hpp>
#include <libtorrent/peer_info.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/version.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

// Keeps the one engine object that the functions here share through g: lt_engine_open fills it and
// starts the session, engine_tick drives it, and engine_shutdown saves, closes and deletes it.
// libtorrent's alert callback writes a byte into a pipe whose read end engine_wakeup_fd hands out,
// so the caller's loop can sleep until there is something to process. Each tick empties that pipe,
// handles the alerts and then runs the work that is due by the clock. The status and settings
// functions use the same object between ticks and answer empty or do nothing while g is null.
Engine *g = nullptr;

namespace {

// One budget for all torrents together, not for each. When it runs out, the running mark stays and
// the next start checks the data.
constexpr double SHUTDOWN_SAVE_SECONDS = 10.0;
constexpr double MISSING_CHECK_SECONDS = 10.0;
// Peer counts come from a call that waits for libtorrent's network thread:
// a few torrents a second, each at most every few seconds, keep the front
// answering however many torrents there are.
constexpr size_t PEER_REFRESHES_PER_TICK = 8;
constexpr double PEER_REFRESH_SECONDS = 5.0;

// Works in place. The cast keeps bytes of 128 and above, so UTF-8 names survive; as a signed char
// they would be negative and count as control characters.
void clean_line(char *line) {
  for (char *c = line; *c; ++c) {
    if (static_cast<unsigned char>(*c) < 32 || *c == 127) *c = '?';
  }
}

std::string listen_interfaces(uint32_t port) {
  const std::string &address = g->options.listen_address;
  char text[320];
  if (address.empty()) {
    snprintf(text, sizeof text, "0.0.0.0:%u,[::]:%u", port, port);
  } else if (address.find(':') != std::string::npos && address[0] != '[') {
    snprintf(text, sizeof text, "[%s]:%u", address.c_str(), port);
  } else {
    snprintf(text, sizeof text, "%s:%u", address.c_str(), port);
  }
  return text;
}

// INT_MAX / 1024 is 2097151, the largest KiB value whose product still fits an int; 2097152 and
// above become INT_MAX. Zero stays zero, which libtorrent takes as no limit.
int bytes_per_second(uint32_t kib) {
  return kib > static_cast<uint32_t>(INT_MAX / 1024) ? INT_MAX : static_cast<int>(kib * 1024);
}

// Only fills the pack; start_session and engine_apply_settings hand it to libtorrent. The rates
// come from g->schedule, while s supplies just the active count and the port.
void put_limits(lt::settings_pack *pack, const DaemonSettings *s) {
  // The pair the speed schedule says holds now: the options page's limits,
  // or the schedule's inside its window.
  schedule_decide();
  g->applied = g->schedule;
  pack->set_int(lt::settings_pack::upload_rate_limit, bytes_per_second(g->schedule.upload));
  pack->set_int(lt::settings_pack::download_rate_limit, bytes_per_second(g->schedule.download));
  // Kept within 1 to 10000. A setting of 3 allows 3 downloads, 3 seeds and 6 torrents in all; the
  // total must be the sum of both, or one kind would take places from the other.
  int active = s->torrent_active == 0 ? 1 : s->torrent_active > 10000 ? 10000 : static_cast<int>(s->torrent_active);
  // "Torrents running at once" counts downloads; as many seeds again may
  // run beside them, so finished torrents never block the download queue.
  pack->set_int(lt::settings_pack::active_downloads, active);
  pack->set_int(lt::settings_pack::active_seeds, active);
  pack->set_int(lt::settings_pack::active_limit, 2 * active);
  pack->set_int(lt::settings_pack::active_checking, 1);
  // The limit holds even for slow torrents, so the queue means what it says.
  pack->set_bool(lt::settings_pack::dont_count_slow_torrents, false);
  pack->set_str(lt::settings_pack::listen_interfaces, listen_interfaces(s->port));
}

// Creating an entry in a folder takes both write and search permission, hence the two access
// flags. The error text names the folder by what.
bool has_folder_access(const std::string &path, std::string *error, const char *what) {
  if (!make_folders(path)) {
    *error = std::string("cannot create the ") + what + " " + path + ": " + strerror(errno);
    return false;
  }
  if (access(path.c_str(), W_OK | X_OK) != 0) {
    *error = std::string("cannot write into the ") + what + " " + path + ": " + strerror(errno);
    return false;
  }
  return true;
}

// Needs g->settings and the wake pipe in place: the limits are read from the first, and the alert
// callback keeps the pipe's descriptor.
void start_session() {
  lt::settings_pack pack;
  pack.set_str(lt::settings_pack::user_agent, "fenlowd/1.0 libtorrent/" LIBTORRENT_VERSION);
  pack.set_int(lt::settings_pack::alert_mask, static_cast<int>(static_cast<std::uint32_t>(
                                                  lt::alert_category::error | lt::alert_category::status |
                                                  lt::alert_category::storage | lt::alert_category::tracker)));
  bool discovery = g->options.discovery;
  pack.set_bool(lt::settings_pack::enable_dht, discovery);
  pack.set_bool(lt::settings_pack::enable_lsd, discovery);
  pack.set_bool(lt::settings_pack::enable_upnp, discovery);
  pack.set_bool(lt::settings_pack::enable_natpmp, discovery);
  // Seconds to wait for a tracker to answer the "stopped" announce, so an unreachable tracker
  // cannot hold up the closing of the session for long.
  pack.set_int(lt::settings_pack::stop_tracker_timeout, 2);
  put_limits(&pack, &g->settings);
  lt::session_params params(std::move(pack));
  // The session builds its disk I/O while it is constructed, so this has to be set before the line
  // below.
  params.disk_io_constructor = disk_io_for_session();
  g->session = std::make_unique<lt::session>(std::move(params));
  // The limits hold for every peer, those of the local network too: on a
  // small device they protect its CPU and disk as much as the line.
  lt::ip_filter classes;
  // The filter's values are bit masks with one bit for each peer class, so the class number is
  // turned into its bit first.
  std::uint32_t global_class = 1u << static_cast<std::uint32_t>(lt::session_handle::global_peer_class_id);
  classes.add_rule(lt::make_address("0.0.0.0"), lt::make_address("255.255.255.255"), global_class);
  classes.add_rule(lt::make_address("::"), lt::make_address("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), global_class);
  g->session->set_peer_class_filter(classes);
  // Copied by value, because the callback runs on libtorrent's thread and must not touch g. It
  // only wakes the loop; the alerts are handled in engine_tick.
  int wake = g->wake_write;
  g->session->set_alert_notify([wake] {
    char byte = 0;
    ssize_t ignored = write(wake, &byte, 1);  // a full pipe already wakes the loop
    (void)ignored;
  });
}

// Called about once a second. At 8 torrents a round, 40 connected torrents each get new counts
// every 5 seconds, and 80 of them about every 10.
void refresh_some_peers() {
  size_t count = g->torrents.size();
  size_t refreshed = 0;
  for (size_t step = 0; step < count && refreshed < PEER_REFRESHES_PER_TICK; ++step) {
    Torrent *t = g->torrents[(g->peer_cursor + step) % count].get();
    if (g->now - t->peers_refreshed < PEER_REFRESH_SECONDS) continue;
    t->peers_refreshed = g->now;
    // Decided from the cached status without the waiting call, so such a torrent does not use up
    // one of the round's refreshes.
    if (t->status.num_peers == 0 || t->status.flags & lt::torrent_flags::paused) {
      t->peers = PeerCounts{};
      continue;
    }
    std::vector<lt::peer_info> peers;
    t->handle.get_peer_info(peers);
    count_peers(peers, &t->peers);
    ++refreshed;
  }
  // With 20 torrents the cursor goes 0, 8, 16, 4, so each round starts at a different place. An
  // empty list is left out because the remainder would divide by zero.
  if (count > 0) g->peer_cursor = (g->peer_cursor + PEER_REFRESHES_PER_TICK) % count;
}

void save_changed_torrents() {
  for (auto &t : g->torrents) {
    if (t->status.need_save_resume) resume_request(t.get(), true);
  }
}

}  // namespace

// Does not use g, so it also works after engine_shutdown has deleted the engine. Text beyond 1023
// bytes is cut off.
void log_event(const char *format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  clean_line(line);
  time_t now = time(nullptr);
  struct tm local;
  char stamp[32] = "";
  if (localtime_r(&now, &local)) strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  fprintf(stderr, "%s fenlowd: %s\n", stamp, line);
}

// Cleaned after formatting and before the newline is added, so a name with a line break in it
// still makes exactly one line of the reply. Text beyond 511 bytes is cut off.
void reply_line(std::string *reply, const char *format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  clean_line(line);
  reply->append(line);
  reply->push_back('\n');
}

std::string hex_of(const lt::sha1_hash &hash) {
  char text[41];
  hash_hex(reinterpret_cast<const uint8_t *>(hash.data()), text);
  return text;
}

// A magnet link has no metadata at first: it goes by the name in its status, and without one by
// its hash.
std::string display_name(const Torrent *t) {
  if (t->metadata) return t->metadata->name();
  if (!t->status.name.empty()) return t->status.name;
  return t->hex;
}

// --- Start-up ------------------------------------------------------------------

bool lt_engine_open(const LtEngineOptions *options, std::string *error) {
  // Set before anything else, because the steps below find their options, settings and descriptors
  // through g.
  g = new Engine;
  g->options = *options;
  g->options.state_dir = without_trailing_slash(options->state_dir);
  g->completed = without_trailing_slash(options->completed_dir);
  g->downloads = without_trailing_slash(options->download_dir);
  // The chain stops at the first failure, so error holds that one's message. The two data folders
  // are compared only once both exist.
  if (!has_folder_access(options->upload_dir, error, "upload folder") ||
      !has_folder_access(g->completed, error, "completed folder") ||
      !has_folder_access(g->downloads, error, "download folder") ||
      !folders_apart(g->downloads, g->completed, error) ||
      !has_folder_access(g->options.state_dir + "/torrents", error, "state folder") ||
      !confine_open(g->downloads, g->completed, error)) {
    return false;
  }
  // Stays open until shutdown: read_upload compares the folder of a requested path with it and
  // opens the file relative to it.
  g->upload_fd = open(options->upload_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (g->upload_fd < 0) {
    *error = "cannot open the upload folder " + options->upload_dir + ": " + strerror(errno);
    return false;
  }
  int pipe_ends[2];
  // Neither end may block: engine_tick reads until the pipe is empty, and libtorrent's thread must
  // not hang on a full one.
  if (pipe2(pipe_ends, O_NONBLOCK | O_CLOEXEC) != 0) {
    *error = std::string("cannot create a pipe: ") + strerror(errno);
    return false;
  }
  g->wake_read = pipe_ends[0];
  g->wake_write = pipe_ends[1];

  settings_read();
  extra_settings_read();
  // The mark is cleared only by a shutdown that saved everything; the answer tells
  // restore_torrents whether the last run ended that way.
  bool clean = running_mark();
  bool started = guarded("starting the session", nullptr, [&] {
    start_session();
    restore_torrents(clean);
    registry_sync_queue();
  });
  if (!started) *error = "cannot start the libtorrent session";
  return started;
}

// --- The status stream -----------------------------------------------------------

size_t engine_torrent_count() { return g ? g->torrents.size() : 0; }

// The view only borrows pointers into the torrent and this function's locals, so both records are
// filled before it returns. False means the position is past the end.
bool engine_torrent_records(size_t position, fl_stat_t *stat, fl_info_t *info) {
  if (!g || position >= g->torrents.size()) return false;
  const Torrent *t = g->torrents[position].get();
  TorrentView view;
  view.status = &t->status;
  view.metadata = t->metadata.get();
  view.hash = &t->hash;
  view.torrent_file = &t->torrent_file;
  view.tracker_error = &t->tracker_error;
  view.own_error = &t->own_error;
  view.own_error_code = t->own_error_code;
  // The engine's own error goes first; a failure to save the state shows only when there is no
  // other.
  if (t->own_error.empty() && !t->state_error.empty()) {
    view.own_error = &t->state_error;
    view.own_error_code = t->state_error_code;
  }
  view.stopped = t->stopped;
  // Declared outside the condition because the view keeps its address until the records are
  // filled.
  std::string limit = limit_text(t);
  if (torrent_state(t) == FL_STATUS_LIMIT) view.limit_text = &limit;
  int chosen = 0, total = 0;
  files_chosen(t, &chosen, &total, &view.chosen_bytes);
  if (chosen < total) view.chosen_files = chosen;
  view.scrape_complete = t->scrape_complete;
  view.scrape_incomplete = t->scrape_incomplete;
  view.tracker_tiers = t->tracker_tiers;
  view.peers = t->peers;
  fill_stat(&view, time(nullptr), stat);
  fill_info(&view, info);
  return true;
}

// --- Settings ---------------------------------------------------------------------

const DaemonSettings *engine_settings() { return g ? &g->settings : nullptr; }

void engine_apply_settings(const DaemonSettings *updated) {
  if (!g) return;
  // Stored first, since put_limits, the log line and the callback below all read g->settings.
  g->settings = *updated;
  guarded("applying the settings", nullptr, [] {
    lt::settings_pack pack;
    put_limits(&pack, &g->settings);
    g->session->apply_settings(std::move(pack));
  });
  // Outside the guarded block, so the settings are kept even when libtorrent fails to apply them.
  settings_write();
  log_event("settings: upload limit %u KiB/s, download limit %u KiB/s, port %u, %u active", g->settings.upload_limit,
            g->settings.download_limit, g->settings.port, g->settings.torrent_active);
  if (g->options.settings_applied) g->options.settings_applied(&g->settings);
}

// --- The loop --------------------------------------------------------------------

int engine_wakeup_fd() { return g ? g->wake_read : -1; }

// The deadlines below are kept in the caller's seconds, so every call must pass the same clock.
void engine_tick(double now) {
  if (!g) return;
  g->now = now;
  char drain[256];
  // Emptied before the alerts are handled: an alert that arrives in between leaves its byte for
  // the next round. The other way round, its wake-up could be lost.
  while (read(g->wake_read, drain, sizeof drain) > 0) {
  }
  alerts_process();
  guarded("the engine's round", nullptr, [now] {
    mover_poll();
    if (now >= g->next_update) {
      // Counted from now, not from the old deadline, so a late tick is not followed by a burst of
      // rounds to catch up.
      g->next_update = now + 1.0;
      // The answer comes later as an alert, so the steps below still work with the statuses of an
      // earlier round.
      g->session->post_torrent_updates();
      refresh_some_peers();
      mover_begin_finished();
      limits_tick();
    }
    schedule_tick();
    state_retry_tick(now);
    completed_watch_tick(now);
    if (now >= g->next_missing_check) {
      g->next_missing_check = now + MISSING_CHECK_SECONDS;
      mover_check_missing();
    }
    if (now >= g->next_resume_save) {
      // The first round only sets the deadline: with an interval of 300 and a first tick at 1000,
      // the first save is at 1300.
      if (g->next_resume_save > 0) save_changed_torrents();
      g->next_resume_save = now + g->options.resume_interval_seconds;
    }
  });
}

void engine_shutdown() {
  if (!g) return;
  guarded("saving at shutdown", nullptr, [] {
    g->session->pause();
    for (auto &t : g->torrents) {
      // Guarded one by one, so a torrent that fails does not keep the others from being asked. It
      // gets false here and is not waited for.
      t->saving = guarded("saving a torrent at shutdown", nullptr, [&t] { resume_request(t.get()); });
    }
  });
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(static_cast<int>(SHUTDOWN_SAVE_SECONDS * 1000));
  bool all_saved = true;
  for (;;) {
    alerts_process();
    bool waiting = std::any_of(g->torrents.begin(), g->torrents.end(), [](const auto &t) { return t->saving; });
    if (!waiting) break;
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      log_event("error: gave up waiting for the state of every torrent to be saved");
      all_saved = false;
      break;
    }
    // Returns early when an alert is there, and otherwise sleeps at most 200 ms and never past the
    // deadline.
    g->session->wait_for_alert(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(200)));
  }
  bool order_saved = order_write();
  mover_shutdown();
  // Must come before the pipe is closed: until the session is gone, its alert callback may still
  // write to that descriptor.
  guarded("closing the session", nullptr, [] { g->session.reset(); });
  // A state saved in part counts as a crash: the next start checks the data.
  // Saved means written to the disk, not merely answered by libtorrent.
  if (all_saved && (!state_all_written() || !order_saved)) {
    log_event("error: the state could not be written in full (is the state folder's disk full?): the next start "
              "checks the data");
    all_saved = false;
  }
  if (all_saved) running_clear();
  close(g->wake_read);
  close(g->wake_write);
  close(g->upload_fd);
  confine_close();
  delete g;
  g = nullptr;
  log_event("stopped");
}
