/*
 * Turns the history of taken items into text lines and back, one entry per line. Loading resets
 * the history, keeps the lines that parse and works out the next id from them; adding numbers an
 * entry and drops the oldest beyond the bound. Adding changes memory only, so a caller that wants
 * the entry kept calls taken_save afterwards, which rewrites the whole file at the path taken_load
 * stored.
 */
#include "feed_taken.h"

#include "feed_list.h"
#include "state_files.h"

#include <string_view>
#include <vector>

namespace {

// Leaves each of the 200 entries about 5,200 bytes.
constexpr size_t TAKEN_FILE_MAX = 1024 * 1024;

bool parse_line(std::string_view line, TakenEntry *entry) {
  std::string_view words[7];
  size_t count = 0;
  while (!line.empty() && count < 7) {
    size_t blank = line.find(' ');
    words[count++] = line.substr(0, blank);
    line = blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
  }
  // Words left over after the seventh refuse the line, just as too few do.
  if (count != 7 || !line.empty() || words[0] != "taken") return false;
  uint64_t id = 0, when = 0;
  TakenEntry parsed;
  if (!feed_decimal(words[1], UINT32_MAX, &id) || id == 0 || !feed_decimal(words[2], INT64_MAX, &when) ||
      !feed_field_decode(words[3], &parsed.feed) || !feed_field_decode(words[4], &parsed.key) ||
      !feed_field_decode(words[5], &parsed.title) || !feed_field_decode(words[6], &parsed.torrent) ||
      parsed.key.empty())
    return false;
  parsed.id = static_cast<uint32_t>(id);
  parsed.when = static_cast<int64_t>(when);
  *entry = std::move(parsed);
  return true;
}

}  // namespace

void taken_load(TakenHistory *history, const std::string &path) {
  history->path = path;
  history->entries.clear();
  history->next_id = 1;
  std::vector<char> bytes;
  // The path is already set, so a history that could not be read starts empty and is still saved
  // there.
  if (!read_whole_file(path, TAKEN_FILE_MAX, &bytes)) return;
  std::string_view text(bytes.data(), bytes.size());
  for (;;) {
    size_t end = text.find('\n');
    // Only a line ended by a newline counts; a cut-off last line is dropped.
    if (end == std::string_view::npos) break;
    TakenEntry entry;
    if (parse_line(text.substr(0, end), &entry)) {
      // Goes by file order, so ids that wrapped still work: 4294967295 sets the next id to 1, and
      // a following entry 1 sets it to 2.
      if (entry.id >= history->next_id) history->next_id = entry.id == UINT32_MAX ? 1 : entry.id + 1;
      history->entries.push_back(std::move(entry));
      if (history->entries.size() > FEED_TAKEN_MAX) history->entries.pop_front();
    }
    text.remove_prefix(end + 1);
  }
}

bool taken_save(const TakenHistory *history) {
  std::string text;
  for (const TakenEntry &e : history->entries) {
    text += "taken " + std::to_string(e.id) + " " + std::to_string(e.when) + " " + feed_field_encode(e.feed) + " " +
            feed_field_encode(e.key) + " " + feed_field_encode(e.title) + " " + feed_field_encode(e.torrent) + "\n";
  }
  return write_file_atomic(history->path, text.data(), text.size());
}

void taken_add(TakenHistory *history, TakenEntry entry) {
  entry.id = history->next_id;
  history->next_id = history->next_id == UINT32_MAX ? 1 : history->next_id + 1;
  history->entries.push_back(std::move(entry));
  while (history->entries.size() > FEED_TAKEN_MAX) history->entries.pop_front();
}
