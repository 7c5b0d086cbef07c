// The daemon's settings, as the panel's options page shows and sends them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Longest URL for new torrents kept, so that the "getopt" answer with every
// other setting at its widest still fits the panel's single 1023-byte read.
constexpr size_t SETTINGS_URL_MAX = 900;

struct DaemonSettings {
  uint32_t upload_limit;    // KiB/s, 0: no limit
  uint32_t download_limit;  // KiB/s, 0: no limit
  uint32_t port;            // listening port, 1 to 65535
  uint32_t torrent_active;  // torrents running at once; the others wait in the queue
  char new_torrent_url[SETTINGS_URL_MAX + 1];  // empty: none
};

// The "getopt" answer: one "name value" line per setting, in the order
// uploadlimit, downloadlimit, port, torrentactive, newtorrenturl.
void settings_text(const DaemonSettings *settings, std::string *text);

// Applies the values of a "setopt" line (without the word "setopt" and the
// line feed: "uploadlimit V downloadlimit V port V torrentactive V
// newtorrenturl V", values separated by single blanks, any of them empty)
// onto `settings`. An empty value keeps the current one; a value that is not
// valid for its setting is ignored while the others still apply. Answers
// true when anything changed. With `refused`, the names of the values that
// were not valid for their setting are appended to it, separated by ", ".
// The URL "-" clears the URL for new torrents.
bool settings_apply_line(DaemonSettings *settings, const char *line, size_t length,
                         std::string *refused = nullptr);

// 1 to 10 decimal digits (leading zeros allowed) within [low, high].
bool parse_whole(const char *text, size_t length, uint32_t low, uint32_t high, uint32_t *value);
