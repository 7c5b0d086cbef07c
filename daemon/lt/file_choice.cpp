// File choice: which files of a torrent of several files are downloaded,
// through libtorrent's file priorities. A file skipped before its download
// started is never created: libtorrent keeps the skipped files' share of the
// pieces they have in common with chosen files in its part file. Both that
// and what a file skipped later holds stay in the torrent's own folder when
// it finishes (move_apart.h).
#include "boundary.h"
#include "move_apart.h"
#include "seed_limits.h"
#include "registry.h"
#include "resume_store.h"

#include <libtorrent/torrent_info.hpp>

namespace {

// A letter other than 's' or 'h' counts as normal, so an unknown one is accepted rather than
// refused.
lt::download_priority_t priority_of(char letter) {
  switch (letter) {
    case 's': return lt::dont_download;
    case 'h': return lt::top_priority;
    default: return lt::default_priority;
  }
}

}  // namespace

// An index past the end counts as not skipped, because the list is empty while all files are at
// the default.
bool file_skipped(const std::vector<lt::download_priority_t> &priorities, lt::file_index_t index) {
  size_t k = static_cast<size_t>(static_cast<int>(index));
  return k < priorities.size() && priorities[k] == lt::dont_download;
}

// Pad files are left out of both counts, so the total matches the number of letters
// engine_set_files expects. Without metadata the results are 0; `bytes` may be null.
void files_chosen(const Torrent *t, int *chosen, int *total, int64_t *bytes) {
  *chosen = *total = 0;
  if (bytes) *bytes = 0;
  if (!t->metadata) return;
  const lt::file_storage &files = t->metadata->files();
  for (lt::file_index_t i : files.file_range()) {
    if (files.pad_file_at(i)) continue;
    ++*total;
    if (file_skipped(t->priorities, i)) continue;
    ++*chosen;
    if (bytes) *bytes += files.file_size(i);
  }
}

std::string part_file_path(const Torrent *t) {
  return t->save_path + "/." + t->hex + ".parts";
}

// A priority above the default reads as "high", not just the top one; those between skip and
// default read as "normal".
const char *file_choice_word(const Torrent *t, lt::file_index_t index) {
  size_t k = static_cast<size_t>(static_cast<int>(index));
  if (k >= t->priorities.size()) return "normal";
  lt::download_priority_t p = t->priorities[k];
  return p == lt::dont_download ? "skip" : p > lt::default_priority ? "high" : "normal";
}

// Returns the reason the choice can no longer change, or null while it can. A move in any phase, a
// failed one included, already fixes it.
const char *file_choice_fixed(const Torrent *t) {
  return t->move != MovePhase::none || content_in_completed(t)
             ? "the download is finished and in the completed folder"
             : nullptr;
}

void engine_set_files(uint32_t id, const char *choice, size_t length, std::string *reply) {
  Torrent *t = g ? registry_find_id(id) : nullptr;
  if (!t) {
    reply_line(reply, "no torrent with the identifier %u", id);
    return;
  }
  if (!t->metadata) {
    reply_line(reply, "refused: the files of %s are not known until its metadata has arrived", display_name(t).c_str());
    return;
  }
  int chosen = 0, total = 0;
  files_chosen(t, &chosen, &total);
  if (total < 2) {
    reply_line(reply, "refused: %s has one file only", display_name(t).c_str());
    return;
  }
  // One letter for each file that is not a pad file: the loop below reads choice[next] with no
  // bound of its own and relies on this.
  if (length != static_cast<size_t>(total)) {
    reply_line(reply, "refused: %zu choices for the %d files of %s; nothing changed", length, total,
               display_name(t).c_str());
    return;
  }
  if (file_choice_fixed(t)) {
    reply_line(reply, "refused: %s is finished and in the completed folder; nothing changed", display_name(t).c_str());
    return;
  }
  const lt::file_storage &files = t->metadata->files();
  // Indexed by libtorrent's file index, pad files included, while `next` counts letters only. For
  // a file, a pad file and a file with "sh", the list becomes skip, default, top, and one file is
  // chosen.
  std::vector<lt::download_priority_t> priorities(static_cast<size_t>(files.num_files()), lt::default_priority);
  size_t next = 0;
  chosen = 0;
  for (lt::file_index_t i : files.file_range()) {
    if (files.pad_file_at(i)) continue;
    priorities[static_cast<size_t>(static_cast<int>(i))] = priority_of(choice[next]);
    if (choice[next++] != 's') ++chosen;
  }
  if (chosen == 0) {
    reply_line(reply, "refused: choose at least one file of %s; nothing changed", display_name(t).c_str());
    return;
  }
  guarded("choosing files", reply, [&] {
    // libtorrent is told first: if that throws, the torrent's own copy keeps the previous choice.
    t->handle.prioritize_files(priorities);
    t->priorities = priorities;
    resume_request(t);
    log_event("files of %s: %d of %d chosen", display_name(t).c_str(), chosen, total);
    reply_line(reply, "ok %s: %d of %d files chosen", display_name(t).c_str(), chosen, total);
  });
}
