/*
 * Turns libtorrent's status, metadata and peer list into the fixed-size device records and into
 * readable text. fill_stat and fill_info work from a TorrentView that gathers all their input, and
 * each zeroes its record first, so whatever a branch leaves alone reads as zero or empty. In
 * fill_stat the state and the error are worked out separately, then a seeding limit may replace
 * both. count_peers makes the tallies in the form the view carries them. Nothing is remembered
 * here between calls.
 */
#include "lt_records.h"
#include "move_apart.h"
#include "records.h"

#include <libtorrent/announce_entry.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace lt = libtorrent;

// Peers still connecting or shaking hands are left out, so the four origins together may come to
// less than the peer total in the record. The source is a set of bits and the first match wins: a
// peer known from both a tracker and DHT is counted once, under the tracker. The two flow counts
// are independent, and a peer exchanging data both ways is in both.
void count_peers(const std::vector<lt::peer_info> &peers, PeerCounts *counts) {
  *counts = PeerCounts{};
  for (const lt::peer_info &peer : peers) {
    if (peer.flags & (lt::peer_info::handshake | lt::peer_info::connecting)) continue;
    if (peer.source & lt::peer_info::incoming) {
      ++counts->from[0];
    } else if (peer.source & lt::peer_info::tracker) {
      ++counts->from[1];
    } else if (peer.source & (lt::peer_info::dht | lt::peer_info::lsd)) {
      ++counts->from[2];
    } else {
      ++counts->from[3];
    }
    if (peer.payload_down_speed > 0) ++counts->uploading;
    if (peer.payload_up_speed > 0) ++counts->downloading;
  }
}

int storage_error_code(const lt::error_code &error) {
  if (!error) return FL_ERROR_NONE;
  // The numbers below are errno values only in these two categories. Another category, such as
  // libtorrent's own, may use the same number for something unrelated, so it must not reach the
  // switch.
  if (error.category() != boost::system::system_category() && error.category() != boost::system::generic_category()) {
    return FL_ERROR_IO_OTHER;
  }
  switch (error.value()) {
    case ENOSPC:
    case EDQUOT:
    // A write into a memory-mapped file of a full tmpfs ends in SIGBUS,
    // which libtorrent reports as a bad address.
    case EFAULT:
      return FL_ERROR_IO_SPACE;
    case EACCES:
    case EPERM:
    case EROFS:
      return FL_ERROR_IO_PERMISSIONS;
    case ENOENT:
    case ENOTDIR:
      return FL_ERROR_IO_PARENT;
    case EFBIG:
      return FL_ERROR_IO_FILE_TOO_BIG;
    case EMFILE:
    case ENFILE:
      return FL_ERROR_IO_OPEN_FILES;
    default:
      return FL_ERROR_IO_OTHER;
  }
}

int state_code(const lt::torrent_status &st, bool stopped) {
  bool paused = static_cast<bool>(st.flags & lt::torrent_flags::paused);
  // Goes before the switch because a stopped torrent is also paused and would otherwise pass for
  // queued. Below this line, paused therefore means waiting for a turn.
  if (st.errc || stopped) return FL_STATUS_STOPPED;
  switch (st.state) {
    case lt::torrent_status::checking_resume_data:
      return FL_STATUS_CHECK_WAIT;
    case lt::torrent_status::checking_files:
      return paused ? FL_STATUS_CHECK_WAIT : FL_STATUS_CHECK;
    case lt::torrent_status::finished:
    case lt::torrent_status::seeding:
      return paused ? FL_STATUS_QUEUED : FL_STATUS_SEED;
    default:
      return paused ? FL_STATUS_QUEUED : FL_STATUS_DOWNLOAD;
  }
}

namespace {

float kib(int bytes_per_second) { return static_cast<float>(bytes_per_second) / 1024.0f; }

// A plain cast would turn -1 into 18446744073709551615; negative differences and counts become 0
// instead.
uint64_t unsigned_count(int64_t value) { return value < 0 ? 0 : static_cast<uint64_t>(value); }

int32_t clamp_int32(int64_t value) {
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

// A libtorrent clock time as seconds since the epoch; 0 for never.
uint64_t wall_time(lt::time_point when, time_t now) {
  // libtorrent's clock does not count from the epoch, so only the age of the moment carries over:
  // with `now` at 1000 and an event 30 seconds ago, the answer is 970. A moment ahead of the clock
  // counts as now.
  if (when == lt::time_point()) return 0;
  auto ago = std::chrono::duration_cast<std::chrono::seconds>(lt::clock_type::now() - when).count();
  if (ago < 0) ago = 0;
  return now > ago ? static_cast<uint64_t>(now - ago) : 0;
}

// The first fault found wins: libtorrent's own error, then the daemon's, then the trackers'. With
// none of them the fields are not touched, which relies on the caller having zeroed the record.
void put_error(const TorrentView *view, fl_stat_t *stat) {
  const lt::torrent_status &st = *view->status;
  if (st.errc) {
    stat->error = storage_error_code(st.errc);
    std::string text = st.errc.message();
    // The index can be a negative marker for an error tied to no file, so both ends are checked
    // before the path is looked up.
    if (view->metadata && st.error_file >= lt::file_index_t{0} && st.error_file < view->metadata->files().end_file()) {
      text += ": " + shown_file_path(view->metadata->files().file_path(st.error_file));
    }
    set_text(stat->errorString, text.c_str(), text.size());
  } else if (!view->own_error->empty()) {
    stat->error = view->own_error_code;
    set_text(stat->errorString, view->own_error->c_str(), view->own_error->size());
  } else if (!view->tracker_error->empty()) {
    stat->error = FL_ERROR_TRACKER;
    stat->cannotConnect = 1;
    set_text(stat->errorString, view->tracker_error->c_str(), view->tracker_error->size());
  }
}

}  // namespace

void fill_stat(const TorrentView *view, time_t now, fl_stat_t *stat) {
  const lt::torrent_status &st = *view->status;
  memset(stat, 0, sizeof *stat);
  stat->status = state_code(st, view->stopped);
  put_error(view, stat);
  // A seeding limit's stop is a state of its own, not an error: a tracker
  // that failed before it stays out of the row.
  if (view->limit_text && !st.errc && view->own_error->empty()) {
    stat->status = FL_STATUS_LIMIT;
    stat->error = FL_ERROR_NONE;
    stat->cannotConnect = 0;
    set_text(stat->errorString, view->limit_text->c_str(), view->limit_text->size());
  }
  stat->progress = st.progress;
  bool running = !(st.flags & lt::torrent_flags::paused);
  stat->rateDownload = running ? kib(st.download_payload_rate) : 0.0f;
  stat->rateUpload = running ? kib(st.upload_payload_rate) : 0.0f;
  // Only wanted bytes count, so a torrent with skipped files reaches 0 once its chosen files are
  // complete.
  uint64_t left = unsigned_count(st.total_wanted - st.total_wanted_done);
  if (left == 0) {
    stat->eta = 0;
  } else if (st.download_payload_rate > 0) {
    // Whole seconds, rounded down: 1000000 bytes left at 300000 bytes a second give 3. No rate
    // gives -1, for unknown.
    stat->eta = clamp_int32(static_cast<int64_t>(left / static_cast<uint64_t>(st.download_payload_rate)));
  } else {
    stat->eta = -1;
  }
  stat->peersTotal = st.num_peers;
  memcpy(stat->peersFrom, view->peers.from, sizeof stat->peersFrom);
  stat->peersUploading = view->peers.uploading;
  stat->peersDownloading = view->peers.downloading;
  // The tracker's counts where it gave them, else the peers connected now.
  stat->seeders = view->scrape_complete >= 0 ? view->scrape_complete : st.num_complete >= 0 ? st.num_complete : st.num_seeds;
  stat->leechers = view->scrape_incomplete >= 0 ? view->scrape_incomplete
                   : st.num_incomplete >= 0     ? st.num_incomplete
                                                : st.num_peers - st.num_seeds;
  stat->completedFromTracker = -1;  // libtorrent does not report it
  stat->left = left;
  stat->downloaded = unsigned_count(st.all_time_download);
  stat->uploaded = unsigned_count(st.all_time_upload);
  stat->swarmspeed = stat->rateDownload;
  // Stays 0 when nothing was downloaded, even if data was uploaded, which avoids dividing by zero.
  stat->ratio = st.all_time_download > 0
                    ? static_cast<float>(static_cast<double>(st.all_time_upload) / static_cast<double>(st.all_time_download))
                    : 0.0f;
  stat->startDate = st.added_time > 0 ? static_cast<uint64_t>(st.added_time) : 0;
  uint64_t download = wall_time(st.last_download, now);
  uint64_t upload = wall_time(st.last_upload, now);
  stat->activityDate = download > upload ? download : upload;
}

void fill_info(const TorrentView *view, fl_info_t *info) {
  memset(info, 0, sizeof *info);
  set_text(info->torrent, view->torrent_file->c_str(), view->torrent_file->size());
  memcpy(info->hash, view->hash->data(), 20);
  hash_hex(info->hash, info->hashString);
  info->trackerTiers = view->tracker_tiers;
  const lt::torrent_info *ti = view->metadata;
  if (!ti) {
    // The two branches differ in kind, so the result is a temporary string, which the reference
    // keeps alive to the end of the block. The hash text it may fall back on must already be
    // filled in above.
    const std::string &name = view->status->name.empty() ? std::string(info->hashString) : view->status->name;
    set_text(info->name, name.c_str(), name.size());
    return;
  }
  set_text(info->name, ti->name().c_str(), ti->name().size());
  set_text(info->comment, ti->comment().c_str(), ti->comment().size());
  set_text(info->creator, ti->creator().c_str(), ti->creator().size());
  info->dateCreated = clamp_int32(static_cast<int64_t>(ti->creation_date()));
  info->pieceSize = ti->piece_length();
  info->pieceCount = ti->num_pieces();
  info->totalSize = unsigned_count(ti->total_size());
  const lt::file_storage &files = ti->files();
  int32_t count = 0;
  for (lt::file_index_t i : files.file_range()) {
    if (!files.pad_file_at(i)) ++count;
  }
  info->fileCount = count;
  if (view->chosen_files >= 0) {
    // The row counts what is downloaded: the chosen files.
    info->totalSize = unsigned_count(view->chosen_bytes);
    // The mask keeps a large count from spilling into other bits once it is shifted into place.
    info->flags = FL_FLAG_FILES_CHOSEN | ((view->chosen_files & FL_FLAG_CHOSEN_MASK) << FL_FLAG_CHOSEN_SHIFT);
  }
  // A lone file inside a folder counts as multifile too: "Show/ep1.mkv" does, "film.iso" does not.
  info->multifile = files.num_files() > 1 || files.file_path(lt::file_index_t{0}).find('/') != std::string::npos;
}

void describe_torrent(const lt::torrent_handle &handle, const lt::torrent_info *metadata,
                      const lt::torrent_status &status, const std::string &origin, const std::string &save_path,
                      std::string *text) {
  // The panel reads at most 1024 bytes of the answer; lists are cut short.
  constexpr size_t MAX_FILES = 5;
  constexpr size_t MAX_TRACKERS = 3;
  char line[400];
  // Control characters become '?', so a line break in a name cannot split its line. The unsigned
  // cast matters: where char is signed, the bytes of UTF-8 letters would be negative and be
  // replaced as well.
  auto add = [&](const std::string &piece) {
    std::string clean = piece;
    for (char &c : clean) {
      if (static_cast<unsigned char>(c) < 32 || c == 127) c = '?';
    }
    text->append(clean);
    text->push_back('\n');
  };
  add(std::string("name: ") + (metadata ? metadata->name() : status.name));
  add("origin: " + (origin.empty() ? std::string("panel") : origin));
  add("folder: " + save_path);
  if (metadata) {
    const lt::file_storage &files = metadata->files();
    snprintf(line, sizeof line, "files: %d, %lld bytes", files.num_files(), static_cast<long long>(files.total_size()));
    add(line);
    size_t shown = 0;
    for (lt::file_index_t i : files.file_range()) {
      if (files.pad_file_at(i)) continue;
      // With seven files, five are listed and the sixth becomes "  ..."; with exactly five, no
      // dots appear.
      if (shown++ == MAX_FILES) {
        add("  ...");
        break;
      }
      snprintf(line, sizeof line, "  %lld ", static_cast<long long>(files.file_size(i)));
      // The path is joined as a string, outside the fixed buffer, so a long one is not cut at 400
      // bytes.
      add(line + shown_file_path(files.file_path(i)));
    }
  } else {
    add("files: waiting for the metadata from peers");
  }
  // Asks the session and waits for its answer, unlike the status, which the caller passes in. The
  // count covers the whole list, though only the first few addresses are printed.
  std::vector<lt::announce_entry> trackers = handle.trackers();
  snprintf(line, sizeof line, "trackers: %zu", trackers.size());
  add(line);
  for (size_t i = 0; i < trackers.size() && i < MAX_TRACKERS; ++i) add("  " + trackers[i].url);
  snprintf(line, sizeof line, "peers: %d connected (%d seeds), %d known", status.num_peers, status.num_seeds,
           status.list_peers);
  add(line);
}
