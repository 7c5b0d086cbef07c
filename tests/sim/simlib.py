"""Helpers for running the panel and the simulated daemon together.

Environment (set by ctest):
  FENLOW_SIM_PANEL   the panel built with its paths inside FENLOW_SIM_ROOT
  FENLOW_SIM_DAEMON  fenlowd-sim
  FENLOW_SIM_ROOT    the tree: fenlowd (socket), upload/, upload/_completed/, log/
  FENLOW_SOURCE_DIR  the project, for the shipped tmpl/ and daemonlink/fenlow.h
"""

import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pylib"))
import daemon_client  # noqa: E402
from daemon_client import ENTRY_SIZE, INFO_SIZE, STAT_SIZE, Response, parse_status, text  # noqa: E402,F401


def _env(name):
    value = os.environ.get(name)
    if not value:
        sys.exit(f"sim tests: {name} is not set (run them through ctest)")
    return value


PANEL = _env("FENLOW_SIM_PANEL")
DAEMON = _env("FENLOW_SIM_DAEMON")
ROOT = _env("FENLOW_SIM_ROOT").rstrip("/")
SOURCE = _env("FENLOW_SOURCE_DIR").rstrip("/")
TEMPLATES = SOURCE + "/tmpl"

SOCKET = ROOT + "/fenlowd"
UPLOAD = ROOT + "/upload/"
COMPLETED = ROOT + "/upload/_completed/"
WWW = ROOT + "/www"  # the panel's working folder: tmpl/ is the shipped set

SCRIPT_NAME = "/cgi-bin/fenlowdcgi"
CGI = "fenlowdcgi"



def reset_tree():
    shutil.rmtree(ROOT, ignore_errors=True)
    os.makedirs(COMPLETED)
    os.makedirs(ROOT + "/log")
    os.makedirs(WWW)
    os.symlink(TEMPLATES, WWW + "/tmpl")


# ------------------------------------------------------------- the daemon


class Daemon:
    """fenlowd-sim on the tree's socket."""

    def __init__(self, *args):
        self.proc = subprocess.Popen([DAEMON, "--socket", SOCKET, "--upload-dir", UPLOAD, *args],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 10
        while not self.answers():
            if self.proc.poll() is not None:
                raise AssertionError("fenlowd-sim ended: " + self.proc.stderr.read().decode())
            if time.monotonic() > deadline:
                raise AssertionError("fenlowd-sim does not listen")
            time.sleep(0.02)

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

    def stop(self):
        """Ends it with SIGTERM; answers its exit status."""
        if self.alive():
            self.proc.send_signal(signal.SIGTERM)
        try:
            status = self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            status = self.proc.wait()
        self.proc.stderr.close()
        return status


def exchange(data, shutdown_write=False, timeout=10):
    """Sends raw bytes on a fresh connection and reads until the daemon closes."""
    return daemon_client.exchange(SOCKET, data, shutdown_write, timeout)


def status():
    return parse_status(exchange(b"status"))


def by_name(entries, name):
    for entry in entries:
        if entry["name"] == name:
            return entry
    raise AssertionError(f"no torrent named {name!r} in {[e['name'] for e in entries]}")


# A status record and an info record with the fields the templates show.
def entry_bytes(status=0, error=0, error_text=b"", name=b"t", ident=1, size=1 << 30, progress=0.5,
                rate_down=100.0, rate_up=5.0, peers=(9, 4, 2), downloaded=1 << 29, uploaded=1 << 27):
    st = bytearray(STAT_SIZE)
    struct.pack_into("<ii", st, 0, status, error)
    st[8:8 + len(error_text)] = error_text
    struct.pack_into("<fff", st, 144, progress, rate_down, rate_up)
    struct.pack_into("<i", st, 160, peers[0])
    struct.pack_into("<ii", st, 180, peers[1], peers[2])
    struct.pack_into("<QQ", st, 208, downloaded, uploaded)
    info = bytearray(INFO_SIZE)
    struct.pack_into("<I", info, 1024, ident)
    info[1085:1085 + len(name)] = name
    struct.pack_into("<Q", info, 4184, size)
    return bytes(st + info)


class StreamOnce:
    """A stand-in daemon for one "status" connection: sends `stream`, closes."""

    def __init__(self, stream):
        if os.path.exists(SOCKET):
            os.unlink(SOCKET)
        self.listener = socket.socket(socket.AF_UNIX)
        self.listener.bind(SOCKET)
        self.listener.listen(1)
        self.thread = threading.Thread(target=self._serve, args=(stream,), daemon=True)
        self.thread.start()

    def _serve(self, stream):
        conn, _ = self.listener.accept()
        with conn:
            conn.recv(64)
            conn.sendall(stream)

    def close(self):
        self.thread.join(timeout=10)
        self.listener.close()
        os.unlink(SOCKET)


# -------------------------------------------------------------- the panel


def panel(query="", method="GET", body=b"", content_type=None, timeout=20):
    """Runs the panel once as a web server does, in the folder holding tmpl/."""
    return daemon_client.run_panel([PANEL], WWW, SCRIPT_NAME, query, method, body, content_type, timeout)


def multipart(fields, files):
    """A multipart/form-data body: fields {name: text}, files {name: (filename, bytes, type)}."""
    boundary = "----simtestboundary7MA4YWxkTrZu0gW"
    parts = []
    for name, value in fields.items():
        parts.append(f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"\r\n\r\n{value}\r\n'.encode())
    for name, (filename, data, kind) in files.items():
        parts.append(f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"; filename="{filename}"\r\n'
                     f'Content-Type: {kind}\r\n\r\n'.encode() + data + b"\r\n")
    parts.append(f"--{boundary}--\r\n".encode())
    return b"".join(parts), f"multipart/form-data; boundary={boundary}"


def bencode(value):
    if isinstance(value, int):
        return b"i%de" % value
    if isinstance(value, str):
        value = value.encode()
    if isinstance(value, bytes):
        return b"%d:%s" % (len(value), value)
    if isinstance(value, list):
        return b"l" + b"".join(bencode(v) for v in value) + b"e"
    if isinstance(value, dict):
        return b"d" + b"".join(bencode(k) + bencode(value[k]) for k in sorted(value)) + b"e"
    raise TypeError(value)


class PageAssertions:
    """Assertions on whole pages that report a short excerpt, not the page."""

    def contains(self, needle, page):
        if needle not in page:
            self.fail(f"{needle!r} not in the page ({len(page)} characters, starting {page[:160]!r})")

    def lacks(self, needle, page):
        at = page.find(needle)
        if at >= 0:
            self.fail(f"{needle!r} in the page: ...{page[max(0, at - 200):at + 200]!r}...")
