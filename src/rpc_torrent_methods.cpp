// The protocol's torrent-get and torrent-add, and the file choice and
// labels that torrent-add and torrent-set share.
#include "channel.h"
#include "paths.h"
#include "removal.h"
#include "request.h"
#include "rpc_methods.h"
#include "status_stream.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <unistd.h>

namespace rpc_method {
namespace {

// How long torrent-add waits for a .torrent file the daemon fetches by URL
// to be added, so that the client learns its id and hash; a slower server
// gets a plain "success", the torrent being added once its file arrives.
constexpr int FETCH_WAIT_MS = 10000;
constexpr int FETCH_POLL_MS = 200;

// Compares the field at index only with the entries before it, so the first mention of a name is
// kept and later ones are dropped. The entry at index must already be known to be a string, which
// is why torrent_get tests IsString first.
bool asked_before(const JsonValue &fields, rapidjson::SizeType index) {
  for (rapidjson::SizeType k = 0; k < index; ++k)
    if (fields[k].IsString() && !strcmp(fields[k].GetString(), fields[index].GetString())) return true;
  return false;
}

}  // namespace

// Settles the list of fields before writing anything, so that every error return leaves the output
// untouched. After that it writes one object, or one row in table form, for each selected torrent.
const char *torrent_get(const JsonValue *args, JsonOut &out, RpcState *state) {
  const JsonValue *fields = json_member(args, "fields");
  if (!fields || !fields->IsArray()) return "no fields specified";
  bool recent = false;
  if (!select(state, args, &recent)) return BAD_IDS;
  const char *format = json_text(json_member(args, "format"));
  bool table = format && !strcmp(format, "table");
  // The fields served, each once, "id" always among them.
  const char *names[128];
  size_t count = 0;
  bool details = false, has_id = false;
  // The loop stops at 127 names so that the last of the 128 places stays free for an "id" the
  // client left out.
  for (rapidjson::SizeType i = 0; i < fields->Size() && count < 127; ++i) {
    const JsonValue &f = (*fields)[i];
    bool needs = false;
    // Names that aren't strings, unknown names and repeats are passed over without an error; the
    // client just doesn't get them back.
    if (!f.IsString() || !rpc_field_known(f.GetString(), &needs) || asked_before(*fields, i)) continue;
    names[count++] = f.GetString();
    details = details || needs;
    has_id = has_id || !strcmp(f.GetString(), "id");
  }
  if (!has_id) names[count++] = "id";
  // The settings cost further questions to the daemon, so they are loaded only when one of the two
  // limit fields is asked for. Asking for both is no dearer, as rpc_load_settings returns at once
  // the second time.
  for (const char *name : {"seedRatioLimit", "seedIdleLimit"})
    for (size_t i = 0; i < count; ++i)
      if (!strcmp(names[i], name)) rpc_load_settings(state);

  json_key(out, "torrents");
  out.StartArray();
  // In table form the first row holds the names and each later row the values in the same order:
  // for fields ["name"] the rows are ["name","id"] and then one [name, id] pair per torrent.
  if (table) {
    out.StartArray();
    for (size_t i = 0; i < count; ++i) out.String(names[i]);
    out.EndArray();
  }
  for (size_t k = 0; k < state->count; ++k) {
    const RpcTorrent &t = state->torrents[k];
    if (!t.selected) continue;
    // Emptied first because rpc_details_free below runs even when no details were asked for, and
    // it must then find null pointers.
    RpcDetails d{};
    // Details take a separate daemon command for each torrent, so they are fetched only when some
    // field needs them. If that fails the fields are still written, with a null details pointer.
    bool have_details = details && rpc_details(t.id, &d);
    if (table) out.StartArray();
    else out.StartObject();
    for (size_t i = 0; i < count; ++i) rpc_write_field(out, names[i], t, have_details ? &d : nullptr, *state, !table);
    if (table) out.EndArray();
    else out.EndObject();
    rpc_details_free(&d);
  }
  out.EndArray();
  if (recent) {
    json_key(out, "removed");
    out.StartArray();
    out.EndArray();
  }
  return SUCCESS;
}

namespace {

// Decodes base64 (blanks and line ends skipped) into a malloc'ed buffer.
bool base64_decode(const char *text, char **out, size_t *length) {
  // Four digits give three bytes, and the extra 3 covers an incomplete last group: 7 digits give 7
  // / 4 * 3 + 3 = 6 bytes of room for the 5 whole bytes they hold.
  size_t room = strlen(text) / 4 * 3 + 3;
  char *bytes = static_cast<char *>(malloc(room));
  if (!bytes) return false;
  unsigned value = 0;
  int bits = 0;
  size_t used = 0;
  // Decoding ends at the first '=' or the end of the text. The alphabet with '-' and '_' is
  // accepted as well as the one with '+' and '/'.
  for (const char *p = text; *p && *p != '='; ++p) {
    int c = *p;
    int digit = c >= 'A' && c <= 'Z' ? c - 'A' : c >= 'a' && c <= 'z' ? c - 'a' + 26 : c >= '0' && c <= '9' ? c - '0' + 52
                : c == '+' || c == '-' ? 62 : c == '/' || c == '_' ? 63 : -1;
    if (digit < 0) {
      if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
      free(bytes);
      return false;
    }
    value = (value << 6) | static_cast<unsigned>(digit);
    bits += 6;
    // At most one byte is ready after each digit. For "TW" the digits 19 and 22 make 1238 in 12
    // bits; shifting out the 4 spare bits leaves 77, the letter M. Older bits may overflow out of
    // value, since the mask keeps just the low eight.
    if (bits >= 8) {
      bits -= 8;
      bytes[used++] = static_cast<char>((value >> bits) & 0xff);
    }
  }
  // Text that yields no whole byte counts as a failure. The caller owns the buffer only when true
  // is returned.
  if (used == 0) {
    free(bytes);
    return false;
  }
  *out = bytes;
  *length = used;
  return true;
}

// Writes the torrent file into the upload folder under a fresh name, as the
// upload page stores one; the daemon loads it from there.
bool store_metainfo(const char *bytes, size_t length, char *path, size_t size) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    unsigned value = 0;
    // If the system can't give random bytes at once, the name comes from the process id and the
    // attempt number, so that each retry still tries another name.
    if (getrandom(&value, sizeof value, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof value))
      value = static_cast<unsigned>(getpid()) * 2654435761u + static_cast<unsigned>(attempt);
    snprintf(path, size, "%sremote-%08x.torrent", upload_dir, value);
    // O_EXCL makes open fail when the name is taken, so an existing file is never overwritten; the
    // loop then tries a new name, eight times at most.
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) continue;
    bool whole = write_all(fd, bytes, length) == length;
    // The close comes first in the condition so that it runs even after a short write. Its result
    // counts too, because a write error may only show up there.
    whole = close(fd) == 0 && whole;
    if (whole) return true;
    unlink(path);
    return false;
  }
  return false;
}

// The info-hash a magnet link names, in 40 hexadecimal digits (a base32
// one converted); empty when it names none.
void magnet_hash(const char *link, char *hex) {
  // Set first, so that each early return below leaves an empty text, which torrent_add reads as
  // "no hash to compare".
  hex[0] = '\0';
  const char *xt = strstr(link, "urn:btih:");
  if (!xt) return;
  xt += 9;
  size_t length = strspn(xt, "0123456789abcdefABCDEFGHIJKLMNOPQRSTUVWXYZghijklmnopqrstuvwxyz");
  if (length == 40) {
    // Capitals become lower case ('A' is 65, plus 32 is 'a') because torrent_add compares with
    // strcmp against hashes that rpc_load_torrents writes in lower case.
    for (size_t i = 0; i < 40; ++i) hex[i] = static_cast<char>(xt[i] >= 'A' && xt[i] <= 'F' ? xt[i] + 32 : xt[i]);
    hex[40] = '\0';
  } else if (length == 32) {
    unsigned char bytes[20];
    unsigned long long value = 0;
    int bits = 0, used = 0;
    // Each base32 digit carries 5 bits, so 32 digits make 160 bits, exactly the 20 bytes of the
    // array. Letters stand for 0 to 25 in either case, and '2' to '7' for 26 to 31.
    for (size_t i = 0; i < 32; ++i) {
      char c = xt[i];
      int digit = c >= 'A' && c <= 'Z' ? c - 'A' : c >= 'a' && c <= 'z' ? c - 'a' : c >= '2' && c <= '7' ? c - '2' + 26 : -1;
      if (digit < 0) return;
      value = (value << 5) | static_cast<unsigned>(digit);
      bits += 5;
      if (bits >= 8) {
        bits -= 8;
        bytes[used++] = static_cast<unsigned char>((value >> bits) & 0xff);
      }
    }
    // Each call writes two digits and a terminator that the next call overwrites; the last one
    // lands in hex[40], so the caller's buffer needs 41 characters.
    for (int i = 0; i < 20; ++i) snprintf(hex + 2 * i, 3, "%02x", bytes[i]);
  }
}

}  // namespace

// Returns false only when the request holds none of the five lists as an array. True means that a
// choice was asked for, not that the daemon took it: it is also the answer when the details can't
// be had or list no files yet.
bool choose_files(const JsonValue *args, uint32_t id) {
  static const struct {
    const char *key;
    char choice;
  } lists[] = {{"files-unwanted", 's'}, {"files-wanted", 'n'}, {"priority-low", 'n'}, {"priority-normal", 'n'},
               {"priority-high", 'h'}};
  bool asked = false;
  for (const auto &list : lists) {
    const JsonValue *v = json_member(args, list.key);
    asked = asked || (v && v->IsArray());
  }
  if (!asked) return false;
  RpcDetails d;
  if (!rpc_details(id, &d) || d.file_count == 0) return true;
  Text choice;
  text_add(&choice, "");
  // Builds one letter per file in the daemon's order, starting from the file's present choice so
  // that files no list names keep theirs. With three normal files and files-unwanted [1] the
  // command ends in "nsn".
  for (size_t i = 0; i < d.file_count; ++i) {
    char c = d.files[i].choice;
    bool wanted = c != 's';
    bool high = c == 'h';
    for (const auto &list : lists) {
      const JsonValue *v = json_member(args, list.key);
      if (!v || !v->IsArray()) continue;
      // An empty list names every file.
      bool named = v->Empty();
      for (const JsonValue &index : v->GetArray()) {
        int64_t k = -1;
        named = named || (json_whole(&index, &k) && k == static_cast<int64_t>(i));
      }
      if (!named) continue;
      // The lists apply in the order of the table, so files-wanted prevails over files-unwanted,
      // and a higher priority over a lower one. Low priority is treated as normal.
      if (list.choice == 's') wanted = false;
      else if (!strcmp(list.key, "files-wanted")) wanted = true;
      else high = list.choice == 'h';
    }
    // Being unwanted outweighs priority: a file in both files-unwanted and priority-high gets 's'.
    char letter = !wanted ? 's' : high ? 'h' : 'n';
    text_add_n(&choice, &letter, 1);
  }
  char line[256];
  command_linef(line, sizeof line, "setfiles %u %s", static_cast<unsigned>(id), text_str(&choice));
  text_free(&choice);
  rpc_details_free(&d);
  return true;
}

// Returns null on success, also when the request has no labels, and otherwise a fixed error text.
// The whole list is checked before the command goes out, so one bad label leaves the torrent's
// labels as they were.
const char *set_labels(const JsonValue *labels, uint32_t id) {
  if (!labels) return nullptr;
  if (!labels->IsArray()) return "labels must be a list of texts";
  Text joined;
  text_add(&joined, "");
  for (const JsonValue &label : labels->GetArray()) {
    // The comma is refused because it separates the labels in the command: "tv" and "hd" are sent
    // as "tv,hd".
    if (!label.IsString() || strchr(label.GetString(), ',') || !is_command_text(label.GetString())) {
      text_free(&joined);
      return "a label is a text without commas or control characters";
    }
    if (joined.length) text_add(&joined, ",");
    text_add(&joined, label.GetString());
  }
  char line[256];
  command_linef(line, sizeof line, "labels %u %s", static_cast<unsigned>(id), text_str(&joined));
  text_free(&joined);
  return strncmp(line, "ok", 2) == 0 ? nullptr : "labels: the daemon refused them";
}

namespace {

void added_torrent(JsonOut &out, const char *key, const RpcTorrent &t, const RpcState &state) {
  json_key(out, key);
  out.StartObject();
  for (const char *name : {"id", "name", "hashString"}) rpc_write_field(out, name, t, nullptr, state);
  out.EndObject();
}

// Follows a fetch the daemon runs in the background ("fetched TICKET")
// for a bounded time; answers its outcome, or false while it still runs
// (a slow server: the torrent is added once the file arrives).
bool await_fetch(const char *ticket, char *reply, size_t size) {
  // The ticket is copied into the command before reply is written, which lets torrent_add pass a
  // ticket that lies inside the reply buffer itself.
  char command[64];
  snprintf(command, sizeof command, "fetched %.12s", ticket);
  // Makes 10000 / 200 = 50 rounds at most, each one a pause followed by a question; poll without
  // descriptors serves as the pause.
  for (int i = 0; i < FETCH_WAIT_MS / FETCH_POLL_MS; ++i) {
    poll(nullptr, 0, FETCH_POLL_MS);
    command_line(command, reply, size);
    // Any answer other than "fetching" ends the wait, and an empty one gives false.
    if (strcmp(reply, "fetching") != 0) return reply[0] != '\0';
  }
  return false;
}

}  // namespace

const char *torrent_add(const JsonValue *args, JsonOut &out, RpcState *state) {
  // Static because the returned pointer must outlive the call; the next failing call overwrites
  // the text.
  static char error[512];
  const char *filename = json_text(json_member(args, "filename"));
  const char *metainfo = json_text(json_member(args, "metainfo"));
  char stored[1100] = "";
  char wanted_hash[41] = "";
  bool by_url = false;
  Text command;
  // When both are given, metainfo is used and filename is ignored.
  if (metainfo && *metainfo) {
    char *bytes = nullptr;
    size_t length = 0;
    if (!base64_decode(metainfo, &bytes, &length)) return "invalid or corrupt torrent file";
    bool kept = store_metainfo(bytes, length, stored, sizeof stored);
    free(bytes);
    if (!kept) return "the torrent file could not be stored in the upload folder";
    text_printf(&command, "init %s", stored);
  } else if (filename && !strncmp(filename, "magnet:", 7)) {
    if (!is_command_text(filename) || strlen(filename) > 3000) return "invalid magnet link";
    magnet_hash(filename, wanted_hash);
    text_printf(&command, "init %s", filename);
  } else if (filename && (!strncmp(filename, "http://", 7) || !strncmp(filename, "https://", 8))) {
    if (!is_command_text(filename) || strlen(filename) > 2048) return "torrent-add: not a URL the daemon fetches";
    text_printf(&command, "fetch %s", filename);
    by_url = true;
  } else if (filename && removal_name_ok(upload_dir, filename)) {
    text_printf(&command, "init %s", filename);
  } else {
    return filename ? "torrent-add: filename is a magnet link, an http(s) URL or a file of the upload folder"
                    : "no filename or metainfo specified";
  }
  char reply[512];
  command_line(text_str(&command), reply, sizeof reply);
  text_free(&command);
  if (stored[0]) unlink(stored);  // the daemon keeps its own copy
  if (by_url) {
    // The ticket starts right after these 12 characters: "ok fetching 17" leaves "17".
    if (strncmp(reply, "ok fetching ", 12) != 0) {
      snprintf(error, sizeof error, "torrent-add: %.400s", reply[0] ? reply : "the daemon did not answer");
      return error;
    }
    if (!await_fetch(reply + 12, reply, sizeof reply)) return SUCCESS;  // added once fetched, unnamed here
    if (!strncmp(reply, "failed: ", 8)) {
      snprintf(error, sizeof error, "torrent-add: the torrent file could not be fetched: %.300s", reply + 8);
      return error;
    }
  }
  bool added = !strncmp(reply, "ok", 2);
  bool duplicate = !strncmp(reply, "already held", 12);
  if (!added && !duplicate) {
    snprintf(error, sizeof error, "%s", reply[0] ? reply : "the daemon did not answer");
    return error;
  }
  // The torrent is the one whose hash is new since the request began, or,
  // when it was held already, the one the magnet link or the name names.
  RpcState before = *state;
  *state = RpcState{};
  // The old state's buffers now belong to before, and the state is emptied so that the session and
  // torrents load afresh. Only the request's clock is carried over.
  state->now = before.now;
  bool fetched = rpc_fetch_session(state);
  rpc_load_torrents(state);
  const RpcTorrent *found = nullptr;
  for (size_t i = 0; fetched && i < state->count && !found; ++i) {
    const RpcTorrent &t = state->torrents[i];
    bool known = false;
    for (size_t k = 0; k < before.line_count; ++k) known = known || !strcmp(before.line_fields[k].field[2], t.hash);
    // A hash from the magnet link decides alone, for new and held torrents alike. Without one,
    // only an added torrent can match here, by a hash that the earlier lines lack.
    if (wanted_hash[0] ? !strcmp(wanted_hash, t.hash) : (added && !known)) found = &t;
  }
  if (!found && duplicate) {
    // Skips the colon and blanks after the 12 characters of "already held", leaving the torrent's
    // name.
    const char *name = reply + 12 + strspn(reply + 12, ": ");
    for (size_t i = 0; i < state->count && !found; ++i) {
      const RpcTorrent &t = state->torrents[i];
      if (text_length(t.info.name) == strlen(name) && !memcmp(t.info.name, name, strlen(name))) found = &t;
    }
  }
  rpc_state_free(&before);
  if (!found) return SUCCESS;  // added, but gone again before it could be named
  // Pausing, file choice and labels apply only to a newly added torrent; one that was already held
  // keeps its own. Refused labels are reported as an error although the torrent stays added.
  if (added) {
    bool paused = false;
    if (json_flag(json_member(args, "paused"), &paused) && paused) torrent_command("stop", found->id);
    choose_files(args, found->id);
    if (const char *refused = set_labels(json_member(args, "labels"), found->id)) return refused;
  }
  added_torrent(out, added ? "torrent-added" : "torrent-duplicate", *found, *state);
  return SUCCESS;
}

}  // namespace rpc_method
