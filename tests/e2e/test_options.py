"""Options page: "getopt" reads the daemon's settings once and shows them
through tmpl/option.tmpl; "setopt" sends the submitted settings in one line
and sends the browser back to the panel."""
import os
import socket
import unittest
from urllib.parse import quote

from harness import (CLOSE, HEADER, all_of, contains, lacks, SILENT, SOCKET, Case, E2ETest, answer, connect_error, error_page, get, hold, html,
                     post, redirect, within)

# Every placeholder of the page, so each shows what it was filled with (or
# stands there literally when the reply did not fill it).
OPTION_TMPL = b"U=${UPLOADLIMIT}|D=${DOWNLOADLIMIT}|P=${PORT}|T=${TORRENTACTIVE}|C=${CGI}|U=${UPLOADLIMIT}\n"
TMPL = {"option.tmpl": OPTION_TMPL}
GETOPT = get("action=getopt")


def page(u=None, d=None, p=None, t=None, cgi=b"webpanel.cgi"):
    """The whole options page; None leaves the placeholder as it stands."""
    def field(value, placeholder):
        return placeholder if value is None else html(value)
    u = field(u, b"${UPLOADLIMIT}")
    return (HEADER + b"U=" + u + b"|D=" + field(d, b"${DOWNLOADLIMIT}") + b"|P=" + field(p, b"${PORT}") +
            b"|T=" + field(t, b"${TORRENTACTIVE}") + b"|C=" + cgi + b"|U=" + u + b"\n")


ALL = dict(u="10", d="20", p="6881", t="3")
TEMPLATES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tmpl")
LIMIT = 1.5   # FENLOW_DAEMON_TIMEOUT_MS of fenlowdcgi-e2e (its getopt limit is 0.3 s)
SLACK = 4.0


def getopt_case(name, daemon, out, request=GETOPT):
    return Case(name, request, daemon=daemon, sent=[b"getopt"], tmpl=TMPL, out=out)


class GetOpt(E2ETest):
    def test_reply_tokens(self):
        filler = b"x" * 1000 + b" "
        at_1023 = filler + b"port " + b"1" * (1023 - len(filler) - 5)
        assert len(at_1023) == 1023
        rows = [
            ("one line", b"uploadlimit 10 downloadlimit 20 port 6881 torrentactive 3", ALL),
            ("one per line", b"uploadlimit 10\ndownloadlimit 20\nport 6881\ntorrentactive 3\n", ALL),
            ("other order", b"torrentactive 3\nport 6881\ndownloadlimit 20\nuploadlimit 10", ALL),
            ("runs of separators at both ends", b"\n \n uploadlimit  \n 10\n\ndownloadlimit 20   port\n6881 "
             b"torrentactive 3 \n\n", ALL),
            ("repeated name: last value", b"port 1 uploadlimit 10 port 2\nport 3", dict(u="10", p="3")),
            ("name without value at the end", b"uploadlimit 10 downloadlimit 20 port 6881 torrentactive\n",
             dict(u="10", d="20", p="6881")),
            ("unknown names skipped one token at a time", b"speed 99 foo port 5 bar", dict(p="5")),
            ("name followed by a name", b"uploadlimit port 5 downloadlimit 7", dict(u="port", d="7")),
            ("value that is a name is not a name", b"port torrentactive 4", dict(p="torrentactive")),
            ("CR LF keeps the CR", b"uploadlimit 10\r\nport 6881\r\n", dict(u="10\r", p="6881\r")),
            ("tab is no separator", b"uploadlimit\t10 port 1\tx", dict(p="1\tx")),
            ("names are case-sensitive", b"UPLOADLIMIT 1 Port 2 portx 3 torrentactive 4", dict(t="4")),
            ("newtorrenturl fills nothing",
             b"newtorrenturl http://tracker.example/announce?a=1&b=2 downloadlimit 5", dict(d="5")),
            ("values are escaped", b"uploadlimit <b>&amp;\"x\"' port ${CGI}",
             dict(u="<b>&amp;\"x\"'", p="${CGI}")),
            ("long value made longer by escaping", b"uploadlimit " + b"&" * 1000, dict(u="&" * 1000)),
            ("empty reply", b"", {}),
            ("no recognised name", b"hello world\n", {}),
            ("reply of 1023 bytes", at_1023, dict(p="1" * (1023 - len(filler) - 5))),
            ("longer reply: token cut at byte 1023", at_1023 + b"2345 torrentactive 9",
             dict(p="1" * (1023 - len(filler) - 5))),
            ("longer reply: names after byte 1023 ignored", filler.ljust(1023) + b" port 7\n", {}),
        ]
        self.run_table([getopt_case(name, answer(reply), page(**values)) for name, reply, values in rows])

    def test_single_read(self):
        # Whatever the one read returns is the reply, however the daemon
        # sends it; a daemon that stays silent past the time limit counts as
        # an empty reply.
        self.run_table([
            getopt_case("second piece comes too late", answer(b"port 1 uploadlimit 2", chunks=[7], delay=0.5),
                        page(p="1")),
            getopt_case("answers and stays open", hold(b"port 1"), page(p="1")),
            getopt_case("closes without answering", CLOSE, page()),
            getopt_case("never answers", SILENT, page()),
        ])

    def test_daemon_too_busy_to_accept(self):
        # A daemon alive but not accepting, its listen queue full: the time
        # limit covers connecting too, and the page shows as for an empty
        # reply.
        def held_socket():
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.addCleanup(sock.close)
            return sock

        def fill_listen_queue():
            listener = held_socket()
            listener.bind(SOCKET)
            listener.listen(0)
            for _ in range(64):
                waiting = held_socket()
                waiting.setblocking(False)
                try:
                    waiting.connect(SOCKET)
                except BlockingIOError:
                    return

        self.run_case(Case("listen queue full", GETOPT, tmpl=TMPL, setup=fill_listen_queue,
                           out=page()))

    def test_script_name(self):
        self.run_table([
            getopt_case("escaped", answer(b"port 1"), page(p="1", cgi=b"a&amp;b&lt;c&gt;.cgi"),
                        request=get("action=getopt", script_name="/cgi-bin/a&b<c>.cgi")),
            getopt_case("unset: program name", answer(b"port 1"), page(p="1", cgi=b"fenlowdcgi"),
                        request=get("action=getopt", script_name=None)),
        ])

    def test_template_and_daemon_failures(self):
        self.run_table([
            # The header was written before the daemon was asked; the error
            # page does not repeat it.
            Case("template missing", GETOPT, daemon=answer(b"port 1"), sent=[b"getopt"], tmpl={},
                 out=error_page("Template not found!"), rc=1),
            Case("empty template", GETOPT, daemon=answer(b"port 1"), sent=[b"getopt"], tmpl={"option.tmpl": b""},
                 out=HEADER),
            Case("template is a folder", GETOPT, daemon=answer(b"port 1"), sent=[b"getopt"],
                 tmpl={"option.tmpl/x": b""}, out=error_page("Template not found!"), rc=1),
            Case("daemon not listening", GETOPT, daemon=None, tmpl=TMPL, out=connect_error(retry_url=None), rc=1),
        ])


def setopt(**values):
    return get("&".join(["action=setopt"] + [f"{k}={quote(v, safe='')}" for k, v in values.items()]))


def line(u="", d="", p="", t="", n=""):
    return f"setopt uploadlimit {u} downloadlimit {d} port {p} torrentactive {t} newtorrenturl {n}\n".encode()


class SetOpt(E2ETest):
    def test_lines_sent(self):
        url = "http://tracker.example/announce?a=1&b=%20"
        full = dict(uploadlimit="10", downloadlimit="20", port="6881", torrentactive="3", newtorrenturl=url)
        self.run_table([
            Case("all values", setopt(**full), daemon=answer(), sent=[line("10", "20", "6881", "3", url)],
                 out=redirect()),
            Case("none", setopt(), daemon=answer(),
                 sent=[b"setopt uploadlimit  downloadlimit  port  torrentactive  newtorrenturl \n"], out=redirect()),
            Case("some empty, some absent", setopt(port="1", uploadlimit=""), daemon=answer(), sent=[line(p="1")],
                 out=redirect()),
            Case("posted form", post("action=setopt&uploadlimit=5&downloadlimit=6&port=7&torrentactive=8"
                                     "&newtorrenturl=u"),
                 daemon=answer(), sent=[line("5", "6", "7", "8", "u")], out=redirect()),
            Case("values carried as text", setopt(uploadlimit="-1", port="<&>", torrentactive="é"), daemon=answer(),
                 sent=[line(u="-1", p="<&>", t="é")], out=redirect()),
            # The line is written and the connection closed: no answer is
            # waited for.
            Case("daemon never answers", setopt(port="1"), daemon=SILENT, sent=[line(p="1")], out=redirect()),
            Case("script name unset", get("action=setopt&port=1", script_name=None), daemon=answer(),
                 sent=[line(p="1")], out=redirect("fenlowdcgi")),
            Case("daemon not listening", setopt(port="1"), daemon=None, out=connect_error(), rc=1),
        ])

    def test_refused_values_open_no_connection(self):
        rows = [
            ("blank in port", dict(port="68 81")),
            ("leading blank (plus sign)", dict(uploadlimit=" 10")),
            ("line feed in newtorrenturl", dict(newtorrenturl="http://x/\nsetopt port 1")),
            ("carriage return", dict(downloadlimit="1\r")),
            ("tab", dict(torrentactive="\t3")),
            ("DEL byte", dict(port="1\x7f")),
            ("control byte", dict(uploadlimit="\x01")),
            ("only the last one bad", dict(uploadlimit="1", downloadlimit="2", port="3", torrentactive="4",
                                           newtorrenturl="a b")),
        ]
        cases = []
        for name, values in rows:
            cases.append(Case(f"{name}, daemon up", setopt(**values), daemon=answer(), sent=[], out=redirect()))
            cases.append(Case(f"{name}, no daemon", setopt(**values), daemon=None, out=redirect()))
        self.run_table(cases)

    def test_long_line_is_cut_to_1023_bytes(self):
        def row(length):
            url = "u" * (length - len(line()))
            full = line(n=url)
            assert len(full) == length
            return Case(f"line of {length}", setopt(newtorrenturl=url), daemon=answer(), sent=[full[:1023]],
                        out=redirect())
        # 1023 bytes keep their line feed; from 1024 on it is lost.
        self.run_table([row(1022), row(1023), row(1024), row(1025), row(3000)])



class SavedSettings(E2ETest):
    """The shipped form: "saveopt" sends the same line, waits for the
    daemon's word and comes back to the settings page, which shows it with
    the URL for new torrents and the feed's last word."""

    SHOWN = {"option.tmpl": b"<${NOTICE}|${NEWTORRENTURL}|${FEED}|P=${PORT}>"}

    def test_saved_then_shown(self):
        settings = b"uploadlimit 1\ndownloadlimit 2\nport 6881\ntorrentactive 3\nnewtorrenturl http://f/x?a&b\n"
        self.run_table([
            Case("saved", post("action=saveopt&port=99999&torrentactive=4&newtorrenturl=-"),
                 daemon=answer(b"ok; refused: port\n"), sent=[line(p="99999", t="4", n="-")],
                 out=redirect("webpanel.cgi?action=getopt")),
            Case("shown", GETOPT, tmpl=self.SHOWN, sent=[b"getopt", b"summary"],
                 daemon=[answer(settings), answer(b"notice\tsetopt\tok; refused: port\n"
                                                  b"feed\t0\t2\tfeed http://f/x: 404 Not Found\n")],
                 out=contains(b'<<p class="notice good" role="status"><strong>Settings:</strong> saved. Not taken, '
                              b"as the value is not valid: port.</p>|http://f/x?a&amp;b|The feed's last word, at 01.01.1970 00:00",
                              b": feed http://f/x: 404 Not Found. Torrents it brought since the daemon started: 2.|"
                              b"P=6881>")),
            Case("no URL, no feed", GETOPT, tmpl=self.SHOWN, sent=[b"getopt", b"summary"],
                 daemon=[answer(b"port 1\nnewtorrenturl \n"), answer(b"notice\tsetopt\tno change\n")],
                 out=contains(b"<strong>Settings:</strong> nothing changed.</p>||No URL set: the daemon looks at no "
                              b"feed.|P=1>")),
            # While the schedule's pair holds, the page says which pair is in
            # force; the fields keep the options page's own pair.
            Case("the schedule's pair in force", GETOPT, tmpl={"option.tmpl": b"<${LIMITSNOW}|U=${UPLOADLIMIT}>"},
                 sent=[b"getopt", b"summary"],
                 daemon=[answer(settings), answer(b"uploadlimit\t1\nnow\talternative\t100\t200\t0\n")],
                 out=contains(b'<p class="notice now" role="status"><strong>In force now:</strong> download limit '
                              b"200&nbsp;KiB/s, upload limit 100&nbsp;KiB/s, the speed schedule&rsquo;s pair. The two "
                              b"limits below hold outside the schedule&rsquo;s hours", b"|U=1>")),
            Case("the normal pair in force", GETOPT, tmpl={"option.tmpl": b"<${LIMITSNOW}|U=${UPLOADLIMIT}>"},
                 sent=[b"getopt", b"summary"],
                 daemon=[answer(settings), answer(b"uploadlimit\t1\nnow\tnormal\t1\t2\t0\n")],
                 out=HEADER + b"<|U=1>"),
        ])

    def test_no_form_without_the_daemons_settings(self):
        # The shipped form saves whatever its fields hold: built from no
        # settings it would send empty values. A daemon silent past the
        # limit, or one that closes without a word, gets the error page
        # instead, and the feed's "summary" is not waited for as well.
        shipped = {name: open(os.path.join(TEMPLATES, name), "rb").read() for name in ("option.tmpl", "style.inc")}
        no_form = all_of(lacks(b"<form", b"saveopt", b"Save settings"), contains(b"<h2>Error</h2>"))
        setup, check = within(LIMIT + SLACK)
        self.run_table([
            Case("silent daemon", GETOPT, tmpl=shipped, daemon=SILENT, sent=[b"getopt"], rc=1,
                 out=all_of(no_form, contains(b"The torrent daemon did not answer in time.")),
                 setup=setup, check=check),
            Case("closes without a word", GETOPT, tmpl=shipped, daemon=CLOSE, sent=[b"getopt"], rc=1,
                 out=all_of(no_form, contains(b"closed the connection without telling its settings"))),
            Case("answers", GETOPT, tmpl=shipped, daemon=[answer(b"uploadlimit 1 port 2\n"), answer(b"")],
                 sent=[b"getopt", b"summary"],
                 out=contains(b'<form class="settings" method="post"', b'name="action" value="saveopt"',
                              b'id="uploadlimit" name="uploadlimit" min="0" value="1"')),
        ])


if __name__ == "__main__":
    unittest.main()
