// A growing text for the values that the panel's own additions put into
// templates (lists of files, peers, links), which have no fixed length.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstring>

struct Text {
  char *data = nullptr;  // always ended by a zero byte once anything was added
  size_t length = 0;
  size_t room = 0;
};

void text_add_n(Text *text, const char *piece, size_t length);
// Inline, so that the length of a literal piece is known when compiling.
inline void text_add(Text *text, const char *piece) { text_add_n(text, piece, strlen(piece)); }
// `piece` HTML-escaped.
void text_add_html(Text *text, const char *piece);
void text_add_html_n(Text *text, const char *piece, size_t length);
void text_printf(Text *text, const char *format, ...) __attribute__((format(printf, 2, 3)));
void text_vprintf(Text *text, const char *format, va_list args) __attribute__((format(printf, 2, 0)));
// The text, "" when nothing was added.
const char *text_str(const Text *text);
// Empties the text and keeps its room for what is added next.
void text_clear(Text *text);
void text_free(Text *text);
