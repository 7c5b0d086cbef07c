/*
 * Sorts torrents into the list's views and searches their names: filter_named turns a word into a
 * Filter for in_filter to test, and name_holds checks the name on its own.
 */
#include "status_filter.h"

#include "status_words.h"

#include <cctype>
#include <cstring>

// Filter's values index both arrays, so their order must match the enum.
const char *const filter_words[FILTER_COUNT] = {"", "downloading", "seeding", "stopped", "errors"};
const char *const filter_labels[FILTER_COUNT] = {"All", "Downloading", "Seeding", "Stopped", "With errors"};

// A torrent with an error shows under ERRORS and ALL only, whatever its status.
bool in_filter(Filter filter, const fl_stat_t &stat) {
  switch (filter) {
    case DOWNLOADING:
      return !stat.error && (stat.status == FL_STATUS_DOWNLOAD || stat.status == FL_STATUS_QUEUED ||
                             stat.status == FL_STATUS_CHECK || stat.status == FL_STATUS_CHECK_WAIT);
    case SEEDING: return !stat.error && stat.status == FL_STATUS_SEED;
    case STOPPED:
      return !stat.error && (stat.status == FL_STATUS_STOPPED || stat.status == FL_STATUS_STOPPING ||
                             stat.status == FL_STATUS_LIMIT);
    case ERRORS: return stat.error != 0;
    default: return true;
  }
}

bool name_holds(const char *name, size_t length, const char *needle) {
  size_t n = strlen(needle);
  if (n == 0) return true;
  // Adding n to i avoids subtracting a longer needle from length; a name of 5 and a needle of 3
  // give starts 0 to 2.
  for (size_t i = 0; i + n <= length; ++i) {
    size_t k = 0;
    while (k < n && tolower(static_cast<unsigned char>(name[i + k])) == tolower(static_cast<unsigned char>(needle[k])))
      ++k;
    if (k == n) return true;
  }
  return false;
}

Filter filter_named(const char *word) {
  for (int f = 1; f < FILTER_COUNT; ++f)
    if (strcmp(word, filter_words[f]) == 0) return static_cast<Filter>(f);
  return ALL;
}
