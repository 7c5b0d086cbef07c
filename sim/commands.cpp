/*
 * Carries out one command line on the shared SimState and appends the answer to the caller's
 * string. handle_command cuts off the line end, refuses control bytes and then compares the text
 * with the known commands in turn; commands that take a torrent number come last, from a table.
 * Texts travel as pointer and length without a terminating zero, so the helpers compare and parse
 * by length. Torrents are changed through the sim_ functions, while the settings are replaced as a
 * whole. Torrent files are read, hashed and looked up before a new torrent enters the list.
 */
#include "commands.h"

#include "bencode.h"
#include "records.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool equals(const char *text, size_t length, const char *word) {
  return length == strlen(word) && memcmp(text, word, length) == 0;
}

bool starts_with(const char *text, size_t length, const char *word) {
  size_t n = strlen(word);
  return length >= n && memcmp(text, word, n) == 0;
}

bool has_control(const char *text, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    // With a signed char, a UTF-8 byte from 128 up would be negative, count as less than 32 and be
    // refused.
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 32 || c == 127) return true;
  }
  return false;
}

// A torrent identifier: 1 to 10 decimal digits up to 4294967295.
bool parse_id(const char *text, size_t length, uint32_t *id) {
  // At most ten digits keep the value far inside 64 bits, so the loop cannot overflow. 4294967296
  // still passes here and is refused by the range test after the loop.
  if (length == 0 || length > 10) return false;
  uint64_t value = 0;
  for (size_t i = 0; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  if (value > UINT32_MAX) return false;
  *id = static_cast<uint32_t>(value);
  return true;
}

void append_format(std::string *reply, const char *format, ...) __attribute__((format(printf, 2, 3)));
void append_format(std::string *reply, const char *format, ...) {
  char line[1600];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(line, sizeof line, format, args);
  va_end(args);
  // vsnprintf returns the length the whole line would have had, not what it stored. A line of 1600
  // or more characters is appended as the 1599 that fit; a negative result appends nothing.
  if (n > 0) reply->append(line, static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1);
}

// Each torrent gives one entry in list order, the status record first and the info record from
// FL_STAT_SIZE on. The static buffers are refilled for each torrent, so calls must not overlap.
void status_stream(const SimState *sim, std::string *reply) {
  static fl_stat_t stat;
  static fl_info_t info;
  static unsigned char bytes[FL_ENTRY_SIZE];
  for (int i = 0; i < sim->count; ++i) {
    sim_fill_records(sim, &sim->torrents[i], &stat, &info);
    encode_stat(&stat, bytes);
    encode_info(&info, bytes + FL_STAT_SIZE);
    reply->append(reinterpret_cast<const char *>(bytes), sizeof bytes);
  }
}

void settings_text(const SimState *sim, std::string *reply) {
  const SimSettings *s = &sim->settings;
  append_format(reply, "uploadlimit %s\ndownloadlimit %s\nport %s\ntorrentactive %s\nnewtorrenturl %s\n",
                s->uploadlimit, s->downloadlimit, s->port, s->torrentactive, s->newtorrenturl);
}

// A number setting takes 1 to 9 digits (a port up to 65535); the URL any
// text without blanks.
bool valid_setting(const char *name, const char *value, size_t length) {
  if (length >= SIM_SETTING_LENGTH) return false;
  if (strcmp(name, "newtorrenturl") == 0) return true;
  // Nine digits stay below the largest int, so the atoi for the port cannot overflow.
  if (length > 9) return false;
  for (size_t i = 0; i < length; ++i)
    if (value[i] < '0' || value[i] > '9') return false;
  if (strcmp(name, "port") == 0 && atoi(std::string(value, length).c_str()) > 65535) return false;
  return true;
}

char *setting_slot(SimSettings *s, const char *text, size_t length) {
  if (equals(text, length, "uploadlimit")) return s->uploadlimit;
  if (equals(text, length, "downloadlimit")) return s->downloadlimit;
  if (equals(text, length, "port")) return s->port;
  if (equals(text, length, "torrentactive")) return s->torrentactive;
  if (equals(text, length, "newtorrenturl")) return s->newtorrenturl;
  return nullptr;
}

// "setopt NAME VALUE NAME VALUE ...", fields separated by single blanks so
// that an empty value (two blanks in a row) stays a value.
void set_options(SimState *sim, const char *args, size_t length, std::string *reply) {
  // Changes are collected in a copy. A name without a value returns from inside the loop, and then
  // none of the command's changes reach sim->settings.
  SimSettings updated = sim->settings;
  const char *p = args;
  const char *end = args + length;
  // With "port 7000 uploadlimit  downloadlimit 50" the loop sets the port, finds an empty value
  // between the two blanks and skips uploadlimit, then sets downloadlimit to 50.
  while (p < end) {
    const char *name = p;
    const char *name_end = static_cast<const char *>(memchr(p, ' ', static_cast<size_t>(end - p)));
    if (!name_end) {
      append_format(reply, "missing value\n");
      return;
    }
    const char *value = name_end + 1;
    const char *value_end = static_cast<const char *>(memchr(value, ' ', static_cast<size_t>(end - value)));
    if (!value_end) value_end = end;
    size_t name_length = static_cast<size_t>(name_end - name);
    size_t value_length = static_cast<size_t>(value_end - value);
    char *slot = setting_slot(&updated, name, name_length);
    char name_text[32];
    // Cut to 31 characters for the reply. The known names have at most 13, so a name that found a
    // slot is whole when valid_setting compares it.
    snprintf(name_text, sizeof name_text, "%.*s", static_cast<int>(name_length < 31 ? name_length : 31), name);
    if (!slot) {
      append_format(reply, "unknown setting %s\n", name_text);
    } else if (value_length == 0) {
      // An empty value leaves the setting as it was: the panel's form cannot
      // show the URL for new torrents, so it comes back empty.
    } else if (!valid_setting(name_text, value, value_length)) {
      append_format(reply, "invalid value for %s\n", name_text);
    } else {
      memcpy(slot, value, value_length);
      slot[value_length] = '\0';
    }
    p = value_end < end ? value_end + 1 : end;
  }
  // The values that were valid are taken even when others were not.
  sim->settings = updated;
}

void info_text(const SimState *sim, const SimTorrent *t, std::string *reply) {
  static fl_stat_t stat;
  static fl_info_t info;
  sim_fill_records(sim, t, &stat, &info);
  append_format(reply, "name %s\nhash %s\nsize %llu\nprogress %.2f\nstatus %d\nerror %d\nfiles %d\n", info.name,
                info.hashString, static_cast<unsigned long long>(info.totalSize),
                static_cast<double>(stat.progress) * 100.0, stat.status, stat.error, info.fileCount);
}

// Reads a regular file of at most SIM_MAX_TORRENT_FILE bytes.
bool read_small_file(const char *path, std::string *content) {
  // O_NONBLOCK keeps open from waiting for a writer when the path is a FIFO; the S_ISREG test on
  // the open descriptor then turns it away.
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
            static_cast<uint64_t>(st.st_size) <= SIM_MAX_TORRENT_FILE;
  if (ok) {
    content->resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    // read may deliver less than asked, so it is repeated up to the size fstat saw. If the file
    // ends early, the text is cut to what arrived.
    while (got < content->size()) {
      ssize_t n = read(fd, &(*content)[got], content->size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    content->resize(got);
  }
  close(fd);
  return ok;
}

void content_hash(const std::string &content, uint8_t hash[20]) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : content) {
    h ^= c;
    h *= 1099511628211ull;
  }
  for (int i = 0; i < 20; ++i) {
    // Multiplying carries bits only upward, so the shift first folds high bits down. The top byte
    // is taken because all the lower bits can reach it.
    h ^= h >> 31;
    h *= 0x94d049bb133111ebull;
    hash[i] = static_cast<uint8_t>(h >> 56);
  }
}

void init_torrent(SimState *sim, const char *path_text, size_t length, std::string *reply) {
  if (length == 0 || length >= 1024 || memchr(path_text, '\0', length)) {
    append_format(reply, "cannot read torrent file\n");
    return;
  }
  char path[1024];
  memcpy(path, path_text, length);
  path[length] = '\0';
  std::string content;
  if (!read_small_file(path, &content)) {
    append_format(reply, "cannot read %s\n", path);
    return;
  }
  TorrentMeta meta;
  if (!parse_torrent(reinterpret_cast<const unsigned char *>(content.data()), content.size(), &meta)) {
    append_format(reply, "not a torrent file: %s\n", path);
    return;
  }
  uint8_t hash[20];
  content_hash(content, hash);
  // Only the hash is filled in, as sim_id reads nothing else. The lookup comes before sim_add,
  // which returns null for a duplicate and for a full list alike.
  SimTorrent probe;
  memcpy(probe.hash, hash, sizeof hash);
  if (sim_find(sim, sim_id(&probe))) {
    append_format(reply, "torrent already loaded\n");
    return;
  }
  SimTorrent *t = sim_add(sim, hash, meta.name, path, meta.total_size, meta.piece_size, meta.file_count);
  if (!t) {
    append_format(reply, "too many torrents\n");
    return;
  }
  uint32_t id = sim_id(t);
  sim_start(sim, id);
  append_format(reply, "ok %u\n", id);
}

}  // namespace

bool command_complete(const char *bytes, size_t length) {
  return equals(bytes, length, "status") || equals(bytes, length, "getopt") ||
         (length > 0 && bytes[length - 1] == '\n');
}

void handle_command(SimState *sim, const char *bytes, size_t length, std::string *reply) {
  bool line_end = length > 0 && bytes[length - 1] == '\n';
  if (line_end) --length;
  if (line_end && length > 0 && bytes[length - 1] == '\r') --length;

  // Runs after the line end is cut, so a line feed found here belongs to a second line and the
  // whole input is refused.
  if (has_control(bytes, length)) {
    append_format(reply, "unknown command\n");
    return;
  }
  if (equals(bytes, length, "status")) {
    status_stream(sim, reply);
    return;
  }
  if (equals(bytes, length, "getopt")) {
    settings_text(sim, reply);
    return;
  }
  if (starts_with(bytes, length, "setopt ")) {
    // The panel ends the line with a line feed; a line without it was cut
    // short on its way and is not taken.
    if (!line_end)
      append_format(reply, "incomplete command\n");
    else
      set_options(sim, bytes + 7, length - 7, reply);
    return;
  }
  if (starts_with(bytes, length, "init ")) {
    init_torrent(sim, bytes + 5, length - 5, reply);
    return;
  }

  // The null marks info as the command that changes nothing and has a reply of its own.
  static const struct {
    const char *word;
    bool (*act)(SimState *, uint32_t);
  } torrent_commands[] = {
      {"start", sim_start}, {"stop", sim_stop},     {"close", sim_close},
      {"moveup", sim_moveup}, {"scrape", sim_scrape}, {"info", nullptr},
  };
  for (const auto &command : torrent_commands) {
    size_t word_length = strlen(command.word);
    // The blank must follow the word directly. For "start 12" the word has 5 bytes and the number
    // is read from offset 6.
    if (length < word_length + 1 || memcmp(bytes, command.word, word_length) != 0 || bytes[word_length] != ' ')
      continue;
    uint32_t id = 0;
    SimTorrent *t = parse_id(bytes + word_length + 1, length - word_length - 1, &id) ? sim_find(sim, id) : nullptr;
    if (!t) {
      append_format(reply, "unknown torrent\n");
    } else if (!command.act) {
      info_text(sim, t, reply);
    } else {
      // After close the later torrents have moved down a slot, so t no longer points at its
      // torrent. Only the scrape branch reads t, and sim_scrape leaves the list in place.
      command.act(sim, id);
      if (command.act == sim_scrape)
        append_format(reply, "seeders %d leechers %d\n", t->seeders, t->leechers);
      else
        append_format(reply, "ok\n");
    }
    return;
  }
  append_format(reply, "unknown command\n");
}
