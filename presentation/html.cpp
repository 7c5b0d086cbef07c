#include "html.h"

#include <cstdlib>
#include <initializer_list>
#include <cstring>

namespace {

const char *entity(char c) {
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    case '\'': return "&#39;";
    default: return nullptr;
  }
}

}  // namespace

// The bytes html_escape replaces, for a scan that skips the others quickly.
struct EscapedBytes {
  bool table[256];
};
constexpr EscapedBytes escaped_bytes = [] {
  EscapedBytes bytes{};
  const char listed[] = "&<>\"'";
  for (const char *c = listed; *c; ++c) bytes.table[static_cast<unsigned char>(*c)] = true;
  return bytes;
}();

// Where the first byte that html_escape replaces lies in the text, or its
// end; the library's memchr looks at many bytes at a time, and most texts
// (torrent names, error texts) hold none of them.
const char *first_escaped(const char *text, const char *end) {
  const char *first = end;
  for (char c : {'&', '<', '>', '"', '\''}) {
    const void *at = memchr(text, c, static_cast<size_t>(first - text));
    if (at) first = static_cast<const char *>(at);
  }
  return first;
}

size_t html_escape(char *out, const char *text, size_t length) {
  char *start = out;
  const char *run = text, *end = text + length;
  for (const char *p = first_escaped(text, end); p < end; ++p) {
    if (!escaped_bytes.table[static_cast<unsigned char>(*p)]) continue;
    memcpy(out, run, static_cast<size_t>(p - run));
    out += p - run;
    const char *e = entity(*p);
    size_t n = strlen(e);
    memcpy(out, e, n);
    out += n;
    run = p + 1;
  }
  memcpy(out, run, static_cast<size_t>(end - run));
  out += end - run;
  *out = '\0';
  return static_cast<size_t>(out - start);
}

void html_write_n(FILE *out, const char *text, size_t length) {
  const char *run = text, *end = text + length;
  for (const char *p = text; p < end; ++p) {
    if (const char *e = entity(*p)) {
      fwrite(run, 1, static_cast<size_t>(p - run), out);
      fputs(e, out);
      run = p + 1;
    }
  }
  fwrite(run, 1, static_cast<size_t>(end - run), out);
}

void html_write(FILE *out, const char *text) { html_write_n(out, text, strlen(text)); }

namespace {

// Escapes `text` and hands the result to `use`.
template <typename Use>
void with_escaped(const char *text, size_t length, Use use) {
  char small[2048];
  size_t room = length * 6 + 1;
  char *escaped = room <= sizeof small ? small : static_cast<char *>(malloc(room));
  if (!escaped) qError("Out of memory.");
  size_t escaped_length = html_escape(escaped, text, length);
  use(escaped, escaped_length);
  if (escaped != small) free(escaped);
}

}  // namespace

Q_Entry *html_arg_add(Q_Entry *list, const char *name, const char *text, size_t length) {
  with_escaped(text, length, [&](const char *escaped, size_t n) { list = sed_arg_put(list, name, escaped, n); });
  return list;
}

void html_value_set(Q_Entry *node, const char *text, size_t length) {
  // Escaped straight into the node: its room, once grown, serves every entry.
  node->value_length = html_escape(sed_value_room(node, length * 6 + 1), text, length);
}

Q_Entry *html_arg_add(Q_Entry *list, const char *name, const char *text) {
  return html_arg_add(list, name, text, strlen(text));
}
