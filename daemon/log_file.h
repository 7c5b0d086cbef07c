// The daemon's log: it may name the URL for new torrents, passkey and all,
// so it is readable by its owner alone.
#pragma once

#include <string>

// Opens `path` for appending (created 0600, never through a link, a regular
// file only), takes away what others may do with it, and makes it standard
// output and standard error. Answers false with the reason in `error`.
bool log_file_open(const char *path, std::string *error);

// When standard error already is a file (the shell that started the daemon
// made it), takes away what others may do with it; answers whether it had
// to.
bool log_file_tighten_stderr();
