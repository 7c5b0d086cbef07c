// Decoding of the whole request into one list of name/value pairs, in the
// order cookies, query string, body.
#include "request_internal.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <climits>
#include <strings.h>
#include <unistd.h>

namespace {

struct Pair {
  const char *name;
  const char *value;
  size_t value_length;
  // Set for the pair of an uploaded file's own bytes; null otherwise.
  const char *filename;
  const char *contenttype;
  unsigned char source;  // one of the sources below
};

// Where a pair came from, in decoding order.
enum : unsigned char { from_cookie, from_query, from_body };

Pair *pairs = nullptr;
size_t pair_count = 0;
size_t pair_capacity = 0;
bool decoded = false;
// The source of the pairs being decoded, so that each knows where it came from.
unsigned char decoding = from_cookie;
// Lookups answer pairs of this source and the later ones only.
unsigned char first_counted = from_cookie;
// The largest body a run takes in; the panel sets its build setting.
size_t body_limit = SIZE_MAX - 1;

// Every block of memory the decoded request owns, freed by qFree().
void **owned = nullptr;
size_t owned_count = 0;
size_t owned_capacity = 0;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits the `length` bytes at `text` (owned, writable, a NUL after them) at
// `separator` and stores every "name=value" piece URL-decoded. The split
// goes by length, so a NUL byte in a body stays in its value as in an
// uploaded file's. Cookie pieces lose surrounding blanks.
void add_url_pairs(char *text, size_t length, char separator, bool trim_blanks) {
  char *end = text + length;
  char *piece = text;
  while (piece) {
    char *piece_end = static_cast<char *>(memchr(piece, separator, static_cast<size_t>(end - piece)));
    char *next = piece_end ? piece_end + 1 : nullptr;
    if (!piece_end) piece_end = end;
    *piece_end = '\0';
    if (trim_blanks)
      while (*piece == ' ') ++piece;
    if (piece < piece_end) {
      char *eq = static_cast<char *>(memchr(piece, '=', static_cast<size_t>(piece_end - piece)));
      char *value = eq ? eq + 1 : piece_end;
      if (eq) *eq = '\0';
      url_decode(piece, static_cast<size_t>((eq ? eq : piece_end) - piece));
      size_t value_length = url_decode(value, static_cast<size_t>(piece_end - value));
      if (*piece) request_add_pair(piece, value, value_length);
    }
    piece = next;
  }
}

char *owned_copy(const char *text) {
  size_t length = strlen(text);
  char *copy = static_cast<char *>(request_alloc(length + 1));
  memcpy(copy, text, length + 1);
  return copy;
}

// Reads exactly CONTENT_LENGTH bytes of body; anything less is an error. A
// length past the limit is refused before a byte is read or allocated.
char *read_body(size_t *length_out) {
  const char *length_text = getenv("CONTENT_LENGTH");
  size_t length = 0;
  if (length_text && *length_text) {
    const char *p = length_text;
    bool over_limit = false;
    while (*p >= '0' && *p <= '9') {
      unsigned digit = static_cast<unsigned>(*p - '0');
      if (digit > body_limit || length > (body_limit - digit) / 10)
        over_limit = true;
      if (!over_limit) length = length * 10 + digit;
      ++p;
    }
    if (*p || p == length_text) qError("CONTENT_LENGTH is not a number.");
    if (over_limit)
      qError("The request body of %.64s bytes is too large: this panel takes at most %zu bytes.", length_text,
             body_limit);
  }
  char *body = static_cast<char *>(malloc(length + 1));
  if (!body) qError("Request body of %zu bytes is too large.", length);
  request_own(body);
  size_t have = 0;
  while (have < length) {
    ssize_t got = read(STDIN_FILENO, body + have, length - have);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) qError("Request body is shorter than CONTENT_LENGTH (%zu of %zu bytes).", have, length);
    have += static_cast<size_t>(got);
  }
  body[length] = '\0';
  *length_out = length;
  return body;
}

void decode_request() {
  decoded = true;
  decoding = from_cookie;
  if (const char *cookie = getenv("HTTP_COOKIE")) add_url_pairs(owned_copy(cookie), strlen(cookie), ';', true);
  decoding = from_query;
  if (const char *query = getenv("QUERY_STRING")) add_url_pairs(owned_copy(query), strlen(query), '&', false);

  const char *method = getenv("REQUEST_METHOD");
  if (!method || strcmp(method, "POST") != 0) return;
  const char *content_type = getenv("CONTENT_TYPE");
  size_t length = 0;
  char *body = read_body(&length);
  decoding = from_body;
  if (content_type && strncasecmp(content_type, "multipart/form-data", 19) == 0)
    decode_multipart(body, length, content_type);
  else
    add_url_pairs(body, length, '&', false);
}

const Pair *find(const char *name) {
  if (!decoded) decode_request();
  for (size_t i = 0; i < pair_count; ++i)
    if (pairs[i].source >= first_counted && strcmp(pairs[i].name, name) == 0) return &pairs[i];
  return nullptr;
}

}  // namespace

size_t url_decode(char *text, size_t length) {
  char *out = text;
  const char *end = text + length;
  for (const char *in = text; in < end; ++in) {
    if (*in == '+') {
      *out++ = ' ';
    } else if (*in == '%' && end - in >= 3 && hex_digit(in[1]) >= 0 && hex_digit(in[2]) >= 0) {
      *out++ = static_cast<char>(hex_digit(in[1]) * 16 + hex_digit(in[2]));
      in += 2;
    } else {
      *out++ = *in;
    }
  }
  *out = '\0';
  return static_cast<size_t>(out - text);
}

void *request_alloc(size_t size) {
  void *block = malloc(size ? size : 1);
  if (!block) qError("Out of memory while decoding the request.");
  request_own(block);
  return block;
}

void request_own(void *block) {
  if (owned_count == owned_capacity) {
    size_t capacity = owned_capacity ? owned_capacity * 2 : 16;
    void **grown = static_cast<void **>(realloc(owned, capacity * sizeof *owned));
    if (!grown) {
      free(block);
      qError("Out of memory while decoding the request.");
    }
    owned = grown;
    owned_capacity = capacity;
  }
  owned[owned_count++] = block;
}

void request_add_pair(const char *name, const char *value, size_t value_length) {
  request_add_file(name, value, value_length, nullptr, nullptr);
}

void request_add_file(const char *name, const char *data, size_t length, const char *filename,
                      const char *contenttype) {
  if (pair_count == pair_capacity) {
    size_t capacity = pair_capacity ? pair_capacity * 2 : 16;
    Pair *grown = static_cast<Pair *>(realloc(pairs, capacity * sizeof *pairs));
    if (!grown) qError("Out of memory while decoding the request.");
    pairs = grown;
    pair_capacity = capacity;
  }
  pairs[pair_count++] = Pair{name, data, length, filename, contenttype, decoding};
}

const char *qValue(const char *name) {
  const Pair *pair = find(name);
  return pair ? pair->value : nullptr;
}

const char *qValueDefault(const char *defstr, const char *name) {
  const char *value = qValue(name);
  return value ? value : defstr;
}

size_t qValues(const char *name, const char **values, size_t most) {
  if (!decoded) decode_request();
  size_t count = 0;
  for (size_t i = 0; i < pair_count; ++i) {
    if (pairs[i].source < first_counted || strcmp(pairs[i].name, name) != 0) continue;
    if (count < most) values[count] = pairs[i].value;
    ++count;
  }
  return count;
}

size_t qValueLength(const char *name) {
  const Pair *pair = find(name);
  return pair ? pair->value_length : 0;
}

bool uploaded_file(const char *name, UploadedFile *file) {
  if (!decoded) decode_request();
  for (size_t i = 0; i < pair_count; ++i) {
    if (!pairs[i].filename || strcmp(pairs[i].name, name) != 0) continue;
    *file = UploadedFile{pairs[i].value, pairs[i].value_length, pairs[i].filename, pairs[i].contenttype};
    return true;
  }
  return false;
}

int qiValue(const char *name) {
  const char *p = qValue(name);
  if (!p) return 0;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  // Saturates instead of overflowing, so any digit string has a defined value.
  long long magnitude = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    magnitude = magnitude * 10 + (*p - '0');
    if (magnitude > static_cast<long long>(INT_MAX) + 1) magnitude = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) return static_cast<int>(-magnitude);
  return magnitude > INT_MAX ? INT_MAX : static_cast<int>(magnitude);
}

void lookups_from_body_only(void) {
  if (!decoded) decode_request();
  first_counted = from_body;
}

void lookups_without_cookies(void) {
  if (!decoded) decode_request();
  if (first_counted < from_query) first_counted = from_query;
}

void qSetBodyLimit(size_t bytes) { body_limit = bytes < SIZE_MAX - 1 ? bytes : SIZE_MAX - 1; }

void qFree(void) {
  sed_cache_free();
  for (size_t i = 0; i < owned_count; ++i) free(owned[i]);
  free(owned);
  free(pairs);
  owned = nullptr;
  pairs = nullptr;
  owned_count = owned_capacity = pair_count = pair_capacity = 0;
  decoded = false;
  first_counted = from_cookie;
}
