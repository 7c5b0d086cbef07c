"""Helpers for running fenlowd behind the panel on a loopback swarm.

Runs under Debian's own python3, which has the libtorrent module (the
seeder). Environment (set by ctest):
  FENLOWD            the daemon
  FENLOW_LT_PANEL    the panel built with its paths inside FENLOW_LT_ROOT
  FENLOW_LT_ROOT     the tree: fenlowd (socket), upload/, upload/_completed/, log/
  FENLOW_SOURCE_DIR  the project, for the shipped tmpl/
  FENLOW_EMULATOR    optional command prefix for the daemon and the panel
                     (qemu-mipsel for the device build)
"""

import hashlib
import os
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pylib"))
import daemon_client  # noqa: E402
from daemon_client import ENTRY_SIZE, INFO_SIZE, STAT_SIZE, Response, parse_status, text  # noqa: E402,F401

import libtorrent as lt


def _env(name):
    value = os.environ.get(name)
    if not value:
        sys.exit(f"daemon tests: {name} is not set (run them through ctest)")
    return value


DAEMON = _env("FENLOWD")
PANEL = _env("FENLOW_LT_PANEL")
ROOT = _env("FENLOW_LT_ROOT").rstrip("/")
SOURCE = _env("FENLOW_SOURCE_DIR").rstrip("/")
EMULATOR = shlex.split(os.environ.get("FENLOW_EMULATOR", ""))

SOCKET = ROOT + "/fenlowd"
UPLOAD = ROOT + "/upload/"
COMPLETED = ROOT + "/upload/_completed/"
LOG = ROOT + "/log/Deleted.txt"
STATE = ROOT + "/state"
WWW = ROOT + "/www"
SEEDS = ROOT + "/seeds"  # the seeder's copy of the content
SCRIPT_NAME = "/cgi-bin/fenlowdcgi"
CGI = "fenlowdcgi"

CHECK_WAIT, CHECK, DOWNLOAD, SEED, STOPPED, QUEUED, SEEDING_DONE = 1, 2, 4, 8, 32, 64, 128


def reset_tree():
    shutil.rmtree(ROOT, ignore_errors=True)
    for folder in (COMPLETED, ROOT + "/log", WWW, SEEDS):
        os.makedirs(folder)
    os.symlink(SOURCE + "/tmpl", WWW + "/tmpl")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(condition, what, timeout=60, step=0.1, poke=None):
    """Polls `condition` until it answers something true; bounded."""
    deadline = time.monotonic() + timeout
    while True:
        if poke:
            poke()
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(step)


# ------------------------------------------------------------- content


def make_file(path, size, seed):
    """A file of `size` bytes whose content depends on `seed`."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    block = hashlib.sha256(seed.encode()).digest() * 2048  # 64 KiB
    with open(path, "wb") as f:
        written = 0
        counter = 0
        while written < size:
            piece = hashlib.sha256(b"%d" % counter).digest() + block
            piece = piece[: size - written]
            f.write(piece)
            written += len(piece)
            counter += 1


def make_torrent(content_path, piece_size=64 * 1024, comment="", creator="fenlowd tests", tracker=None, hybrid=False):
    """The bytes of a .torrent of a file or folder (without a tracker unless given);
    v1 only, or v1 and v2 with `hybrid`."""
    files = lt.file_storage()
    lt.add_files(files, content_path)
    torrent = lt.create_torrent(files, piece_size, flags=0 if hybrid else lt.create_torrent.v1_only)
    if comment:
        torrent.set_comment(comment)
    torrent.set_creator(creator)
    if tracker:
        torrent.add_tracker(tracker)
    lt.set_piece_hashes(torrent, os.path.dirname(content_path))
    return lt.bencode(torrent.generate())


def torrent_id(torrent_bytes):
    info = lt.torrent_info(lt.bdecode(torrent_bytes))
    return struct.unpack("<I", info.info_hash().to_bytes()[:4])[0]


# ------------------------------------------------------------- the seeder


class Seeder:
    """A second libtorrent session on 127.0.0.1 that seeds from SEEDS and keeps
    offering itself to the daemon's port (no tracker, no discovery)."""

    def __init__(self):
        port = free_port()
        self.session = lt.session({
            "listen_interfaces": f"127.0.0.1:{port}",
            "enable_dht": False, "enable_lsd": False, "enable_upnp": False, "enable_natpmp": False,
            "enable_outgoing_utp": False, "enable_incoming_utp": False,
            # Kept for describe(): errors, connections and peer events
            # (disconnections, bans); nothing else is queued.
            "alert_mask": lt.alert_category.error | lt.alert_category.peer | lt.alert_category.connect,
            # A daemon restarted on the same port is offered again at once:
            # libtorrent waits a minute by default before it connects to a
            # peer again that it was connected to.
            "min_reconnect_time": 1,
            # A daemon whose torrent stood stopped for a while (a full disk,
            # a failed move) refused the seeder's connections meanwhile;
            # after three refusals libtorrent would never try it again.
            "max_failcount": 1000,
        })
        self.handles = []
        self.seeded = []  # (handle, the .torrent's bytes, save path) of each torrent seeded
        self.target = None
        self.last_poke = 0.0

    def seed(self, torrent_bytes, save_path=SEEDS):
        params = lt.add_torrent_params()
        params.ti = lt.torrent_info(lt.bdecode(torrent_bytes))
        params.save_path = save_path
        params.flags = lt.torrent_flags.seed_mode
        handle = self.session.add_torrent(params)
        self.handles.append(handle)
        self.seeded.append((handle, torrent_bytes, save_path))

    def forget_peers(self):
        """Seeds every torrent afresh, with an empty list of peers. A seeder
        that saw the daemon as a seed (a finished download) marks it so and
        never connects to it again, connect_peer or not, while itself a seed;
        a daemon that then closes the torrent and adds it again has no way to
        reach this seeder, which no tracker names."""
        seeded, self.seeded = self.seeded, []
        for handle, torrent_bytes, save_path in seeded:
            self.session.remove_torrent(handle)
            self.handles.remove(handle)
            self.seed(torrent_bytes, save_path)

    def fetch(self, torrent_bytes, save_path):
        """Downloads a torrent (from the daemon, once offered to it)."""
        params = lt.add_torrent_params()
        params.ti = lt.torrent_info(lt.bdecode(torrent_bytes))
        params.save_path = save_path
        handle = self.session.add_torrent(params)
        self.handles.append(handle)
        return handle

    def describe(self):
        """The seeder's side, for a test that timed out: each torrent's state
        and the last connections it tried."""
        lines = []
        for h in self.handles:
            st = h.status()
            lines.append(f"seeder: {st.name} state {st.state}, {st.num_peers} peers, "
                         f"paused {bool(st.flags & lt.torrent_flags.paused)}, error {st.errc.message()}")
        for a in self.session.pop_alerts()[-40:]:
            lines.append("seeder alert: " + a.message())
        return "\n".join(lines)

    def offer_to(self, port):
        self.target = port

    def poke(self):
        """Connects every torrent to the daemon (at most twice a second)."""
        now = time.monotonic()
        if self.target is None or now - self.last_poke < 0.5:
            return
        self.last_poke = now
        for handle in self.handles:
            try:
                handle.connect_peer(("127.0.0.1", self.target))
            except RuntimeError:
                pass

    def close(self):
        if not hasattr(self, "session"):
            return
        for handle in self.handles:
            self.session.remove_torrent(handle)
        self.handles = []
        del self.session


# ------------------------------------------------------------- the daemon


class Daemon:
    """fenlowd on the tree's socket, listening for peers on 127.0.0.1."""

    def __init__(self, port=None, *args, env=None):
        self.port = port or free_port()
        self.log_path = ROOT + "/fenlowd.log"
        self.log = open(self.log_path, "ab")
        self.proc = subprocess.Popen(
            EMULATOR + [DAEMON, "--socket", SOCKET, "--upload-dir", UPLOAD, "--completed-dir", COMPLETED,
             "--state-dir", STATE, "--listen", "127.0.0.1", "--port", str(self.port), "--no-discovery", *args],
            stdout=subprocess.DEVNULL, stderr=self.log, env={**os.environ, **(env or {})})
        deadline = time.monotonic() + 30
        while not self.answers():
            if self.proc.poll() is not None:
                raise AssertionError("fenlowd ended: " + self.log_text())
            if time.monotonic() > deadline:
                raise AssertionError("fenlowd does not listen")
            time.sleep(0.05)

    def log_text(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    @staticmethod
    def answers():
        try:
            with socket.socket(socket.AF_UNIX) as s:
                s.connect(SOCKET)
            return True
        except OSError:
            return False

    def alive(self):
        return self.proc.poll() is None

    def stop(self, sig=signal.SIGTERM):
        """Ends it with `sig`; answers its exit status."""
        if self.alive():
            self.proc.send_signal(sig)
        try:
            status = self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            status = self.proc.wait()
        self.log.close()
        return status


def exchange(data, timeout=20):
    """Sends raw bytes on a fresh connection and reads until the daemon closes."""
    return daemon_client.exchange(SOCKET, data, timeout=timeout)


def status():
    return parse_status(exchange(b"status"))


def by_name(entries, name):
    for entry in entries:
        if entry["name"] == name:
            return entry
    return None


# -------------------------------------------------------------- the panel


def panel(query="", method="GET", body=b"", content_type=None, timeout=30):
    """Runs the panel once as a web server does, in the folder holding tmpl/."""
    return daemon_client.run_panel(EMULATOR + [PANEL], WWW, SCRIPT_NAME, query, method, body, content_type, timeout)


def upload(filename, data):
    """The upload form: action "add" with the file field `binary`."""
    boundary = "----fenlowdtestboundary1f9c"
    body = (f'--{boundary}\r\nContent-Disposition: form-data; name="binary"; filename="{filename}"\r\n'
            f'Content-Type: application/x-bittorrent\r\n\r\n').encode() + data + f"\r\n--{boundary}--\r\n".encode()
    return panel("action=add", "POST", body, f"multipart/form-data; boundary={boundary}")
