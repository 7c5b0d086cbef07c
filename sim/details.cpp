// The simulated engine's "details", "purge" and orphans of its download
// folder. Files, trackers and peers are made up from the torrent's figures,
// the same every time for the same state.
#include "commands.h"
#include "engine.h"
#include "remove_tree.h"
#include "sim_engine.h"

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <string>

namespace {

// Empty means that no folder is known: engine_purge then only closes the torrent, and the orphan
// functions list and remove nothing.
std::string download_dir;

std::string number(double value) {
  char text[32];
  snprintf(text, sizeof text, "%.0f", value);
  return text;
}

std::string decimal(double value) {
  char text[32];
  snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// Data on disk is matched to torrents by name alone, whatever state the torrent is in, so a
// stopped torrent's data is no orphan either.
bool held_name(const SimState *sim, const char *name) {
  for (int i = 0; i < sim->count; ++i)
    if (strcmp(sim->torrents[i].name, name) == 0) return true;
  return false;
}

// An entry directly inside the download folder: no "/", not "." or "..".
bool plain_name(const std::string &name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

void sim_engine_download_dir(const char *path) { download_dir = path ? path : ""; }

void engine_details(uint32_t id, std::string *reply) {
  SimState *sim = sim_engine_now();
  const SimTorrent *t = sim_find(sim, id);
  if (!t) {
    reply->append("unknown torrent\n");
    return;
  }
  double size = static_cast<double>(t->total_size);
  detail_line(reply, {"name", t->name});
  detail_line(reply, {"state", fl_status_word(t->status)});
  if (t->limit_reached) detail_line(reply, {"limitreached", t->limit_reached == 1 ? "ratio" : "time"});
  // A negative limit means the torrent has none of its own and follows the general one, as in
  // check_limits; it is shown as "-". A 0 is shown as a value and means no limit.
  detail_line(reply, {"limits", t->ratio_limit < 0 ? "-" : ratio_text(static_cast<uint32_t>(t->ratio_limit)),
                      t->hours_limit < 0 ? "-" : std::to_string(t->hours_limit)});
  detail_line(reply, {"seeded", number(t->seeded)});
  if (t->error) detail_line(reply, {"error", t->error_text});
  detail_line(reply, {"size", number(size)});
  detail_line(reply, {"have", number(t->have)});
  detail_line(reply, {"downloaded", number(t->downloaded)});
  detail_line(reply, {"uploaded", number(t->uploaded)});
  detail_line(reply, {"ratedl", decimal(t->rate_download)});
  detail_line(reply, {"rateul", decimal(t->rate_upload)});
  detail_line(reply, {"added", std::to_string(t->start_date)});
  detail_line(reply, {"torrent", t->torrent});
  char hex[41];
  // Each snprintf stores two digits and a zero that the next one overwrites; the last zero lands
  // in hex[40].
  for (int i = 0; i < 20; ++i) snprintf(hex + 2 * i, 3, "%02x", t->hash[i]);
  detail_line(reply, {"hash", hex});
  if (t->piece_size > 0) {
    // Rounds up so that a shorter last piece counts: 725106140 bytes in pieces of 262144 give
    // 2767.
    int64_t pieces = static_cast<int64_t>((t->total_size + static_cast<uint64_t>(t->piece_size) - 1) /
                                          static_cast<uint64_t>(t->piece_size));
    detail_line(reply, {"pieces", std::to_string(pieces) + " of " + std::to_string(t->piece_size) + " bytes"});
  }
  detail_line(reply, {"comment", "Simulated torrent"});

  // A count of zero is taken as one file, which keeps the next line from dividing by zero.
  int files = t->file_count > 0 ? t->file_count : 1;
  double part = size / files, have = t->have;
  if (sim_chosen_files(t) < files)
    detail_line(reply, {"chosen", std::to_string(sim_chosen_files(t)), std::to_string(files), number(sim_wanted(t))});
  if (files > 1 && files <= SIM_MAX_CHOSEN_FILES && sim_files_fixed(t))
    detail_line(reply, {"filesfixed", "the download is finished and in the completed folder"});
  // The bytes present fill the wanted files from the first on. With three files of 100 bytes, 150
  // bytes present and the choice "nsh", the files show 100, 0 and 50.
  for (int i = 0; i < files; ++i) {
    // The index is tested before the array is read; files from SIM_MAX_CHOSEN_FILES on have no
    // choice and count as normal.
    char choice = t->choice[0] && i < SIM_MAX_CHOSEN_FILES ? t->choice[i] : 'n';
    double done = choice == 's' ? 0.0 : have < part ? have : part;
    have -= done;
    std::string path = t->name;
    if (files > 1) path += "/part-" + std::to_string(i + 1) + ".bin";
    if (files > 1 && files <= SIM_MAX_CHOSEN_FILES)
      detail_line(reply, {"file", number(part), number(done), path,
                          choice == 's' ? "skip" : choice == 'h' ? "high" : "normal"});
    else
      detail_line(reply, {"file", number(part), number(done), path});
  }
  detail_line(reply, {"tracker", "http://tracker.sim.invalid:6969/announce",
                      t->error == FL_ERROR_TRACKER ? t->error_text
                                                   : "ok, " + std::to_string(t->seeders + t->leechers) + " peers"});
  int peers = t->peers_total < 50 ? t->peers_total : 50;
  // The rates are split evenly, so the peers add up to the torrent's totals before rounding. The
  // progress only has to look varied and stay the same per index: index 1 gives 0.1 + 0.9 * 0.37,
  // printed as 43.
  for (int i = 0; i < peers; ++i) {
    char address[32];
    snprintf(address, sizeof address, "10.0.%d.%d:51413", 1 + i / 200, 10 + i % 200);
    double share = peers > 0 ? 1.0 / peers : 0.0;
    detail_line(reply, {"peer", address, "fenlowd-sim/1.0", decimal(t->rate_download * share),
                        decimal(t->rate_upload * share), number(100.0 * (0.1 + 0.9 * ((i * 37) % 100) / 100.0))});
  }
  detail_line(reply, {"swarm", std::to_string(t->seeders), std::to_string(t->leechers), std::to_string(t->seeders * 3)});
}

void engine_purge(uint32_t id, std::string *reply) {
  SimState *sim = sim_engine_now();
  const SimTorrent *t = sim_find(sim, id);
  if (!t) {
    reply->append("unknown torrent\n");
    return;
  }
  // Copied because sim_close shifts the list: t would then no longer point at this torrent, while
  // the reply still needs the name.
  std::string name = t->name;
  bool removed = true;
  // The name comes with the torrent, so one that holds a "/" or is ".." must not lead remove_tree
  // out of the download folder.
  if (!download_dir.empty() && plain_name(name)) {
    std::string path = download_dir + "/" + name;
    struct stat st;
    // lstat looks at a symbolic link itself, so a link whose target is missing still counts as
    // present. With nothing on disk, removed stays true.
    if (lstat(path.c_str(), &st) == 0) removed = remove_tree(path.c_str());
  }
  sim_close(sim, id);
  reply->append(removed ? "ok closed, its data deleted: " + name + "\n"
                        : "closed, but some of its data could not be deleted: " + name + "\n");
}

void engine_orphans(std::string *reply) {
  if (download_dir.empty()) return;
  SimState *sim = sim_engine_now();
  DIR *dir = opendir(download_dir.c_str());
  if (!dir) return;
  while (struct dirent *entry = readdir(dir)) {
    if (!plain_name(entry->d_name) || held_name(sim, entry->d_name)) continue;
    std::string path = download_dir + "/" + entry->d_name;
    detail_line(reply, {"orphan", std::to_string(tree_size(path.c_str())), entry->d_name});
  }
  closedir(dir);
}

void engine_orphan_remove(const char *name, size_t length, std::string *reply) {
  std::string entry(name, length);
  SimState *sim = sim_engine_now();
  // Tested anew for each request, because a torrent of that name may have been added since the
  // orphans were listed.
  if (download_dir.empty() || !plain_name(entry) || held_name(sim, entry.c_str())) {
    reply->append("refused: not an orphan of the download folder\n");
    return;
  }
  std::string path = download_dir + "/" + entry;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    reply->append("already gone: " + entry + "\n");
    return;
  }
  reply->append(remove_tree(path.c_str()) ? "ok removed " + entry + "\n" : "could not remove all of " + entry + "\n");
}
