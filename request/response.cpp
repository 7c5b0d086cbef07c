// Response helpers of the request library: header, error page, script name.
#include "request_internal.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

bool header_written = false;
char script_name[1024];

// The error page carries outside text (file names, for one), so the message
// is escaped here; the library stays free of the panel's own helpers.
void write_escaped(const char *text) {
  for (const char *run = text;;) {
    size_t plain = strcspn(run, "&<>\"'");
    fwrite(run, 1, plain, stdout);
    run += plain;
    switch (*run) {
      case '\0': return;
      case '&': fputs("&amp;", stdout); break;
      case '<': fputs("&lt;", stdout); break;
      case '>': fputs("&gt;", stdout); break;
      case '"': fputs("&quot;", stdout); break;
      default: fputs("&#39;", stdout); break;
    }
    ++run;
  }
}

}  // namespace

bool content_type_written(void) { return header_written; }

#ifdef REQUEST_ERROR_HOOK
// Only the fuzz build defines this: it decodes many requests in one process,
// so a failed decode hands control back to the harness (which must not
// return here) instead of ending the process.
void (*request_error_hook)(void) = nullptr;
#endif

void qContentType(const char *mimetype) {
  if (header_written) return;
  header_written = true;
  printf("Content-Type: %s%c%c", mimetype, '\n', '\n');
}

void qError(const char *format, ...) {
  char message[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(message, sizeof message, format, args);
  va_end(args);

  qContentType("text/html");
  fputs("<html><head><title>Error</title></head><body>\n<h1>Error</h1>\n<p>", stdout);
  write_escaped(message);
  fputs("</p>\n</body></html>\n", stdout);
  qFree();
#ifdef REQUEST_ERROR_HOOK
  if (request_error_hook) request_error_hook();
#endif
  exit(1);
}

const char *qCGIname(void) {
  const char *path = getenv("SCRIPT_NAME");
  if (!path) return nullptr;
  const char *slash = strrchr(path, '/');
  const char *backslash = strrchr(path, '\\');
  const char *start = path;
  if (slash && slash + 1 > start) start = slash + 1;
  if (backslash && backslash + 1 > start) start = backslash + 1;
  while (*start == ' ' || *start == '\t') ++start;
  size_t length = strlen(start);
  while (length && (start[length - 1] == ' ' || start[length - 1] == '\t')) --length;
  if (length >= sizeof script_name) length = sizeof script_name - 1;
  memcpy(script_name, start, length);
  script_name[length] = '\0';
  return script_name;
}

char *qURLencode(const char *str) {
  static const char hex[] = "0123456789abcdef";
  size_t length = strlen(str);
  char *encoded = static_cast<char *>(malloc(length * 3 + 1));
  if (!encoded) qError("Out of memory.");
  char *out = encoded;
  for (const unsigned char *in = reinterpret_cast<const unsigned char *>(str); *in; ++in) {
    unsigned char c = *in;
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 strchr("@./\\-_:", c) != nullptr;
    if (plain) {
      *out++ = static_cast<char>(c);
    } else {
      *out++ = '%';
      *out++ = hex[c >> 4];
      *out++ = hex[c & 15];
    }
  }
  *out = '\0';
  return encoded;
}
