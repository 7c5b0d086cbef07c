// Folders the daemon makes for itself: the state folder at start-up, and the
// engine's download, completed and move folders.
#pragma once

#include <string>

// Creates a folder and its missing parents (mode 0755), then checks that
// what stands at `path` is a folder (a file or a link to one is refused).
// Answers false with errno set when it cannot.
bool make_folders(const std::string &path);
