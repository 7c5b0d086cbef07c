"""Removals: "statusdel" for finished downloads, "delete" for uploads, and
the deletion log."""
import os
import resource
import signal
import stat
import unittest

from harness import (CLOSE, COMPLETED, HEADER, LOG, LOG_DIR, PAGE_TMPL, REFUSED_COMPLETED_PATHS, ROOT, UPLOAD, Case,
                     E2ETest, contains, connect_error, get, lacks, listing_line, status_page, url_encode)
from test_status_page import MARCH_5


def statusdel(path=None, **kw):
    """The request a removal link makes (the path URL-encoded as in the link)."""
    query = "action=statusdel" if path is None else "action=statusdel&filename=" + url_encode(path).decode()
    return get(query, **kw)


def delete(path=None):
    query = "action=delete" if path is None else "action=delete&filename=" + url_encode(path).decode()
    return get(query)


STATUS = dict(daemon=CLOSE, sent=[b"status"], tmpl=PAGE_TMPL)
KEEP = COMPLETED + "keep.iso"
KEEP_LINE = listing_line("keep.iso", "5.3.2008 09:07")


def log_is_still_the_link(test, result):
    test.assertEqual(os.readlink(LOG), UPLOAD + "other.txt")


class DownloadRemoval(E2ETest):
    def test_accepted(self):
        self.run_table([
            Case("blank in the name", statusdel(COMPLETED + "a b.iso"), files={COMPLETED + "a b.iso": b"x"},
                 exists={COMPLETED + "a b.iso": False}, log=f"DEL {COMPLETED}a b.iso\n",
                 out=status_page(), **STATUS),
            Case("others stay listed", statusdel(COMPLETED + "x&y z.iso"),
                 files={COMPLETED + "x&y z.iso": b"x", KEEP: (b"k", MARCH_5)},
                 exists={COMPLETED + "x&y z.iso": False, KEEP: True}, log=f"DEL {COMPLETED}x&y z.iso\n",
                 out=status_page(listing=KEEP_LINE), **STATUS),
            Case("appended to an existing log", statusdel(COMPLETED + "b.iso"),
                 files={COMPLETED + "b.iso": b"x", LOG: b"CGI /old\n"}, exists={COMPLETED + "b.iso": False},
                 log=f"CGI /old\nDEL {COMPLETED}b.iso\n", out=status_page(), **STATUS),
            Case("symbolic link removed, not its target", statusdel(COMPLETED + "link.iso"),
                 files={UPLOAD + "target.iso": b"t"},
                 setup=lambda: os.symlink(UPLOAD + "target.iso", COMPLETED + "link.iso"),
                 exists={COMPLETED + "link.iso": False, UPLOAD + "target.iso": True},
                 log=f"DEL {COMPLETED}link.iso\n", out=status_page(), **STATUS),
            Case("a folder: logged, unlink fails", statusdel(COMPLETED + "sub"), files={COMPLETED + "sub/f": b""},
                 exists={COMPLETED + "sub/f": True}, log=f"DEL {COMPLETED}sub\n", out=status_page(), **STATUS),
            Case("missing log folder", statusdel(COMPLETED + "c.iso"), files={COMPLETED + "c.iso": b"x"},
                 log_dir=False, exists={COMPLETED + "c.iso": False, LOG_DIR: False}, log=None,
                 out=status_page(), **STATUS),
            Case("a link at the log's name: refused, its target untouched", statusdel(COMPLETED + "e.iso"),
                 files={COMPLETED + "e.iso": b"x", UPLOAD + "other.txt": b"kept\n"},
                 setup=lambda: os.symlink(UPLOAD + "other.txt", LOG),
                 exists={COMPLETED + "e.iso": False}, log=b"kept\n", check=log_is_still_the_link,
                 out=status_page(), **STATUS),
            Case("daemon down: removed and logged, then the error page", statusdel(COMPLETED + "d.iso"),
                 files={COMPLETED + "d.iso": b"x"}, exists={COMPLETED + "d.iso": False},
                 log=f"DEL {COMPLETED}d.iso\n", out=connect_error(), rc=1,
                 # with no umask to mend it, the log is created readable by all, writable by its owner only
                 preexec=lambda: os.umask(0), check=lambda test, result: test.assertEqual(
                     stat.S_IMODE(os.stat(LOG).st_mode), 0o644)),
        ])

    def test_repeated_request_logs_again(self):
        target = COMPLETED + "again.iso"
        line = f"DEL {target}\n"
        self.run_table([
            Case("first", statusdel(target), files={target: b"x"}, exists={target: False}, log=line,
                 out=status_page(), **STATUS),
            Case("reload", statusdel(target), reset=False, exists={target: False}, log=line * 2,
                 out=status_page(), **STATUS),
        ])

    def test_refused_paths(self):
        # Nothing removed or logged; the status page follows without a word.
        files = {KEEP: (b"k", MARCH_5), COMPLETED + "sub/inner.iso": b"i", UPLOAD + "up.torrent": b"u",
                 UPLOAD + "_completedx.iso": b"s", ROOT + "/outside.iso": b"o"}
        self.run_table([Case(name, statusdel(path), files=files, exists={p: True for p in files}, log=None,
                             out=status_page(listing=KEEP_LINE), **STATUS)
                        for name, path in REFUSED_COMPLETED_PATHS])


class UploadRemoval(E2ETest):
    # Only the removal's part of the upload page is looked at here.
    TMPL = {"add.tmpl": b"<ADD ${CGI}>"}

    def test_accepted(self):
        target = UPLOAD + "a b&c.torrent"
        self.run_table([
            Case("file removed, then logged", delete(target), files={target: b"x"}, tmpl=self.TMPL,
                 exists={target: False}, log=f"CGI {target}\n",
                 out=lambda t, out: (lacks("Invalid command", "a%20b")(t, out),
                                     contains(HEADER + b"<ADD webpanel.cgi>")(t, out))),
            Case("already gone: logged all the same", delete(UPLOAD + "gone.torrent"), tmpl=self.TMPL,
                 log=f"CGI {UPLOAD}gone.torrent\n", out=lacks("Invalid command")),
            Case("missing log folder", delete(target), files={target: b"x"}, tmpl=self.TMPL, log_dir=False,
                 exists={target: False, LOG_DIR: False}, log=None, out=lacks("Invalid command")),
        ])

    def test_refused(self):
        files = {UPLOAD + "up.torrent": b"u", COMPLETED + "done.iso": b"d"}
        rows = [
            ("empty", ""),
            ("absent", None),
            ("completed folder", COMPLETED + "done.iso"),
            ("elsewhere", ROOT + "/up.torrent"),
            (".. component", UPLOAD + "../up.torrent"),
            ("line feed", UPLOAD + "up.torrent\n"),
        ]
        # "Invalid command" comes after the template's output and before the
        # listing, which still shows the file.
        self.run_table([Case(name, delete(path), files=files, tmpl=self.TMPL, exists={p: True for p in files},
                             log=None,
                             out=contains(b"<ADD webpanel.cgi>", b"Invalid command\n", b"up.torrent"))
                        for name, path in rows])

    def test_full_stick_leaves_whole_records(self):
        # The stick fills up in the middle of a record: the cut record is
        # taken back, the removal still happens, and the next record starts
        # on a line of its own.
        limit = 4096
        earlier = b"CGI " + b"p" * (limit - 16) + b"\n"
        first, second = UPLOAD + "a.torrent", UPLOAD + "b.torrent"

        def stick_fills_up():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

        self.run_table([
            Case("record cut short", delete(first), files={first: b"a", second: b"b", LOG: earlier}, tmpl=self.TMPL,
                 preexec=stick_fills_up, exists={first: False}, log=earlier, out=lacks("Invalid command")),
            Case("next record after space was freed", delete(second), reset=False, tmpl=self.TMPL,
                 exists={second: False}, log=earlier + f"CGI {second}\n".encode(), out=lacks("Invalid command")),
        ])

    def test_log_keeps_both_kinds(self):
        up, done = UPLOAD + "u.torrent", COMPLETED + "d.iso"
        self.run_table([
            Case("delete", delete(up), files={up: b"u", done: b"d"}, tmpl=self.TMPL, log=f"CGI {up}\n", out=ANY_OUT),
            Case("statusdel", statusdel(done), reset=False, log=f"CGI {up}\nDEL {done}\n", exists={done: False},
                 out=status_page(), **STATUS),
        ])


def ANY_OUT(test, out):
    test.assertTrue(out.startswith(HEADER))


if __name__ == "__main__":
    unittest.main()
