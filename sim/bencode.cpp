/*
 * Walks a bencoded torrent once, front to back, and fills a TorrentMeta without allocating. One
 * Reader cursor is shared by the helpers: each checks the byte at the cursor, moves past what it
 * accepts and returns false on malformed input. A failure leaves the cursor wherever it stopped,
 * so callers give up at once instead of trying another reading. parse_torrent handles the outer
 * dictionary and hands "info" to read_info, which collects the fields; skip_value steps over the
 * values of other keys.
 */
#include "bencode.h"

#include <cstring>

namespace {

constexpr int MAX_DEPTH = 32;

struct Reader {
  const unsigned char *p;
  const unsigned char *end;
};

// False at the end of input too, so a loop waiting for 'e' enters its body once more on truncated
// data, and the read there fails and ends it.
bool at(const Reader *r, unsigned char c) { return r->p < r->end && *r->p == c; }

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// i<decimal>e, at most 18 digits so that it fits without overflow.
bool read_integer(Reader *r, int64_t *value) {
  if (!at(r, 'i')) return false;
  ++r->p;
  bool negative = at(r, '-');
  if (negative) ++r->p;
  int64_t number = 0;
  int digits = 0;
  while (r->p < r->end && is_digit(*r->p)) {
    if (++digits > 18) return false;
    number = number * 10 + (*r->p++ - '0');
  }
  if (digits == 0 || !at(r, 'e')) return false;
  ++r->p;
  *value = negative ? -number : number;
  return true;
}

// <length>:<bytes>
bool read_string(Reader *r, const unsigned char **text, size_t *length) {
  size_t count = 0;
  int digits = 0;
  while (r->p < r->end && is_digit(*r->p)) {
    if (++digits > 12) return false;
    count = count * 10 + static_cast<size_t>(*r->p++ - '0');
  }
  if (digits == 0 || !at(r, ':')) return false;
  ++r->p;
  // Compares with the bytes left before moving the cursor, so a huge count can't push it past the
  // end.
  if (count > static_cast<size_t>(r->end - r->p)) return false;
  *text = r->p;
  *length = count;
  r->p += count;
  return true;
}

// Recursion follows the nesting of the input, so the depth limit bounds stack use.
bool skip_value(Reader *r, int depth) {
  if (depth > MAX_DEPTH || r->p >= r->end) return false;
  int64_t number;
  const unsigned char *text;
  size_t length;
  switch (*r->p) {
    case 'i':
      return read_integer(r, &number);
    case 'l':
      ++r->p;
      while (!at(r, 'e'))
        if (!skip_value(r, depth + 1)) return false;
      ++r->p;
      return true;
    case 'd':
      ++r->p;
      while (!at(r, 'e'))
        if (!read_string(r, &text, &length) || !skip_value(r, depth + 1)) return false;
      ++r->p;
      return true;
    default:
      return read_string(r, &text, &length);
  }
}

bool key_is(const unsigned char *key, size_t length, const char *name) {
  // The length test comes first, so memcmp never reads beyond a short key.
  return length == strlen(name) && memcmp(key, name, length) == 0;
}

bool add_size(TorrentMeta *meta, int64_t length) {
  // Subtracting from the maximum avoids a sum that wraps: with 5 left below UINT64_MAX, a length
  // of 6 is refused.
  if (length < 0 || static_cast<uint64_t>(length) > UINT64_MAX - meta->total_size) return false;
  meta->total_size += static_cast<uint64_t>(length);
  return true;
}

// "files": a list of dictionaries, each with its "length".
bool read_files(Reader *r, TorrentMeta *meta) {
  if (!at(r, 'l')) return false;
  ++r->p;
  while (!at(r, 'e')) {
    if (!at(r, 'd')) return false;
    ++r->p;
    bool has_length = false;
    while (!at(r, 'e')) {
      const unsigned char *key;
      size_t key_length;
      if (!read_string(r, &key, &key_length)) return false;
      if (key_is(key, key_length, "length")) {
        int64_t length;
        if (!read_integer(r, &length) || !add_size(meta, length)) return false;
        has_length = true;
      } else if (!skip_value(r, 3)) {
        return false;
      }
    }
    ++r->p;
    if (!has_length) return false;
    ++meta->file_count;
  }
  ++r->p;
  return meta->file_count > 0;
}

void copy_name(TorrentMeta *meta, const unsigned char *text, size_t length) {
  if (length > sizeof meta->name - 1) length = sizeof meta->name - 1;
  // Control bytes become '_', including zero, which would otherwise end the name early. Bytes from
  // 128 up pass unchanged, so a cut may split a multibyte character.
  for (size_t i = 0; i < length; ++i) meta->name[i] = text[i] < 32 || text[i] == 127 ? '_' : static_cast<char>(text[i]);
  meta->name[length] = '\0';
}

bool read_info(Reader *r, TorrentMeta *meta) {
  if (!at(r, 'd')) return false;
  ++r->p;
  bool has_size = false;
  while (!at(r, 'e')) {
    const unsigned char *key;
    size_t key_length;
    if (!read_string(r, &key, &key_length)) return false;
    if (key_is(key, key_length, "name")) {
      const unsigned char *text;
      size_t length;
      if (!read_string(r, &text, &length)) return false;
      copy_name(meta, text, length);
    } else if (key_is(key, key_length, "length")) {
      int64_t length;
      // has_size lets only one "length" or "files" through; a second one fails the parse.
      if (has_size || !read_integer(r, &length) || !add_size(meta, length)) return false;
      meta->file_count = 1;
      has_size = true;
    } else if (key_is(key, key_length, "files")) {
      if (has_size || !read_files(r, meta)) return false;
      has_size = true;
    } else if (key_is(key, key_length, "piece length")) {
      int64_t piece;
      if (!read_integer(r, &piece)) return false;
      // An out-of-range piece length is stored as 0 and doesn't fail the parse.
      meta->piece_size = piece > 0 && piece <= INT32_MAX ? static_cast<int32_t>(piece) : 0;
    } else if (!skip_value(r, 2)) {
      return false;
    }
  }
  ++r->p;
  // Keys may come in any order, so completeness is checked only here.
  return has_size && meta->name[0] != '\0';
}

}  // namespace

bool parse_torrent(const unsigned char *bytes, size_t length, TorrentMeta *meta) {
  // The sums, the file count and the empty-name test rely on starting from zero. After a false
  // result, meta may be partly filled.
  memset(meta, 0, sizeof *meta);
  Reader r = {bytes, bytes + length};
  if (!at(&r, 'd')) return false;
  ++r.p;
  bool has_info = false;
  while (!at(&r, 'e')) {
    const unsigned char *key;
    size_t key_length;
    if (!read_string(&r, &key, &key_length)) return false;
    // Only the first "info" is read; a repeat is skipped like an unknown key.
    if (key_is(key, key_length, "info") && !has_info) {
      if (!read_info(&r, meta)) return false;
      has_info = true;
    } else if (!skip_value(&r, 1)) {
      return false;
    }
  }
  ++r.p;
  return has_info && r.p == r.end;
}
