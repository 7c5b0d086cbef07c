"""Every wait on the daemon has an end: a daemon that takes the connection
and then says nothing, or stops in the middle of the status stream, never
holds a page longer than the build's limit (1.5 s for these programs); a
daemon whose listen queue is full does not either. The answer is the error
page in plain words, which tries again by itself."""
import socket
import unittest

from harness import (CGI, PAGE_TMPL, SILENT, SOCKET, Case, E2ETest, entry, get, hold, post, redirect,
                     silent_error, status_page, within)

LIMIT = 1.5   # FENLOW_DAEMON_TIMEOUT_MS of fenlowdcgi-e2e
SLACK = 4.0   # the program's start, and an emulator's


def bounded(name, request, daemon, out, sent, tmpl=PAGE_TMPL, rc=1):
    setup, check = within(LIMIT + SLACK)
    return Case(name, request, daemon=daemon, sent=sent, tmpl=tmpl, out=out, rc=rc, setup=setup, check=check)


class SilentDaemon(E2ETest):
    def test_each_page_ends_within_its_bound(self):
        first = entry(hash=b"\x01", name=b"first", total_size=4096)
        tmpl = dict(PAGE_TMPL, **{"status0.tmpl": b"[${NAME}]"})
        self.run_table([
            # Shown pages are tried again at their own address.
            bounded("status page, nothing sent", get(""), SILENT, silent_error(), [b"status"]),
            # The notice "summary" hands out once is not asked for by a page
            # that will not be shown: it waits for the next one.
            bounded("status page showing the notice, nothing sent", get(""), SILENT, silent_error(), [b"status"],
                    tmpl=dict(PAGE_TMPL, **{"footer.tmpl": b"${NOTICE}</table>\n"})),
            bounded("details page", get("action=details&id=7"), SILENT, silent_error(), [b"details 7"]),
            # The stream stops after one entry: the page ends with what came.
            bounded("status page, silent after one entry", get(""), hold(first), status_page(b"[first]"),
                    [b"status"], tmpl=tmpl, rc=0),
            # A command's reply is awaited no longer than the limit; the
            # redirect follows as ever.
            bounded("torrent command", get("action=stop&id=3"), SILENT, redirect(), [b"stop 3"], rc=0),
            bounded("close from its question", post("action=closetorrent&id=3&data=keep"), SILENT, redirect(),
                    [b"close 3"], rc=0),
        ])

    def test_full_listen_queue(self):
        held = []

        def fill_listen_queue():
            listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            held.append(listener)
            listener.bind(SOCKET)
            listener.listen(0)
            for _ in range(64):
                waiting = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                held.append(waiting)
                waiting.setblocking(False)
                try:
                    waiting.connect(SOCKET)
                except BlockingIOError:
                    return
        setup, check = within(LIMIT + SLACK)
        try:
            self.run_case(Case("status page", get(""), tmpl=PAGE_TMPL, rc=1,
                               setup=lambda: (fill_listen_queue(), setup()),
                               out=silent_error("The torrent daemon did not take the connection."), check=check))
        finally:
            for s in held:
                s.close()


if __name__ == "__main__":
    unittest.main()
