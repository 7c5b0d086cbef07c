/*
 * Judges a request by its headers in two ways: whether the Host it asks for is a name the panel
 * answers to, and whether its origin headers name that same host. Both ways cut host texts with
 * split_authority, whose result points into the caller's text and copies nothing. foreign_host and
 * cross_site_request read the CGI environment and pass the values to host_is_ours and
 * url_matches_host, which decide from their arguments alone. The checks keep no state, so they may
 * run in either order.
 */
#include "request_origin.h"

#include "paths.h"
#include "request.h"

#include <arpa/inet.h>
#include <cstring>
#include <strings.h>

namespace {

// The name is not terminated: it is a slice of the text given to split_authority and is valid only
// as long as that text.
struct Authority {
  const char *name;  // without the brackets of an IPv6 address
  size_t name_length;
  long port;         // -1 when none is given
  bool bracketed;
};

// Splits "name", "name:port", "[v6]" or "[v6]:port" of `length` bytes.
bool split_authority(const char *text, size_t length, Authority *out) {
  const char *end = text + length;
  const char *port_start = nullptr;
  if (length && text[0] == '[') {
    const char *close = static_cast<const char *>(memchr(text, ']', length));
    if (!close) return false;
    *out = Authority{text + 1, static_cast<size_t>(close - text - 1), -1, true};
    if (close + 1 != end) {
      if (close[1] != ':') return false;
      port_start = close + 2;
    }
  } else {
    const char *colon = static_cast<const char *>(memchr(text, ':', length));
    // A second colon means an IPv6 address without brackets, such as "::1", where name and port
    // cannot be told apart.
    if (colon && memchr(colon + 1, ':', static_cast<size_t>(end - colon - 1))) return false;
    *out = Authority{text, static_cast<size_t>((colon ? colon : end) - text), -1, false};
    if (colon) port_start = colon + 1;
  }
  if (out->name_length == 0) return false;
  if (port_start && port_start != end) {  // "name:" has the default port
    long port = 0;
    for (const char *p = port_start; p != end; ++p) {
      if (*p < '0' || *p > '9') return false;
      port = port * 10 + (*p - '0');
      // Checked after each digit, so a long run of digits is refused at its first value above
      // 65535 and cannot overflow.
      if (port > 65535) return false;
    }
    out->port = port;
  }
  return true;
}

// The name must be longer than the suffix: "router.lan" ends with ".lan", but ".lan" alone does
// not count.
bool ends_with(const char *name, size_t length, const char *suffix) {
  size_t suffix_length = strlen(suffix);
  return length > suffix_length && strncasecmp(name + length - suffix_length, suffix, suffix_length) == 0;
}

bool is_ip_address(const Authority &host) {
  char text[64];
  if (host.name_length >= sizeof text) return false;
  // inet_pton needs a terminated text, and the name is a slice, hence the copy.
  memcpy(text, host.name, host.name_length);
  text[host.name_length] = '\0';
  unsigned char address[16];
  return inet_pton(host.bracketed ? AF_INET6 : AF_INET, text, address) == 1;
}

// Whether `allowed` holds the name, or "*"; the empty name matches only "*".
bool in_allowed_list(const char *name, size_t length, const char *allowed) {
  for (const char *item = allowed; *item;) {
    // For "tv.example , *" the first round compares "tv.example" and stops at the comma; this skip
    // then passes the comma and the blank to reach "*".
    item += strspn(item, " \t,");
    size_t item_length = strcspn(item, ",");
    size_t trimmed = item_length;
    while (trimmed && (item[trimmed - 1] == ' ' || item[trimmed - 1] == '\t')) --trimmed;
    if (trimmed == 1 && item[0] == '*') return true;
    if (trimmed && trimmed == length && strncasecmp(item, name, length) == 0) return true;
    item += item_length;
  }
  return false;
}

}  // namespace

bool host_is_ours(const char *host, const char *allowed) {
  Authority authority;
  if (!split_authority(host, strlen(host), &authority)) return in_allowed_list("", 0, allowed);
  if (is_ip_address(authority)) return true;
  // Brackets around something other than an IPv6 address must stop here: "[abc]" has no dot and
  // would pass as a plain local name below.
  if (authority.bracketed) return in_allowed_list("", 0, allowed);
  const char *name = authority.name;
  size_t length = authority.name_length;
  // The index is valid because split_authority refuses an empty name.
  if (name[length - 1] == '.') --length;  // "router.lan." is "router.lan"
  if (length == 0) return in_allowed_list("", 0, allowed);
  if (!memchr(name, '.', length)) return true;
  if (length == 9 && strncasecmp(name, "localhost", 9) == 0) return true;
  static const char *const local_suffixes[] = {".local", ".lan", ".home.arpa", ".internal"};
  for (const char *suffix : local_suffixes)
    if (ends_with(name, length, suffix)) return true;
  return in_allowed_list(name, length, allowed);
}

bool url_matches_host(const char *url, const char *host, long host_default_port) {
  if (!host || !*host) return false;
  long default_port;
  const char *rest;
  if (strncasecmp(url, "http://", 7) == 0) {
    default_port = 80;
    rest = url + 7;
  } else if (strncasecmp(url, "https://", 8) == 0) {
    default_port = 443;
    rest = url + 8;
  } else {
    return false;  // "null" (an opaque origin), file:, extensions, junk
  }
  size_t url_authority_length = strcspn(rest, "/?#");
  // With user information before an "@", split_authority would take it as part of the name, so
  // such a URL never matches.
  if (memchr(rest, '@', url_authority_length)) return false;
  Authority from, to;
  if (!split_authority(rest, url_authority_length, &from) || !split_authority(host, strlen(host), &to))
    return false;
  long from_port = from.port < 0 ? default_port : from.port;
  long to_port = to.port < 0 ? host_default_port : to.port;
  return from.bracketed == to.bracketed && from.name_length == to.name_length &&
         strncasecmp(from.name, to.name, from.name_length) == 0 && from_port == to_port;
}

const char *foreign_host(void) {
  const char *host = qGetenvDefault(nullptr, "HTTP_HOST");
  if (!host || !*host) return nullptr;
  return host_is_ours(host, allowed_host_names) ? nullptr : host;
}

bool cross_site_request(bool headerless_is_foreign) {
  // When this header is present it decides alone, and "same-site" counts as cross-site too.
  if (const char *site = qGetenvDefault(nullptr, "HTTP_SEC_FETCH_SITE"))
    return strcasecmp(site, "same-origin") != 0 && strcasecmp(site, "none") != 0;
  const char *host = qGetenvDefault(nullptr, "HTTP_HOST");
  // The web server sets HTTPS to "on" for a request that came by TLS.
  long default_port = strcasecmp(qGetenvDefault("", "HTTPS"), "on") == 0 ? 443 : 80;
  static const char *const naming_headers[] = {"HTTP_ORIGIN", "HTTP_REFERER"};
  bool named = false;
  for (const char *header : naming_headers) {
    // Each header that is present must match; one mismatch is enough, even when the other one
    // agrees.
    const char *url = qGetenvDefault("", header);
    if (*url && !url_matches_host(url, host, default_port)) return true;
    named = named || *url != '\0';
  }
  return !named && headerless_is_foreign;
}
