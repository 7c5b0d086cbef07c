// The status list's filters and name search: which torrents a view shows.
// The status page and the actions on "all shown" torrents decide alike.
#pragma once

#include "fenlow.h"

#include <cstddef>

enum Filter { ALL, DOWNLOADING, SEEDING, STOPPED, ERRORS, FILTER_COUNT };
extern const char *const filter_words[FILTER_COUNT];
extern const char *const filter_labels[FILTER_COUNT];

// The filter the address names by its word; ALL for anything else.
Filter filter_named(const char *word);
bool in_filter(Filter filter, const fl_stat_t &stat);
// Whether `name` holds `needle`, letters compared without their case.
bool name_holds(const char *name, size_t length, const char *needle);
