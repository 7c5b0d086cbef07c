#!/usr/bin/python3
"""Resident memory of fenlowd with 0 and with N torrents loaded.

Starts the daemon in a fresh tree on loopback (no discovery), waits until it
answers, and reads VmRSS and VmHWM of its process after it has settled. Then
writes N torrent files of a realistic shape (700 MiB, 512 KiB pieces: 1400
pieces each, no data behind them) into its upload folder, loads each with
"init", waits until all N are in the status stream and reads them again.

Under an emulator the process measured is qemu-user's, which holds the guest
program and its own translator; the same figures for a static program that
only sleeps are reported as the emulator's own share.

Usage (Debian's python3, for python3-libtorrent):
  bench/daemon_memory.py FENLOWD [--emulator qemu-mipsel] [--torrents 100]
"""
import argparse
import hashlib
import os
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "pylib"))
import daemon_client  # noqa: E402

import libtorrent as lt

ENTRY_SIZE = daemon_client.ENTRY_SIZE


def memory(pid):
    figures = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                figures[key] = int(value.split()[0])
    return figures


def exchange(path, data):
    return daemon_client.exchange(path, data, timeout=60)


def torrent_file(index):
    files = lt.file_storage()
    files.add_file(f"download-{index:03d}.iso", 700 * 1024 * 1024)
    maker = lt.create_torrent(files, 512 * 1024, flags=lt.create_torrent.v1_only)
    for piece in range(maker.num_pieces()):
        # Any hashes will do (not all zeros, which means "not set"): nothing
        # is ever checked against them here.
        maker.set_hash(piece, hashlib.sha1(b"%d/%d" % (index, piece)).digest())
    return lt.bencode(maker.generate())


def sleeper(tree):
    source = os.path.join(tree, "sleeper.c")
    with open(source, "w") as f:
        f.write("#include <unistd.h>\nint main(void) { pause(); return 0; }\n")
    program = os.path.join(tree, "sleeper")
    subprocess.run(["mipsel-linux-gnu-gcc", "-static", "-Os", "-s", source, "-o", program], check=True)
    return program


def settle(pid, seconds=5):
    time.sleep(seconds)
    return memory(pid)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("fenlowd")
    parser.add_argument("--emulator", default="")
    parser.add_argument("--torrents", type=int, default=100)
    args = parser.parse_args()
    emulator = shlex.split(args.emulator)

    tree = tempfile.mkdtemp(prefix="fenlowd-memory-")
    try:
        sock = os.path.join(tree, "fenlowd")
        dirs = {name: os.path.join(tree, name) + "/" for name in ("upload", "download", "state")}
        dirs["completed"] = dirs["upload"] + "_completed/"
        for path in dirs.values():
            os.makedirs(path, exist_ok=True)
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        daemon = subprocess.Popen(
            emulator + [args.fenlowd, "--socket", sock, "--upload-dir", dirs["upload"],
                        "--completed-dir", dirs["completed"], "--download-dir", dirs["download"],
                        "--state-dir", dirs["state"], "--listen", "127.0.0.1", "--port", str(port),
                        "--no-discovery"], stdout=subprocess.DEVNULL, stderr=open(os.path.join(tree, "fenlowd.log"), "wb"))
        try:
            deadline = time.monotonic() + 60
            while not os.path.exists(sock):
                if daemon.poll() is not None or time.monotonic() > deadline:
                    raise SystemExit("fenlowd did not start: " + open(os.path.join(tree, "fenlowd.log")).read())
                time.sleep(0.1)
            idle = settle(daemon.pid)
            if daemon.poll() is not None:
                raise SystemExit("fenlowd ended: " + open(os.path.join(tree, "fenlowd.log")).read())
            for index in range(args.torrents):
                name = f"t{index:03d}.torrent"
                with open(dirs["upload"] + name, "wb") as f:
                    f.write(torrent_file(index))
                exchange(sock, f"init {dirs['upload']}{name}\n".encode())
            deadline = time.monotonic() + 120
            while len(exchange(sock, b"status")) // ENTRY_SIZE < args.torrents:
                if time.monotonic() > deadline:
                    raise SystemExit("not every torrent was loaded")
                time.sleep(0.5)
            loaded = settle(daemon.pid, 10)
        finally:
            daemon.terminate()
            daemon.wait(timeout=60)

        print(f"fenlowd, 0 torrents:  VmRSS {idle['VmRSS']} KiB, VmHWM {idle['VmHWM']} KiB")
        print(f"fenlowd, {args.torrents} torrents: VmRSS {loaded['VmRSS']} KiB, VmHWM {loaded['VmHWM']} KiB")
        if emulator:
            idle_emulator = subprocess.Popen(emulator + [sleeper(tree)])
            try:
                own = settle(idle_emulator.pid, 2)
            finally:
                idle_emulator.kill()
                idle_emulator.wait()
            print(f"emulator running a static program that sleeps: VmRSS {own['VmRSS']} KiB")
    finally:
        shutil.rmtree(tree, ignore_errors=True)


main()
