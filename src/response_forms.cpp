/*
 * Writes the small CGI answers the pages share, a refusal and a redirect, straight to stdout:
 * header lines first, then the content type, then the HTML. Nothing may be printed before them, or
 * the header lines would land in the body.
 */
#include "response_forms.h"

#include "html.h"
#include "paths.h"
#include "request.h"

#include <cstdio>

const char *script_name(void) {
  const char *name = qCGIname();
  return name && *name ? name : fallback_script_name;
}

void refusal_page(const char *reason, bool link_back) {
  refusal_page_with("403 Forbidden", nullptr, reason, link_back);
}

void refusal_page_with(const char *status, const char *header, const char *reason, bool link_back) {
  printf("Status: %s\n", status);
  // Has to precede qContentType, because the body follows that call directly.
  if (header) printf("%s\n", header);
  qContentType("text/html");
  fputs("<html><head><title>Refused</title></head><body>\n<h1>Refused</h1>\n<p>", stdout);
  html_write(stdout, reason);
  fputs("</p>\n", stdout);
  if (link_back) {
    fputs("<p><a href=\"", stdout);
    html_write(stdout, script_name());
    fputs("\">Open the panel</a></p>\n", stdout);
  }
  fputs("</body></html>\n", stdout);
}

void _qRedirect(const char *location) {
  printf("Location: %s\n", location);
  qContentType("text/html");
  fputs("<html><head><meta http-equiv=\"refresh\" content=\"0; URL=", stdout);
  // Inside the attribute the location needs escaping, unlike in the header line above.
  html_write(stdout, location);
  fputs("\"></head></html>", stdout);
}
