// HTML escaping for every text that comes from outside the program (request
// values, torrent names, file names, daemon replies) on its way into a page:
// & < > " ' become &amp; &lt; &gt; &quot; &#39;.
#pragma once

#include "request.h"

#include <cstddef>
#include <cstdio>

void html_write(FILE *out, const char *text);
void html_write_n(FILE *out, const char *text, size_t length);
// Escapes `length` bytes of `text` into `out` (room for 6 * length + 1).
size_t html_escape(char *out, const char *text, size_t length);
// Adds (or replaces) a template placeholder whose value is `text` escaped.
Q_Entry *html_arg_add(Q_Entry *list, const char *name, const char *text, size_t length);
Q_Entry *html_arg_add(Q_Entry *list, const char *name, const char *text);
// Gives a node of a list the value `text` escaped.
void html_value_set(Q_Entry *node, const char *text, size_t length);
