"""What the panel adds to the status page for a template set that asks for
it: a filter by state, a name search, a pause of the automatic refresh, the
totals, the limits and the outcome of the last change (the daemon's
"summary", asked only when the footer shows it). Without these placeholders
and parameters the page is the same as ever (test_status_page)."""
import struct
import unittest

from harness import (all_of, CGI, COMPLETED_LINE, HEADER, PAGE_END, Case, E2ETest, answer, contains, entry, get, lacks,
                     status_page)

ROW = b"[${NAME}|${STATE}|${PHASE}|${TOGGLE}]"
HEADER_TMPL = b'<head><meta http-equiv="refresh" content="5">\n<title>t</title></head><table>'
TMPL = {"header.tmpl": HEADER_TMPL, "status4.tmpl": ROW, "status8.tmpl": ROW, "status32.tmpl": ROW,
        "error9.tmpl": ROW, "footer.tmpl": b"</table>{${FILTERS}}{${SEARCH}}{${REFRESH}}{${TOTALS}}{${EMPTY}}"}
COLUMNS_TMPL = dict(TMPL, **{"header.tmpl": HEADER_TMPL + b"<thead><tr>${COLUMNS}</tr></thead>"})
SUMMARY_TMPL = dict(TMPL, **{"footer.tmpl": b"</table>{${NOTICE}}{${LIMITS}}"})

DEBIAN = entry(hash=b"\x01", status=4, name=b"Debian netinst", total_size=1 << 30, rate_dl=100.0, rate_ul=1.5)
MAGNET = entry(hash=b"\x02", status=4, name=b"magnet one", total_size=0)
BUNNY = entry(hash=b"\x03", status=8, name=b"Big Buck Bunny", total_size=1 << 20, rate_ul=20.0)
ARCH = entry(hash=b"\x04", status=32, name=b"arch & co", total_size=1 << 20)
FAILED = entry(hash=b"\x05", status=32, error=9, error_string=b"404", name=b"ubuntu", total_size=1 << 20)
ALL = DEBIAN + MAGNET + BUNNY + ARCH + FAILED


def view(query, out, daemon=ALL, tmpl=TMPL, sent=(b"status",)):
    return Case(query or "none", get(query), daemon=answer(daemon) if not isinstance(daemon, list) else daemon,
                sent=list(sent), tmpl=tmpl, out=out)


class Rows(E2ETest):
    def test_state_phase_and_the_one_button(self):
        self.run_table([view("", contains(
            b"[Debian netinst|downloading||<a class=\"btn stop\" href=\"webpanel.cgi?action=stop&amp;id=1\" "
            b"aria-label=\"Stop Debian netinst\">Stop</a>]",
            b"[magnet one|downloading|fetching metadata|",
            b"[Big Buck Bunny|seeding||<a class=\"btn stop\"",
            b"[arch &amp; co|stopped||<a class=\"btn start\" href=\"webpanel.cgi?action=start&amp;id=4\" "
            b"aria-label=\"Start arch &amp; co\">Start</a>]",
            # An error row tells its state apart; stopped, it offers Start.
            b"[ubuntu|stopped||<a class=\"btn start\""))])

    def test_queued_and_the_ratio_for_people(self):
        # "${RATIO}" keeps the template set's "nan" and "inf"; "${RATIOTEXT}"
        # says a dash and infinity. A queued torrent says what it waits for.
        row = b"[${NAME}|${PHASE}|${RATIO}|${RATIOTEXT}]"
        tmpl = dict(TMPL, **{"status64.tmpl": row, "status8.tmpl": row, "status4.tmpl": row})
        self.run_table([view("", contains(
            b"[queued|waiting for a free slot|nan|&ndash;]",
            b"[seed||inf|&infin;]",
            b"[half|waiting for a free slot &middot; 2 of 3 files chosen|0.50|0.50]"),
            daemon=entry(hash=b"\x01", status=64, name=b"queued") +
            entry(hash=b"\x02", status=8, name=b"seed", uploaded=5000, total_size=10) +
            entry(hash=b"\x03", status=64, name=b"half", uploaded=1000, downloaded=2000, total_size=10,
                  edit=lambda stat, info: struct.pack_into("<i", info, 2112, 0x40000000 | 2 << 8)),  # 2 chosen
            tmpl=tmpl)])


class Filters(E2ETest):
    def test_filter_and_search(self):
        self.run_table([
            view("", contains(b'{<a href="webpanel.cgi" class="here" aria-current="page">All (5)</a>',
                              b'<a href="webpanel.cgi?state=downloading">Downloading (2)</a>',
                              b'<a href="webpanel.cgi?state=seeding">Seeding (1)</a>',
                              b'<a href="webpanel.cgi?state=stopped">Stopped (1)</a>',
                              b'<a href="webpanel.cgi?state=errors">With errors (1)</a>}',
                              b"{5 torrents &middot; &darr;&thinsp;100.00&nbsp;KiB/s &middot; "
                              b"&uarr;&thinsp;21.50&nbsp;KiB/s}{}")),
            view("state=stopped", all_of(contains(b"[arch &amp; co|"), lacks(b"[ubuntu|", b"[Debian"))),
            view("state=errors", all_of(contains(b"[ubuntu|"), lacks(b"[arch"))),
            view("q=BUNNY", all_of(contains(b"[Big Buck Bunny|"), lacks(b"[Debian", b"[arch"))),
            view("state=seeding&q=debian",
                 contains(b"{<p class=\"none\">No torrent matches. <a href=\"webpanel.cgi\">Show all torrents</a></p>}")),
            view("state=unknown", contains(b"[Debian", b"[ubuntu")),  # an unknown filter shows all
            view("", contains(b"{<p class=\"none\">The daemon holds no torrents.</p>}"), daemon=b""),
        ])

    def test_pause(self):
        self.run_table([
            # Paused: the header's refresh is left out, the search form shown,
            # and every link keeps the pause.
            view("pause=1&q=arch%20%26", all_of(
                lambda t, out: t.assertTrue(out.startswith(HEADER + b"<head><title>t</title></head><table>")),
                contains(b'<a href="webpanel.cgi?q=arch%20%26&amp;pause=1" class="here"',
                         b'<input type="search" id="find" name="q" value="arch &amp;">',
                         b'<input type="hidden" name="pause" value="1">',
                         b'{<a href="webpanel.cgi?q=arch%20%26">Resume the automatic refresh</a>}'))),
            view("state=seeding", all_of(
                lambda t, out: t.assertTrue(out.startswith(HEADER + HEADER_TMPL)),
                contains(b'{<a href="webpanel.cgi?state=seeding&amp;pause=1#find">Find by name</a>}',
                         b'{<a href="webpanel.cgi?state=seeding&amp;pause=1">Pause the automatic refresh</a>}'))),
        ])


class Summary(E2ETest):
    def test_asked_only_when_the_footer_shows_it(self):
        summary = b"notice\tstop\tok stopped Debian\nuploadlimit\t200\ndownloadlimit\t0\n"
        self.run_table([
            view("", contains(b'{<p class="notice good" role="status"><strong>Stop:</strong> ok stopped Debian</p>}'
                              b"{Download limit: none &middot; Upload limit: 200&nbsp;KiB/s}"),
                 daemon=[answer(b""), answer(summary)], tmpl=SUMMARY_TMPL, sent=[b"status", b"summary"]),
            view("", contains(b'<p class="notice bad" role="status"><strong>Start:</strong> not started: file '
                              b"removed</p>"),
                 daemon=[answer(b""), answer(b"notice\tstart\tnot started: file removed\n")], tmpl=SUMMARY_TMPL,
                 sent=[b"status", b"summary"]),
            # The pair in force: the schedule's, said to be its and until
            # when (the test's time zone is UTC), or the normal one.
            view("", contains(b"{Download limit: 200&nbsp;KiB/s &middot; Upload limit: 100&nbsp;KiB/s (the "
                              b"schedule&rsquo;s pair until Thu 18:00)}"),
                 daemon=[answer(b""), answer(b"uploadlimit\t0\ndownloadlimit\t0\n"
                                             b"now\talternative\t100\t200\t64800\n")],
                 tmpl=SUMMARY_TMPL, sent=[b"status", b"summary"]),
            view("", contains(b"{Download limit: 20&nbsp;KiB/s &middot; Upload limit: none}"),
                 daemon=[answer(b""), answer(b"uploadlimit\t0\ndownloadlimit\t20\nnow\tnormal\t0\t20\t0\n")],
                 tmpl=SUMMARY_TMPL, sent=[b"status", b"summary"]),
            # A daemon that answers "status" and closes on "summary": nothing to add.
            view("", contains(b"{}{}"), daemon=[answer(b"")], tmpl=SUMMARY_TMPL, sent=[b"status", b"summary"]),
        ])


class Sorting(E2ETest):
    """The order rides in the address, is asked of the daemon as one of a
    fixed set, and every link of the page keeps it."""

    def test_order_asked_of_the_daemon_and_kept(self):
        self.run_table([
            view("sort=size&dir=desc", all_of(contains(
                # A first click orders names ascending and figures largest first.
                b'<th><a class="sort" href="webpanel.cgi?sort=name">Torrent</a> '
                b'<a class="sort" href="webpanel.cgi?sort=added">added</a></th>',
                b'<a class="sort" href="webpanel.cgi?sort=progress&amp;dir=desc">Progress</a>',
                b'<th aria-sort="descending"><a class="sort" href="webpanel.cgi?sort=size">Size&nbsp;&#9660;</a></th>',
                b'<th>Peers</th>',
                b'<a href="webpanel.cgi?state=seeding&amp;sort=size&amp;dir=desc">Seeding (1)</a>',
                b'{<a href="webpanel.cgi?sort=size&amp;dir=desc&amp;pause=1">Pause the automatic refresh</a>}'),
                lacks(b"${COLUMNS}")),
                tmpl=COLUMNS_TMPL, sent=(b"status size desc",)),
            view("sort=added&state=stopped&pause=1", contains(
                b'<th aria-sort="ascending"><a class="sort" href="webpanel.cgi?state=stopped&amp;sort=name&amp;pause=1">'
                b'Torrent</a> <a class="sort" href="webpanel.cgi?state=stopped&amp;sort=added&amp;dir=desc&amp;pause=1">'
                b'added&nbsp;&#9650;</a></th>'),
                tmpl=COLUMNS_TMPL, sent=(b"status added asc",)),
            # Anything but a known word is the daemon's own order; without
            # "${COLUMNS}" the header is copied as it is.
            view("sort=size%20desc&dir=desc", lambda t, out: t.assertTrue(out.startswith(HEADER + HEADER_TMPL)),
                 sent=(b"status",)),
            view("sort=eta", contains(b'<th><a class="sort" href="webpanel.cgi?sort=size&amp;dir=desc">Size</a></th>'),
                 tmpl=COLUMNS_TMPL, sent=(b"status",)),
        ])


if __name__ == "__main__":
    unittest.main()
