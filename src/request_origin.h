// Where a request comes from, as far as its headers tell: the host name the
// browser asked for, and whether another site made the browser send it.
#pragma once

#include <cstddef>

// Whether a Host header names this panel: an IP address, localhost, a name
// without a dot, a name under .local, .lan, .home.arpa or .internal, or one
// of `allowed` (comma-separated names, "*" for any). Any other name may be a
// hostile one that resolves to the router (DNS rebinding).
bool host_is_ours(const char *host, const char *allowed);

// Whether `url` (an Origin or a Referer) names the host and port that the
// Host header `host` names; a Host without port means `host_default_port`
// (the port of the scheme the request came by). "null", schemes other than
// http and https, a missing host and anything malformed do not match.
bool url_matches_host(const char *url, const char *host, long host_default_port);

// The request's Host when the panel does not answer to it, else null. A
// request without Host is answered.
const char *foreign_host(void);

// Whether the browser sent this request on another site's behalf: its
// Sec-Fetch-Site says so, or, when it sends none, an Origin or Referer names
// another host or port than Host. A request without any of these (scripts,
// old browsers, but also a foreign page's link that suppresses its Referer
// over plain HTTP) counts as cross-site only with `headerless_is_foreign`.
bool cross_site_request(bool headerless_is_foreign);
