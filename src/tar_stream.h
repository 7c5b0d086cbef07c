// A folder as an uncompressed tar stream (POSIX ustar, with pax extended
// headers for long names, long link targets and sizes of 8 GiB and more),
// made while it is sent: one header block at a time, file contents copied
// straight from the files.
#pragma once

// Writes the folder open as `dirfd` (taken over and closed) to standard
// output, every member named below `top` ("name/..."), the folder itself
// first. Symbolic links become link members and are never followed; other
// special files are left out. A file that shrinks while it is sent is padded
// with zero bytes, so the archive stays readable. Answers false when the
// output failed.
bool send_tar(int dirfd, const char *top, long long top_mtime, unsigned top_mode);
