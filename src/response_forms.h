// Response forms shared by the pages.
#pragma once

// The panel's own address for links and redirects: the script name the web
// server reports, or the program's installed name when it reports none
// (links stay relative to the panel's folder and keep working).
const char *script_name(void);

// "Location: <location>\n", the content-type header, then a refresh page.
void _qRedirect(const char *location);
