// The download folder and the completed folder must be two folders, neither
// inside the other: the download folder's entries no torrent owns are shown
// as left-over data the panel offers to delete, and finished downloads must
// never be among them.
#pragma once

#include <string>

// Compares the folders as opened (device and inode), walking up from each to
// the root, so a link, a bind mount or a ".." is seen through. False, with a
// message saying which, when they are the same or one holds the other.
bool folders_apart(const std::string &downloads, const std::string &completed, std::string *error);
