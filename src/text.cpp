#include "text.h"

#include "html.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

char *room_for(Text *text, size_t more) {
  if (text->length + more + 1 > text->room) {
    size_t room = text->room ? text->room : 256;
    while (room < text->length + more + 1) room *= 2;
    char *grown = static_cast<char *>(realloc(text->data, room));
    if (!grown) qError("Out of memory.");
    text->data = grown;
    text->room = room;
  }
  return text->data + text->length;
}

}  // namespace

void text_add_n(Text *text, const char *piece, size_t length) {
  memcpy(room_for(text, length), piece, length);
  text->length += length;
  text->data[text->length] = '\0';
}


void text_add_html(Text *text, const char *piece) { text_add_html_n(text, piece, strlen(piece)); }

void text_add_html_n(Text *text, const char *piece, size_t length) {
  text->length += html_escape(room_for(text, length * 6), piece, length);
  text->data[text->length] = '\0';
}

void text_printf(Text *text, const char *format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (n > 0) text_add_n(text, line, static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1);
}

const char *text_str(const Text *text) { return text->data ? text->data : ""; }

void text_clear(Text *text) {
  text->length = 0;
  if (text->data) text->data[0] = '\0';
}

void text_free(Text *text) {
  free(text->data);
  *text = Text{};
}
