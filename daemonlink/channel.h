// One connection to the torrent daemon per command.
#pragma once

#include <cstddef>

// Connects to the daemon socket and writes `command` (without its zero byte)
// in one call; answers the connected descriptor, which the caller closes.
// When the daemon cannot be reached, or does not take the connection within
// daemon_timeout_ms, the run ends with the error page. Every read on the
// connection gives up after daemon_timeout_ms of silence.
int send_command(const char *command);
// Whether the daemon sends something (or closes) within daemon_timeout_ms.
bool daemon_answers(int sock);
// The error page for a daemon that took the command and stays silent.
[[noreturn]] void daemon_silent();
// The error page for a daemon that closed the connection without the
// answer the page is built from; `message` says what was missing.
[[noreturn]] void daemon_unanswered(const char *message);
// As send_command, but any failure answers -1 instead of ending the run.
int try_command(const char *command);
// For what a page adds beside its main answer, which it can show without:
// as try_command, with the shorter side_timeout_ms for connecting and for
// each read, so a hung daemon costs such a page seconds, not its full wait.
int try_side_command(const char *command);
// That wait: a quarter of daemon_timeout_ms (2 s of the default 8 s).
int side_timeout_ms();
// Reads the reply until the daemon closes, at most `limit` bytes, into a
// malloc'ed text ended by a zero byte (the caller frees it); false when the
// daemon went silent or the read failed (what came is kept).
bool read_reply(int sock, char **text, size_t *length, size_t limit);
// Waits (bounded) for a command's short reply, then closes the connection;
// the reply's first line goes to `line` (empty when none came), which may
// be null when only the wait matters.
void finish_command(int sock, char *line, size_t size);
// As send_command, but a daemon that has not accepted the connection within
// `timeout_ms` (alive, but its listen queue full) answers -1 instead of
// holding the run; a daemon that cannot be reached still ends it.
int send_command_within(const char *command, int timeout_ms);

// The command argument rule: a request value put into a command line holds
// no control character (below 32, or 127); a single-token value no blank.
bool is_command_text(const char *value);
bool is_command_token(const char *value);
