// The libtorrent engine: one session holding every torrent, a cached view of
// their status for the status stream, the folders and the persistence.
//
// State folder layout:
//   settings                  the setopt line of the settings in effect
//   order                     info-hashes (hex), one a line, in queue order
//   torrents/HEX.resume       libtorrent resume data with the torrent's own
//                             metadata and the daemon's keys ("fenlow-...")
#include "engine.h"
#include "lt_engine.h"
#include "lt_records.h"
#include "records.h"
#include "state_files.h"

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/bdecode.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/ip_filter.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/read_resume_data.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>
#include <libtorrent/version.hpp>
#include <libtorrent/write_resume_data.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace lt = libtorrent;

namespace {

// In bytes, 16 << 20 is 16777216. It bounds torrent data handed over in memory as well as files
// read from the upload folder.
constexpr size_t MAX_TORRENT_FILE = 16u << 20;  // larger .torrent files are refused
// Higher than the limit for a .torrent file, because a resume file holds the torrent's metadata
// and libtorrent's saved state on top of it.
constexpr size_t MAX_RESUME_FILE = 64u << 20;
constexpr double SHUTDOWN_SAVE_SECONDS = 10.0;
constexpr double MISSING_CHECK_SECONDS = 10.0;
// Failures one to four put the torrent back to MoveState::none, so move_finished tries again; the
// fifth leaves it in MoveState::failed. A completed move or engine_start sets the count back to 0.
constexpr int MAX_MOVE_ATTEMPTS = 5;

// The usual path is none, renaming (skipped when the wanted name is free), moving, and back to
// none once save_path is the completed folder. In failed, move_finished leaves the torrent alone
// until engine_start resets it to none.
enum class MoveState { none, renaming, moving, failed };

// The daemon's record of one torrent. Engine::torrents owns it through a unique_ptr, so its
// address stays the same when the order changes, and by_handle and the commands can use plain
// pointers until engine_close destroys it.
struct Torrent {
  lt::torrent_handle handle;
  // A cached copy, taken when the torrent is added and replaced whenever a state_update_alert
  // lists it. Between those moments it can lag behind what libtorrent is doing.
  lt::torrent_status status;
  std::shared_ptr<const lt::torrent_info> metadata;  // null until known
  lt::sha1_hash hash;
  // Derived from the hash and used by the commands to name a torrent. Since it is shorter than the
  // hash, two torrents can share one; add_to_session refuses the second.
  uint32_t id = 0;
  std::string hex;
  std::string torrent_file;  // as shown in the info record
  std::string origin;        // where it came from; empty: the panel
  std::string save_path;     // where its content is now
  std::string content_name;  // its file or top folder in the completed folder
  std::string tracker_error;
  std::string own_error;     // a storage fault libtorrent cannot see
  int own_error_code = FL_ERROR_NONE;
  // Both counts are -1 until a tracker has answered a scrape.
  int scrape_complete = -1;
  int scrape_incomplete = -1;
  int32_t tracker_tiers = 0;
  PeerCounts peers;
  MoveState move = MoveState::none;
  // Files whose rename has been requested but not yet confirmed by a file_renamed_alert; the move
  // starts when this falls to 0.
  int pending_renames = 0;
  int move_attempts = 0;
  // Mirrors libtorrent's flags: paused without auto_managed. A torrent waiting in the queue is
  // paused as well, but keeps auto_managed, and so does not count as stopped.
  bool stopped = false;      // stopped by a command (or a fault), not by the queue
  bool saving = false;       // a resume save asked for at shutdown
};

// Everything the engine holds, created by lt_engine_open and deleted by engine_shutdown. The paths
// are kept without a trailing slash because the code compares them as strings, as in save_path ==
// completed.
struct Engine {
  LtEngineOptions options;
  std::string completed;     // completed folder without trailing slash
  std::string downloads;     // download folder without trailing slash
  std::string upload_real;   // realpath of the upload folder
  DaemonSettings settings{};
  std::unique_ptr<lt::session> session;
  std::vector<std::unique_ptr<Torrent>> torrents;  // the daemon's order
  // Finds the torrent an alert belongs to. An entry must go when its torrent goes, or a late alert
  // would lead to a deleted object.
  std::unordered_map<lt::torrent_handle, Torrent *> by_handle;
  // Ends of a non-blocking pipe. libtorrent's notify callback writes to one, and the daemon's loop
  // watches the other through engine_wakeup_fd.
  int wake_read = -1;
  int wake_write = -1;
  // The three due times use the clock that the caller passes to engine_tick. Starting at 0, they
  // are due on the first tick.
  double next_update = 0;
  double next_resume_save = 0;
  double next_missing_check = 0;
  bool order_dirty = false;
  // Filled by pop_alerts. The alerts belong to the session and stay valid only until the next pop,
  // so nothing may keep one of these pointers.
  std::vector<lt::alert *> alerts;
};

Engine *g = nullptr;

// One line on standard error per event; control characters of torrent names
// are shown as '?' so a name cannot forge log lines.
void log_event(const char *format, ...) __attribute__((format(printf, 1, 2)));
void log_event(const char *format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  // The cast matters where char is signed: without it the bytes of UTF-8 names, 128 and above,
  // would be negative, count as less than 32 and turn into '?'.
  for (char *c = line; *c; ++c) {
    if (static_cast<unsigned char>(*c) < 32 || *c == 127) *c = '?';
  }
  time_t now = time(nullptr);
  struct tm local;
  char stamp[32] = "";
  if (localtime_r(&now, &local)) strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  fprintf(stderr, "%s fenlowd: %s\n", stamp, line);
}

std::string hex_of(const lt::sha1_hash &hash) {
  // A hash of 20 bytes gives 40 hex digits, plus the terminating zero.
  char text[41];
  hash_hex(reinterpret_cast<const uint8_t *>(hash.data()), text);
  return text;
}

uint32_t id_of(const lt::sha1_hash &hash) { return hash_id(reinterpret_cast<const uint8_t *>(hash.data())); }

// Takes the best name known so far. A magnet link may have just a status name, or nothing but its
// hash, until its metadata arrives, so the name of a torrent can change while it runs.
std::string display_name(const Torrent *t) {
  if (t->metadata) return t->metadata->name();
  if (!t->status.name.empty()) return t->status.name;
  return t->hex;
}

std::string resume_path(const std::string &hex) { return g->options.state_dir + "/torrents/" + hex + ".resume"; }

Torrent *find_id(uint32_t id) {
  for (auto &t : g->torrents) {
    if (t->id == id) return t.get();
  }
  return nullptr;
}

Torrent *find_hash(const lt::sha1_hash &hash) {
  for (auto &t : g->torrents) {
    if (t->hash == hash) return t.get();
  }
  return nullptr;
}

// Returns null for a handle that is no longer held. That is normal for alerts still queued when
// engine_close removed their torrent, so the alert handlers have to check it.
Torrent *find_handle(const lt::torrent_handle &handle) {
  auto found = g->by_handle.find(handle);
  return found == g->by_handle.end() ? nullptr : found->second;
}

// Gives the size of the list when t is not in it, so a caller that uses the result as an index
// must pass a torrent that is held.
size_t position_of(const Torrent *t) {
  for (size_t i = 0; i < g->torrents.size(); ++i) {
    if (g->torrents[i].get() == t) return i;
  }
  return g->torrents.size();
}

void reply_line(std::string *reply, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Appends one line to the reply. Text over 511 bytes is cut, and control characters become '?', so
// a line break inside a torrent name cannot split the reply into two lines.
void reply_line(std::string *reply, const char *format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  for (char *c = line; *c; ++c) {
    if (static_cast<unsigned char>(*c) < 32 || *c == 127) *c = '?';
  }
  reply->append(line);
  reply->push_back('\n');
}

// --- Persistence -----------------------------------------------------------

void save_order() {
  std::string text;
  for (auto &t : g->torrents) {
    text += t->hex;
    text += '\n';
  }
  if (!write_file_atomic(g->options.state_dir + "/order", text.data(), text.size())) {
    log_event("error: cannot save the queue order: %s", strerror(errno));
  }
  g->order_dirty = false;
}

// Stores the daemon's own keys beside libtorrent's in one bencoded dictionary; load_torrents reads
// the same three names back. Changing a key here without changing it there would lose that value
// at the next start.
void write_resume(Torrent *t, const lt::add_torrent_params &params) {
  lt::entry resume = lt::write_resume_data(params);
  resume["fenlow-torrent"] = t->torrent_file;
  resume["fenlow-origin"] = t->origin;
  resume["fenlow-content"] = t->content_name;
  std::vector<char> bytes;
  lt::bencode(std::back_inserter(bytes), resume);
  if (!write_file_atomic(resume_path(t->hex), bytes.data(), bytes.size())) {
    log_event("error: cannot save the state of %s: %s", display_name(t).c_str(), strerror(errno));
  }
}

// Asks without waiting: the result comes later as a save_resume_data_alert, where write_resume
// stores it, or as a failed alert. save_info_dict puts the metadata into the result; without it a
// restored magnet torrent would have to fetch its metadata from peers again.
void request_resume_save(Torrent *t, lt::resume_data_flags_t extra = {}) {
  t->handle.save_resume_data(lt::torrent_handle::save_info_dict | extra);
}

// --- Settings --------------------------------------------------------------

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

// Caps instead of overflowing: 2097151 KiB gives 2147482624, which still fits an int, while
// 2097152 or more gives INT_MAX. 0 stays 0, which libtorrent takes as no limit.
int bytes_per_second(uint32_t kib) { return kib > static_cast<uint32_t>(INT_MAX / 1024) ? INT_MAX : static_cast<int>(kib * 1024); }

// Used both for the first settings pack and for later changes, so a setting placed here takes
// effect at start-up and through engine_apply_settings alike.
void put_limits(lt::settings_pack *pack, const DaemonSettings *s) {
  pack->set_int(lt::settings_pack::upload_rate_limit, bytes_per_second(s->upload_limit));
  pack->set_int(lt::settings_pack::download_rate_limit, bytes_per_second(s->download_limit));
  // Kept within 1 to 10000, so the doubled total below cannot overflow. With 3, there may be 3
  // downloads, 3 seeds and 6 active torrents in all.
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

// Writes the same kind of line that load_settings passes to settings_apply_line. A line that would
// be cut is not written at all, so the previous file stays.
void save_settings() {
  char line[SETTINGS_URL_MAX + 200];
  int n = snprintf(line, sizeof line, "uploadlimit %u downloadlimit %u port %u torrentactive %u newtorrenturl %s\n",
                   g->settings.upload_limit, g->settings.download_limit, g->settings.port,
                   g->settings.torrent_active, g->settings.new_torrent_url);
  if (n < 0 || static_cast<size_t>(n) >= sizeof line ||
      !write_file_atomic(g->options.state_dir + "/settings", line, static_cast<size_t>(n))) {
    log_event("error: cannot save the settings: %s", strerror(errno));
  }
}

void load_settings() {
  // Defaults come first, because the file may be missing or may not set every value. The limits of
  // 0 mean unlimited.
  g->settings.upload_limit = 0;
  g->settings.download_limit = 0;
  g->settings.port = g->options.default_port;
  g->settings.torrent_active = 3;
  g->settings.new_torrent_url[0] = '\0';
  std::vector<char> bytes;
  if (!read_whole_file(g->options.state_dir + "/settings", 4096, &bytes)) return;
  size_t length = bytes.size();
  while (length > 0 && (bytes[length - 1] == '\n' || bytes[length - 1] == '\r')) --length;
  settings_apply_line(&g->settings, bytes.data(), length);
}

// --- Adding torrents ---------------------------------------------------------

void count_tiers(Torrent *t, const std::vector<lt::announce_entry> &trackers) {
  std::vector<int> tiers;
  for (const auto &tracker : trackers) {
    if (std::find(tiers.begin(), tiers.end(), tracker.tier) == tiers.end()) tiers.push_back(tracker.tier);
  }
  t->tracker_tiers = static_cast<int32_t>(tiers.size());
}

// Adds `params` to the session and to the end of the daemon's order. With
// `fresh`, the torrent is new: its state is written before it is added, so a
// crash right after the reply still keeps it.
Torrent *add_to_session(lt::add_torrent_params params, const std::string &torrent_file, const std::string &origin,
                        const std::string &content_name, bool fresh, std::string *reply) {
  auto t = std::make_unique<Torrent>();
  // With metadata the hash comes from it; a magnet link without metadata carries the hash in
  // info_hashes.
  t->hash = params.ti ? params.ti->info_hashes().get_best() : params.info_hashes.get_best();
  t->id = id_of(t->hash);
  t->hex = hex_of(t->hash);
  t->torrent_file = torrent_file;
  t->origin = origin;
  t->content_name = content_name;
  t->metadata = params.ti;
  // A new torrent gets a download folder named after its hash, so two torrents with the same
  // content name do not write over each other. Restored torrents bring their own path, which may
  // already be the completed folder.
  if (params.save_path.empty()) params.save_path = g->downloads + "/" + t->hex;
  t->save_path = without_trailing_slash(params.save_path);

  // Both checks must pass before anything is written: resume_path depends on the hash alone, so a
  // duplicate would otherwise overwrite the file of the torrent already held.
  if (find_hash(t->hash)) {
    reply_line(reply, "already held: %s", display_name(find_hash(t->hash)).c_str());
    return nullptr;
  }
  if (Torrent *other = find_id(t->id)) {
    reply_line(reply, "refused: the identifier %u is taken by %s", t->id, display_name(other).c_str());
    return nullptr;
  }
  params.flags &= ~lt::torrent_flags::duplicate_is_error;
  if (fresh) {
    // Paused and auto_managed together mean waiting in the queue: libtorrent starts the torrent
    // itself when a place is free. Restored torrents keep the flags they were saved with, so a
    // stopped one stays stopped.
    params.flags |= lt::torrent_flags::auto_managed | lt::torrent_flags::paused;
    write_resume(t.get(), params);
  }
  if (params.ti) {
    count_tiers(t.get(), params.ti->trackers());
  } else {
    t->tracker_tiers = 0;
    // Magnet links list a tier number for each tracker, so the highest number plus one gives the
    // count: tiers 0, 0 and 1 give 2. Trackers without any tier number count as one tier.
    for (int tier : params.tracker_tiers) t->tracker_tiers = std::max(t->tracker_tiers, tier + 1);
    if (t->tracker_tiers == 0 && !params.trackers.empty()) t->tracker_tiers = 1;
  }

  lt::error_code ec;
  t->handle = g->session->add_torrent(std::move(params), ec);
  if (ec) {
    // Takes back the file written before the add; otherwise the next start would find it and try
    // to add the refused torrent again.
    if (fresh) unlink(resume_path(t->hex).c_str());
    reply_line(reply, "cannot add the torrent: %s", ec.message().c_str());
    return nullptr;
  }
  // Fills the cache at once, so the torrent has a status before its first state_update_alert.
  t->status = t->handle.status();
  t->stopped = (t->status.flags & lt::torrent_flags::paused) && !(t->status.flags & lt::torrent_flags::auto_managed);
  Torrent *added = t.get();
  // The map takes the raw pointer before the unique_ptr is moved into the list; the object itself
  // stays where it is.
  g->by_handle[added->handle] = added;
  g->torrents.push_back(std::move(t));
  // Written last. After a crash before this point, load_torrents still finds the resume file and
  // puts the torrent behind the ordered ones.
  if (fresh) save_order();
  return added;
}

bool add_metadata(std::shared_ptr<lt::torrent_info> info, const std::string &torrent_file, const char *origin,
                  std::string *reply) {
  lt::add_torrent_params params;
  params.ti = std::move(info);
  Torrent *t = add_to_session(std::move(params), torrent_file, origin ? origin : "", "", true, reply);
  if (!t) return false;
  log_event("added %s (%s)%s%s", display_name(t).c_str(), t->hex.c_str(), t->origin.empty() ? "" : " from ",
            t->origin.c_str());
  reply_line(reply, "ok added %s", display_name(t).c_str());
  return true;
}

// --- Moving finished downloads ------------------------------------------------

bool exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The first name of the form "stem (n)ext" free in the completed folder; for
// a folder (or a file without extension) the number goes at the end.
std::string free_name(const std::string &wanted, bool is_file) {
  if (!exists(g->completed + "/" + wanted)) return wanted;
  std::string stem = wanted;
  std::string extension;
  size_t dot = wanted.rfind('.');
  if (is_file && dot != std::string::npos && dot > 0) {
    stem = wanted.substr(0, dot);
    extension = wanted.substr(dot);
  }
  for (int n = 2; n < 100000; ++n) {
    std::string candidate = stem + " (" + std::to_string(n) + ")" + extension;
    if (!exists(g->completed + "/" + candidate)) return candidate;
  }
  return "";
}

// Starts the move of a finished torrent; the alerts carry it on. It needs metadata, which
// move_finished has checked. If the name is free, the storage moves at once; otherwise the files
// are renamed in the download folder first, and the last file_renamed_alert starts the move.
void begin_move(Torrent *t) {
  const lt::file_storage &files = t->metadata->files();
  // One file inside a folder does not count as single: there the folder is what appears in the
  // completed folder and what needs a free name.
  bool single = files.num_files() == 1 && files.file_path(lt::file_index_t{0}).find('/') == std::string::npos;
  std::string top = single ? files.file_path(lt::file_index_t{0}) : t->metadata->name();
  std::string target = free_name(top, single);
  if (target.empty()) {
    t->move = MoveState::failed;
    t->own_error_code = FL_ERROR_IO_OTHER;
    t->own_error = "No free name in the completed folder";
    return;
  }
  t->content_name = target;
  t->pending_renames = 0;
  if (target != top) {
    for (lt::file_index_t i : files.file_range()) {
      // Pad files are filler without content of their own, so they are neither renamed nor
      // counted.
      if (files.pad_file_at(i)) continue;
      std::string path = files.file_path(i);
      // Replaces the leading folder and keeps the rest: with top "Show" and target "Show (2)",
      // "Show/e1.mkv" becomes "Show (2)/e1.mkv".
      std::string renamed = single ? target : target + path.substr(top.size());
      t->handle.rename_file(i, renamed);
      ++t->pending_renames;
    }
  }
  if (t->pending_renames > 0) {
    t->move = MoveState::renaming;
  } else {
    t->move = MoveState::moving;
    // fail_if_exist makes libtorrent report a failure instead of overwriting a file that appeared
    // after free_name looked.
    t->handle.move_storage(g->completed, lt::move_flags_t::fail_if_exist);
  }
}

// Finished torrents still in the download folder go to the completed folder.
void move_finished() {
  for (auto &t : g->torrents) {
    const lt::torrent_status &st = t->status;
    if (t->move != MoveState::none || !t->metadata || !st.is_finished || st.errc || st.moving_storage) continue;
    if (t->save_path == g->completed) continue;
    if (st.state != lt::torrent_status::finished && st.state != lt::torrent_status::seeding) continue;
    log_event("finished %s", display_name(t.get()).c_str());
    begin_move(t.get());
  }
}

// A finished download removed from the completed folder while its torrent
// seeds: libtorrent notices only when a peer asks for a piece, so look.
void check_missing_content() {
  for (auto &t : g->torrents) {
    if (!t->own_error.empty() || t->content_name.empty() || t->save_path != g->completed) continue;
    if (t->move != MoveState::none) continue;
    if (exists(g->completed + "/" + t->content_name)) continue;
    t->own_error_code = FL_ERROR_IO_PARENT;
    t->own_error = "Removed from the completed folder: " + t->content_name;
    // auto_managed has to go as well, or the queue could resume the torrent after the pause.
    t->handle.unset_flags(lt::torrent_flags::auto_managed);
    t->handle.pause();
    t->stopped = true;
    log_event("error: %s: removed from the completed folder, stopped", display_name(t.get()).c_str());
  }
}

// --- Alerts ----------------------------------------------------------------

void refresh_peers(Torrent *t) {
  t->peers = PeerCounts{};
  if (t->status.num_peers == 0 || t->status.flags & lt::torrent_flags::paused) return;
  std::vector<lt::peer_info> peers;
  t->handle.get_peer_info(peers);
  count_peers(peers, &t->peers);
}

// Handles one alert by its type. It runs on the daemon's loop, not on libtorrent's thread, so it
// may change the torrents without a lock. Each branch copies what it needs, since the alert is
// gone after the next pop.
void handle_alert(lt::alert *a) {
  if (auto *update = lt::alert_cast<lt::state_update_alert>(a)) {
    // The alert lists only torrents whose status changed since the last post_torrent_updates; the
    // others keep their cached copy.
    for (const lt::torrent_status &st : update->status) {
      Torrent *t = find_handle(st.handle);
      if (!t) continue;
      t->status = st;
      refresh_peers(t);
    }
    return;
  }
  if (auto *saved = lt::alert_cast<lt::save_resume_data_alert>(a)) {
    Torrent *t = find_handle(saved->handle);
    if (!t) return;
    t->saving = false;
    write_resume(t, saved->params);
    return;
  }
  if (auto *failed = lt::alert_cast<lt::save_resume_data_failed_alert>(a)) {
    Torrent *t = find_handle(failed->handle);
    if (!t) return;
    // A failed save also counts as answered; otherwise engine_shutdown would wait for it until its
    // deadline.
    t->saving = false;
    // This error just means that nothing changed since the last save, an expected answer to
    // only_if_modified.
    if (failed->error != lt::errors::resume_data_not_modified) {
      log_event("error: cannot save the state of %s: %s", display_name(t).c_str(), failed->error.message().c_str());
    }
    return;
  }
  // A magnet torrent now knows its files. The trackers are counted again from the metadata, and
  // the state is saved soon so that the metadata survives a restart.
  if (auto *metadata = lt::alert_cast<lt::metadata_received_alert>(a)) {
    Torrent *t = find_handle(metadata->handle);
    if (!t) return;
    t->metadata = t->handle.torrent_file();
    if (t->metadata) count_tiers(t, t->metadata->trackers());
    log_event("metadata received: %s", display_name(t).c_str());
    request_resume_save(t);
    return;
  }
  if (auto *renamed = lt::alert_cast<lt::file_renamed_alert>(a)) {
    Torrent *t = find_handle(renamed->handle);
    // A rename that reports after another one failed finds the state changed and is ignored, so it
    // cannot start the move.
    if (!t || t->move != MoveState::renaming) return;
    if (--t->pending_renames == 0) {
      t->move = MoveState::moving;
      t->handle.move_storage(g->completed, lt::move_flags_t::fail_if_exist);
    }
    return;
  }
  if (auto *rename_failed = lt::alert_cast<lt::file_rename_failed_alert>(a)) {
    Torrent *t = find_handle(rename_failed->handle);
    if (!t) return;
    log_event("error: %s: cannot rename for the completed folder: %s", display_name(t).c_str(),
              rename_failed->error.message().c_str());
    t->move = ++t->move_attempts < MAX_MOVE_ATTEMPTS ? MoveState::none : MoveState::failed;
    return;
  }
  if (auto *moved = lt::alert_cast<lt::storage_moved_alert>(a)) {
    Torrent *t = find_handle(moved->handle);
    if (!t) return;
    std::string old_path = t->save_path;
    // Must have the same form as Engine::completed, because move_finished, check_missing_content
    // and engine_start compare the two strings.
    t->save_path = without_trailing_slash(moved->storage_path());
    t->move = MoveState::none;
    t->move_attempts = 0;
    log_event("moved %s to %s/%s", display_name(t).c_str(), t->save_path.c_str(), t->content_name.c_str());
    // The torrent's own folder in the download folder is empty now.
    if (old_path.compare(0, g->downloads.size() + 1, g->downloads + "/") == 0) rmdir(old_path.c_str());
    // Saves the new path and content_name; a restart with the old path would look for the content
    // in the download folder.
    request_resume_save(t);
    return;
  }
  if (auto *move_failed = lt::alert_cast<lt::storage_moved_failed_alert>(a)) {
    Torrent *t = find_handle(move_failed->handle);
    if (!t) return;
    log_event("error: %s: cannot move to the completed folder: %s", display_name(t).c_str(),
              move_failed->error.message().c_str());
    // A name taken in the meantime: the next round picks another one.
    if (++t->move_attempts < MAX_MOVE_ATTEMPTS) {
      t->move = MoveState::none;
    } else {
      t->move = MoveState::failed;
      t->own_error_code = storage_error_code(move_failed->error);
      t->own_error = "Cannot move to the completed folder: " + move_failed->error.message();
    }
    return;
  }
  if (auto *file_error = lt::alert_cast<lt::file_error_alert>(a)) {
    Torrent *t = find_handle(file_error->handle);
    log_event("error: %s: %s: %s", t ? display_name(t).c_str() : "?", file_error->filename(),
              file_error->error.message().c_str());
    return;
  }
  if (auto *tracker_error = lt::alert_cast<lt::tracker_error_alert>(a)) {
    Torrent *t = find_handle(tracker_error->handle);
    if (!t) return;
    std::string text = tracker_error->failure_reason();
    if (text.empty()) text = tracker_error->error.message();
    // Logs the first error after a good reply and not the repeats, since a dead tracker fails
    // again at each announce. The stored text still follows the latest error, and a tracker reply
    // clears it.
    if (t->tracker_error.empty()) {
      log_event("tracker error: %s: %s: %s", display_name(t).c_str(), tracker_error->tracker_url(), text.c_str());
    }
    t->tracker_error = text;
    return;
  }
  if (auto *tracker_reply = lt::alert_cast<lt::tracker_reply_alert>(a)) {
    Torrent *t = find_handle(tracker_reply->handle);
    if (t) t->tracker_error.clear();
    return;
  }
  if (auto *scrape = lt::alert_cast<lt::scrape_reply_alert>(a)) {
    Torrent *t = find_handle(scrape->handle);
    if (!t) return;
    t->scrape_complete = scrape->complete;
    t->scrape_incomplete = scrape->incomplete;
    return;
  }
  if (auto *listen_failed = lt::alert_cast<lt::listen_failed_alert>(a)) {
    log_event("error: cannot listen on %s port %d: %s", listen_failed->listen_interface(), listen_failed->port,
              listen_failed->error.message().c_str());
    return;
  }
  if (auto *listening = lt::alert_cast<lt::listen_succeeded_alert>(a)) {
    log_event("%s", listening->message().c_str());
    // libtorrent moves on to another port when the chosen one is taken; the
    // settings still name the chosen one, so say where peers find us now.
    if (listening->socket_type == lt::socket_type_t::tcp && g->settings.port != 0 &&
        listening->port != static_cast<int>(g->settings.port)) {
      log_event("warning: port %u is in use on %s; peers reach this daemon on port %d there instead",
                g->settings.port, listening->address.to_string().c_str(), listening->port);
    }
    return;
  }
  if (auto *torrent_error = lt::alert_cast<lt::torrent_error_alert>(a)) {
    Torrent *t = find_handle(torrent_error->handle);
    log_event("error: %s: %s", t ? display_name(t).c_str() : "?", torrent_error->error.message().c_str());
    return;
  }
}

// Takes everything queued so far and handles it in order. The list is cleared afterwards because
// its pointers end with the next pop.
void process_alerts() {
  g->session->pop_alerts(&g->alerts);
  for (lt::alert *a : g->alerts) handle_alert(a);
  g->alerts.clear();
}

// --- Loading at start-up -------------------------------------------------------

void load_torrents() {
  std::vector<std::string> order;
  std::vector<char> bytes;
  if (read_whole_file(g->options.state_dir + "/order", 1u << 24, &bytes)) {
    std::string text(bytes.begin(), bytes.end());
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      // Accepts lines of exactly 40 characters, the length of a hash in hex, and passes over blank
      // or cut ones.
      if (end - start == 40) order.push_back(text.substr(start, 40));
      start = end + 1;
    }
  }
  // Torrents saved but missing from the order (a crash between the two
  // writes) come after the others.
  std::vector<std::string> unordered;
  if (DIR *dir = opendir((g->options.state_dir + "/torrents").c_str())) {
    while (struct dirent *entry = readdir(dir)) {
      std::string name = entry->d_name;
      // 40 hex digits and the 7 characters of ".resume" make 47.
      if (name.size() == 47 && name.compare(40, 7, ".resume") == 0) {
        std::string hex = name.substr(0, 40);
        if (std::find(order.begin(), order.end(), hex) == order.end()) unordered.push_back(hex);
      }
    }
    closedir(dir);
  }
  // readdir returns names in no fixed order; sorting makes the result the same at each start.
  std::sort(unordered.begin(), unordered.end());
  order.insert(order.end(), unordered.begin(), unordered.end());

  for (const std::string &hex : order) {
    if (!read_whole_file(resume_path(hex), MAX_RESUME_FILE, &bytes)) continue;
    lt::error_code ec;
    // The node refers to the data in bytes instead of copying it, so bytes must stay unchanged
    // until the daemon's keys have been copied into strings below.
    lt::bdecode_node node = lt::bdecode(lt::span<const char>(bytes.data(), static_cast<std::ptrdiff_t>(bytes.size())), ec);
    if (ec) {
      log_event("error: cannot read %s: %s", resume_path(hex).c_str(), ec.message().c_str());
      continue;
    }
    lt::add_torrent_params params = lt::read_resume_data(node, ec);
    if (ec) {
      log_event("error: cannot read %s: %s", resume_path(hex).c_str(), ec.message().c_str());
      continue;
    }
    std::string torrent_file(node.dict_find_string_value("fenlow-torrent"));
    std::string origin(node.dict_find_string_value("fenlow-origin"));
    std::string content(node.dict_find_string_value("fenlow-content"));
    std::string reply;
    Torrent *t = add_to_session(std::move(params), torrent_file, origin, content, false, &reply);
    if (!t) log_event("error: cannot restore %s: %s", hex.c_str(), reply.c_str());
  }
  // Writes back what was really loaded, which adds the torrents found without a place and drops
  // entries that have no usable file.
  save_order();
  if (!g->torrents.empty()) log_event("restored %zu torrents", g->torrents.size());
}

// Numbers just the torrents that have a place in libtorrent's queue; finished ones report a
// negative position and are skipped. With A waiting, B seeding and C waiting, A gets 0 and C gets
// 1. It reads the cached status.
void sync_queue_positions() {
  // libtorrent's download queue follows the daemon's order.
  int position = 0;
  for (auto &t : g->torrents) {
    if (static_cast<int>(t->status.queue_position) < 0) continue;
    t->handle.queue_position_set(lt::queue_position_t{position++});
  }
}

bool has_folder_access(const std::string &path, std::string *error, const char *what) {
  if (!make_folders(path)) {
    *error = std::string("cannot create the ") + what + " " + path + ": " + strerror(errno);
    return false;
  }
  // Creating or removing entries in a folder needs both write and search permission, so testing
  // for write alone would not be enough.
  if (access(path.c_str(), W_OK | X_OK) != 0) {
    *error = std::string("cannot write into the ") + what + " " + path + ": " + strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

// --- Start-up ------------------------------------------------------------------

bool lt_engine_open(const LtEngineOptions *options, std::string *error) {
  g = new Engine;
  g->options = *options;
  g->options.state_dir = without_trailing_slash(options->state_dir);
  g->completed = without_trailing_slash(options->completed_dir);
  g->downloads = without_trailing_slash(options->download_dir);
  if (!has_folder_access(options->upload_dir, error, "upload folder") ||
      !has_folder_access(g->completed, error, "completed folder") ||
      !has_folder_access(g->downloads, error, "download folder") ||
      !has_folder_access(g->options.state_dir + "/torrents", error, "state folder")) {
    return false;
  }
  char resolved[PATH_MAX];
  // Must come after the folder is created, since realpath fails on a missing path. engine_init
  // compares resolved file paths with this result.
  if (!realpath(options->upload_dir.c_str(), resolved)) {
    *error = "cannot resolve the upload folder " + options->upload_dir + ": " + strerror(errno);
    return false;
  }
  g->upload_real = resolved;

  int pipe_ends[2];
  // Non-blocking at both ends: libtorrent's thread must not hang on a full pipe, and the drain
  // loop in engine_tick ends when the pipe is empty.
  if (pipe2(pipe_ends, O_NONBLOCK | O_CLOEXEC) != 0) {
    *error = std::string("cannot create a pipe: ") + strerror(errno);
    return false;
  }
  g->wake_read = pipe_ends[0];
  g->wake_write = pipe_ends[1];

  load_settings();
  lt::settings_pack pack;
  pack.set_str(lt::settings_pack::user_agent, "fenlowd/1.0 libtorrent/" LIBTORRENT_VERSION);
  // handle_alert sees only alerts of these categories. Handling another type may need its category
  // added here, or the alert will not arrive.
  pack.set_int(lt::settings_pack::alert_mask, static_cast<int>(static_cast<std::uint32_t>(
                                                  lt::alert_category::error | lt::alert_category::status |
                                                  lt::alert_category::storage | lt::alert_category::tracker)));
  pack.set_bool(lt::settings_pack::enable_dht, options->discovery);
  pack.set_bool(lt::settings_pack::enable_lsd, options->discovery);
  pack.set_bool(lt::settings_pack::enable_upnp, options->discovery);
  pack.set_bool(lt::settings_pack::enable_natpmp, options->discovery);
  // In seconds: how long closing the session may wait for trackers to take the final "stopped"
  // announce, which keeps engine_shutdown short.
  pack.set_int(lt::settings_pack::stop_tracker_timeout, 2);
  put_limits(&pack, &g->settings);
  lt::session_params params(std::move(pack));
  g->session = std::make_unique<lt::session>(std::move(params));
  // The limits hold for every peer, those of the local network too: on a
  // small device they protect its CPU and disk as much as the line.
  lt::ip_filter classes;
  // The filter's value for an address range is a bit mask of peer classes, so the class number has
  // to be turned into a bit.
  std::uint32_t global_class = 1u << static_cast<std::uint32_t>(lt::session_handle::global_peer_class_id);
  classes.add_rule(lt::make_address("0.0.0.0"), lt::make_address("255.255.255.255"), global_class);
  classes.add_rule(lt::make_address("::"), lt::make_address("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), global_class);
  g->session->set_peer_class_filter(classes);
  int wake = g->wake_write;
  // libtorrent calls this from its own thread, where the session must not be used, so it does no
  // more than write a byte. It captures the descriptor by value and does not touch g.
  g->session->set_alert_notify([wake] {
    char byte = 0;
    ssize_t ignored = write(wake, &byte, 1);  // a full pipe already wakes the loop
    (void)ignored;
  });

  load_torrents();
  sync_queue_positions();
  return true;
}

// --- The status stream -----------------------------------------------------------

size_t engine_torrent_count() { return g ? g->torrents.size() : 0; }

// Fills both records for the torrent at a place in the daemon's order, and returns false past the
// end. The view points into the Torrent, so it is good only for this call, and what it shows comes
// from the cache without asking libtorrent.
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
  view.stopped = t->stopped;
  view.scrape_complete = t->scrape_complete;
  view.scrape_incomplete = t->scrape_incomplete;
  view.tracker_tiers = t->tracker_tiers;
  view.peers = t->peers;
  fill_stat(&view, time(nullptr), stat);
  fill_info(&view, info);
  return true;
}

// --- Torrent commands -------------------------------------------------------------

namespace {
// The common first step of the torrent commands: on null the reply already holds the message, so
// the caller just returns.
Torrent *named(uint32_t id, std::string *reply) {
  Torrent *t = g ? find_id(id) : nullptr;
  if (!t) reply_line(reply, "no torrent with the identifier %u", id);
  return t;
}
}  // namespace

void engine_start(uint32_t id, std::string *reply) {
  Torrent *t = named(id, reply);
  if (!t) return;
  // Content missing from the completed folder cannot be mended by starting again. The path is
  // tested too because a failed move may leave an error code as well, but its content is still in
  // the download folder and may be retried.
  if (t->own_error_code == FL_ERROR_IO_PARENT && t->save_path == g->completed) {
    reply_line(reply, "not started: %s; close it and load it again", t->own_error.c_str());
    return;
  }
  t->own_error.clear();
  t->own_error_code = FL_ERROR_NONE;
  // Back to none with a fresh count, so the next move_finished tries the move again.
  if (t->move == MoveState::failed) {
    t->move = MoveState::none;
    t->move_attempts = 0;
  }
  if (t->status.errc) t->handle.clear_error();
  // Puts the torrent into the queue instead of resuming it directly, so the limit on running
  // torrents still holds and it may have to wait.
  t->handle.set_flags(lt::torrent_flags::auto_managed);
  t->stopped = false;
  // Clears the cached error at once; otherwise the old one would show, and hold back
  // move_finished, until the next status update.
  t->status.errc.clear();
  request_resume_save(t);
  log_event("started %s", display_name(t).c_str());
  reply_line(reply, "ok started %s", display_name(t).c_str());
}

void engine_stop(uint32_t id, std::string *reply) {
  Torrent *t = named(id, reply);
  if (!t) return;
  // Taken out of the queue's control before the pause, or the queue could start it again. The save
  // that follows keeps the flags, so the torrent is still stopped after a restart.
  t->handle.unset_flags(lt::torrent_flags::auto_managed);
  t->handle.pause();
  t->stopped = true;
  request_resume_save(t);
  log_event("stopped %s", display_name(t).c_str());
  reply_line(reply, "ok stopped %s", display_name(t).c_str());
}

void engine_close(uint32_t id, std::string *reply) {
  Torrent *t = named(id, reply);
  if (!t) return;
  // Copied now, because the torrent is destroyed before the last two messages are written.
  std::string name = display_name(t);
  // No delete option is passed, so libtorrent leaves the downloaded files on disk.
  g->session->remove_torrent(t->handle);
  unlink(resume_path(t->hex).c_str());
  // From here on, a resume save still under way finds no torrent for its alert, so it cannot write
  // the removed file again.
  g->by_handle.erase(t->handle);
  g->torrents.erase(g->torrents.begin() + static_cast<std::ptrdiff_t>(position_of(t)));
  save_order();
  log_event("closed %s (its data stays)", name.c_str());
  reply_line(reply, "ok closed %s", name.c_str());
}

void engine_moveup(uint32_t id, std::string *reply) {
  Torrent *t = named(id, reply);
  if (!t) return;
  size_t position = position_of(t);
  if (position == 0) {
    reply_line(reply, "already first: %s", display_name(t).c_str());
    return;
  }
  // Swaps the owning pointers, not the torrents, so the pointers in by_handle stay right.
  std::swap(g->torrents[position], g->torrents[position - 1]);
  sync_queue_positions();
  save_order();
  reply_line(reply, "ok moved up %s", display_name(t).c_str());
}

// Confirms the request and nothing more; the numbers arrive later in a scrape_reply_alert, or an
// error may come instead.
void engine_scrape(uint32_t id, std::string *reply) {
  Torrent *t = named(id, reply);
  if (!t) return;
  if (t->tracker_tiers == 0) {
    reply_line(reply, "no tracker to ask: %s", display_name(t).c_str());
    return;
  }
  t->handle.scrape_tracker();
  reply_line(reply, "ok scrape requested for %s", display_name(t).c_str());
}

void engine_info(uint32_t id, std::string *reply) {
  Torrent *t = named(id, reply);
  if (!t) return;
  describe_torrent(t->handle, t->metadata.get(), t->status, t->origin, t->save_path, reply);
}

// --- init ---------------------------------------------------------------------

bool engine_add_torrent_data(const char *bytes, size_t length, const char *origin, std::string *reply) {
  if (!g) return false;
  if (length > MAX_TORRENT_FILE) {
    reply_line(reply, "refused: the torrent file is larger than %zu bytes", MAX_TORRENT_FILE);
    return false;
  }
  lt::error_code ec;
  auto info = std::make_shared<lt::torrent_info>(lt::span<const char>(bytes, static_cast<std::ptrdiff_t>(length)), ec,
                                                 lt::from_span);
  if (ec) {
    reply_line(reply, "not a torrent file: %s", ec.message().c_str());
    return false;
  }
  std::string torrent_file = g->options.state_dir + "/torrents/" + hex_of(info->info_hashes().get_best()) + ".resume";
  return add_metadata(std::move(info), torrent_file, origin, reply);
}

// Works like engine_add_torrent_data for a magnet link. The link itself is kept as torrent_file,
// and the metadata follows later through metadata_received_alert.
bool engine_add_magnet(const char *uri, size_t length, const char *origin, std::string *reply) {
  if (!g) return false;
  lt::error_code ec;
  lt::add_torrent_params params = lt::parse_magnet_uri(lt::string_view(uri, length), ec);
  if (ec) {
    reply_line(reply, "not a magnet link: %s", ec.message().c_str());
    return false;
  }
  std::string link(uri, length);
  Torrent *t = add_to_session(std::move(params), link, origin ? origin : "", "", true, reply);
  if (!t) return false;
  log_event("added magnet %s (%s)%s%s", display_name(t).c_str(), t->hex.c_str(), t->origin.empty() ? "" : " from ",
            t->origin.c_str());
  reply_line(reply, "ok added %s", display_name(t).c_str());
  return true;
}

// Takes either a magnet link or the path of a file in the upload folder. The argument comes with
// its length, so it is checked before the prefix is compared.
void engine_init(const char *argument, size_t length, std::string *reply) {
  if (!g) return;
  if (length >= 8 && strncmp(argument, "magnet:?", 8) == 0) {
    engine_add_magnet(argument, length, "", reply);
    return;
  }
  // Only a regular file directly inside the upload folder, as the panel's
  // links name it: no other path, no link leading elsewhere.
  std::string path(argument, length);
  char resolved[PATH_MAX];
  // A zero byte is refused because realpath would stop at it and check a shorter path than the one
  // given.
  if (length == 0 || memchr(argument, '\0', length) || !realpath(path.c_str(), resolved)) {
    reply_line(reply, "refused: no such file in the upload folder");
    return;
  }
  std::string real = resolved;
  size_t slash = real.rfind('/');
  struct stat st;
  // The path has its links resolved by now, so this tests where the file really is. With upload
  // folder "/up", "/up/a.torrent" passes, while "/up/sub/a.torrent" and a link in "/up" to a file
  // elsewhere do not.
  if (slash == std::string::npos || real.substr(0, slash) != g->upload_real || stat(real.c_str(), &st) != 0 ||
      !S_ISREG(st.st_mode)) {
    reply_line(reply, "refused: not a file of the upload folder");
    return;
  }
  std::vector<char> bytes;
  if (!read_whole_file(real, MAX_TORRENT_FILE, &bytes)) {
    reply_line(reply, "refused: cannot read the file (%s)", strerror(errno));
    return;
  }
  lt::error_code ec;
  auto info = std::make_shared<lt::torrent_info>(
      lt::span<const char>(bytes.data(), static_cast<std::ptrdiff_t>(bytes.size())), ec, lt::from_span);
  if (ec) {
    reply_line(reply, "not a torrent file: %s", ec.message().c_str());
    return;
  }
  // Keeps the path as the caller wrote it, not the resolved one, for the info record.
  add_metadata(std::move(info), path, "", reply);
}

// --- Settings ---------------------------------------------------------------------

const DaemonSettings *engine_settings() { return g ? &g->settings : nullptr; }

// Replaces all settings at once, so the caller must pass a complete set and not just the changed
// values. The session gets them first, then the file, and last the optional settings_applied
// callback.
void engine_apply_settings(const DaemonSettings *updated) {
  if (!g) return;
  g->settings = *updated;
  lt::settings_pack pack;
  put_limits(&pack, &g->settings);
  g->session->apply_settings(std::move(pack));
  save_settings();
  log_event("settings: upload limit %u KiB/s, download limit %u KiB/s, port %u, %u active", g->settings.upload_limit,
            g->settings.download_limit, g->settings.port, g->settings.torrent_active);
  if (g->options.settings_applied) g->options.settings_applied(&g->settings);
}

// --- The loop --------------------------------------------------------------------

int engine_wakeup_fd() { return g ? g->wake_read : -1; }

// One turn of the loop; now must come from the same steady clock each time. Alerts are handled on
// every call, the rest when its time has come.
void engine_tick(double now) {
  if (!g) return;
  char drain[256];
  // Emptied before the alerts are taken. libtorrent notifies when its queue stops being empty, so
  // draining afterwards could swallow the byte of an alert that arrived in between and leave it
  // waiting.
  while (read(g->wake_read, drain, sizeof drain) > 0) {
  }
  process_alerts();
  if (now >= g->next_update) {
    g->next_update = now + 1.0;
    // The answer comes as a state_update_alert in a later turn, so move_finished below works on
    // the status received before.
    g->session->post_torrent_updates();
    move_finished();
  }
  if (now >= g->next_missing_check) {
    g->next_missing_check = now + MISSING_CHECK_SECONDS;
    check_missing_content();
  }
  if (now >= g->next_resume_save) {
    // The first turn just sets the timer: the torrents have only just been loaded, so there is
    // little to save yet.
    if (g->next_resume_save > 0) {
      for (auto &t : g->torrents) {
        // Passes over torrents whose cached status shows no change, and only_if_modified lets
        // libtorrent decide again with its current state.
        if (t->status.need_save_resume) request_resume_save(t.get(), lt::torrent_handle::only_if_modified);
      }
    }
    g->next_resume_save = now + g->options.resume_interval_seconds;
  }
}

// Stops the transfers, saves every torrent's state and frees the engine. Afterwards g is null
// again, which the other calls check for.
void engine_shutdown() {
  if (!g) return;
  // Paused first, so the saved states are not overtaken by transfers that are still running.
  g->session->pause();
  for (auto &t : g->torrents) {
    // Set before asking; the alert for this save, good or bad, clears it. The request goes out
    // without only_if_modified, so a state comes back even for unchanged torrents.
    t->saving = true;
    request_resume_save(t.get());
  }
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(static_cast<int>(SHUTDOWN_SAVE_SECONDS * 1000));
  for (;;) {
    process_alerts();
    bool waiting = std::any_of(g->torrents.begin(), g->torrents.end(), [](const auto &t) { return t->saving; });
    if (!waiting) break;
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      log_event("error: gave up waiting for the state of every torrent to be saved");
      break;
    }
    // Sleeps until an alert arrives, but for 200 ms at most and not past the deadline.
    g->session->wait_for_alert(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(200)));
  }
  save_order();
  // Must come before the pipe is closed: ending the session stops libtorrent's thread, which until
  // then may still write to the wake-up descriptor.
  g->session.reset();
  close(g->wake_read);
  close(g->wake_write);
  delete g;
  g = nullptr;
  log_event("stopped");
}
