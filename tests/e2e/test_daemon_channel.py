"""Daemon channel: one connection per command, the exact command bytes, and
the error page when the daemon cannot be reached."""
import socket
import unittest

from harness import (CGI, CLOSE, HEADER, PAGE_TMPL, SOCKET, Case, E2ETest, answer, connect_error, get,
                     status_page)


def stale_socket():
    """A socket file that nobody listens on any more."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(SOCKET)
    s.close()


class Unreachable(E2ETest):
    def test_error_page_alone(self):
        # The error page is the whole response: no Location line, no page
        # text; for getopt, whose page wrote the header first, there is still
        # one header only.
        # A page that only shows is tried again at its own address; after a
        # change the retry goes to the panel's address, never repeating it.
        rows = [
            ("torrent command", "action=stop&id=3", CGI),
            ("init", "action=init&filename=/x.torrent", CGI),
            ("status page, no action", "", None),
            ("status page", "action=status", None),
            ("getopt after its header", "action=getopt", None),
            ("setopt", "action=setopt&uploadlimit=1&downloadlimit=2&port=3&torrentactive=4&newtorrenturl=u", CGI),
        ]
        self.run_table([Case(name, get(query), daemon=None, out=connect_error(retry_url=retry), rc=1, tmpl=PAGE_TMPL)
                        for name, query, retry in rows])

    def test_socket_file_without_listener(self):
        self.run_table([
            Case("stale socket", get("action=stop&id=3"), setup=stale_socket, out=connect_error(), rc=1),
            Case("regular file", get("action=stop&id=3"), files={SOCKET: b""}, out=connect_error(), rc=1),
        ])


class CommandBytes(E2ETest):
    def test_commands_without_line_end(self):
        # The fake daemon answers only after the expected bytes came in; the
        # panel must not wait for anything else before it reads.
        self.run_table([
            Case("status", get("action=status"), daemon=CLOSE, sent=[b"status"], tmpl=PAGE_TMPL,
                 out=status_page()),
            Case("getopt", get("action=getopt"), daemon=answer("port 6881"), sent=[b"getopt"],
                 tmpl={"option.tmpl": b"[${PORT}]"}, out=HEADER + b"[6881]"),
            Case("stop", get("action=stop&id=3"), daemon=answer(), sent=[b"stop 3"]),
        ])


if __name__ == "__main__":
    unittest.main()
