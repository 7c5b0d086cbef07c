/*
 * Keeps a growing, zero-terminated text. room_for makes space and answers where to write, and each
 * adder then moves length on by what it wrote.
 */
#include "text.h"

#include "html.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

char *room_for(Text *text, size_t more) {
  // The extra byte is for the final zero. With 250 bytes used, a room of 256 and 300 more to add,
  // 551 are needed and the room doubles to 1024.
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
  // Growing may move the block, so `piece` must not point into this same text.
  memcpy(room_for(text, length), piece, length);
  text->length += length;
  text->data[text->length] = '\0';
}


void text_add_html(Text *text, const char *piece) { text_add_html_n(text, piece, strlen(piece)); }

void text_add_html_n(Text *text, const char *piece, size_t length) {
  // Six bytes are reserved per input byte, but length grows only by what html_escape answers.
  text->length += html_escape(room_for(text, length * 6), piece, length);
  text->data[text->length] = '\0';
}

void text_printf(Text *text, const char *format, ...) {
  va_list args;
  va_start(args, format);
  text_vprintf(text, format, args);
  va_end(args);
}

// Whole, however long: a command carries one letter per file of a torrent.
void text_vprintf(Text *text, const char *format, va_list args) {
  // The measuring pass uses up args, so the writing pass needs its own copy.
  va_list again;
  va_copy(again, args);
  int n = vsnprintf(nullptr, 0, format, args);
  if (n > 0) {
    vsnprintf(room_for(text, static_cast<size_t>(n)), static_cast<size_t>(n) + 1, format, again);
    text->length += static_cast<size_t>(n);
  }
  va_end(again);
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
