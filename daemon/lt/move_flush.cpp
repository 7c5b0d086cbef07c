#include "move_flush.h"
#include "move_keep.h"
#include "move_names.h"
#include "seed_limits.h"
#include "state_files.h"

#include <algorithm>
#include <atomic>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

struct FlushJob {
  FlushDone what;
  std::vector<std::string> paths;
  std::string emptied;  // the download's own folder, removed once empty
  std::string kept_in;  // the sources' second names there go once the copies are synced (move_keep.h)
  std::thread worker;
  std::atomic<bool> done{false};
};
std::vector<std::unique_ptr<FlushJob>> flush_jobs;

void flush_paths(const std::vector<std::string> *paths) {
  for (const std::string &path : *paths) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    fsync(fd);
    close(fd);
  }
}

void run_flush(Torrent *t, std::unique_ptr<FlushJob> job, MovePhase phase) {
  FlushJob *raw = job.get();
  raw->worker = std::thread([raw] {
    flush_paths(&raw->paths);
    if (!raw->kept_in.empty()) keep_release(raw->kept_in, raw->what.hex);
    if (!raw->emptied.empty()) remove_empty_folders(raw->emptied);
    raw->done = true;
  });
  t->move = phase;
  flush_jobs.push_back(std::move(job));
}

// The folders that hold `path`, from its own up to `top`, appended once each.
void add_folders(std::vector<std::string> *folders, const std::string &path, const std::string &top) {
  for (size_t slash = path.rfind('/'); slash != std::string::npos && slash >= top.size();
       slash = path.rfind('/', slash - 1)) {
    std::string folder = path.substr(0, slash);
    if (std::find(folders->begin(), folders->end(), folder) == folders->end()) folders->push_back(folder);
    if (slash == 0) break;
  }
}

}  // namespace

void remove_empty_folders(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  if (DIR *dir = opendir(path.c_str())) {
    std::vector<std::string> children;
    while (struct dirent *entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") children.push_back(path + "/" + name);
    }
    closedir(dir);
    for (const std::string &child : children) remove_empty_folders(child);
  }
  // On FAT the folder's freed cluster must not reach the disk before its
  // entry's removal does (another thread's sync may write it any moment):
  // held open, the folder keeps its cluster until its parent is synced.
  int held = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (rmdir(path.c_str()) == 0) sync_folder_of(path);
  if (held >= 0) close(held);
}

void flush_finished_data(Torrent *t) {
  auto job = std::make_unique<FlushJob>();
  job->what.hex = t->hex;
  job->what.before_move = true;
  job->what.restarted = t->move == MovePhase::waiting;
  std::shared_ptr<const lt::torrent_info> current = t->handle.torrent_file();
  const lt::file_storage &files = current ? current->files() : t->metadata->files();
  for (lt::file_index_t i : files.file_range()) {
    if (files.pad_file_at(i) || file_skipped(t->priorities, i)) continue;
    job->paths.push_back(t->save_path + "/" + files.file_path(i));
  }
  run_flush(t, std::move(job), MovePhase::flushing);
}

// The order matters on FAT, where a rename is several writes: each moved
// file's new entry first, then the folders that gained entries, then those
// that lost them, and only then are the emptied folders removed.
void flush_moved_content(Torrent *t, const std::string &old_path) {
  auto job = std::make_unique<FlushJob>();
  job->what.hex = t->hex;
  std::vector<std::string> gained, lost;
  if (t->metadata) {
    std::string top = g->completed + "/" + t->intent.target;
    for (const FileNames &names : names_under(*t->metadata, t->intent.top, t->intent.target)) {
      if (file_skipped(t->priorities, names.index)) continue;
      std::string path = g->completed + "/" + names.chosen;
      job->paths.push_back(path);
      add_folders(&gained, path, top);
      add_folders(&lost, t->intent.source + "/" + names.chosen, t->intent.source);
    }
  }
  gained.push_back(g->completed);
  job->paths.insert(job->paths.end(), gained.begin(), gained.end());
  job->paths.insert(job->paths.end(), lost.begin(), lost.end());
  if (old_path.compare(0, g->downloads.size() + 1, g->downloads + "/") == 0) job->emptied = old_path;
  job->kept_in = t->intent.source;
  run_flush(t, std::move(job), MovePhase::syncing);
}

bool flush_next_done(FlushDone *done) {
  for (auto it = flush_jobs.begin(); it != flush_jobs.end(); ++it) {
    FlushJob *job = it->get();
    if (!job->done) continue;
    job->worker.join();
    *done = job->what;
    flush_jobs.erase(it);
    return true;
  }
  return false;
}

void flush_shutdown() {
  for (auto &job : flush_jobs) job->worker.join();
  flush_jobs.clear();
}
