// The torrent commands of the libtorrent engine, each behind the exception
// boundary: a libtorrent failure answers the command with the error.
#include "boundary.h"
#include "completed_watch.h"
#include "confine.h"
#include "engine.h"
#include "move_apart.h"
#include "seed_limits.h"
#include "mover.h"
#include "registry.h"
#include "resume_store.h"
#include "state_files.h"

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/torrent_info.hpp>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t MAX_TORRENT_FILE = 16u << 20;  // larger .torrent files are refused

Torrent *named(uint32_t id, std::string *reply) {
  Torrent *t = g ? registry_find_id(id) : nullptr;
  if (!t) reply_line(reply, "no torrent with the identifier %u", id);
  return t;
}

// Runs a command on the torrent `id` names, behind the boundary.
template <class Action>
void on_torrent(const char *what, uint32_t id, std::string *reply, Action &&action) {
  Torrent *t = named(id, reply);
  if (t) guarded(what, reply, [&] { action(t); });
}

// The answer to an add that keeps the torrent stopped names it by its
// identifier too, on a line of its own after the usual one.
void name_stopped(const Torrent *t, bool stopped, std::string *reply) {
  if (stopped) reply_line(reply, "id %u", t->id);
}

bool add_metadata(std::shared_ptr<lt::torrent_info> info, const std::string &torrent_file, const char *origin,
                  std::string *reply, bool stopped = false) {
  lt::add_torrent_params params;
  params.ti = std::move(info);
  AddRequest request;
  request.torrent_file = torrent_file;
  request.origin = origin ? origin : "";
  request.fresh = true;
  request.stopped = stopped;
  Torrent *t = registry_add(std::move(params), request, reply);
  if (!t) return false;
  log_event("added %s (%s)%s%s%s", display_name(t).c_str(), t->hex.c_str(), t->origin.empty() ? "" : " from ",
            t->origin.c_str(), stopped ? ", stopped" : "");
  reply_line(reply, "ok added %s", display_name(t).c_str());
  name_stopped(t, stopped, reply);
  return true;
}

bool add_torrent_bytes(const char *bytes, size_t length, const std::string &torrent_file, const char *origin,
                       std::string *reply, bool stopped = false) {
  lt::error_code ec;
  auto info = std::make_shared<lt::torrent_info>(lt::span<const char>(bytes, static_cast<std::ptrdiff_t>(length)), ec,
                                                 lt::from_span);
  if (ec) {
    reply_line(reply, "not a torrent file: %s", ec.message().c_str());
    return false;
  }
  std::string shown = torrent_file.empty() ? g->options.state_dir + "/torrents/" +
                                                 hex_of(info->info_hashes().get_best()) + ".metadata"
                                           : torrent_file;
  return add_metadata(std::move(info), shown, origin, reply, stopped);
}

// Reads a torrent file of the upload folder. The name is opened once, without
// following a link and without waiting on a FIFO, and what was opened must be
// the regular file the folder holds under that name, so nothing a local user
// swaps in between a check and the open is ever read.
bool read_upload(const std::string &path, std::vector<char> *bytes, std::string *reply) {
  size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  struct stat upload, named_folder, opened, entry;
  if (name.empty() || name == "." || name == ".." || fstat(g->upload_fd, &upload) != 0 ||
      stat(folder.c_str(), &named_folder) != 0 || named_folder.st_dev != upload.st_dev ||
      named_folder.st_ino != upload.st_ino) {
    reply_line(reply, "refused: not a file of the upload folder");
    return false;
  }
  int fd = openat(g->upload_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    reply_line(reply, errno == ELOOP ? "refused: not a file of the upload folder"
                                     : "refused: no such file in the upload folder");
    return false;
  }
  bool regular = fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) &&
                 fstatat(g->upload_fd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
                 entry.st_dev == opened.st_dev && entry.st_ino == opened.st_ino;
  if (!regular) {
    close(fd);
    reply_line(reply, "refused: not a file of the upload folder");
    return false;
  }
  if (static_cast<unsigned long long>(opened.st_size) > MAX_TORRENT_FILE) {
    close(fd);
    reply_line(reply, "refused: the torrent file is larger than %zu bytes", MAX_TORRENT_FILE);
    return false;
  }
  bool read = read_open_file(fd, MAX_TORRENT_FILE, bytes);
  close(fd);
  if (!read) reply_line(reply, "refused: cannot read the file");
  return read;
}

}  // namespace

void engine_start(uint32_t id, std::string *reply) {
  on_torrent("start", id, reply, [reply](Torrent *t) {
    if (t->stop_on_metadata) {
      // Its files are to be chosen first: it stops once its file list is here.
      reply_line(reply, "not started: %s is fetching its file list; start it once its files are shown",
                 display_name(t).c_str());
      return;
    }
    if (!completed_watch_start(t, reply)) return;
    if (!t->refused.empty() ||
        (t->own_error_code == FL_ERROR_IO_PARENT && content_in_completed(t) && t->move == MovePhase::none)) {
      reply_line(reply, "not started: %s; close it and load it again", t->own_error.c_str());
      return;
    }
    // The pieces whose writes failed on a full disk fail their check, and
    // libtorrent bans the peers that sent them: every peer of the torrent,
    // none at fault. The list is cleared, bans with it; peers come back
    // from the trackers, DHT and those that connect.
    bool after_full_disk = t->own_error_code == FL_ERROR_IO_SPACE;
    t->own_error.clear();
    t->own_error_code = FL_ERROR_NONE;
    // A full disk left it uploading only; with space again it downloads.
    t->handle.unset_flags(lt::torrent_flags::upload_mode);
    if (after_full_disk) t->handle.clear_peers();
    // Whatever the cached status says: an error libtorrent set after the
    // last status update would otherwise keep the torrent paused while its
    // row says it downloads.
    t->handle.clear_error();
    t->handle.set_flags(lt::torrent_flags::auto_managed);
    t->stopped = false;
    limits_lift(t);
    t->status.errc.clear();
    std::string why;
    if (t->move == MovePhase::failed && !mover_retry(t, &why)) {
      reply_line(reply, "not started: %s", why.c_str());
      return;
    }
    resume_request(t);
    log_event("started %s", display_name(t).c_str());
    reply_line(reply, "ok started %s", display_name(t).c_str());
  });
}

void engine_stop(uint32_t id, std::string *reply) {
  on_torrent("stop", id, reply, [reply](Torrent *t) {
    t->handle.unset_flags(lt::torrent_flags::auto_managed);
    t->handle.pause();
    t->stopped = true;
    completed_watch_stop(t);
    resume_request(t);
    log_event("stopped %s", display_name(t).c_str());
    reply_line(reply, "ok stopped %s", display_name(t).c_str());
  });
}

void engine_recheck(uint32_t id, std::string *reply) {
  on_torrent("recheck", id, reply, [reply](Torrent *t) {
    std::string name = display_name(t);
    if (!t->refused.empty() || t->storage_wait != 0) {
      reply_line(reply, "not checked: %s", t->own_error.c_str());
      return;
    }
    if (t->move != MovePhase::none) {
      // The mover decides where its content is; "start" takes up a failed move.
      reply_line(reply, "not checked: %s is on its way into the completed folder", name.c_str());
      return;
    }
    if (t->own_error_code == FL_ERROR_IO_PARENT && content_in_completed(t)) {
      // Removed from the completed folder: checked only once it is back
      // there, or libtorrent would download it again into that folder.
      struct stat st;
      if (t->content_name.empty() || lstat((g->completed + "/" + t->content_name).c_str(), &st) != 0) {
        reply_line(reply, "not checked: %s is not in the completed folder", name.c_str());
        return;
      }
      t->own_error.clear();
      t->own_error_code = FL_ERROR_NONE;
    }
    t->handle.clear_error();
    t->status.errc.clear();
    t->handle.force_recheck();
    resume_request(t);
    log_event("checking the data of %s", name.c_str());
    // libtorrent checks a paused torrent when it runs again.
    if (t->stopped) {
      reply_line(reply, "ok %s is checked when it is started", name.c_str());
    } else {
      reply_line(reply, "ok checking %s", name.c_str());
    }
  });
}

void engine_close(uint32_t id, std::string *reply) {
  on_torrent("close", id, reply, [reply](Torrent *t) {
    std::string name = display_name(t);
    // The part file holds only what belongs to skipped files: it goes with
    // the torrent, so nothing of it is left among the finished downloads.
    std::string part_file = part_file_path(t);
    bool own_part_file = confine_relative(t->save_path, "." + t->hex + ".parts");
    registry_remove(t);
    if (own_part_file) remove_durably(part_file);
    log_event("closed %s (its data stays)", name.c_str());
    reply_line(reply, "ok closed %s", name.c_str());
  });
}

void engine_moveup(uint32_t id, std::string *reply) {
  on_torrent("moveup", id, reply, [reply](Torrent *t) {
    size_t position = registry_position(t);
    if (position == 0) {
      reply_line(reply, "already first: %s", display_name(t).c_str());
      return;
    }
    std::swap(g->torrents[position], g->torrents[position - 1]);
    registry_sync_queue();
    order_write();
    reply_line(reply, "ok moved up %s", display_name(t).c_str());
  });
}

void engine_scrape(uint32_t id, std::string *reply) {
  on_torrent("scrape", id, reply, [reply](Torrent *t) {
    if (t->tracker_tiers == 0) {
      reply_line(reply, "no tracker to ask: %s", display_name(t).c_str());
      return;
    }
    t->handle.scrape_tracker();
    reply_line(reply, "ok scrape requested for %s", display_name(t).c_str());
  });
}

void engine_info(uint32_t id, std::string *reply) {
  on_torrent("info", id, reply, [reply](Torrent *t) {
    // libtorrent's own copy of the metadata has the names after renames.
    std::shared_ptr<const lt::torrent_info> current = t->handle.torrent_file();
    describe_torrent(t->handle, current ? current.get() : t->metadata.get(), t->status, t->origin, t->save_path,
                     reply);
  });
}

bool engine_add_torrent_data(const char *bytes, size_t length, const char *origin, std::string *reply) {
  if (!g) return false;
  if (length > MAX_TORRENT_FILE) {
    reply_line(reply, "refused: the torrent file is larger than %zu bytes", MAX_TORRENT_FILE);
    return false;
  }
  bool added = false;
  guarded("adding a torrent", reply, [&] { added = add_torrent_bytes(bytes, length, "", origin, reply); });
  return added;
}

namespace {

bool add_magnet(const char *uri, size_t length, const char *origin, bool stopped, std::string *reply) {
  if (!g) return false;
  bool added = false;
  guarded("adding a magnet link", reply, [&] {
    lt::error_code ec;
    lt::add_torrent_params params = lt::parse_magnet_uri(lt::string_view(uri, length), ec);
    if (ec) {
      reply_line(reply, "not a magnet link: %s", ec.message().c_str());
      return;
    }
    AddRequest request;
    request.torrent_file.assign(uri, length);
    request.origin = origin ? origin : "";
    request.fresh = true;
    request.stopped = stopped;
    Torrent *t = registry_add(std::move(params), request, reply);
    if (!t) return;
    log_event("added magnet %s (%s)%s%s%s", display_name(t).c_str(), t->hex.c_str(),
              t->origin.empty() ? "" : " from ", t->origin.c_str(), stopped ? ", stopped once its file list is here" : "");
    reply_line(reply, "ok added %s", display_name(t).c_str());
    name_stopped(t, stopped, reply);
    added = true;
  });
  return added;
}

void init(const char *argument, size_t length, bool stopped, std::string *reply) {
  if (!g) return;
  if (length >= 8 && strncmp(argument, "magnet:?", 8) == 0) {
    add_magnet(argument, length, "", stopped, reply);
    return;
  }
  if (length == 0 || memchr(argument, '\0', length)) {
    reply_line(reply, "refused: no such file in the upload folder");
    return;
  }
  std::string path(argument, length);
  std::vector<char> bytes;
  if (!read_upload(path, &bytes, reply)) return;
  guarded("loading a torrent file", reply,
          [&] { add_torrent_bytes(bytes.data(), bytes.size(), path, "", reply, stopped); });
}

}  // namespace

bool engine_add_magnet(const char *uri, size_t length, const char *origin, std::string *reply) {
  return add_magnet(uri, length, origin, false, reply);
}

void engine_init(const char *argument, size_t length, std::string *reply) { init(argument, length, false, reply); }

void engine_init_stopped(const char *argument, size_t length, std::string *reply) {
  init(argument, length, true, reply);
}
