#include "response_forms.h"

#include "html.h"
#include "paths.h"
#include "request.h"

#include <cstdio>

const char *script_name(void) {
  const char *name = qCGIname();
  return name && *name ? name : fallback_script_name;
}

void _qRedirect(const char *location) {
  printf("Location: %s\n", location);
  qContentType("text/html");
  fputs("<html><head><meta http-equiv=\"refresh\" content=\"0; URL=", stdout);
  html_write(stdout, location);
  fputs("\"></head></html>", stdout);
}
