// The daemon socket and the loop that serves it: one command per connection,
// many connections side by side, none able to hold up the others.
#pragma once

// Opens the listening socket at `path` with mode 0660, owned by the group
// `group` when that is not null (the web server's group, so the panel can
// connect while other local users cannot). A socket file left behind by a
// daemon that is gone is replaced; a live daemon on the path, or a file that
// is not a socket, makes it fail. Answers the descriptor, or -1 after a
// message on standard error that starts with `program`.
int open_daemon_socket(const char *path, const char *group, const char *program);

// Closes the listening socket and removes its file; a null `path` leaves the
// file, as for a socket systemd made and keeps listening on.
void close_daemon_socket(int listener, const char *path);

// Has `on_ready(context)` called from the loop whenever `fd` is readable.
// Call before serve(); up to 8 descriptors.
void serve_watch(int fd, void (*on_ready)(void *context), void *context);

// SIGTERM and SIGINT end serve() from now on; SIGPIPE is ignored.
void serve_stop_on_signals();

// Ends serve() at its next turn (from a callback, or a signal handler).
void serve_stop();

// Serves `listener` until SIGTERM, SIGINT or serve_stop(): answers commands
// through the engine, watches engine_wakeup_fd() and the registered
// descriptors, and calls engine_tick at least once a second. Answers 0, or 1
// when the loop failed. The caller then calls engine_shutdown and
// close_daemon_socket.
int serve(int listener, const char *program);
