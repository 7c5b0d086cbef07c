/*
 * Reads and writes the daemon's state folder. Each torrent has bencoded files named by its hash:
 * .resume for what changes, .metadata written once, and .move while a move is unfinished; the
 * queue order, the settings and the running marker lie beside them. A failed write of a torrent's
 * files is kept on the torrent as state_error, state_retry_tick tries again, and the next
 * successful write clears it. On reading, a missing or broken .resume file means no torrent, while
 * missing metadata is accepted.
 */
#include "resume_store.h"
#include "state_files.h"

#include <libtorrent/bdecode.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/read_resume_data.hpp>
#include <libtorrent/write_resume_data.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <unistd.h>

namespace {

constexpr size_t MAX_STATE_FILE = 64u << 20;

std::string torrents_folder() { return g->options.state_dir + "/torrents/"; }
// `hex` goes into the path as it is, so a name read from the disk has to be checked first, as
// restore_one does.
std::string path_of(const std::string &hex, const char *suffix) { return torrents_folder() + hex + suffix; }

bool write_entry(const std::string &path, const lt::entry &e) {
  std::vector<char> bytes;
  lt::bencode(std::back_inserter(bytes), e);
  return write_file_atomic(path, bytes.data(), bytes.size());
}

// The decoded node points into `bytes` and copies nothing, so the caller must keep the buffer
// alive and unchanged while it uses the node.
bool read_node(const std::string &path, std::vector<char> *bytes, lt::bdecode_node *node) {
  if (!read_whole_file(path, MAX_STATE_FILE, bytes)) return false;
  lt::error_code ec;
  *node = lt::bdecode(lt::span<const char>(bytes->data(), static_cast<std::ptrdiff_t>(bytes->size())), ec);
  if (ec) {
    log_event("error: cannot read %s: %s", path.c_str(), ec.message().c_str());
    return false;
  }
  return true;
}

constexpr double STATE_RETRY_SECONDS = 5.0;

// A state file of `t` could not be written (errno says why).
void state_write_failed(Torrent *t, const char *what) {
  // Saved first, since the calls below may change errno.
  int error = errno;
  // A used-up quota counts as a full disk: for the user the remedy is the same, making room.
  bool full = error == ENOSPC || error == EDQUOT;
  std::string text = full ? std::string("Disk full in the state folder: cannot save ") + what
                          : std::string("Cannot save ") + what + ": " + strerror(error);
  // Every retry fails the same way until there is room: the first is news.
  if (t->state_error != text) {
    log_event("error: %s: %s%s; the previous state stays and the write is tried again every %.0f s",
              display_name(t).c_str(), full ? "disk full: " : "", text.c_str(), STATE_RETRY_SECONDS);
  }
  t->state_error = text;
  t->state_error_code = full ? FL_ERROR_IO_SPACE : FL_ERROR_IO_OTHER;
}

}  // namespace

// An unsaved move record keeps the error standing, so a resume file that was written well does not
// hide that the record is still missing on the disk.
void state_error_settled(Torrent *t) {
  if (t->state_error.empty() || t->intent_unsaved) return;
  log_event("the state of %s is saved again", display_name(t).c_str());
  t->state_error.clear();
  t->state_error_code = FL_ERROR_NONE;
}

// Writes the metadata before the state and stops at the first failure, leaving the error on the
// torrent. metadata_saved is set only after a successful write, so a failed one is repeated the
// next time the parameters carry metadata.
bool resume_write(Torrent *t, const lt::add_torrent_params &params) {
  // The metadata goes into a file of its own once; the resume data written
  // every time a torrent changes stays small.
  if (params.ti && !t->metadata_saved) {
    if (write_entry(path_of(t->hex, ".metadata"), lt::write_resume_data(params))) {
      t->metadata_saved = true;
    } else {
      state_write_failed(t, "the metadata");
      return false;
    }
  }
  // `params` belongs to the caller, so the metadata is dropped from a copy; otherwise
  // write_resume_data would put the whole info dictionary into each .resume file.
  lt::add_torrent_params lean = params;
  lean.ti.reset();
  lt::entry resume = lt::write_resume_data(lean);
  resume["fenlow-torrent"] = t->torrent_file;
  resume["fenlow-origin"] = t->origin;
  resume["fenlow-content"] = t->content_name;
  resume["fenlow-ratio-limit"] = t->ratio_limit;
  resume["fenlow-hours-limit"] = t->hours_limit;
  resume["fenlow-seeded"] = static_cast<std::int64_t>(t->seeded);
  resume["fenlow-limit-reached"] = t->limit_reached;
  if (!t->refused.empty()) resume["fenlow-refused"] = t->refused;
  kept_state_write(t, &resume);
  if (!write_entry(path_of(t->hex, ".resume"), resume)) {
    state_write_failed(t, "the state");
    return false;
  }
  state_error_settled(t);
  return true;
}

// Only asks: libtorrent delivers the data later in an alert. Until the metadata has its own file
// the info dictionary is requested too, because resume_write can save it only when params.ti is
// set.
void resume_request(Torrent *t, bool only_if_modified) {
  lt::resume_data_flags_t flags{};
  if (!t->metadata_saved) flags |= lt::torrent_handle::save_info_dict;
  if (only_if_modified) flags |= lt::torrent_handle::only_if_modified;
  t->handle.save_resume_data(flags);
}

void resume_forget(const std::string &hex) {
  // The .resume file goes first because restoring depends on it: after a crash between the
  // removals, a leftover .metadata or .move does not bring the torrent back.
  for (const char *suffix : {".resume", ".metadata", ".move"}) remove_durably(path_of(hex, suffix));
}

// With no pieces claimed, libtorrent checks the files on the disk. seed_mode has to go as well,
// since it takes all pieces as present.
void resume_distrust_pieces(lt::add_torrent_params *params) {
  params->have_pieces.clear();
  params->verified_pieces.clear();
  params->unfinished_pieces.clear();
  params->flags &= ~lt::torrent_flags::seed_mode;
}

bool resume_read(const std::string &hex, StoredTorrent *stored) {
  std::vector<char> bytes;
  lt::bdecode_node node;
  if (!read_node(path_of(hex, ".resume"), &bytes, &node)) return false;
  lt::error_code ec;
  stored->params = lt::read_resume_data(node, ec);
  if (ec) {
    log_event("error: cannot read %s: %s", path_of(hex, ".resume").c_str(), ec.message().c_str());
    return false;
  }
  stored->torrent_file = std::string(node.dict_find_string_value("fenlow-torrent"));
  stored->origin = std::string(node.dict_find_string_value("fenlow-origin"));
  stored->content_name = std::string(node.dict_find_string_value("fenlow-content"));
  // A key missing from the file gives the default, here LIMIT_GLOBAL, so state without these
  // entries still loads.
  stored->ratio_limit = node.dict_find_int_value("fenlow-ratio-limit", LIMIT_GLOBAL);
  stored->hours_limit = node.dict_find_int_value("fenlow-hours-limit", LIMIT_GLOBAL);
  stored->seeded = node.dict_find_int_value("fenlow-seeded", 0);
  stored->limit_reached = static_cast<int>(node.dict_find_int_value("fenlow-limit-reached", 0));
  stored->refused = std::string(node.dict_find_string_value("fenlow-refused"));
  kept_state_read(node, &stored->kept);
  std::vector<char> metadata_bytes;
  lt::bdecode_node metadata_node;
  // Failing to read the metadata does not fail the restore; a torrent without it comes back with
  // what the .resume file holds. Metadata already in the resume data is kept over this one.
  if (read_node(path_of(hex, ".metadata"), &metadata_bytes, &metadata_node)) {
    lt::add_torrent_params with_metadata = lt::read_resume_data(metadata_node, ec);
    if (!ec && with_metadata.ti) {
      stored->has_metadata_file = true;
      if (!stored->params.ti) stored->params.ti = with_metadata.ti;
    }
  }
  return true;
}

std::vector<std::string> order_read() {
  std::vector<std::string> order;
  std::vector<char> bytes;
  if (read_whole_file(g->options.state_dir + "/order", 1u << 24, &bytes)) {
    std::string text(bytes.begin(), bytes.end());
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      // Only lines of exactly 40 characters count as a hash; a blank or cut-off line is skipped. A
      // last line without a newline is still read.
      if (end - start == 40) order.push_back(text.substr(start, 40));
      start = end + 1;
    }
  }
  // Torrents saved but missing from the order (a crash between the two
  // writes) come after the others.
  std::vector<std::string> unordered;
  if (DIR *dir = opendir(torrents_folder().c_str())) {
    while (struct dirent *entry = readdir(dir)) {
      std::string name = entry->d_name;
      // 47 is the 40 characters of the hash plus the 7 of ".resume"; names of other lengths, such
      // as those ending in .metadata, are passed over.
      if (name.size() == 47 && name.compare(40, 7, ".resume") == 0) {
        std::string hex = name.substr(0, 40);
        if (std::find(order.begin(), order.end(), hex) == order.end()) unordered.push_back(hex);
      }
    }
    closedir(dir);
  }
  // readdir gives no fixed order; sorting makes the result the same at each start.
  std::sort(unordered.begin(), unordered.end());
  order.insert(order.end(), unordered.begin(), unordered.end());
  return order;
}

bool order_write() {
  std::string text;
  for (auto &t : g->torrents) {
    text += t->hex;
    text += '\n';
  }
  if (!write_file_atomic(g->options.state_dir + "/order", text.data(), text.size())) {
    log_event("error: cannot save the queue order: %s", strerror(errno));
    return false;
  }
  return true;
}

bool intent_read(const std::string &hex, MoveIntent *intent) {
  std::vector<char> bytes;
  lt::bdecode_node node;
  // False covers both no record and an unreadable one, and the caller then treats the torrent as
  // having no unfinished move. The type test comes before the lookups, which need a dictionary.
  if (!read_node(path_of(hex, ".move"), &bytes, &node) || node.type() != lt::bdecode_node::dict_t) return false;
  intent->source = std::string(node.dict_find_string_value("source"));
  intent->top = std::string(node.dict_find_string_value("top"));
  intent->target = std::string(node.dict_find_string_value("target"));
  intent->moved = node.dict_find_int_value("moved", 0) != 0;
  intent->apart = node.dict_find_int_value("apart", 0) != 0;
  // Where it leads is checked before it is used (confine_move).
  return true;
}

bool intent_write(Torrent *t) {
  lt::entry e;
  e["source"] = t->intent.source;
  e["top"] = t->intent.top;
  e["target"] = t->intent.target;
  e["moved"] = t->intent.moved ? 1 : 0;
  // Written only when set; intent_read takes a missing entry as false.
  if (t->intent.apart) e["apart"] = 1;
  if (write_entry(path_of(t->hex, ".move"), e)) {
    // Must be cleared before state_error_settled, which does nothing while the flag is set.
    t->intent_unsaved = false;
    state_error_settled(t);
    return true;
  }
  // Logging the failure may change errno, so it is saved and put back for the caller.
  int error = errno;
  t->intent_unsaved = true;
  state_write_failed(t, "the move record");
  errno = error;
  return false;
}

// `now` is in seconds. A round at 12.0 sets the next to 17.0, and calls in between return at once.
// The time is shared by all torrents, so one that fails just after a round waits for the next.
void state_retry_tick(double now) {
  static double next = 0;
  if (now < next) return;
  next = now + STATE_RETRY_SECONDS;
  for (auto &t : g->torrents) {
    if (t->state_error.empty()) continue;
    // A move record is rewritten only while its move is under way; once the
    // resume data names the completed folder it is forgotten instead.
    if (t->intent_unsaved && t->move != MovePhase::none && !intent_write(t.get())) continue;
    // With no move under way the record is no longer needed; dropping the flag lets the next good
    // resume write clear the error.
    if (t->intent_unsaved && t->move == MovePhase::none) t->intent_unsaved = false;
    // The answer comes later, so state_error stays until resume_write has succeeded with the new
    // data.
    resume_request(t.get());
  }
}

// Also true when no torrent is held. It goes by recorded errors, so resume data requested but not
// yet delivered does not count as unwritten.
bool state_all_written() {
  return std::none_of(g->torrents.begin(), g->torrents.end(), [](const auto &t) { return !t->state_error.empty(); });
}

void intent_forget(const std::string &hex) {
  remove_durably(path_of(hex, ".move"));
}

void settings_write() {
  char line[SETTINGS_URL_MAX + 200];
  int n = snprintf(line, sizeof line, "uploadlimit %u downloadlimit %u port %u torrentactive %u newtorrenturl %s\n",
                   g->settings.upload_limit, g->settings.download_limit, g->settings.port,
                   g->settings.torrent_active, g->settings.new_torrent_url);
  // snprintf returns the length it needed, so a value of at least the buffer size means the line
  // was cut; it is not written and the old file stays.
  if (n < 0 || static_cast<size_t>(n) >= sizeof line ||
      !write_file_atomic(g->options.state_dir + "/settings", line, static_cast<size_t>(n))) {
    log_event("error: cannot save the settings: %s", strerror(errno));
  }
}

// The defaults are set first and the file is applied over them, so a missing or unreadable file
// leaves usable settings.
void settings_read() {
  g->settings.upload_limit = 0;
  g->settings.download_limit = 0;
  g->settings.port = g->options.default_port;
  g->settings.torrent_active = 3;
  g->settings.new_torrent_url[0] = '\0';
  std::vector<char> bytes;
  if (!read_whole_file(g->options.state_dir + "/settings", 4096, &bytes)) return;
  size_t length = bytes.size();
  while (length > 0 && (bytes[length - 1] == '\n' || bytes[length - 1] == '\r')) --length;
  settings_apply_line(&g->settings, bytes.data(), length);
}

bool running_mark() {
  std::string path = g->options.state_dir + "/running";
  // Has to be read before the marker is written, which would make each start look like one after a
  // crash. The file exists here only if the last run never reached running_clear.
  bool clean = access(path.c_str(), F_OK) != 0;
  if (!write_file_atomic(path, "", 0)) log_event("error: cannot write %s: %s", path.c_str(), strerror(errno));
  return clean;
}

// Belongs after the last state has been written: once the marker is gone, the next start trusts
// the stored pieces of unfinished downloads.
void running_clear() {
  remove_durably(g->options.state_dir + "/running");
}
