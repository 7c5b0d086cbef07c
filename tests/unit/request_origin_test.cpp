// Host names the panel answers to, and Origin/Referer against Host: the
// parsing corners the end-to-end rows do not reach.
#include "request_origin.h"

#include "support.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(RequestOrigin, HostNames) {
  const struct {
    const char *host, *allowed;
    bool ours;
  } cases[] = {
      {"127.0.0.1", "", true},
      {"[::ffff:192.168.1.1]:8080", "", true},
      {"router:", "", true},             // empty port: the default one
      {"127.1", "", false},              // not a dotted quad, and it has a dot
      {"1.2.3.4.5", "", false},
      {"localhost.evil.example", "", false},
      {"evil.example.lan", "", true},    // under .lan, as a local name is
      {"lan", "", true},                 // no dot
      {".lan", "", false},               // nothing under the suffix
      {"evil.example.local.", "", true},
      {"evil.examplelan", "", false},
      {"a:b:c", "", false},              // IPv6 without brackets
      {"[::1", "", false},
      {"[::1]x", "", false},
      {"[router.lan]", "", false},       // brackets hold addresses only
      {":8080", "", false},
      {"router:99999", "", false},
      {"router:8a", "", false},
      {"Panel.Example.COM:443", " panel.example.com , nas.example.org", true},
      {"nas.example.org", "panel.example.com,nas.example.org", true},
      {"example.org", "panel.example.com,nas.example.org", false},
      {"panel.example.co", "panel.example.com", false},
      {"anything.example", "*", true},
      {"a:b:c", "*", true},
      {"evil.example", "", false},
  };
  for (const auto &c : cases) EXPECT_EQ(host_is_ours(c.host, c.allowed), c.ours) << c.host << " / " << c.allowed;
}

TEST(RequestOrigin, UrlAgainstHost) {
  const struct {
    const char *url, *host;
    long default_port;
    bool same;
  } cases[] = {
      {"http://router:8080/cgi-bin/x?a=b", "router:8080", 80, true},
      {"HTTP://ROUTER:8080", "router:8080", 80, true},
      {"http://router:8080?x", "router:8080", 80, true},
      {"http://router:8080#x", "router:8080", 80, true},
      {"http://router:080", "router", 80, true},
      {"https://router", "router", 443, true},
      {"https://router", "router", 80, false},
      {"http://[::1]:8080/", "[::1]:8080", 80, true},
      {"http://[::1]:8080/", "[::2]:8080", 80, false},
      {"http://router:8080/", "router:8081", 80, false},
      {"http://router.evil/", "router", 80, false},
      {"http://evil@router/", "router", 80, false},
      {"ftp://router/", "router", 80, false},
      {"null", "router", 80, false},
      {"http://", "router", 80, false},
      {"//router/", "router", 80, false},
      {"http://router/", "", 80, false},
      {"http://router/", nullptr, 80, false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(url_matches_host(c.url, c.host, c.default_port), c.same) << c.url << " / " << (c.host ? c.host : "-");
}

// Which headers decide, and what a request with none of them is under
// either setting of FENLOW_ORIGIN_REQUIRED.
TEST(RequestOrigin, CrossSiteDecision) {
  const struct {
    const char *site, *origin, *referer;
    bool foreign_if_headerless_allowed, foreign_if_origin_required;
  } cases[] = {
      {nullptr, nullptr, nullptr, false, true},
      {nullptr, "", "", false, true},  // empty values name nothing
      {"same-origin", nullptr, nullptr, false, false},
      {"none", nullptr, "http://evil.example/", false, false},  // the browser's word decides
      {"same-site", nullptr, nullptr, true, true},
      {nullptr, "http://router:8080", nullptr, false, false},
      {nullptr, nullptr, "http://router:8080/x", false, false},
      {nullptr, "http://router:8080", "http://evil.example/", true, true},
      {nullptr, "null", nullptr, true, true},
  };
  set_env("HTTP_HOST", "router:8080");
  for (const auto &c : cases) {
    set_env("HTTP_SEC_FETCH_SITE", c.site);
    set_env("HTTP_ORIGIN", c.origin);
    set_env("HTTP_REFERER", c.referer);
    SCOPED_TRACE(std::string(c.site ? c.site : "-") + " / " + (c.origin ? c.origin : "-") + " / " +
                 (c.referer ? c.referer : "-"));
    EXPECT_EQ(cross_site_request(false), c.foreign_if_headerless_allowed);
    EXPECT_EQ(cross_site_request(true), c.foreign_if_origin_required);
  }
  for (const char *name : {"HTTP_HOST", "HTTP_SEC_FETCH_SITE", "HTTP_ORIGIN", "HTTP_REFERER"}) set_env(name, nullptr);
}

}  // namespace
