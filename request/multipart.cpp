// multipart/form-data bodies. A part's bytes are never copied: every value
// points into the body, ended by a NUL written over the CR that precedes the
// next delimiter, so an uploaded file lives in memory once.
#include "request_internal.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

namespace {

// The boundary parameter of the content type, without quotes; null if none.
char *find_boundary(const char *content_type) {
  const char *p = content_type;
  while ((p = strchr(p, ';')) != nullptr) {
    ++p;
    while (*p == ' ' || *p == '\t') ++p;
    if (strncasecmp(p, "boundary=", 9) != 0) continue;
    p += 9;
    size_t length;
    if (*p == '"') {
      ++p;
      const char *close = strchr(p, '"');
      length = close ? static_cast<size_t>(close - p) : strlen(p);
    } else {
      length = strcspn(p, "; \t");
    }
    if (length == 0 || length > 200) return nullptr;
    char *boundary = static_cast<char *>(request_alloc(length + 1));
    memcpy(boundary, p, length);
    boundary[length] = '\0';
    return boundary;
  }
  return nullptr;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Reads the parameters of a Content-Disposition value (`p` to `end`, the
// line's end) in order: after the disposition type, each is `; key=value`,
// the value a token or a quoted string. A quoted string may hold ';', '='
// and blanks; a backslash in it escapes a quote or a backslash and stays as
// it is before anything else, since browsers send Windows paths with bare
// backslashes. Keys are matched whole; the first of a repeated key counts.
// Values are unescaped and NUL-terminated in place.
void read_disposition(char *p, char *end, char **name, char **filename) {
  p = static_cast<char *>(memchr(p, ';', static_cast<size_t>(end - p)));
  while (p) {
    ++p;
    while (p < end && is_blank(*p)) ++p;
    char *key = p;
    while (p < end && *p != '=' && *p != ';' && !is_blank(*p)) ++p;
    size_t key_length = static_cast<size_t>(p - key);
    while (p < end && is_blank(*p)) ++p;
    if (p >= end || *p != '=') {
      p = p < end ? static_cast<char *>(memchr(p, ';', static_cast<size_t>(end - p))) : nullptr;
      continue;
    }
    ++p;
    while (p < end && is_blank(*p)) ++p;
    char *value = p;
    char *value_end;
    if (p < end && *p == '"') {
      value = ++p;
      char *out = value;
      while (p < end && *p != '"') {
        if (*p == '\\' && end - p >= 2 && (p[1] == '"' || p[1] == '\\')) ++p;
        *out++ = *p++;
      }
      value_end = out;
      if (p < end) ++p;  // the closing quote
    } else {
      while (p < end && *p != ';' && !is_blank(*p)) ++p;
      value_end = p;
    }
    p = p < end ? static_cast<char *>(memchr(p, ';', static_cast<size_t>(end - p))) : nullptr;
    *value_end = '\0';  // at the latest the line's CR, or the ';' already passed
    if (key_length == 4 && strncasecmp(key, "name", 4) == 0 && !*name) *name = value;
    if (key_length == 8 && strncasecmp(key, "filename", 8) == 0 && !*filename) *filename = value;
  }
}

char *joined(const char *name, const char *suffix) {
  size_t a = strlen(name), b = strlen(suffix);
  char *text = static_cast<char *>(request_alloc(a + b + 1));
  memcpy(text, name, a);
  memcpy(text + a, suffix, b + 1);
  return text;
}

}  // namespace

void decode_multipart(char *body, size_t length, const char *content_type) {
  char *boundary = find_boundary(content_type);
  if (!boundary) qError("Malformed multipart request: no boundary.");

  // delimiter = CRLF "--" boundary; the first one may stand at the very start.
  size_t boundary_length = strlen(boundary);
  char *delimiter = static_cast<char *>(request_alloc(boundary_length + 5));
  snprintf(delimiter, boundary_length + 5, "\r\n--%s", boundary);
  size_t delimiter_length = boundary_length + 4;

  char *end = body + length;
  char *cursor;
  if (length >= delimiter_length - 2 && memcmp(body, delimiter + 2, delimiter_length - 2) == 0) {
    cursor = body + delimiter_length - 2;
  } else {
    cursor = static_cast<char *>(memmem(body, length, delimiter, delimiter_length));
    if (!cursor) qError("Malformed multipart request: boundary not found.");
    cursor += delimiter_length;
  }

  for (;;) {
    // cursor stands right after a delimiter.
    if (end - cursor >= 2 && cursor[0] == '-' && cursor[1] == '-') return;  // closing delimiter
    if (end - cursor < 2 || cursor[0] != '\r' || cursor[1] != '\n')
      qError("Malformed multipart request: bad delimiter line.");
    // The part ends at the next delimiter; its headers are read only within
    // it, so a malformed part can never borrow the next part's lines.
    char *headers = cursor + 2;
    char *next = static_cast<char *>(memmem(headers, static_cast<size_t>(end - headers), delimiter, delimiter_length));
    if (!next) qError("Malformed multipart request: closing boundary missing.");
    char *headers_end;
    char *data;
    if (next - headers >= 2 && headers[0] == '\r' && headers[1] == '\n') {
      headers_end = headers;  // a part without headers
      data = headers + 2;
    } else {
      headers_end = static_cast<char *>(memmem(headers, static_cast<size_t>(next - headers), "\r\n\r\n", 4));
      if (!headers_end) qError("Malformed multipart request: part headers not ended.");
      data = headers_end + 4;
    }

    char *name = nullptr;
    char *filename = nullptr;
    char *part_type = nullptr;
    for (char *line = headers; line < headers_end;) {
      char *line_end = static_cast<char *>(memmem(line, static_cast<size_t>(headers_end - line), "\r\n", 2));
      if (!line_end) line_end = headers_end;
      if (strncasecmp(line, "Content-Disposition:", 20) == 0) {
        read_disposition(line + 20, line_end, &name, &filename);
      } else if (strncasecmp(line, "Content-Type:", 13) == 0) {
        char *value = line + 13;
        while (value < line_end && (*value == ' ' || *value == '\t')) ++value;
        *line_end = '\0';
        part_type = value;
      }
      line = line_end + 2;
    }
    if (!name || !*name) qError("Malformed multipart request: a part has no name.");

    size_t data_length = static_cast<size_t>(next - data);
    *next = '\0';  // overwrites the CR of the delimiter, already found
    if (filename) {
      char *base = strrchr(filename, '\\');
      if (base) filename = base + 1;
      char digits[24];
      int n = snprintf(digits, sizeof digits, "%zu", data_length);
      char *length_text = static_cast<char *>(request_alloc(static_cast<size_t>(n) + 1));
      memcpy(length_text, digits, static_cast<size_t>(n) + 1);
      const char *type = part_type ? part_type : "";
      request_add_file(name, data, data_length, filename, type);
      request_add_pair(joined(name, ".length"), length_text, static_cast<size_t>(n));
      request_add_pair(joined(name, ".filename"), filename, strlen(filename));
      request_add_pair(joined(name, ".contenttype"), type, strlen(type));
    } else {
      request_add_pair(name, data, data_length);
    }
    cursor = next + delimiter_length;
  }
}
