// Choices made when a torrent is added: held stopped, and its files chosen
// before it starts (the upload form and the magnet form).
#pragma once

#include <cstddef>

// Whether the request asks for the torrent to be added stopped: "Add
// stopped", or "Choose files first", which keeps it stopped until the
// choice is saved and started.
bool add_stopped_asked();
bool choose_files_asked();

// The daemon command that adds `argument` (a file of the upload folder or a
// magnet link) as asked: "init ARGUMENT" or "initstopped ARGUMENT".
void add_command(char *command, size_t size, const char *argument);

// The identifier a stopped add was answered with (its "id ID" line), copied
// to `id`; false when the answer names none (not added, or refused).
bool added_id(const char *reply, char *id, size_t size);

// Where the browser goes once the torrent is added: its file choice when
// files are to be chosen first and the daemon named it, else the list.
void after_add(const char *reply);
