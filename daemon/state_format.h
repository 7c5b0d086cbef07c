// The format of the daemon's state folder (settings, queue, resume data, the
// feed's taken items), recorded in its file "format" so that a daemon never
// reads, or worse rewrites, a folder a newer version has changed the meaning
// of: going back to an older version must leave the newer one's folder whole.
#pragma once

#include <string>

// The format this daemon reads and writes. A folder without the file was
// written before the format was recorded, which is format 1.
constexpr unsigned STATE_FORMAT = 1;

// Run once at start-up, before anything reads or writes `state_dir`. The
// folder (made with its missing parents when there is none) is taken when it
// holds no "format" file, which is then written durably, or one naming this
// format or an older one. A newer format, or a "format" this daemon cannot
// read, is refused: answers false with the reason in `error`, and nothing in
// the folder has been changed.
bool state_format_check(const std::string &state_dir, std::string *error);
