#include "kept_state.h"
#include "completed_watch.h"

#include <libtorrent/bdecode.hpp>
#include <libtorrent/entry.hpp>

#include <cstdint>

namespace {

constexpr size_t MAX_ERROR_TEXT = 1000;

}  // namespace

void kept_state_write(Torrent *t, lt::entry *resume) {
  completed_watch_seen(t);
  if (t->completed_dev != 0) (*resume)["fenlow-completed-dev"] = static_cast<std::int64_t>(t->completed_dev);
  if (t->storage_wait != 0) {
    (*resume)["fenlow-storage-wait"] = t->storage_wait;
  } else if (!t->own_error.empty() && t->refused.empty()) {
    // A refusal is kept as such (registry.h); the rest stand until "start".
    (*resume)["fenlow-error"] = t->own_error;
    (*resume)["fenlow-error-code"] = t->own_error_code;
  }
}

void kept_state_read(const lt::bdecode_node &node, KeptState *kept) {
  kept->error = std::string(node.dict_find_string_value("fenlow-error")).substr(0, MAX_ERROR_TEXT);
  std::int64_t code = node.dict_find_int_value("fenlow-error-code", FL_ERROR_NONE);
  // A code the panel does not know is shown as a storage error.
  kept->error_code = code > FL_ERROR_NONE && code <= FL_ERROR_TRACKER ? static_cast<int>(code) : FL_ERROR_IO_OTHER;
  std::int64_t wait = node.dict_find_int_value("fenlow-storage-wait", 0);
  kept->storage_wait = wait == STORAGE_WAIT_RESUME || wait == STORAGE_WAIT_STOPPED ? static_cast<int>(wait) : 0;
  kept->completed_dev = static_cast<uint64_t>(node.dict_find_int_value("fenlow-completed-dev", 0));
}
