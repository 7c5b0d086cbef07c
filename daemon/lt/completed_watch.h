// Whether the completed folder is there. A USB or network disk may come up
// after the daemon, or go away for a while: a finished download whose content
// is missing from a completed folder that is itself missing, or lies on
// another device than when the content was last seen there, is "storage not
// available", never "removed". The torrent pauses with that error (libtorrent
// never checks it against an empty folder, so it never downloads it again
// there) and resumes by itself, after a check of its data, once the folder
// holds its content again; the folder is looked at every few seconds.
#pragma once

#include "engine_state.h"
#include "kept_state.h"

#include <libtorrent/fwd.hpp>

#include <string>

enum { STORAGE_WAIT_RESUME = 1, STORAGE_WAIT_STOPPED = 2 };  // what it does when the folder is back

// Records the completed folder's device while it holds the content of `t`.
void completed_watch_seen(Torrent *t);

// Restoring a torrent that seeded from the completed folder: before it is
// added, whether its content is missing there, because the folder is away
// (it waits for it; `kept` says what to do when the folder is back) or
// because it was removed meanwhile. Either way it is added paused, so that
// libtorrent never downloads it again into the completed folder. After it
// was added, the torrent takes that state.
enum class Restoring { present, away, removed };
Restoring completed_watch_restoring(lt::add_torrent_params *params, const std::string &content_name,
                                    KeptState *kept);
void completed_watch_restored(Torrent *t, Restoring found, const KeptState &kept);

// The missing-content check: true when the content of `t` is missing because
// the folder is not available (the torrent then waits for it), false when it
// was removed.
bool completed_watch_claims(Torrent *t);

// Every few seconds: torrents whose folder went away wait, those whose
// folder came back are checked and resume.
void completed_watch_tick(double now);

// "start" and "stop" of a waiting torrent. Start answers false (and says why)
// while the folder is still away.
bool completed_watch_start(Torrent *t, std::string *reply);
void completed_watch_stop(Torrent *t);
