"""The panel against the open web: cross-site requests refused for actions
that change something, foreign host names refused for every action, and the
ceiling on the request body."""
import unittest

from harness import (CLOSE, COMPLETED, HEADER, PAGE_TMPL, UPLOAD, Case, E2ETest, answer, error_page, get,
                     listing_line, post, redirect, status_page, unknown)
from test_status_page import MARCH_5
from test_upload import ADD_TMPL, FORM, TORRENT, arrival, upload

REMOVED = COMPLETED + "film.iso"
UPLOADED = UPLOAD + "old.torrent"
FILES = {REMOVED: b"f", UPLOADED: b"u"}
UNTOUCHED = {REMOVED: True, UPLOADED: True, UPLOAD + "a.torrent": False}
SETOPT = "uploadlimit=10&downloadlimit=20&port=6881&torrentactive=3&newtorrenturl=x"
SETOPT_LINE = b"setopt uploadlimit 10 downloadlimit 20 port 6881 torrentactive 3 newtorrenturl x\n"
STATUS = dict(daemon=CLOSE, sent=[b"status"], tmpl=PAGE_TMPL)


def headers(host="192.168.1.1:8080", site=None, origin=None, referer=None):
    """The request headers a browser sends, as the web server passes them."""
    env = {"HTTP_HOST": host, "HTTP_SEC_FETCH_SITE": site, "HTTP_ORIGIN": origin, "HTTP_REFERER": referer}
    return {k: v for k, v in env.items() if v is not None}


def with_headers(request, **kw):
    request.extra_env.update(headers(**kw))
    return request


def refused(reason, link=True):
    page = (b"Status: 403 Forbidden\n" + HEADER + b"<html><head><title>Refused</title></head><body>\n"
            b"<h1>Refused</h1>\n<p>" + reason + b"</p>\n")
    if link:
        page += b'<p><a href="webpanel.cgi">Open the panel</a></p>\n'
    return page + b"</body></html>\n"


CROSS_SITE = refused(b"This request came from another site. The panel takes changes only from its own pages, "
                     b"so nothing was changed.")


def foreign(host):
    return refused(b"This panel does not answer to the host name &quot;" + host.encode() +
                   b"&quot;: a name outside the local network may be another site&#39;s. To reach the panel by "
                   b"this name, add it to the build setting FENLOW_ALLOWED_HOSTS.", link=False)


def changing_requests():
    """Every kind of request that changes something."""
    return [
        ("statusdel", get("action=statusdel&filename=" + REMOVED)),
        ("finisheddel", post("action=finisheddel&filename=" + REMOVED)),
        ("stop", get("action=stop&id=3")),
        ("moveup", get("action=moveup&id=3")),
        ("init", get("action=init&filename=" + UPLOADED)),
        ("setopt", post(SETOPT, query="action=setopt")),
        ("delete", get("action=delete&filename=" + UPLOADED)),
        ("add with a file", upload("a.torrent")),
        # The file counts, not values of its names elsewhere in the request.
        ("add with a file, binary.length=0 in the query", upload("a.torrent", query="binary.length=0&binary=")),
    ]


# Nothing reaches the daemon, the folders or the log.
def refusal_case(name, request, out):
    return Case(name, request, daemon=answer(), sent=[], files=FILES, exists=UNTOUCHED, log=None, out=out,
                tmpl=PAGE_TMPL)


class CrossSite(E2ETest):
    def test_changing_actions_refused(self):
        ways = [
            ("Sec-Fetch-Site cross-site", dict(site="cross-site")),
            ("Sec-Fetch-Site same-site (another port)", dict(site="same-site")),
            ("Origin of another host", dict(origin="http://evil.example")),
            ("Origin of another port", dict(origin="http://192.168.1.1:8081")),
            ("Referer of another host", dict(referer="http://evil.example/page?x=1")),
        ]
        self.run_table([refusal_case(f"{action}, {way}", with_headers(request, **kw), CROSS_SITE)
                        for way, kw in ways for action, request in changing_requests()])

    def test_how_a_request_counts_as_cross_site(self):
        stop = lambda **kw: with_headers(get("action=stop&id=3"), **kw)  # noqa: E731
        self.run_table([refusal_case(name, request, CROSS_SITE) for name, request in [
            ("Sec-Fetch-Site decides over a matching Origin",
             stop(site="cross-site", origin="http://192.168.1.1:8080")),
            ("an unknown Sec-Fetch-Site value", stop(site="bogus")),
            ("Origin null (sandboxed frame, data: page)", stop(origin="null")),
            ("Origin of another scheme's default port", stop(host="192.168.1.1", origin="https://192.168.1.1")),
            ("matching Origin, foreign Referer",
             stop(origin="http://192.168.1.1:8080", referer="http://evil.example/")),
            ("Referer with a user part naming the panel", stop(referer="http://192.168.1.1:8080@evil.example/")),
            ("Referer whose host only begins like the panel's",
             stop(referer="http://192.168.1.1:8080.evil.example/")),
            ("Origin but no Host to compare with", stop(host=None, origin="http://192.168.1.1:8080")),
        ]])

    def test_allowed_requests_behave_as_before(self):
        def stop(**kw):
            return Case(str(kw), with_headers(get("action=stop&id=3"), **kw), daemon=answer(), sent=[b"stop 3"],
                        out=redirect())
        self.run_table([
            stop(site="same-origin"),
            stop(site="none"),  # typed into the address bar, a bookmark
            stop(origin="http://192.168.1.1:8080", referer="http://192.168.1.1:8080/cgi-bin/webpanel.cgi?x"),
            stop(host="Router.LAN", origin="http://router.lan:80"),
            stop(host="[::1]:8080", referer="http://[::1]:8080/"),
            stop(host="192.168.1.1:443", origin="https://192.168.1.1"),
            Case("over TLS, Host without port",
                 with_headers(get("action=stop&id=3", extra_env={"HTTPS": "on"}), host="router", origin="https://router"),
                 daemon=answer(), sent=[b"stop 3"], out=redirect()),
            stop(host=None),  # curl, scripts, old browsers: no headers at all
            Case("same-origin removal", with_headers(get("action=statusdel&filename=" + REMOVED), site="same-origin"),
                 files={REMOVED: b"f"}, exists={REMOVED: False}, log=f"DEL {REMOVED}\n", out=status_page(),
                 **STATUS),
            Case("same-origin settings", with_headers(post(SETOPT, query="action=setopt"),
                                                     origin="http://192.168.1.1:8080"),
                 daemon=answer(), sent=[SETOPT_LINE], out=redirect()),
            Case("same-origin upload", with_headers(upload("a.torrent"), site="same-origin"),
                 tmpl=ADD_TMPL, exists={UPLOAD + "a.torrent": True},
                 out=lambda t, out: t.assertIn(arrival("a.torrent", "a.torrent"), out)),
        ])

    def test_pages_that_only_show_open_from_anywhere(self):
        evil = dict(site="cross-site", origin="http://evil.example", referer="http://evil.example/")
        self.run_table([
            Case("status page", with_headers(get(""), **evil), out=status_page(listing=listing_line("keep.iso", "5.3.2008 09:07")),
                 files={COMPLETED + "keep.iso": (b"k", MARCH_5)}, **STATUS),
            Case("options page", with_headers(get("action=getopt"), **evil), daemon=answer(b"port 6881"),
                 sent=[b"getopt"], tmpl={"option.tmpl": b"P=${PORT}"}, out=HEADER + b"P=6881"),
            Case("upload page without a file", with_headers(get("action=add"), **evil), tmpl=ADD_TMPL,
                 out=lambda t, out: t.assertTrue(out.startswith(HEADER + FORM))),
            Case("upload form with an empty file field", with_headers(upload("", b""), **evil), tmpl=ADD_TMPL,
                 out=lambda t, out: t.assertTrue(out.startswith(HEADER + FORM))),
            Case("unknown action", with_headers(get("action=x"), **evil), daemon=answer(), sent=[], out=unknown("x")),
        ])


class HostNames(E2ETest):
    def test_foreign_names_refused_for_every_action(self):
        rows = [("evil.example.com", get("")), ("rebind.evil.example:8080", get("action=getopt")),
                ("router.lan.evil.example", get("action=add")),
                ("evil.example.", get("action=statusdel&filename=" + REMOVED)),
                ("<b>x.example</b>", get("action=stop&id=3"))]
        # Even with every header of a same-origin request.
        self.run_table([refusal_case(host, with_headers(request, host=host, site="same-origin"),
                                     foreign(host.replace("<", "&lt;").replace(">", "&gt;")))
                        for host, request in rows])

    def test_local_and_allowed_names_served(self):
        hosts = ["192.168.1.1", "10.0.0.1:8080", "[fe80::1]", "[::1]:80", "localhost", "LOCALHOST:8080", "router",
                 "router.", "nas.lan", "box.local", "nas.home.arpa", "x.y.internal", "panel.example.com",
                 "nas.example.org:8443", None, ""]
        self.run_table([Case(repr(host), with_headers(get(""), host=host), out=status_page(), **STATUS)
                        for host in hosts])


class BodyCeiling(E2ETest):
    LIMIT = 16 * 1024 * 1024

    def test_larger_body_refused_unread(self):
        # No body is sent at all: reading any of it would end in "shorter
        # than CONTENT_LENGTH" instead.
        def too_large(length):
            return error_page(f"The request body of {length} bytes is too large: this panel takes at most "
                              f"{self.LIMIT} bytes.")
        self.run_table([
            Case(str(length), post(b"", query="action=setopt", content_length=length), daemon=answer(), sent=[],
                 out=too_large(length), rc=1)
            for length in (self.LIMIT + 1, 300 * 1024 * 1024, 10 ** 30)
        ])

    def test_body_of_the_limit_taken(self):
        framing = len(upload("a.torrent", b"").body)
        data = bytes(range(256)) * ((self.LIMIT - framing) // 256) + b"x" * ((self.LIMIT - framing) % 256)
        request = upload("a.torrent", data)
        self.assertEqual(len(request.body), self.LIMIT)
        result = self.run_case(Case("16 MiB", request, tmpl=ADD_TMPL, exists={UPLOAD + "a.torrent": True},
                                    out=lambda t, out: t.assertIn(arrival("a.torrent", "a.torrent", len(data)), out)))
        with open(UPLOAD + "a.torrent", "rb") as f:
            self.assertEqual(f.read(), data)
        self.assertEqual(result.rc, 0)


if __name__ == "__main__":
    unittest.main()
