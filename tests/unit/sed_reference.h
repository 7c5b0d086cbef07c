// The one-pass template renderer the compiled one replaced, kept as the
// reference its output is compared with: it scans the template at every
// rendering, matching the list's names through a trie, and writes each piece
// with its own stdio call. Files are read anew each time; include cycles are
// recognised by the spelling of the path, so the cases given to it must name
// each file one way only.
#pragma once

#include "request.h"

#include <cstdio>

int reference_sed_file(const Q_Entry *first, const char *filename, FILE *out);
