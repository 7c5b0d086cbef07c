// From what libtorrent knows of a torrent to the device records and texts.
#pragma once

#include "fenlow.h"

#include <libtorrent/error_code.hpp>
#include <libtorrent/fwd.hpp>
#include <libtorrent/peer_info.hpp>
#include <libtorrent/sha1_hash.hpp>
#include <libtorrent/torrent_status.hpp>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

// Connected peers by where they came from and by which way data flows.
struct PeerCounts {
  int32_t from[4] = {0, 0, 0, 0};  // incoming, tracker, DHT/local discovery, peer exchange/resume data
  int32_t uploading = 0;           // peers sending us data
  int32_t downloading = 0;         // peers taking data from us
};

void count_peers(const std::vector<libtorrent::peer_info> &peers, PeerCounts *counts);

// Everything the records are made from.
struct TorrentView {
  const libtorrent::torrent_status *status = nullptr;
  const libtorrent::torrent_info *metadata = nullptr;  // null until known
  const libtorrent::sha1_hash *hash = nullptr;
  const std::string *torrent_file = nullptr;
  const std::string *tracker_error = nullptr;  // empty: the trackers answer
  const std::string *own_error = nullptr;      // a fault the daemon found itself
  int own_error_code = FL_ERROR_NONE;
  bool stopped = false;
  int scrape_complete = -1;
  int scrape_incomplete = -1;
  int32_t tracker_tiers = 0;
  PeerCounts peers;
  const std::string *limit_text = nullptr;  // stopped by a seeding limit: why
  int chosen_files = -1;  // some files skipped: how many are chosen
  int64_t chosen_bytes = 0;  // and their size
};

// The error code of the device records for a storage error.
int storage_error_code(const libtorrent::error_code &error);

// The state code of the device records. `stopped`: stopped by a command or
// by a fault the daemon found, whatever the last status update says (it may
// predate the command).
int state_code(const libtorrent::torrent_status &status, bool stopped);

void fill_stat(const TorrentView *view, time_t now, fl_stat_t *stat);
void fill_info(const TorrentView *view, fl_info_t *info);

// The answer to "info": a few readable lines.
void describe_torrent(const libtorrent::torrent_handle &handle, const libtorrent::torrent_info *metadata,
                      const libtorrent::torrent_status &status, const std::string &origin,
                      const std::string &save_path, std::string *text);
