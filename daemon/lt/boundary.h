// The one boundary between the daemon and libtorrent's exceptions. libtorrent
// reports misuse and failures of its handles (a torrent removed meanwhile, an
// invalid handle, memory) by throwing; the daemon never ends because of one:
// the command is answered with the error and the event is logged.
#pragma once

#include "engine_state.h"

#include <exception>
#include <string>

template <class Action>
bool guarded(const char *what, std::string *reply, Action &&action) {
  try {
    action();
    return true;
  } catch (const std::exception &e) {
    log_event("error: %s: %s", what, e.what());
    if (reply) reply_line(reply, "failed: %s", e.what());
  } catch (...) {
    log_event("error: %s: an unknown exception", what);
    if (reply) reply_line(reply, "failed: an internal error");
  }
  return false;
}
