// Response forms shared by the pages.
#pragma once

// The panel's own address for links and redirects: the script name the web
// server reports, or the program's installed name when it reports none
// (links stay relative to the panel's folder and keep working).
const char *script_name(void);

// "Location: <location>\n", the content-type header, then a refresh page.
void _qRedirect(const char *location);

// A request the panel will not serve: "Status: 403 Forbidden", the
// content-type header, then a short page with `reason` (HTML-escaped) and,
// unless `link_back` is false, a link to the panel's own address.
void refusal_page(const char *reason, bool link_back);
