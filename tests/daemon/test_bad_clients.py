"""Bad clients on the daemon socket, against fenlowd-sim (the daemon's own
front with the simulated engine behind it): each is answered or dropped, and
the daemon goes on serving everyone else.

Environment (set by ctest):
  FENLOW_DAEMON       fenlowd-sim
  FENLOW_DAEMON_ROOT  a scratch folder of this suite's own
"""

import os
import resource
import shutil
import signal
import socket
import stat
import subprocess
import sys
import threading
import time
import unittest

DAEMON = os.environ.get("FENLOW_DAEMON") or sys.exit("FENLOW_DAEMON is not set (run through ctest)")
ROOT = (os.environ.get("FENLOW_DAEMON_ROOT") or sys.exit("FENLOW_DAEMON_ROOT is not set")).rstrip("/")
SOCKET = ROOT + "/fenlowd"
ENTRY_SIZE = 248 + 4208
SETTINGS_START = b"uploadlimit "


def connect(timeout=10):
    s = socket.socket(socket.AF_UNIX)
    s.settimeout(timeout)
    s.connect(SOCKET)
    return s


def read_all(s):
    chunks = []
    while True:
        try:
            chunk = s.recv(65536)
        except ConnectionResetError:
            break
        if not chunk:
            break
        chunks.append(chunk)
    return b"".join(chunks)


def exchange(data, timeout=10):
    with connect(timeout) as s:
        s.sendall(data)
        return read_all(s)


def torrent_file(index):
    name = f"torrent {index:04d}".encode()
    return (b"d4:infod6:lengthi%de4:name%d:%s12:piece lengthi16384eee" % (1000 + index, len(name), name))


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Daemon:
    def __init__(self, *args, preexec_fn=None):
        self.proc = subprocess.Popen([DAEMON, "--socket", SOCKET, *args], preexec_fn=preexec_fn,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 10
        while True:
            try:
                with connect(1):
                    break
            except OSError:
                if self.proc.poll() is not None:
                    raise AssertionError("daemon ended: " + self.proc.stderr.read().decode())
                if time.monotonic() > deadline:
                    raise AssertionError("daemon does not listen")
                time.sleep(0.02)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout=10)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            self.proc.stderr.close()


class BadClients(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        shutil.rmtree(ROOT, ignore_errors=True)
        os.makedirs(ROOT + "/upload")
        cls.daemon = Daemon("--frozen")
        # Enough torrents for a status stream far larger than a socket buffer.
        for i in range(300):
            path = f"{ROOT}/upload/{i}.torrent"
            with open(path, "wb") as f:
                f.write(torrent_file(i))
            reply = exchange(b"init " + path.encode() + b"\n")  # the line feed spares the quiet time
            assert reply.startswith(b"ok "), reply
        cls.count = len(exchange(b"status")) // ENTRY_SIZE
        assert cls.count >= 300, cls.count

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()

    def assert_serving(self):
        stream = exchange(b"status")
        self.assertEqual(len(stream), self.count * ENTRY_SIZE)
        self.assertTrue(exchange(b"getopt").startswith(SETTINGS_START))

    def test_unknown_and_malformed_commands_get_a_short_error(self):
        cases = [
            (b"bogus", b"unknown command\n"),
            (b"STATUS", b"unknown command\n"),
            (b"status\0", b"unknown command\n"),
            (b"stop 99999999999", b"bad torrent identifier\n"),
            (b"stop 1", b"unknown torrent\n"),
            (b"\xff\xfe", b"unknown command\n"),
        ]
        for command, reply in cases:
            self.assertEqual(exchange(command), reply, command)
        self.assert_serving()

    def test_connections_that_send_nothing(self):
        # Connects and leaves at once; connects, half-closes; connects and
        # only sends the start of a command.
        with connect():
            pass
        with connect() as s:
            s.shutdown(socket.SHUT_WR)
            self.assertEqual(read_all(s), b"")
        with connect() as s:
            s.sendall(b"sta")
            self.assertEqual(read_all(s), b"unknown command\n")  # taken as it stood after a moment
        self.assert_serving()

    def test_a_silent_client_holds_up_nobody_and_is_dropped(self):
        with connect(timeout=20) as silent:
            started = time.monotonic()
            self.assert_serving()
            self.assertLess(time.monotonic() - started, 3)
            self.assertEqual(read_all(silent), b"")  # dropped after the daemon's wait
            self.assertLess(time.monotonic() - started, 15)

    def test_a_megabyte_without_a_line_end_is_refused(self):
        for opening in (b"setopt port ", b"x"):
            with connect() as s:
                answer = []

                def send():
                    try:
                        s.sendall(opening + b"9" * (1 << 20))
                    except OSError:
                        pass  # the daemon closed on us: refused

                sender = threading.Thread(target=send)
                sender.start()
                answer = read_all(s)
                s.shutdown(socket.SHUT_RDWR)
                sender.join(timeout=20)
                self.assertFalse(sender.is_alive())
            self.assertIn(answer, (b"", b"command too long\n", b"unknown command\n"), opening)
            self.assert_serving()

    def test_a_client_that_leaves_in_the_middle_of_the_status_stream(self):
        for keep in (0, 1, ENTRY_SIZE + 7, 100000):
            with connect() as s:
                s.sendall(b"status")
                got = b""
                while len(got) < keep:
                    got += s.recv(keep - len(got))
            self.assert_serving()

    def test_a_slow_reader_gets_the_same_stream_byte_for_byte(self):
        # Its socket fills again and again, so entries are sent in part and
        # the rest follows at a later turn: the bytes must be the same as a
        # fast reader's (the daemon runs --frozen).
        whole = exchange(b"status")
        with connect(timeout=30) as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.sendall(b"status")
            chunks = []
            while True:
                chunk = s.recv(1000 + 7 * (len(chunks) % 500))
                if not chunk:
                    break
                chunks.append(chunk)
                if len(chunks) % 40 == 0:
                    time.sleep(0.005)
        self.assertEqual(b"".join(chunks), whole)

    def test_a_sorted_stream_holds_the_same_entries_in_the_asked_order(self):
        import struct

        def entries(stream):
            self.assertEqual(len(stream) % ENTRY_SIZE, 0)
            return [stream[i:i + ENTRY_SIZE] for i in range(0, len(stream), ENTRY_SIZE)]

        def size(entry):
            return struct.unpack_from("<Q", entry, 248 + 4184)[0]

        def name(entry):  # compared without the case of A-Z
            return entry[248 + 1085:248 + 1085 + 1024].split(b"\0")[0].lower()

        whole = entries(exchange(b"status"))
        for command, key, reverse in [(b"status size desc", size, True), (b"status size asc", size, False),
                                      (b"status name desc", name, True)]:
            with self.subTest(command=command):
                ordered = entries(exchange(command))
                self.assertEqual(sorted(ordered), sorted(whole))
                self.assertEqual([key(e) for e in ordered], sorted((key(e) for e in whole), reverse=reverse))
        self.assertEqual(exchange(b"status size sideways"), b"unknown command\n")
        self.assert_serving()

    def test_a_client_that_never_reads_a_large_stream_holds_up_nobody(self):
        with connect(timeout=30) as stuck:
            stuck.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            stuck.sendall(b"status")
            time.sleep(0.3)
            started = time.monotonic()
            self.assert_serving()
            self.assertLess(time.monotonic() - started, 3)
            # The daemon gives up on it after a bounded wait: the stream it
            # then reads ends short.
            time.sleep(12)
            self.assertLess(len(read_all(stuck)), self.count * ENTRY_SIZE)
        self.assert_serving()

    def test_fifty_clients_at_once(self):
        results = [None] * 50
        sockets = [connect(timeout=30) for _ in range(50)]
        for i, s in enumerate(sockets):
            s.sendall(b"status" if i % 2 == 0 else b"getopt")

        def collect(i):
            results[i] = read_all(sockets[i])
            sockets[i].close()

        threads = [threading.Thread(target=collect, args=(i,)) for i in range(50)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=60)
        for i, result in enumerate(results):
            if i % 2 == 0:
                self.assertEqual(len(result), self.count * ENTRY_SIZE, i)
            else:
                self.assertTrue(result.startswith(SETTINGS_START), i)
        self.assert_serving()

    def test_a_full_table_of_silent_clients_holds_up_nobody(self):
        # More silent clients than the daemon serves at once, the rest in its
        # listen queue: a command is still answered long before they time out.
        silent = []
        try:
            for _ in range(160):
                s = socket.socket(socket.AF_UNIX)
                s.connect(SOCKET)  # blocking: in time-out mode a full listen queue fails at once
                silent.append(s)
            time.sleep(0.3)
            started = time.monotonic()
            self.assertTrue(exchange(b"getopt", timeout=20).startswith(SETTINGS_START))
            self.assertLess(time.monotonic() - started, 2.5)
        finally:
            for s in silent:
                s.close()
        self.assert_serving()

    def test_socket_is_for_owner_and_group_only(self):
        self.assertEqual(stat.S_IMODE(os.stat(SOCKET).st_mode), 0o660)


def torrent_ids(stream):
    """The identifiers of a status stream: each entry's hash starts 1024 bytes into its info record."""
    return [int.from_bytes(stream[at + 248 + 1024:at + 248 + 1028], "little") for at in range(0, len(stream), ENTRY_SIZE)]


class CommandsInPieces(unittest.TestCase):
    """A verb and its argument are carried out whole: on the line feed, on the
    end of the input, or once no byte has come for a quiet time."""

    @classmethod
    def setUpClass(cls):
        shutil.rmtree(ROOT, ignore_errors=True)
        os.makedirs(ROOT + "/upload")
        cls.daemon = Daemon("--empty")

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()

    def send_in_pieces(self, pieces, end=b"", pause=0.05):
        with connect() as s:
            for i, piece in enumerate(pieces):
                if i:
                    time.sleep(pause)
                s.sendall(piece)
            if end == b"shutdown":
                s.shutdown(socket.SHUT_WR)
            else:
                s.sendall(end)
            return read_all(s)

    def test_a_split_init_and_close_act_on_the_whole_argument(self):
        for index, (name, end) in enumerate((("quiet time", b""), ("line feed", b"\n"), ("half-close", b"shutdown"))):
            with self.subTest(name):
                path = f"{ROOT}/upload/split {name}.torrent".encode()
                with open(path, "wb") as f:
                    f.write(torrent_file(index))
                cut = len(path) // 2
                reply = self.send_in_pieces([b"init " + path[:cut], path[cut:]], end)
                self.assertTrue(reply.startswith(b"ok "), reply)
                ids = torrent_ids(exchange(b"status"))
                self.assertEqual(len(ids), 1)
                # "close 12" then "34...": never a torrent numbered 12.
                digits = str(ids[0]).encode()
                reply = self.send_in_pieces([b"close " + digits[:2], digits[2:]], end)
                self.assertEqual(reply, b"ok\n")
                self.assertEqual(exchange(b"status"), b"")


class Lifecycle(unittest.TestCase):
    def setUp(self):
        shutil.rmtree(ROOT, ignore_errors=True)
        os.makedirs(ROOT)

    def test_sigterm_ends_it_cleanly_and_removes_the_socket(self):
        daemon = Daemon("--empty")
        self.assertEqual(daemon.stop(), 0)
        self.assertFalse(os.path.exists(SOCKET))

    def test_a_live_daemon_is_refused_and_a_stale_socket_replaced(self):
        daemon = Daemon("--empty")
        try:
            second = subprocess.run([DAEMON, "--socket", SOCKET], capture_output=True, timeout=10)
            self.assertNotEqual(second.returncode, 0)
            self.assertIn(b"already listens", second.stderr)
            self.assertEqual(exchange(b"status"), b"")
        finally:
            daemon.proc.send_signal(signal.SIGKILL)  # leaves its socket file behind
            daemon.proc.wait()
            daemon.proc.stderr.close()
        self.assertTrue(os.path.exists(SOCKET))
        daemon = Daemon("--empty")
        self.assertTrue(exchange(b"getopt").startswith(SETTINGS_START))
        self.assertEqual(daemon.stop(), 0)

    def test_out_of_descriptors_it_waits_instead_of_spinning(self):
        # Descriptors for the standard streams, the listener and a few clients.
        daemon = Daemon("--empty", preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (10, 10)))
        try:
            silent = [connect(timeout=20) for _ in range(12)]  # more than it can take on
            time.sleep(0.3)
            before = cpu_seconds(daemon.proc.pid)
            time.sleep(1.0)
            self.assertLess(cpu_seconds(daemon.proc.pid) - before, 0.1)
            for s in silent:
                s.close()
            self.assertTrue(exchange(b"getopt").startswith(SETTINGS_START))
        finally:
            self.assertEqual(daemon.stop(), 0)

    def test_a_socket_group_that_does_not_exist_is_a_clear_error(self):
        done = subprocess.run([DAEMON, "--socket", SOCKET, "--socket-group", "no-such-group-fenlow"],
                              capture_output=True, timeout=10)
        self.assertNotEqual(done.returncode, 0)
        self.assertIn(b"no such group: no-such-group-fenlow", done.stderr)
        self.assertFalse(os.path.exists(SOCKET))


if __name__ == "__main__":
    unittest.main()
