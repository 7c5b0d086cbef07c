// The daemon's answer to "getopt": settings as "name value" tokens.
#pragma once

#include "request.h"

// Adds a placeholder for every shown setting the reply names (uploadlimit,
// downloadlimit, port, torrentactive), its value HTML-escaped. Tokens are
// separated by blanks and line feeds; unknown names are skipped and a name
// without a value ends the reading. `reply` (NUL-terminated) is cut into
// tokens in place.
Q_Entry *add_reply_settings(Q_Entry *args, char *reply);
