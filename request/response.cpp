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

// Framing is forbidden by the response itself, whatever server passes it on
// (BusyBox httpd adds nothing of its own): a page's own policy cannot say
// this, and a framed question page would let another site trick a click on
// "Remove for good". The templates' <meta> policy is a second, separate
// policy; browsers enforce both, so the two are never merged.
const char response_frame_headers[] =
    "X-Frame-Options: DENY\n"
    "Content-Security-Policy: frame-ancestors 'none'\n";

void qContentType(const char *mimetype) {
  if (header_written) return;
  header_written = true;
  fputs(response_frame_headers, stdout);
  fputs("Content-Type: ", stdout);
  fputs(mimetype, stdout);
  fputs("\n\n", stdout);
}

namespace {

// The error page's own look: the panel's colours, readable on a phone, and
// the panel's navigation, so that a failure is never a dead end.
const char error_style[] =
    "body{margin:0;background:#f3f5f8;color:#1d2430;font:15px/1.45 system-ui,sans-serif}"
    ".top{display:flex;flex-wrap:wrap;align-items:center;gap:.5rem 1rem;padding:.7rem 1rem;background:#1e293b}"
    ".top h1{margin:0;font-size:1.15rem;flex:1 1 auto}.top a{color:#fff}"
    ".top nav a{color:#e2e8f0;margin-right:.6rem}"
    "main{max-width:48rem;margin:0 auto;padding:1rem}"
    ".card{background:#fff;border:1px solid #e2e6ec;border-left:4px solid #b91c1c;border-radius:10px;padding:1rem 1.2rem}"
    ".card h2{margin:0 0 .5rem;color:#b91c1c;font-size:1.1rem}a{color:#1d4ed8}"
    "@media (prefers-color-scheme:dark){body{background:#12161d;color:#e6eaf0}"
    ".card{background:#1b212b;border-color:#2c3440}.card h2{color:#fca5a5}a{color:#93c5fd}}";

void nav_link(const char *cgi, const char *query, const char *text) {
  fputs("<a href=\"", stdout);
  write_escaped(cgi);
  fputs(query, stdout);
  fputs("\">", stdout);
  fputs(text, stdout);
  fputs("</a>", stdout);
}

}  // namespace

void qErrorPage(const char *message, const char *advice, int retry_seconds, const char *retry_url) {
  qContentType("text/html");
  const char *cgi = qCGIname();
  if (!cgi || !*cgi) cgi = "";
  fputs("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">",
        stdout);
  if (retry_seconds > 0) {
    printf("<meta http-equiv=\"refresh\" content=\"%d", retry_seconds);
    if (retry_url) {
      fputs("; url=", stdout);
      write_escaped(retry_url);
    }
    fputs("\">", stdout);
  }
  printf("<title>Error - Torrents</title><style>%s</style></head><body>\n", error_style);
  fputs("<header class=\"top\"><h1>", stdout);
  nav_link(cgi, *cgi ? "" : "?", "Torrents");
  fputs("</h1><nav>", stdout);
  nav_link(cgi, *cgi ? "" : "?", "Status");
  fputs(" | ", stdout);
  nav_link(cgi, "?action=finished", "Finished");
  fputs(" | ", stdout);
  nav_link(cgi, "?action=add", "Upload");
  fputs(" | ", stdout);
  nav_link(cgi, "?action=getopt", "Settings");
  fputs(" | ", stdout);
  nav_link(cgi, "?action=limits", "Limits and schedule");
  fputs("</nav></header>\n<main><section class=\"card\" role=\"alert\"><h2>Error</h2>\n<p>", stdout);
  write_escaped(message);
  fputs("</p>\n", stdout);
  if (advice) {
    fputs("<p>", stdout);
    write_escaped(advice);
    fputs("</p>\n", stdout);
  }
  if (retry_seconds > 0) {
    printf("<p>This page tries again every %d seconds. ", retry_seconds);
    nav_link(retry_url ? retry_url : cgi, retry_url || *cgi ? "" : "?", "Try again now");
    fputs("</p>\n", stdout);
  }
  fputs("</section></main>\n</body></html>\n", stdout);
  qFree();
#ifdef REQUEST_ERROR_HOOK
  if (request_error_hook) request_error_hook();
#endif
  exit(1);
}

void qError(const char *format, ...) {
  char message[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(message, sizeof message, format, args);
  va_end(args);
  qErrorPage(message, nullptr, 0, nullptr);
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
