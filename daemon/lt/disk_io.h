// The disk I/O libtorrent is given: its own choice, with the file
// priorities a torrent is added with reaching its storage from the start.
#pragma once

#include <libtorrent/session_params.hpp>

// libtorrent's own choice of disk I/O, as the session would make it; on a
// 32-bit system (the router) that is its POSIX disk I/O, wrapped so that a
// torrent's skipped files are known to its storage before it is checked.
lt::disk_io_constructor_type disk_io_for_session();
