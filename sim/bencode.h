// Just enough of the bencoding of torrent files to learn a torrent's name,
// its total size and its piece size.
#pragma once

#include <cstddef>
#include <cstdint>

struct TorrentMeta {
  char name[1024];  // cut to fit; never empty when parsing succeeded
  uint64_t total_size;
  int32_t piece_size;
  int32_t file_count;
};

// Parses a whole torrent file: a dictionary whose "info" dictionary holds a
// "name" and either a "length" or a "files" list of dictionaries with a
// "length" each. Anything after the top dictionary makes it invalid.
// Answers false for anything else, including nesting deeper than 32 levels.
bool parse_torrent(const unsigned char *bytes, size_t length, TorrentMeta *meta);
