// The libtorrent engine's "details", "purge" and the download folder's
// orphans: what the panel's details page, its close-and-delete and its list
// of left-over data ask for.
#include "boundary.h"
#include "move_apart.h"
#include "commands.h"
#include "engine.h"
#include "seed_limits.h"
#include "registry.h"
#include "remove_tree.h"

#include <libtorrent/announce_entry.hpp>
#include <libtorrent/peer_info.hpp>
#include <libtorrent/torrent_info.hpp>

#include <cstdio>
#include <dirent.h>
#include <set>
#include <sys/stat.h>

namespace {

std::string number(int64_t value) { return std::to_string(value); }

// Kibibytes with one decimal and no unit in the text: 1536 bytes per second gives "1.5".
std::string kib(int bytes_per_second) {
  char text[32];
  snprintf(text, sizeof text, "%.1f", bytes_per_second / 1024.0);
  return text;
}

// The last answer of one tracker, over every endpoint and protocol: an error
// first, then the tracker's own message, then whether it answered at all.
std::string tracker_answer(const lt::announce_entry &tracker, int *seeders, int *leechers, int *completed) {
  std::string answer;
  bool answered = false;
  for (const lt::announce_endpoint &endpoint : tracker.endpoints) {
    for (const lt::announce_infohash &hash : endpoint.info_hashes) {
      // A negative count means the tracker has not told it. The largest count is kept rather than
      // a sum, because several endpoints and both protocols can report the same peers. The three
      // pointers are read as well as written: what the caller put there, or an earlier tracker
      // raised, is a floor that a smaller count never lowers.
      if (hash.scrape_complete >= 0) *seeders = std::max(*seeders, hash.scrape_complete);
      if (hash.scrape_incomplete >= 0) *leechers = std::max(*leechers, hash.scrape_incomplete);
      if (hash.scrape_downloaded >= 0) *completed = std::max(*completed, hash.scrape_downloaded);
      // The tests for an empty answer keep the first text found; within one entry the error is
      // tried before the message, and the message before "asking now".
      if (hash.last_error && answer.empty()) answer = "error: " + hash.last_error.message();
      if (!hash.message.empty() && answer.empty()) answer = hash.message;
      if (hash.updating && answer.empty()) answer = "asking now";
      // Counts only when no text was found at all: it then tells a tracker that took the start
      // announce without an error ("ok") from one not reached yet.
      answered = answered || (hash.start_sent && !hash.last_error);
    }
  }
  if (answer.empty()) answer = answered ? "ok" : "not asked yet";
  return answer;
}

// The names in the download folder that held torrents use: each torrent's
// own folder (named by its info-hash) and where a move takes it from.
std::set<std::string> names_in_use() {
  std::set<std::string> used;
  std::string prefix = g->downloads + "/";
  for (const auto &t : g->torrents) {
    used.insert(t->hex);
    for (const std::string *path : {&t->save_path, &t->intent.source}) {
      // The prefix ends in a slash, so a folder that merely starts with the same text, such as
      // "/data/dl2" beside "/data/dl", does not match.
      if (path->compare(0, prefix.size(), prefix) != 0) continue;
      // Takes the first name below the download folder. With the prefix "/d/" (3 characters) and
      // the path "/d/abc/x", the next slash is at 6, so 3 characters from position 3 give "abc".
      // With no further slash, npos less the prefix size is still larger than what is left, and
      // substr takes the rest.
      used.insert(path->substr(prefix.size(), path->find('/', prefix.size()) - prefix.size()));
    }
  }
  return used;
}

// Such a name is joined to the download folder and may end in remove_tree: an empty name or "."
// would mean the whole folder, and ".." or a slash could lead out of it.
bool plain_name(const std::string &name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

void engine_details(uint32_t id, std::string *reply) {
  Torrent *t = g ? registry_find_id(id) : nullptr;
  if (!t) {
    reply_line(reply, "unknown torrent: no torrent with the identifier %u", id);
    return;
  }
  // The handle calls below throw when libtorrent no longer knows the torrent; guarded turns that
  // into a "failed:" answer.
  guarded("details", reply, [&] {
    const lt::torrent_status &s = t->status;
    std::shared_ptr<const lt::torrent_info> info = t->handle.torrent_file();
    if (!info) info = t->metadata;
    detail_line(reply, {"name", display_name(t)});
    detail_line(reply, {"state", fl_status_word(torrent_state(t))});
    if (t->limit_reached) detail_line(reply, {"limitreached", t->limit_reached == LIMIT_REACHED_RATIO ? "ratio" : "time"});
    detail_line(reply, {"limits", t->ratio_limit == LIMIT_GLOBAL ? "-" : ratio_text(static_cast<uint32_t>(t->ratio_limit)),
                        t->hours_limit == LIMIT_GLOBAL ? "-" : number(t->hours_limit)});
    detail_line(reply, {"seeded", number(static_cast<int64_t>(t->seeded))});
    // The most telling reason wins: the daemon's own error (a full disk, a missing completed
    // folder) explains why it stopped the torrent, so it goes before what libtorrent reports. A
    // tracker error shows only when there is nothing else.
    std::string error = !t->own_error.empty() ? t->own_error
                        : s.errc                ? s.errc.message()
                        : !t->state_error.empty() ? t->state_error
                                                : t->tracker_error;
    if (!error.empty()) detail_line(reply, {"error", error});
    // A magnet link still without its file list: the size below is then 0, and the piece and file
    // lines are left out.
    if (!info) detail_line(reply, {"metadata", "0"});
    detail_line(reply, {"size", number(info ? info->total_size() : 0)});
    int chosen = 0, total = 0;
    int64_t chosen_bytes = 0;
    files_chosen(t, &chosen, &total, &chosen_bytes);
    if (chosen < total) detail_line(reply, {"chosen", number(chosen), number(total), number(chosen_bytes)});
    if (total > 1 && file_choice_fixed(t)) detail_line(reply, {"filesfixed", file_choice_fixed(t)});
    detail_line(reply, {"have", number(s.total_wanted_done)});
    detail_line(reply, {"downloaded", number(s.all_time_download)});
    detail_line(reply, {"uploaded", number(s.all_time_upload)});
    detail_line(reply, {"ratedl", kib(s.download_payload_rate)});
    detail_line(reply, {"rateul", kib(s.upload_payload_rate)});
    detail_line(reply, {"added", number(s.added_time)});
    detail_line(reply, {"torrent", t->origin.empty() ? t->torrent_file : t->origin});
    detail_line(reply, {"hash", t->hex});
    if (info) {
      detail_line(reply, {"pieces", number(info->num_pieces()) + " of " + number(info->piece_length()) + " bytes"});
      if (!info->comment().empty()) detail_line(reply, {"comment", info->comment()});
      if (!info->creator().empty()) detail_line(reply, {"creator", info->creator()});
      const lt::file_storage &files = info->files();
      std::vector<std::int64_t> done;
      // Piece granularity counts only bytes of completed pieces, which is cheaper than asking for
      // single blocks; a file inside an unfinished piece shows 0 until that piece is done.
      t->handle.file_progress(done, lt::torrent_handle::piece_granularity);
      bool multiple = total > 1;
      for (lt::file_index_t i : files.file_range()) {
        // Pad files only align the next file to a piece and are no content. They still have an
        // index, so k comes from the file index and not from a count of the lines written.
        if (files.pad_file_at(i)) continue;
        size_t k = static_cast<size_t>(static_cast<int>(i));
        // A skipped file has nothing on the disk, whatever of its pieces
        // libtorrent holds for its neighbours.
        if (file_skipped(t->priorities, i) && k < done.size()) done[k] = 0;
        if (multiple)
          detail_line(reply, {"file", number(files.file_size(i)), number(k < done.size() ? done[k] : 0),
                              shown_file_path(files.file_path(i)), file_choice_word(t, i)});
        else
          detail_line(reply, {"file", number(files.file_size(i)), number(k < done.size() ? done[k] : 0),
                              shown_file_path(files.file_path(i))});
      }
    }
    // Starts from the last scrape reply, with -1 for a completed count nobody has told. The
    // tracker lines raise these numbers as they are written, so the swarm line has to come after
    // them.
    int seeders = t->scrape_complete, leechers = t->scrape_incomplete, completed = -1;
    for (const lt::announce_entry &tracker : t->handle.trackers())
      detail_line(reply, {"tracker", tracker.url, tracker_answer(tracker, &seeders, &leechers, &completed)});
    std::vector<lt::peer_info> peers;
    t->handle.get_peer_info(peers);
    size_t shown = 0;
    for (const lt::peer_info &peer : peers) {
      if (++shown > 200) break;  // enough for a page on a phone
      std::string address = peer.ip.address().to_string() + ":" + std::to_string(peer.ip.port());
      char progress[32];
      // Progress is a fraction from 0 to 1, written as a whole percentage: 0.256 becomes "26".
      snprintf(progress, sizeof progress, "%.0f", static_cast<double>(peer.progress) * 100.0);
      detail_line(reply, {"peer", address, peer.client, kib(peer.down_speed), kib(peer.up_speed), progress});
    }
    detail_line(reply, {"swarm", number(seeders), number(leechers), number(completed)});
  });
}

void engine_purge(uint32_t id, std::string *reply) {
  Torrent *t = g ? registry_find_id(id) : nullptr;
  if (!t) {
    reply_line(reply, "no torrent with the identifier %u", id);
    return;
  }
  guarded("purge", reply, [&] {
    // What the deletion and the messages need is copied or decided before registry_remove; t is
    // not used after it.
    std::string name = display_name(t);
    std::string own = g->downloads + "/" + t->hex;
    std::string t_hex = t->hex;
    // Only the torrent's own folder in the download folder goes: what was
    // moved to the completed folder stays for the finished page.
    bool in_downloads = t->save_path == own && (t->move == MovePhase::none || t->move == MovePhase::flushing);
    // A finished download whose move failed (or had not ended) is still in
    // its own folder of the download folder, and stays there.
    bool in_completed = content_in_completed(t);
    // Moved apart: its chosen files are finished in the completed folder,
    // what it holds of skipped ones is in its own folder and goes.
    bool apart = t->apart && t->move == MovePhase::none;
    // The save path alone does not decide here: the folder under the info-hash goes although the
    // finished files stay. Both chains of messages below therefore test apart first.
    if (apart) in_downloads = true;
    registry_remove(t);
    struct stat st;
    // Nothing is deleted unless the data is in the torrent's own folder. A folder that is not
    // there, as for a torrent that never wrote anything, counts as removed.
    bool removed = !in_downloads || lstat(own.c_str(), &st) != 0 || remove_tree(own.c_str());
    const char *kept = in_completed ? "the completed folder" : "the download folder";
    if (apart)
      log_event("closed %s, its finished data stays in the completed folder, its skipped files' data deleted",
                name.c_str());
    else if (in_downloads)
      log_event("closed %s, its data deleted", name.c_str());
    else
      log_event("closed %s, its data stays (finished) in %s", name.c_str(), kept);
    if (apart)
      reply_line(reply, "ok closed %s; its finished data stays in the completed folder, what it held of its skipped "
                 "files is deleted", name.c_str());
    else if (!in_downloads && in_completed)
      reply_line(reply, "ok closed %s; its finished data stays in the completed folder", name.c_str());
    else if (!in_downloads)
      reply_line(reply, "ok closed %s; its finished data stays in the download folder as %s (its move into the "
                 "completed folder had not ended)", name.c_str(), t_hex.c_str());
    else if (removed)
      reply_line(reply, "ok closed %s and deleted its data", name.c_str());
    else
      reply_line(reply, "closed %s, but some of its data could not be deleted", name.c_str());
  });
}

// Writes one line with size and name for each entry no held torrent uses. Without an engine, or
// when the folder cannot be opened, the reply gets no lines.
void engine_orphans(std::string *reply) {
  if (!g) return;
  std::set<std::string> used = names_in_use();
  DIR *dir = opendir(g->downloads.c_str());
  if (!dir) return;
  while (struct dirent *entry = readdir(dir)) {
    std::string name = entry->d_name;
    // readdir also returns "." and "..", which plain_name drops.
    if (!plain_name(name) || used.count(name)) continue;
    std::string path = g->downloads + "/" + name;
    detail_line(reply, {"orphan", number(static_cast<int64_t>(tree_size(path.c_str()))), name});
  }
  closedir(dir);
}

void engine_orphan_remove(const char *name, size_t length, std::string *reply) {
  std::string entry(name, length);
  // The names in use are gathered afresh, not taken from an earlier list: a torrent added since
  // then may own this folder now.
  if (!g || !plain_name(entry) || names_in_use().count(entry)) {
    reply_line(reply, "refused: not left-over data of the download folder");
    return;
  }
  std::string path = g->downloads + "/" + entry;
  struct stat st;
  // lstat does not follow a link, so a link whose target is missing still counts as present and
  // can be deleted.
  if (lstat(path.c_str(), &st) != 0) {
    reply_line(reply, "already gone: %s", entry.c_str());
    return;
  }
  bool removed = remove_tree(path.c_str());
  log_event("removed left-over data %s%s", entry.c_str(), removed ? "" : " (not all of it)");
  reply_line(reply, removed ? "ok deleted %s" : "could not delete all of %s", entry.c_str());
}
