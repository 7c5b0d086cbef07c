#include "torrent_lines.h"

#include "commands.h"
#include "engine.h"
#include "fenlow.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t LABELS_MAX = 512;          // one torrent's labels, joined
constexpr size_t LABELS_FILE_MAX = 1 << 20;  // the whole file; more is not read

const time_t started = time(nullptr);
char token[33];

std::map<uint32_t, std::string> labels;
std::string labels_path;

const char *session_token() {
  if (!token[0]) {
    unsigned char bytes[16];
    ssize_t got = getrandom(bytes, sizeof bytes, 0);
    if (got != static_cast<ssize_t>(sizeof bytes)) {
      // Without the kernel's randomness the token is still unlike the last
      // run's: the clock and the process make it.
      struct timespec now;
      clock_gettime(CLOCK_REALTIME, &now);
      uint64_t mix = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 20) ^
                     (static_cast<uint64_t>(getpid()) << 44);
      for (size_t i = 0; i < sizeof bytes; ++i) {
        mix = mix * 6364136223846793005ull + 1442695040888963407ull;
        bytes[i] = static_cast<unsigned char>(mix >> 56);
      }
    }
    for (size_t i = 0; i < sizeof bytes; ++i) snprintf(token + 2 * i, 3, "%02x", bytes[i]);
  }
  return token;
}

bool label_text_ok(const char *text, size_t length) {
  if (length > LABELS_MAX) return false;
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 32 || c == 127) return false;
  }
  return true;
}

bool held(uint32_t id) {
  static fl_stat_t stat;
  static fl_info_t info;
  for (size_t i = 0, n = engine_torrent_count(); i < n; ++i)
    if (engine_torrent_records(i, &stat, &info) &&
        (info.hash[0] | info.hash[1] << 8 | info.hash[2] << 16 | static_cast<uint32_t>(info.hash[3]) << 24) == id)
      return true;
  return false;
}

// Written to a temporary name, synced and renamed, as every state file.
void save_labels() {
  if (labels_path.empty()) return;
  std::string text;
  for (auto it = labels.begin(); it != labels.end();) {
    if (!held(it->first)) {  // a torrent closed meanwhile takes its labels along
      it = labels.erase(it);
      continue;
    }
    text += std::to_string(it->first) + " " + it->second + "\n";
    ++it;
  }
  std::string temporary = labels_path + ".new";
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  bool whole = done == text.size() && fsync(fd) == 0;
  close(fd);
  if (!whole || rename(temporary.c_str(), labels_path.c_str()) != 0) unlink(temporary.c_str());
}

}  // namespace

void torrent_lines(std::string *reply) {
  detail_line(reply, {"session", session_token(), std::to_string(static_cast<long long>(started))});
  engine_torrent_lines(reply);
}

void torrent_labels_set(const char *args, size_t length, std::string *reply) {
  uint32_t id = 0;
  const char *text = nullptr;
  size_t text_length = 0;
  if (!split_torrent_id(args, length, &id, &text, &text_length, reply)) return;
  if (!label_text_ok(text, text_length)) {
    reply->append("refused: labels are at most 512 characters without control characters\n");
    return;
  }
  if (!held(id)) {
    reply->append("no torrent with the identifier " + std::to_string(id) + "\n");
    return;
  }
  if (text_length == 0)
    labels.erase(id);
  else
    labels[id].assign(text, text_length);
  save_labels();
  reply->append("ok\n");
}

std::string torrent_labels(uint32_t id) {
  auto it = labels.find(id);
  return it == labels.end() ? std::string() : it->second;
}

// The state folder may lie on a stick others write: the file is opened
// without following a link, must be a regular file, is read up to a bound,
// and every line that is not "ID LABELS" as this daemon writes it is passed
// over.
void torrent_labels_open(const std::string &state_dir) {
  labels.clear();
  labels_path = state_dir;
  if (labels_path.empty()) return;
  if (labels_path.back() != '/') labels_path.push_back('/');
  labels_path += "labels";
  int fd = open(labels_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return;
  struct stat st;
  std::string text;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    char chunk[4096];
    while (text.size() < LABELS_FILE_MAX) {
      ssize_t n = read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(chunk, static_cast<size_t>(n));
    }
  }
  close(fd);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) break;  // a last line cut short is dropped
    const char *line = text.data() + start;
    size_t length = end - start;
    const char *blank = static_cast<const char *>(memchr(line, ' ', length));
    uint32_t id = 0;
    if (blank && parse_torrent_id(line, static_cast<size_t>(blank - line), &id)) {
      size_t rest = length - static_cast<size_t>(blank + 1 - line);
      if (rest > 0 && label_text_ok(blank + 1, rest)) labels[id].assign(blank + 1, rest);
    }
    start = end + 1;
  }
}
