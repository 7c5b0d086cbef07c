"""Torrent commands: the command line, the argument rule, the single reply
read and the redirect back to the panel."""
import unittest
from urllib.parse import quote

from harness import CLOSE, Case, E2ETest, answer, get, hold, post, redirect


def cmd(action, name, value):
    """The request for a command with that (unencoded) value."""
    return get(f"action={action}&{name}={quote(value, safe='')}")


class Commands(E2ETest):
    def test_command_lines(self):
        rows = [
            ("start", "id", "1"),
            ("stop", "id", "3"),
            ("close", "id", "42"),
            ("info", "id", "4294967295"),
            ("scrape", "id", "67305985"),
            ("moveup", "id", "7"),
            ("init", "filename", "/var/tmp/upload/x.torrent"),
            ("init", "filename", "/var/tmp/upload/a b.torrent"),
            ("stop", "id", "not-a-number"),
            ("stop", "id", "<&>"),
        ]
        self.run_table([Case(f"{action} {value!r}", cmd(action, name, value), daemon=answer(),
                             sent=[f"{action} {value}".encode()], out=redirect())
                        for action, name, value in rows])

    def test_absent_or_empty_value(self):
        self.run_table([
            Case("start without id", get("action=start"), daemon=answer(), sent=[b"start "], out=redirect()),
            Case("stop with empty id", get("action=stop&id="), daemon=answer(), sent=[b"stop "], out=redirect()),
            Case("init without filename", get("action=init&id=3"), daemon=answer(), sent=[b"init "],
                 out=redirect()),
            Case("init ignores id, start ignores filename", get("action=start&filename=f"), daemon=answer(),
                 sent=[b"start "], out=redirect()),
            Case("plus is a blank", get("action=init&filename=/u/a+b.torrent"), daemon=answer(),
                 sent=[b"init /u/a b.torrent"], out=redirect()),
        ])

    def test_refused_values_open_no_connection(self):
        rows = [
            ("stop", "id", "3 4"),
            ("stop", "id", " 3"),
            ("start", "id", "3\n"),
            ("start", "id", "3\r"),
            ("close", "id", "3\t"),
            ("info", "id", "3\x7f"),
            ("moveup", "id", "\x01"),
            ("init", "filename", "/u/a.torrent\nstop 3"),
            ("init", "filename", "/u/a.torrent\r"),
            ("init", "filename", "/u/a\tb.torrent"),
        ]
        cases = []
        for action, name, value in rows:
            # With a daemon listening it gets no connection; with none the
            # run does not even try (no error page).
            cases.append(Case(f"{action} {value!r}, daemon up", cmd(action, name, value), daemon=answer(),
                              sent=[], out=redirect()))
            cases.append(Case(f"{action} {value!r}, no daemon", cmd(action, name, value), daemon=None,
                              out=redirect()))
        self.run_table(cases)

    def test_magnet_link_posted_by_the_upload_form(self):
        # The upload page's field posts the link as "filename" with "init";
        # its "&" and "=" arrive decoded and reach the daemon as they are.
        link = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=A+B%26C&tr=udp://t.example:80"
        body = "action=init&filename=" + quote(link, safe="")
        self.run_table([
            Case("magnet link", post(body), daemon=answer(), sent=[b"init " + link.encode()], out=redirect()),
            Case("magnet link with a line feed", post(body + "%0Astop%203"), daemon=answer(), sent=[],
                 out=redirect()),
        ])

    def test_reply_handling(self):
        # The reply is read once and never looked at; the run does not wait
        # for the daemon to close when it answered.
        self.run_table([
            Case("closes without answering", get("action=stop&id=3"), daemon=CLOSE, sent=[b"stop 3"],
                 out=redirect()),
            Case("slow answer is waited for", get("action=stop&id=3"), daemon=answer(pause=0.3), sent=[b"stop 3"],
                 out=redirect()),
            Case("one byte, stays open", get("action=stop&id=3"), daemon=hold(b"x"), sent=[b"stop 3"],
                 out=redirect()),
            Case("5000 bytes, stays open", get("action=stop&id=3"), daemon=hold(b"e" * 5000), sent=[b"stop 3"],
                 out=redirect()),
            Case("reply in pieces", get("action=stop&id=3"), daemon=answer(b"z" * 3000, chunks=[1, 1023, 500]),
                 sent=[b"stop 3"], out=redirect()),
            Case("reply text in the page? never", get("action=stop&id=3"),
                 daemon=answer(b"Location: evil\n\n<b>error</b>"), sent=[b"stop 3"], out=redirect()),
        ])

    def test_long_line_is_cut_to_1023_bytes(self):
        def row(length):
            name = "/u/" + "n" * (length - len("init /u/"))
            line = ("init " + name).encode()
            assert len(line) == length
            return Case(f"line of {length}", cmd("init", "filename", name), daemon=answer(),
                        sent=[line[:1023]], out=redirect())
        self.run_table([row(1022), row(1023), row(1024), row(3000)])


if __name__ == "__main__":
    unittest.main()
