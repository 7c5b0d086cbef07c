"""Faults around a run: the daemon dying in the middle of the status stream,
a deletion log that cannot be written, a completed folder that cannot be
read. Tests run as root here and in CI, and root ignores permission bits, so
the folders are made unusable in ways that hold for root too (a file where a
folder belongs, a link that loops); the permission-bit variants run only for
an ordinary user."""
import os
import subprocess
import sys
import textwrap
import unittest

from harness import (ANY, CLOSE, COMPLETED, LOG, LOG_DIR, PAGE_TMPL, SOCKET, Case, E2ETest, entry, get, put_file,
                     status_page)

TMPL = dict(PAGE_TMPL, **{"status0.tmpl": b"[${ID} ${NAME}]"})
FIRST = entry(hash=b"\x01", name=b"first", total_size=4096)
SECOND = entry(hash=b"\x02", name=b"second", total_size=4096)

# A daemon in a process of its own that sends part of the stream and then is
# killed (SIGKILL: no orderly shutdown of anything). With read_command False
# it dies with the panel's command still unread, which the panel sees as a
# reset connection rather than an end of stream.
DYING_DAEMON = textwrap.dedent("""
    import os, signal, socket, sys
    path, read_command, data = sys.argv[1], sys.argv[2] == "1", bytes.fromhex(sys.argv[3])
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(1)
    print("ready", flush=True)
    listener.settimeout(20)
    conn, _ = listener.accept()
    if read_command:
        conn.recv(64)
    conn.sendall(data)
    os.kill(os.getpid(), signal.SIGKILL)
""")


class DaemonDying(E2ETest):
    def dying(self, data, read_command):
        daemons = []

        def start():
            proc = subprocess.Popen([sys.executable, "-c", DYING_DAEMON, SOCKET, "1" if read_command else "0",
                                     data.hex()], stdout=subprocess.PIPE)
            daemons.append(proc)
            self.assertEqual(proc.stdout.readline(), b"ready\n")

        def reaped(test, result):
            test.assertEqual(daemons[0].wait(timeout=20), -9)
            daemons[0].stdout.close()
        return start, reaped

    def test_page_ends_with_what_arrived(self):
        # An info record cut short is shown with what it holds; a status
        # record cut short is dropped.
        rows = [
            ("inside the second status record, command read", FIRST + SECOND[:200], True, b"[1 first]"),
            ("inside the second status record, command unread", FIRST + SECOND[:200], False, b"[1 first]"),
            ("inside the second name", FIRST + SECOND[:248 + 1085 + 3], True, b"[1 first][2 sec]"),
            ("between entries", FIRST, True, b"[1 first]"),
            ("before anything", b"", False, b""),
        ]
        cases = []
        for name, data, read_command, shown in rows:
            start, reaped = self.dying(data, read_command)
            cases.append(Case(name, get(""), setup=start, check=reaped, tmpl=TMPL, out=status_page(shown), rc=0))
        self.run_table(cases)


REMOVED = COMPLETED + "done.iso"


def removal(name, setup=None, log=None, **kw):
    """A removal whose log cannot be written: the file goes all the same and
    the page says nothing about the log."""
    return Case(name, get("action=statusdel&filename=" + REMOVED), files={REMOVED: b"x"}, setup=setup,
                exists={REMOVED: False}, log=log, out=status_page(), tmpl=PAGE_TMPL,
                daemon=CLOSE, sent=[b"status"], **kw)


def listing(name, setup):
    return Case(name, get(""), setup=setup, tmpl=PAGE_TMPL, daemon=CLOSE,
                sent=[b"status"], out=status_page())


def replace_completed(make):
    def setup():
        folder = COMPLETED.rstrip("/")
        os.rmdir(folder)
        make(folder)
    return setup


ROOT_USER = os.geteuid() == 0


class FoldersUnusable(E2ETest):
    def test_log_cannot_be_written(self):
        def log_folder_is_a_file():
            os.rmdir(LOG_DIR)
            put_file(LOG_DIR, b"not a folder")

        def log_is_a_folder():
            os.mkdir(LOG)

        def log_dir_check(test, result):
            test.assertTrue(os.path.isfile(LOG_DIR))

        self.run_table([
            removal("the log's folder is a file", log_folder_is_a_file, check=log_dir_check),
            removal("the log is a folder", log_is_a_folder, log=ANY,
                    check=lambda t, r: t.assertEqual(os.listdir(LOG), [])),
        ])

    @unittest.skipIf(ROOT_USER, "root writes into a read-only folder; the rows above cover it for root")
    def test_read_only_log_folder(self):
        def read_only():
            os.chmod(LOG_DIR, 0o555)
        try:
            self.run_case(removal("read-only log folder", read_only))
        finally:
            os.chmod(LOG_DIR, 0o755)

    def test_completed_folder_cannot_be_read(self):
        self.run_table([
            listing("a file where the folder belongs", replace_completed(lambda f: put_file(f, b"x"))),
            listing("a link to itself", replace_completed(lambda f: os.symlink(f, f))),
        ])

    @unittest.skipIf(ROOT_USER, "root reads a folder without read permission; the rows above cover it for root")
    def test_unreadable_completed_folder(self):
        def unreadable():
            put_file(REMOVED, b"x")
            os.chmod(COMPLETED, 0)
        try:
            self.run_case(listing("no permission", unreadable))
        finally:
            os.chmod(COMPLETED, 0o755)


if __name__ == "__main__":
    unittest.main()
