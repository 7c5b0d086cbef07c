// One connection to the torrent daemon per command.
#pragma once

// Connects to the daemon socket and writes `command` (without its zero byte)
// in one call; answers the connected descriptor, which the caller closes.
// When the daemon cannot be reached the run ends with the error page.
int send_command(const char *command);
// As send_command, but a daemon that has not accepted the connection within
// `timeout_ms` (alive, but its listen queue full) answers -1 instead of
// holding the run; a daemon that cannot be reached still ends it.
int send_command_within(const char *command, int timeout_ms);

// The command argument rule: a request value put into a command line holds
// no control character (below 32, or 127); a single-token value no blank.
bool is_command_text(const char *value);
bool is_command_token(const char *value);
