/*
 * Fits torrents to the limits of a FAT file system, by the combined rules of the download and
 * completed folders. Names are changed in the parameters used to add a torrent; a torrent with a
 * handle has its names checked again, and also its file sizes, where one too large stops it with
 * an error.
 */
#include "fs_fit.h"
#include "boundary.h"
#include "fs_names.h"
#include "resume_store.h"
#include "seed_limits.h"

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/torrent_info.hpp>

#include <cinttypes>

namespace {

void fit(Torrent *t) {
  NameRules rules = name_rules_either(name_rules_of(g->downloads), name_rules_of(g->completed));
  if (!t->metadata || (!rules.fat_names && !rules.fat_size)) return;
  // The names as libtorrent has them now: a restored torrent's may have
  // been renamed before (by this, or for a free name in the completed
  // folder).
  std::shared_ptr<const lt::torrent_info> current = t->handle.torrent_file();
  if (!current) current = t->metadata;
  const lt::file_storage &files = current->files();
  // Renames go into a copy, because the current metadata is shared and const.
  auto stored = std::make_shared<lt::torrent_info>(*current);
  bool renamed = false;
  for (lt::file_index_t i : files.file_range()) {
    if (files.pad_file_at(i)) continue;
    std::string path = files.file_path(i);
    // A file of 4294967296 bytes is one byte too large. Skipped files do not count, and an error
    // already set is kept, so only the first such file is reported.
    if (rules.fat_size && static_cast<uint64_t>(files.file_size(i)) > FAT_LARGEST_FILE &&
        !file_skipped(t->priorities, i) && t->own_error.empty()) {
      t->own_error_code = FL_ERROR_IO_FILE_TOO_BIG;
      t->own_error = "Larger than FAT's limit of 4 GiB - 1 bytes a file: " + path;
      // Cleared before the pause, or libtorrent's queue could start the torrent again.
      t->handle.unset_flags(lt::torrent_flags::auto_managed);
      t->handle.pause();
      t->stopped = true;
      log_event("error: %s: %s is %" PRId64 " bytes, larger than a FAT file system holds (4 GiB - 1); stopped",
                display_name(t).c_str(), path.c_str(), static_cast<int64_t>(files.file_size(i)));
      resume_request(t);
    }
    std::string safe = rules.fat_names ? fat_safe_path(path) : path;
    if (safe == path) continue;
    stored->rename_file(i, safe);
    t->handle.rename_file(i, safe);
    renamed = true;
  }
  // The daemon's own view is the stored names from here on, at once: the
  // mover names its target and renames by it.
  bool differs = false;
  for (lt::file_index_t i : files.file_range()) {
    differs = differs || stored->files().file_path(i) != t->metadata->files().file_path(i);
  }
  if (differs) t->metadata = stored;
  if (renamed) log_event("%s: names FAT refuses are stored with '_' in their place", display_name(t).c_str());
}

}  // namespace

// Changes names only; sizes are left to fit(), which has a torrent to stop. Without `ti`, as for a
// magnet link, there are no names yet.
void fs_fit_params(lt::add_torrent_params *params) {
  if (!params->ti || !name_rules_either(name_rules_of(g->downloads), name_rules_of(g->completed)).fat_names) return;
  const lt::file_storage &files = params->ti->files();
  for (lt::file_index_t i : files.file_range()) {
    if (files.pad_file_at(i)) continue;
    std::string path = files.file_path(i);
    std::string safe = fat_safe_path(path);
    if (safe != path) params->ti->rename_file(i, safe);
  }
}

void fs_fit_torrent(Torrent *t) {
  guarded("fitting a torrent to its file system", nullptr, [t] { fit(t); });
}
