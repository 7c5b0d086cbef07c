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
// The same page with another status line ("405 Method Not Allowed") and,
// unless null, one more header line before the content-type header.
void refusal_page_with(const char *status, const char *header, const char *reason, bool link_back);
