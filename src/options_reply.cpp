/*
 * Turns the daemon's settings reply into template arguments, cutting it into tokens in place and
 * looking each name up in a fixed table.
 */
#include "options_reply.h"

#include "html.h"

#include <cstring>

namespace {

struct Setting {
  const char *name;
  const char *placeholder;
};

const Setting shown_settings[] = {
    {"uploadlimit", "${UPLOADLIMIT}"},
    {"downloadlimit", "${DOWNLOADLIMIT}"},
    {"port", "${PORT}"},
    {"torrentactive", "${TORRENTACTIVE}"},
};

const char *placeholder_for(const char *token) {
  for (const Setting &setting : shown_settings)
    if (strcmp(token, setting.name) == 0) return setting.placeholder;
  return nullptr;
}

// The next token of the reply (separated by blanks and line feeds only),
// NUL-terminated in place; null at the end.
char *next_token(char **cursor) {
  char *p = *cursor;
  while (*p == ' ' || *p == '\n') ++p;
  if (!*p) return nullptr;
  char *token = p;
  while (*p && *p != ' ' && *p != '\n') ++p;
  // The cursor steps past the new terminator, but stays on the reply's own final NUL so the next
  // call ends.
  if (*p) *p++ = '\0';
  *cursor = p;
  return token;
}

}  // namespace

Q_Entry *add_reply_settings(Q_Entry *args, char *reply) {
  char *cursor = reply;
  while (char *token = next_token(&cursor)) {
    const char *placeholder = placeholder_for(token);
    // Only the name is skipped, so in "other 5 port 80" the "5" is then tried as a name, before
    // "port" matches.
    if (!placeholder) continue;
    char *value = next_token(&cursor);
    if (!value) break;
    args = html_arg_add(args, placeholder, value);
  }
  return args;
}
