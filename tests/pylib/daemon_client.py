"""What the Python suites share for talking to a daemon and running the panel:
raw exchanges on the daemon socket, the status stream decoded field by field
(little-endian, at the device offsets), and one run of the panel as a web
server runs it."""

import socket
import struct
import subprocess

STAT_SIZE = 248
INFO_SIZE = 4208
ENTRY_SIZE = STAT_SIZE + INFO_SIZE


def exchange(socket_path, data, shutdown_write=False, timeout=10):
    """Sends raw bytes on a fresh connection and reads until the daemon closes."""
    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(timeout)
        s.connect(socket_path)
        s.sendall(data)
        if shutdown_write:
            s.shutdown(socket.SHUT_WR)
        chunks = []
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return b"".join(chunks)
            chunks.append(chunk)


def text(field):
    return field.split(b"\0", 1)[0].decode("utf-8")


def parse_status(stream):
    """The entries of a status stream, as dicts of their fields."""
    assert len(stream) % ENTRY_SIZE == 0, len(stream)
    entries = []
    for at in range(0, len(stream), ENTRY_SIZE):
        st, info = stream[at:at + STAT_SIZE], stream[at + STAT_SIZE:at + ENTRY_SIZE]
        status, error = struct.unpack_from("<ii", st, 0)
        progress, rate_down, rate_up = struct.unpack_from("<fff", st, 144)
        entries.append({
            "status": status, "error": error, "error_text": text(st[8:136]),
            "progress": progress, "rate_down": rate_down, "rate_up": rate_up,
            "peers": struct.unpack_from("<i", st, 160)[0],
            "left": struct.unpack_from("<Q", st, 200)[0],
            "downloaded": struct.unpack_from("<Q", st, 208)[0],
            "uploaded": struct.unpack_from("<Q", st, 216)[0],
            "start_date": struct.unpack_from("<Q", st, 232)[0],
            "torrent": text(info[0:1024]),
            "hash": info[1024:1044], "hash_text": text(info[1044:1085]),
            "id": struct.unpack_from("<I", info, 1024)[0],
            "name": text(info[1085:2109]),
            "comment": text(info[2124:3148]), "creator": text(info[3148:4172]),
            "piece_size": struct.unpack_from("<i", info, 4176)[0],
            "piece_count": struct.unpack_from("<i", info, 4180)[0],
            "size": struct.unpack_from("<Q", info, 4184)[0],
            "pointers": struct.unpack_from("<I", info, 4192)[0] | struct.unpack_from("<I", info, 4204)[0]
            | struct.unpack_from("<I", info, 2116)[0] | struct.unpack_from("<I", st, 140)[0],
            "multifile": struct.unpack_from("<i", info, 4196)[0],
            "file_count": struct.unpack_from("<i", info, 4200)[0],
            "flags": struct.unpack_from("<i", info, 2112)[0],
        })
    return entries


class Response:
    def __init__(self, returncode, raw):
        self.returncode = returncode
        head, _, body = raw.partition(b"\n\n")
        self.headers = head.decode("latin-1").split("\n")
        self.body = body.decode("utf-8", "replace")

    def header(self, name):
        for line in self.headers:
            key, _, value = line.partition(": ")
            if key.lower() == name.lower():
                return value
        return None


def run_panel(command, www, script_name, query="", method="GET", body=b"", content_type=None, timeout=20):
    """Runs the panel once as a web server does, in the folder holding tmpl/."""
    env = {"PATH": "/usr/bin:/bin", "REQUEST_METHOD": method, "QUERY_STRING": query,
           "SCRIPT_NAME": script_name, "GATEWAY_INTERFACE": "CGI/1.1"}
    if method == "POST":
        env["CONTENT_LENGTH"] = str(len(body))
        env["CONTENT_TYPE"] = content_type or "application/x-www-form-urlencoded"
    done = subprocess.run(command, input=body, env=env, cwd=www, capture_output=True, timeout=timeout)
    return Response(done.returncode, done.stdout)
