#!/usr/bin/python3
"""A local seeder for watching a real download with no internet: generates a
file, makes its .torrent, puts that into the upload folder and seeds it from
127.0.0.1, offering itself to fenlowd until stopped (Ctrl-C).

    scripts/demo-seeder.py WORK_FOLDER [SIZE_MIB]

Needs Debian's python3 with python3-libtorrent; fenlowd must be running on
WORK_FOLDER/fenlowd (as ./run starts it). Load the torrent from the panel's
upload page, then watch it on the status page. The seeder sends at 512 KiB/s
so the progress is visible.

Once fenlowd has the file, a second local peer downloads it from fenlowd
(at 256 KiB/s, again and again into WORK_FOLDER/demo-peer/), so fenlowd
uploads too and its share ratio grows: a ratio limit set on the panel's
"Limits and schedule" page stops the demo torrent once it is reached.

fenlowd's setting names the port it was asked to listen on; when another
program holds that port, libtorrent listens on another one. The seeder
therefore offers itself to the ports on which the process behind the socket
really listens on 127.0.0.1 (read from Linux's /proc); only when /proc
cannot tell, to the configured port.
"""

import hashlib
import os
import shutil
import socket
import struct
import sys
import time

import libtorrent as lt


# A session without libtorrent's default extensions (peer exchange among
# them); the torrent file is at hand, so no metadata exchange is needed.
NO_PLUGINS = 0


def daemon_port(socket_path):
    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(10)
        s.connect(socket_path)
        s.sendall(b"getopt")
        reply = s.recv(1023).decode()
    words = reply.split()
    return int(words[words.index("port") + 1])


def daemon_seeds(socket_path, name):
    """Whether fenlowd holds the demo torrent finished (seeding, or stopped by
    a seeding limit), from its status stream."""
    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(10)
        s.connect(socket_path)
        s.sendall(b"status")
        stream = b""
        while True:
            piece = s.recv(65536)
            if not piece:
                break
            stream += piece
    for at in range(0, len(stream) - 4455, 4456):
        state = struct.unpack_from("<i", stream, at)[0]
        shown = stream[at + 248 + 1085:at + 248 + 2109].split(b"\0")[0].decode("utf-8", "replace")
        if shown == name and state in (8, 128):
            return True
    return False


def socket_inodes(pid):
    inodes = set()
    try:
        for fd in os.listdir("/proc/%s/fd" % pid):
            try:
                target = os.readlink("/proc/%s/fd/%s" % (pid, fd))
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
    except OSError:
        pass
    return inodes


def listening_ports(socket_path):
    """The TCP ports on which the process serving `socket_path` listens on
    127.0.0.1 or on every IPv4 address; empty when /proc cannot tell."""
    try:
        with open("/proc/net/unix") as f:
            wanted = {line.split()[6] for line in f.readlines()[1:]
                      if len(line.split()) >= 8 and line.split(None, 7)[7].rstrip("\n") == socket_path}
        with open("/proc/net/tcp") as f:
            listeners = [line.split() for line in f.readlines()[1:]]
    except OSError:
        return []
    if not wanted:
        return []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        inodes = socket_inodes(pid)
        if not inodes & wanted:
            continue
        ports = set()
        for fields in listeners:
            address, port = fields[1].split(":")
            # state 0A is LISTEN; the address is hex in the host's byte order
            address = socket.inet_ntoa(struct.pack("=I", int(address, 16)))
            if fields[3] == "0A" and fields[9] in inodes and address in ("127.0.0.1", "0.0.0.0"):
                ports.add(int(port, 16))
        return sorted(ports)
    return []


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    work = os.path.abspath(sys.argv[1])
    size = int(float(sys.argv[2]) * 1024 * 1024) if len(sys.argv) > 2 else 64 * 1024 * 1024
    seeds = os.path.join(work, "demo-seed")
    name = "fenlowd demo %d MiB.bin" % (size // (1024 * 1024))
    content = os.path.join(seeds, name)
    os.makedirs(seeds, exist_ok=True)
    if not os.path.exists(content) or os.path.getsize(content) != size:
        print("Writing", content)
        with open(content, "wb") as f:
            block = hashlib.sha256(name.encode()).digest() * 32768
            for n in range(0, size, len(block)):
                f.write(hashlib.sha256(b"%d" % n).digest() + block[: min(len(block), size - n) - 32])
    files = lt.file_storage()
    lt.add_files(files, content)
    torrent = lt.create_torrent(files, 256 * 1024, flags=lt.create_torrent.v1_only)
    torrent.set_creator("fenlowd demo seeder")
    torrent.set_comment("Generated on this machine and seeded from 127.0.0.1")
    lt.set_piece_hashes(torrent, seeds)
    data = lt.bencode(torrent.generate())
    upload = os.path.join(work, "upload", name.replace(".bin", ".torrent"))
    with open(upload, "wb") as f:
        f.write(data)
    print("Put", upload, "into the upload folder: load it from the panel's upload page.")

    session = lt.session({"listen_interfaces": "127.0.0.1:0", "enable_dht": False, "enable_lsd": False,
                          "enable_upnp": False, "enable_natpmp": False, "upload_rate_limit": 512 * 1024,
                          "enable_outgoing_utp": False, "enable_incoming_utp": False,
                          # every peer is 127.0.0.1: a dead attempt on one port
                          # must not bar the others
                          "allow_multiple_connections_per_ip": True,
                          # fenlowd knows this seeder only from its own calls
                          # (no tracker), and libtorrent waits this long times
                          # the failures before it calls a peer again: with the
                          # default 60 s, a stop, a close or a torrent loaded
                          # anew left the download without its one peer for
                          # one to several minutes.
                          "min_reconnect_time": 1,
                          "alert_mask": 0}, NO_PLUGINS)
    # The limit holds for loopback peers too (they are exempt by default).
    classes = lt.ip_filter()
    classes.add_rule("0.0.0.0", "255.255.255.255", 1 << 0)  # the global peer class
    session.set_peer_class_filter(classes)
    params = lt.add_torrent_params()
    params.ti = lt.torrent_info(lt.bdecode(data))
    params.save_path = seeds
    params.flags = lt.torrent_flags.seed_mode
    handle = session.add_torrent(params)

    # The fellow downloader takes data from fenlowd only: neither session
    # runs peer exchange, so the two never learn of each other.
    peer_folder = os.path.join(work, "demo-peer")
    peer = lt.session({"listen_interfaces": "127.0.0.1:0", "enable_dht": False, "enable_lsd": False,
                       "enable_upnp": False, "enable_natpmp": False, "download_rate_limit": 256 * 1024,
                       "enable_outgoing_utp": False, "enable_incoming_utp": False,
                       "allow_multiple_connections_per_ip": True, "min_reconnect_time": 1, "alert_mask": 0},
                      NO_PLUGINS)
    peer.set_peer_class_filter(classes)
    peer_handle = None

    def fetch_again():
        shutil.rmtree(peer_folder, ignore_errors=True)
        fresh = lt.add_torrent_params()
        fresh.ti = lt.torrent_info(lt.bdecode(data))
        fresh.save_path = peer_folder
        return peer.add_torrent(fresh)

    socket_path = os.path.join(work, "fenlowd")
    print("Seeding from 127.0.0.1 (Ctrl-C stops).")
    try:
        while True:
            ports = listening_ports(socket_path)
            if not ports:
                try:
                    ports = [daemon_port(socket_path)]
                except (OSError, ValueError):
                    pass  # the daemon is not up yet, or restarting
            # fenlowd takes one connection from each address: the fellow
            # downloader comes once fenlowd no longer needs the seeder.
            if peer_handle is None:
                try:
                    if daemon_seeds(socket_path, name):
                        peer_handle = fetch_again()
                except OSError:
                    pass
            elif peer_handle.status().is_seeding:
                # Done: start over, so fenlowd keeps uploading.
                peer.remove_torrent(peer_handle)
                peer_handle = fetch_again()
            for port in ports:
                for one in (handle, peer_handle) if peer_handle else (handle,):
                    try:
                        one.connect_peer(("127.0.0.1", port))
                    except RuntimeError:
                        pass
            time.sleep(2)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
