#include "state_key.h"
#include "state_files.h"

#include <libtorrent/read_resume_data.hpp>
#include <libtorrent/torrent_info.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace {

constexpr size_t MAX_METADATA_FILE = 64u << 20;

std::string path_of(const std::string &hex, const char *suffix) {
  return g->options.state_dir + "/torrents/" + hex + suffix;
}

bool present(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The names a torrent's files may carry: its v1 hash and its (truncated) v2
// hash, as hex.
std::vector<std::string> names_of(const lt::info_hash_t &hashes) {
  std::vector<std::string> names;
  if (hashes.has_v1()) names.push_back(hex_of(hashes.v1));
  if (hashes.has_v2()) names.push_back(hex_of(hashes.get_best()));
  return names;
}

bool same_torrent(const lt::info_hash_t &a, const lt::info_hash_t &b) {
  return (a.has_v1() && b.has_v1() && a.v1 == b.v1) || (a.has_v2() && b.has_v2() && a.v2 == b.v2);
}

// Renames the files of `from` to `to`. The resume file goes last: a set of
// state files exists by its resume file, so a cut in between leaves the old
// set whole (its other files are taken back from the new name next time).
bool rename_set(const std::string &from, const std::string &to) {
  if (present(path_of(to, ".resume"))) {
    errno = EEXIST;
    return false;
  }
  for (const char *suffix : {".metadata", ".move", ".resume"}) {
    std::string source = path_of(from, suffix);
    // Missing: never there, or moved by an earlier start cut short.
    if (present(source) && !rename_durably(source, path_of(to, suffix))) return false;
  }
  return true;
}

// The metadata of this very torrent in the metadata file named `hex`.
std::shared_ptr<lt::torrent_info> metadata_in(const std::string &hex, const lt::info_hash_t &hashes) {
  std::vector<char> bytes;
  if (!read_whole_file(path_of(hex, ".metadata"), MAX_METADATA_FILE, &bytes)) return nullptr;
  lt::error_code ec;
  lt::add_torrent_params found =
      lt::read_resume_data(lt::span<const char>(bytes.data(), static_cast<std::ptrdiff_t>(bytes.size())), ec);
  if (ec || !found.ti || !same_torrent(found.ti->info_hashes(), hashes)) return nullptr;
  return found.ti;
}

// A metadata file of the torrent's under its own key (moved there by a
// start cut short) or under its other name (left there by an earlier
// version) becomes its own.
void adopt_metadata(const std::string &key, const lt::info_hash_t &hashes, StoredTorrent *stored) {
  if (auto own = metadata_in(key, hashes)) {
    stored->params.ti = own;
    stored->has_metadata_file = true;
    return;
  }
  for (const std::string &other : names_of(hashes)) {
    if (other == key) continue;
    auto found = metadata_in(other, hashes);
    if (!found) continue;
    if (!rename_durably(path_of(other, ".metadata"), path_of(key, ".metadata"))) {
      log_event("error: cannot rename the metadata of %s to %s: %s", other.c_str(), key.c_str(), strerror(errno));
      continue;
    }
    log_event("took the metadata of %s saved under its other hash %s", key.c_str(), other.c_str());
    stored->params.ti = found;
    stored->has_metadata_file = true;
    return;
  }
}

}  // namespace

bool state_key_well_formed(const std::string &hex) {
  if (hex.size() != 40) return false;
  for (char c : hex) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

lt::info_hash_t state_key_hashes(const lt::add_torrent_params &params) {
  return params.ti ? params.ti->info_hashes() : params.info_hashes;
}

std::string state_key_settle(const std::string &hex, StoredTorrent *stored) {
  lt::info_hash_t hashes = state_key_hashes(stored->params);
  std::vector<std::string> names = names_of(hashes);
  std::string key = hex;
  if (std::find(names.begin(), names.end(), hex) == names.end()) {
    if (names.empty()) return hex;  // registry_add refuses it with its reason
    key = names.back();
    if (!rename_set(hex, key)) {
      log_event("error: cannot rename the state files of %s to %s: %s", hex.c_str(), key.c_str(), strerror(errno));
      return "";
    }
    log_event("renamed the state files of %s to %s, its info-hash", hex.c_str(), key.c_str());
  }
  return key;
}

void state_key_find_metadata(const std::string &key, StoredTorrent *stored) {
  if (!stored->params.ti) adopt_metadata(key, state_key_hashes(stored->params), stored);
}

void state_key_drop_duplicate(const std::string &hex, const std::string &held_hex, const std::string &name) {
  if (hex == held_hex || !state_key_well_formed(hex)) return;
  log_event("removed a second set of state files of %s (%s, held as %s)", name.c_str(), hex.c_str(),
            held_hex.c_str());
  resume_forget(hex);
}
