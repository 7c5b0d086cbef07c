// Start-up of the libtorrent engine (the rest of its interface is engine.h).
#pragma once

#include "settings.h"

#include <cstdint>
#include <string>

struct LtEngineOptions {
  std::string upload_dir;     // "init" loads torrent files from here only
  std::string completed_dir;  // finished downloads are moved here
  std::string download_dir;   // downloads in progress, one sub-folder per torrent
  std::string state_dir;      // settings, queue order, resume data
  std::string listen_address; // empty: every IPv4 and IPv6 address
  uint32_t default_port = 6881;  // until a saved setting exists
  bool discovery = true;      // DHT, local peer discovery, UPnP, NAT-PMP
  // How often resume data of changed torrents is saved: a crash loses at
  // most this much progress.
  uint32_t resume_interval_seconds = 30;
  // Called after new settings took effect (a "setopt" that changed anything).
  void (*settings_applied)(const DaemonSettings *settings) = nullptr;
};

// Creates the folders, starts the session with the saved settings and adds
// the torrents saved in the state folder in their queue order. Answers false
// with a readable reason when the daemon cannot run.
bool lt_engine_open(const LtEngineOptions *options, std::string *error);
