// The status stream in an order the client asks for: "status KEY asc|desc".
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

enum StatusSortKey { SORT_NAME, SORT_SIZE, SORT_PROGRESS, SORT_DOWN, SORT_UP, SORT_RATIO, SORT_ADDED };

struct StatusOrder {
  StatusSortKey key;
  bool descending;
};

// Reads the words after "status " ("size desc"); false for anything else.
bool status_order_parse(const char *words, size_t length, StatusOrder *order);

// The positions of the engine's torrents in the asked order; ties keep the
// daemon's own order. Reads each torrent's records once; holds a position
// and a key per torrent, never the records themselves.
std::vector<uint32_t> status_order_positions(StatusOrder order);
