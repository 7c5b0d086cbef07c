// The daemon's side of the command protocol: one command per connection,
// answered by a reply after which the daemon closes the connection.
#pragma once

#include "model.h"

#include <cstddef>
#include <string>

// A torrent file larger than this is refused by "init".
constexpr size_t SIM_MAX_TORRENT_FILE = 16u << 20;

// Carries out the command in the `length` bytes received (a final line feed
// is allowed and not part of the command) and puts the reply into `reply`:
// the status stream for "status", the settings for "getopt", nothing for a
// complete "setopt", a short line of text for everything else.
void handle_command(SimState *sim, const char *bytes, size_t length, std::string *reply);

// A command that is complete as it stands, so the daemon need not wait for
// more bytes: "status", "getopt", or anything that ends with a line feed.
bool command_complete(const char *bytes, size_t length);
