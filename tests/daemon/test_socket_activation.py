"""The daemon's socket handed over as systemd hands it over (sd_listen_fds(3)):
a launcher binds and listens, forks, puts the socket at descriptor 3, sets
LISTEN_FDS and LISTEN_PID to the child's own id and executes fenlowd-sim,
which takes the socket through the same code as fenlowd.

Environment (set by ctest):
  FENLOW_DAEMON       fenlowd-sim
  FENLOW_DAEMON_ROOT  a scratch folder of this suite's own
"""

import os
import shutil
import signal
import socket
import sys
import tempfile
import time
import unittest

DAEMON = os.environ.get("FENLOW_DAEMON") or sys.exit("FENLOW_DAEMON is not set (run through ctest)")
ROOT = (os.environ.get("FENLOW_DAEMON_ROOT") or sys.exit("FENLOW_DAEMON_ROOT is not set")).rstrip("/")
SETTINGS_START = b"uploadlimit "


def listening_socket(path, kind=socket.SOCK_STREAM, listen=True):
    s = socket.socket(socket.AF_UNIX, kind)
    s.bind(path)
    if listen:
        s.listen(16)
    return s


class Launched:
    """fenlowd-sim started with `passed` (descriptors, or objects with
    fileno()) at 3, 4, ...; `pid_offset` makes LISTEN_PID another process's
    id; `fds_text` overrides LISTEN_FDS."""

    def __init__(self, passed, *args, pid_offset=0, fds_text=None):
        self.log = tempfile.TemporaryFile()
        fds = [p if isinstance(p, int) else p.fileno() for p in passed]
        self.pid = os.fork()
        if self.pid == 0:
            try:
                # Out of the way first, so that no source is overwritten.
                high = [os.dup2(fd, 100 + i) for i, fd in enumerate(fds)]
                for i, fd in enumerate(high):
                    os.dup2(fd, 3 + i)
                os.dup2(self.log.fileno(), 2)
                env = dict(os.environ, LISTEN_PID=str(os.getpid() + pid_offset),
                           LISTEN_FDS=fds_text if fds_text is not None else str(len(fds)),
                           LISTEN_FDNAMES=":".join(["panel"] * len(fds)))
                os.closerange(3 + len(fds), 200)
                os.execve(DAEMON, [DAEMON, *args], env)
            finally:
                os._exit(127)
        self.status = None

    def wait(self, timeout=10):
        deadline = time.monotonic() + timeout
        while self.status is None and time.monotonic() < deadline:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.status = os.waitstatus_to_exitcode(status)
            else:
                time.sleep(0.02)
        return self.status

    def stop(self):
        if self.status is None:
            os.kill(self.pid, signal.SIGTERM)
        if self.wait() is None:
            os.kill(self.pid, signal.SIGKILL)
            self.wait()
        return self.status

    def stderr(self):
        self.log.seek(0)
        return self.log.read().decode(errors="replace")

    def __del__(self):
        self.log.close()


def ask(path, command=b"getopt", timeout=10):
    with socket.socket(socket.AF_UNIX) as c:
        c.settimeout(timeout)
        c.connect(path)
        c.sendall(command)
        chunks = []
        while chunk := c.recv(65536):
            chunks.append(chunk)
        return b"".join(chunks)


class SocketActivation(unittest.TestCase):
    def setUp(self):
        shutil.rmtree(ROOT, ignore_errors=True)
        os.makedirs(ROOT)
        self.passed = ROOT + "/passed"
        self.own = ROOT + "/own"  # the --socket path, for a daemon started by hand

    def wait_listening(self, daemon, path):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                return ask(path, timeout=2)
            except OSError:
                if daemon.wait(0) is not None:
                    self.fail("the daemon ended: " + daemon.stderr())
                time.sleep(0.02)
        self.fail("the daemon does not answer on " + path)

    def test_the_passed_socket_is_served_kept_and_served_again_after_a_restart(self):
        with listening_socket(self.passed) as s:
            daemon = Launched([s], "--socket", self.own, "--frozen")
            self.assertTrue(self.wait_listening(daemon, self.passed).startswith(SETTINGS_START))
            self.assertFalse(os.path.lexists(self.own), "made a socket of its own besides the passed one")
            self.assertIn("listening on %s (from systemd)" % self.passed, daemon.stderr())
            self.assertEqual(daemon.stop(), 0, daemon.stderr())
            # The socket is systemd's: it stays, and a client that comes while
            # no daemon runs waits in its queue for the next one.
            self.assertTrue(os.path.lexists(self.passed))
            with socket.socket(socket.AF_UNIX) as early:
                early.settimeout(10)
                early.connect(self.passed)
                early.sendall(b"getopt")
                again = Launched([s], "--socket", self.own, "--frozen")
                try:
                    self.assertTrue(early.recv(65536).startswith(SETTINGS_START), again.stderr())
                finally:
                    self.assertEqual(again.stop(), 0, again.stderr())

    def test_a_socket_meant_for_another_process_is_left_and_its_own_made(self):
        # LISTEN_PID names the parent: the variables were inherited, not meant
        # for this process, which then works as when started by hand.
        with listening_socket(self.passed) as s:
            daemon = Launched([s], "--socket", self.own, "--frozen", pid_offset=-1)
            try:
                self.assertTrue(self.wait_listening(daemon, self.own).startswith(SETTINGS_START))
                self.assertIn("listening on %s (" % self.own, daemon.stderr())
            finally:
                self.assertEqual(daemon.stop(), 0, daemon.stderr())
            self.assertFalse(os.path.lexists(self.own), "its own socket outlived it")

    def test_an_unusable_handover_is_a_clear_error(self):
        def udp():
            return listening_socket(self.passed, socket.SOCK_DGRAM, listen=False)

        def bound_only():
            return listening_socket(self.passed, listen=False)

        def tcp():
            s = socket.socket()
            s.bind(("127.0.0.1", 0))
            s.listen(1)
            return s

        def two():
            return [listening_socket(self.passed), listening_socket(self.passed + "2")]

        cases = [
            ("a datagram socket", udp, {}, "not a listening Unix stream socket"),
            ("a stream socket that does not listen", bound_only, {}, "not a listening Unix stream socket"),
            ("a TCP socket", tcp, {}, "not a listening Unix stream socket"),
            ("a pipe", lambda: os.pipe()[0], {}, "not a listening Unix stream socket"),
            ("two sockets", two, {}, "systemd passed 2 sockets"),
            ("a descriptor that is not open", lambda: [], {"fds_text": "1"}, "descriptor 3, which is not open"),
            ("a count that is no number", lambda: [], {"fds_text": "1x"}, "LISTEN_FDS is not a number"),
        ]
        for name, make, options, message in cases:
            with self.subTest(name):
                for path in (self.passed, self.passed + "2"):
                    if os.path.lexists(path):
                        os.unlink(path)
                made = make()
                made = made if isinstance(made, list) else [made]
                daemon = Launched(made, "--socket", self.own, "--frozen", **options)
                try:
                    self.assertEqual(daemon.wait(), 1, daemon.stderr())
                finally:
                    daemon.stop()
                    for m in made:
                        os.close(m) if isinstance(m, int) else m.close()
                self.assertIn(message, daemon.stderr())
                self.assertFalse(os.path.lexists(self.own), "fell back to a socket of its own")


if __name__ == "__main__":
    unittest.main()
