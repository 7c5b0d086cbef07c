"""The emulated router: a 64 MB Malta board under qemu-system-mipsel booting
Debian's mipsel kernel with a BusyBox initramfs (tests/router/init), a small
"flash" disk for /etc and a USB stick. The serial console is driven from
here; the network is qemu's user-mode network with restrict=on, so the only
ways in or out are the forwards on 127.0.0.1 set up here. Debian's libslirp
4.7 now and then crashes qemu (SIGSEGV in slirp_pollfds_poll) while
connections come and go, more often the more there are: whatever the router
needs in bulk comes on the stick, and `crashed` tells such an end from a
power cut.

Runs under Debian's /usr/bin/python3 (the seeder needs its libtorrent)."""

import base64
import gzip
import http.server
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import threading
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
MIB = 1024 * 1024
HOST_FROM_GUEST = "10.0.2.100"  # the guest's name for the host's file server
STICK_MOUNT = "/mnt/sdb1"       # where the router mounts the stick's first partition


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(condition, what, timeout, step=0.5):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out after %d s waiting for %s" % (timeout, what))
        time.sleep(step)


# ------------------------------------------------------------------ disks

def make_stick(path, fs, files=(), size_mib=256):
    """A USB stick as they come: an MBR with one partition from 1 MiB on,
    formatted FAT32 (type 0x0c) or ext4 (0x83), with `files` copied onto it
    as a computer would."""
    start = 2048
    sectors = size_mib * MIB // 512
    with open(path, "wb") as f:
        f.truncate(size_mib * MIB)
        f.seek(446)
        f.write(struct.pack("<B3sB3sII", 0, b"\xfe\xff\xff", 0x0C if fs == "vfat" else 0x83,
                            b"\xfe\xff\xff", start, sectors - start))
        f.seek(510)
        f.write(b"\x55\xaa")
    kib = (sectors - start) // 2
    if fs == "vfat":
        subprocess.run(["mkfs.vfat", "-F", "32", "-n", "STICK", "--offset", str(start), path, str(kib)],
                       check=True, stdout=subprocess.DEVNULL)
        for name in files:
            subprocess.run(["mcopy", "-i", "%s@@%d" % (path, start * 512), name, "::/"], check=True,
                           env=dict(os.environ, MTOOLS_SKIP_CHECK="1"))
    else:
        folder = path + ".files"
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        for name in files:
            shutil.copy(name, folder)
        subprocess.run(["mkfs.ext4", "-q", "-F", "-L", "stick", "-E", "offset=%d" % (start * 512), "-d", folder,
                        path, "%dk" % kib], check=True, stdout=subprocess.DEVNULL)
        shutil.rmtree(folder)


def make_flash(path, folder):
    """The router's flash: /etc with the startup script that OpenWrt ships."""
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "rc.local"), "w") as f:
        f.write("# Put your custom commands here that should be executed once\n"
                "# the system init finished. By default this file does nothing.\n\nexit 0\n")
    if os.path.exists(path):
        os.remove(path)
    subprocess.run(["mke2fs", "-q", "-t", "ext2", "-L", "flash", "-d", folder, path, "4M"], check=True,
                   stdout=subprocess.DEVNULL)


# ------------------------------------------------------- the host's side

class FileServer:
    """Serves a folder on 127.0.0.1; the guest reaches it as http://10.0.2.100/."""

    def __init__(self, folder):
        handler = lambda *a, **k: http.server.SimpleHTTPRequestHandler(*a, directory=folder, **k)  # noqa: E731
        http.server.SimpleHTTPRequestHandler.log_message = lambda *a: None
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()


class Page:
    def __init__(self, code, headers, body):
        self.code, self.headers, self.body = code, headers, body

    @property
    def text(self):
        return self.body.decode("utf-8", "replace")


def http_get(url, auth=None, data=None, content_type=None, timeout=60, headers=None):
    request = urllib.request.Request(url, data=data, headers=headers or {})
    if auth:
        request.add_header("Authorization", "Basic " + base64.b64encode(auth.encode()).decode())
    if content_type:
        request.add_header("Content-Type", content_type)

    class NoRedirect(urllib.request.HTTPRedirectHandler):
        def redirect_request(self, *args):
            return None

    opener = urllib.request.build_opener(NoRedirect)
    try:
        with opener.open(request, timeout=timeout) as response:
            return Page(response.status, response.headers, response.read())
    except urllib.error.HTTPError as error:
        return Page(error.code, error.headers, error.read())


def multipart(fields, file_field, filename, data):
    boundary = "----fenlowrouter%d" % time.monotonic_ns()
    parts = []
    for name, value in fields:
        parts.append(('--%s\r\nContent-Disposition: form-data; name="%s"\r\n\r\n%s\r\n'
                      % (boundary, name, value)).encode())
    parts.append(('--%s\r\nContent-Disposition: form-data; name="%s"; filename="%s"\r\n'
                  'Content-Type: application/x-bittorrent\r\n\r\n' % (boundary, file_field, filename)).encode()
                 + data + b"\r\n")
    parts.append(("--%s--\r\n" % boundary).encode())
    return b"".join(parts), "multipart/form-data; boundary=" + boundary


ROW = re.compile(r'<tr class="torrent ([^"]*)">.*?<(?:span|a) class="title"[^>]*>(.*?)</(?:span|a)>.*?'
                 r'class="pct">([0-9.]+)&nbsp;%', re.S)


def torrent_rows(status_html):
    """name -> (template class, progress text) of every torrent on a status page."""
    return {name: (kind, progress) for kind, name, progress in ROW.findall(status_html)}


# --------------------------------------------------------------- the guest

class Router:
    def __init__(self, kernel, initramfs, flash, stick, served_port, log_path, memory=64):
        self.panel_port = free_port()
        self.peer_port = free_port()
        relay = "python3 %s %d" % (os.path.join(HERE, "relay.py"), served_port)
        network = ("user,id=net,restrict=on"
                   ",hostfwd=tcp:127.0.0.1:%d-:80" % self.panel_port +
                   ",hostfwd=tcp:127.0.0.1:%d-:6881" % self.peer_port +
                   ",guestfwd=tcp:%s:80-cmd:%s" % (HOST_FROM_GUEST, relay))
        self.command = [
            "qemu-system-mipsel", "-M", "malta", "-m", str(memory),
            "-kernel", kernel, "-initrd", initramfs,
            "-append", "console=ttyS0 loglevel=4",
            "-display", "none", "-monitor", "none", "-serial", "stdio", "-no-reboot",
            "-drive", "file=%s,if=ide,format=raw" % flash,
            "-drive", "file=%s,if=none,id=stick,format=raw" % stick,
            "-device", "usb-storage,drive=stick",
            "-netdev", network, "-device", "pcnet,netdev=net",
        ]
        self.log = open(log_path, "ab")
        self.output = b""
        self.lock = threading.Lock()
        self.counter = 0
        self.process = None
        self.crashed = False

    # -- power

    def power_on(self, timeout=120):
        self.output = b""
        self.started = time.monotonic()
        self.process = subprocess.Popen(self.command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT)
        threading.Thread(target=self._read, args=(self.process,), daemon=True).start()
        self.wait_output(rb"router: booted after ([0-9.]+) s", timeout)
        self.booted = time.monotonic() - self.started
        # No echo and no prompt: what comes back is what the commands print.
        self.process.stdin.write(b"stty -echo; PS1=''; PS2=''\n")
        self.process.stdin.flush()
        self.sh("true", timeout=30)

    def power_cut(self):
        """No shutdown, no sync: the process ends and whatever the guest had
        not yet written to its disks is lost, as when the plug is pulled."""
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGKILL)
            self.process.wait(timeout=30)
        self.process = None

    def _read(self, process):
        while True:
            chunk = process.stdout.read1(65536)
            if not chunk:
                code = process.wait()
                # Not a power cut (SIGKILL) but qemu's own crash (SIGSEGV).
                self.crashed = self.crashed or code == -signal.SIGSEGV
                self.log.write(b"\n[qemu ended: %r]\n" % code)
                self.log.flush()
                return
            self.log.write(chunk)
            self.log.flush()
            with self.lock:
                self.output += chunk

    def wait_output(self, pattern, timeout, since=0):
        def seen():
            with self.lock:
                return re.compile(pattern).search(self.output, since)
        if self.process.poll() is not None:
            raise AssertionError("qemu ended (%s)" % self.process.returncode)
        return wait_for(seen, "%r on the router's console" % pattern, timeout, step=0.05)

    # -- the console

    def sh(self, command, timeout=60, check=True):
        """Runs a shell command on the router's console: (status, output)."""
        self.counter += 1
        marker = "@@done%d" % self.counter
        with self.lock:
            since = len(self.output)
        self.process.stdin.write(("%s\necho \"%s $?\"\n" % (command, marker)).encode())
        self.process.stdin.flush()
        found = self.wait_output((r"%s (\d+)\r?\n" % marker).encode(), timeout, since)
        status = int(found.group(1))
        text = self.output[since:found.start()].decode("utf-8", "replace").replace("\r", "")
        if check and status != 0:
            raise AssertionError("on the router: %s: exit %d\n%s" % (command, status, text))
        return status, text

    # -- the panel

    def url(self, query=""):
        return "http://127.0.0.1:%d/cgi-bin/fenlowdcgi%s" % (self.panel_port, "?" + query if query else "")


# ----------------------------------------------------------- the swarm

def make_content(path, size, seed):
    """A file of `size` bytes that depends on `seed` (not compressible)."""
    import hashlib
    with open(path, "wb") as f:
        counter = 0
        while f.tell() < size:
            block = hashlib.sha256(b"%s %d" % (seed.encode(), counter)).digest() * 2048
            f.write(block[: size - f.tell()])
            counter += 1


def make_torrent(path, piece_size=256 * 1024, hashes=True):
    """The bytes of a .torrent of `path`; without `hashes`, every piece's hash
    is made up (for content that is never downloaded)."""
    import libtorrent as lt
    files = lt.file_storage()
    lt.add_files(files, path)
    torrent = lt.create_torrent(files, piece_size if hashes else 16 * 1024 * 1024, flags=lt.create_torrent.v1_only)
    torrent.set_creator("fenlow router test")
    if hashes:
        lt.set_piece_hashes(torrent, os.path.dirname(path))
    else:
        for piece in range(torrent.num_pieces()):
            torrent.set_hash(piece, b"\x01" * 20)
    return lt.bencode(torrent.generate())


class Seeder:
    """A libtorrent session on 127.0.0.1 that seeds and connects itself to
    the router's forwarded peer port (no tracker, no discovery)."""

    def __init__(self, folder, target_port):
        import libtorrent as lt
        self.lt, self.folder, self.target = lt, folder, target_port
        self.session = lt.session({
            "listen_interfaces": "127.0.0.1:%d" % free_port(),
            "enable_dht": False, "enable_lsd": False, "enable_upnp": False, "enable_natpmp": False,
            "enable_outgoing_utp": False, "enable_incoming_utp": False, "alert_mask": 0,
        })
        self.handles = []

    def seed(self, torrent_bytes):
        params = self.lt.add_torrent_params()
        params.ti = self.lt.torrent_info(self.lt.bdecode(torrent_bytes))
        params.save_path = self.folder
        params.flags = self.lt.torrent_flags.seed_mode
        self.handles.append(self.session.add_torrent(params))

    def poke(self):
        for handle in self.handles:
            try:
                handle.connect_peer(("127.0.0.1", self.target))
            except RuntimeError:
                pass

    def close(self):
        for handle in self.handles:
            self.session.remove_torrent(handle)
        self.handles = []
