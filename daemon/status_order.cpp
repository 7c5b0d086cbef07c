/*
 * Parses a sort request and answers the engine's torrent positions in that order.
 * status_order_parse turns the words into a StatusOrder; status_order_positions then reads each
 * torrent's records, reduces them to one small key, sorts the keys and gives back only the
 * positions. Names sort as text, everything else as a double. The positions hold only as long as
 * the engine's list stays as it was during the call.
 */
#include "status_order.h"

#include "engine.h"
#include "fenlow.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Indexed by StatusSortKey: the parser casts the index found here to the enum, so both must keep
// the same order.
const char *const key_words[] = {"name", "size", "progress", "down", "up", "ratio", "added"};

bool is_word(const char *text, size_t length, const char *word) {
  return length == strlen(word) && memcmp(text, word, length) == 0;
}

// The sort key of one torrent. Names compare by their first bytes, folded to
// lower case, which is enough to group them as a reader expects; the full
// name decides nothing beyond those bytes, so a key stays small.
struct Keyed {
  uint32_t position;
  double number;
  char name[48];
};

// The division is reached only with a nonzero download count. 50 up and 100 down give 0.5, 0 up
// and 100 down give 0, still after the -1 of an untouched torrent.
double ratio_key(const fl_stat_t &stat) {
  // No data either way sorts first; uploaded without downloading, last.
  if (stat.downloaded == 0) return stat.uploaded == 0 ? -1.0 : HUGE_VAL;
  return static_cast<double>(stat.uploaded) / static_cast<double>(stat.downloaded);
}

double number_key(StatusSortKey key, const fl_stat_t &stat, const fl_info_t &info) {
  switch (key) {
    case SORT_SIZE: return static_cast<double>(info.totalSize);
    case SORT_PROGRESS: return static_cast<double>(stat.progress);
    case SORT_DOWN: return static_cast<double>(stat.rateDownload);
    case SORT_UP: return static_cast<double>(stat.rateUpload);
    case SORT_RATIO: return ratio_key(stat);
    case SORT_ADDED: return static_cast<double>(stat.startDate);
    case SORT_NAME: break;
  }
  return 0;
}

}  // namespace

bool status_order_parse(const char *words, size_t length, StatusOrder *order) {
  // For "size desc" the blank is at 4, leaving a direction of 9 - 4 - 1 = 4 bytes. A second blank
  // would become part of the direction and fail the match.
  const char *blank = static_cast<const char *>(memchr(words, ' ', length));
  if (!blank) return false;
  size_t key_length = static_cast<size_t>(blank - words);
  const char *direction = blank + 1;
  size_t direction_length = length - key_length - 1;
  bool descending;
  if (is_word(direction, direction_length, "asc"))
    descending = false;
  else if (is_word(direction, direction_length, "desc"))
    descending = true;
  else
    return false;
  for (size_t k = 0; k < sizeof key_words / sizeof *key_words; ++k) {
    if (is_word(words, key_length, key_words[k])) {
      // A null order makes this a pure syntax check.
      if (order) *order = {static_cast<StatusSortKey>(k), descending};
      return true;
    }
  }
  return false;
}

std::vector<uint32_t> status_order_positions(StatusOrder order) {
  // Static buffers are shared by all calls, so this must not run on two threads at once.
  static fl_stat_t stat;
  static fl_info_t info;
  std::vector<Keyed> keyed;
  size_t count = engine_torrent_count();
  keyed.reserve(count);
  for (size_t p = 0; p < count; ++p) {
    memset(&stat, 0, sizeof stat);
    memset(&info, 0, sizeof info);
    if (!engine_torrent_records(p, &stat, &info)) break;
    Keyed k{static_cast<uint32_t>(p), 0, {}};
    if (order.key == SORT_NAME) {
      // Bounded, so a name that fills its array without a terminator is not read past its end. The
      // key's zeroed last byte is never written, which strcmp relies on.
      size_t n = strnlen(info.name, sizeof info.name);
      if (n > sizeof k.name - 1) n = sizeof k.name - 1;
      for (size_t i = 0; i < n; ++i) {
        char c = info.name[i];
        k.name[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
      }
    } else {
      k.number = number_key(order.key, stat, info);
      // NaN compares false with everything, which would break the ordering std::stable_sort
      // requires.
      if (std::isnan(k.number)) k.number = -1.0;
    }
    keyed.push_back(k);
  }
  // Descending turns the comparison round instead of reversing the sorted list, because a reversal
  // would also reverse the ties.
  auto before = [&order](const Keyed &a, const Keyed &b) {
    if (order.key == SORT_NAME) {
      int c = strcmp(a.name, b.name);
      return order.descending ? c > 0 : c < 0;
    }
    return order.descending ? a.number > b.number : a.number < b.number;
  };
  std::stable_sort(keyed.begin(), keyed.end(), before);
  std::vector<uint32_t> positions;
  positions.reserve(keyed.size());
  for (const Keyed &k : keyed) positions.push_back(k.position);
  return positions;
}
