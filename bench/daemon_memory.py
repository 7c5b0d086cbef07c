#!/usr/bin/python3
"""Resident memory of fenlowd with 0, 100 and 1,000 torrents, beside a bare
libtorrent session holding the same torrents, measured in the same run.

The anchor is bench/bare_session.cpp, built here against the same
libtorrent: a session with the library's default settings (listening on
loopback, no discovery) that adds each torrent stopped. fenlowd runs in a
fresh tree on loopback with no discovery; each torrent is loaded with
"init" and stopped. Torrent files have a realistic shape (700 MiB, 512 KiB
pieces: 1400 pieces each, no data behind them). After each step both
processes settle and VmRSS and VmHWM of each are read.

Under an emulator the process measured is qemu-user's, which holds the guest
program and its own translator; the anchor is then not built, and the same
figures for a static program that only sleeps are reported as the emulator's
own share.

Usage (Debian's python3, for python3-libtorrent):
  bench/daemon_memory.py FENLOWD [--counts 0,100,1000] [--emulator qemu-mipsel]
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


def settle(pids, seconds=5):
    time.sleep(seconds)
    return [memory(pid) for pid in pids]


def bare_session(tree):
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "bare_session.cpp")
    program = os.path.join(tree, "bare_session")
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "libtorrent-rasterbar"], check=True,
                           capture_output=True, text=True).stdout.split()
    subprocess.run(["g++", "-O2", "-std=c++20", source, "-o", program] + flags, check=True)
    return program


def torrent_id(data):
    info = lt.bdecode(data)[b"info"]
    return int.from_bytes(hashlib.sha1(lt.bencode(info)).digest()[:4], "little")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("fenlowd")
    parser.add_argument("--emulator", default="")
    parser.add_argument("--counts", default="0,100,1000")
    args = parser.parse_args()
    emulator = shlex.split(args.emulator)
    counts = [int(c) for c in args.counts.split(",")]

    tree = tempfile.mkdtemp(prefix="fenlowd-memory-")
    bare = None
    try:
        sock = os.path.join(tree, "fenlowd")
        dirs = {name: os.path.join(tree, name) + "/" for name in ("upload", "download", "state", "bare")}
        dirs["completed"] = dirs["upload"] + "_completed/"
        for path in dirs.values():
            os.makedirs(path, exist_ok=True)
        ports = []
        for _ in range(2):
            with socket.socket() as s:
                s.bind(("127.0.0.1", 0))
                ports.append(s.getsockname()[1])
        if not emulator:
            bare = subprocess.Popen([bare_session(tree), str(ports[1]), dirs["bare"]], stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, text=True)
        daemon = subprocess.Popen(
            emulator + [args.fenlowd, "--socket", sock, "--upload-dir", dirs["upload"],
                        "--completed-dir", dirs["completed"], "--download-dir", dirs["download"],
                        "--state-dir", dirs["state"], "--listen", "127.0.0.1", "--port", str(ports[0]),
                        "--no-discovery"], stdout=subprocess.DEVNULL, stderr=open(os.path.join(tree, "fenlowd.log"), "wb"))
        pids = [daemon.pid] + ([bare.pid] if bare else [])
        rows = []
        try:
            deadline = time.monotonic() + 60
            while not os.path.exists(sock):
                if daemon.poll() is not None or time.monotonic() > deadline:
                    raise SystemExit("fenlowd did not start: " + open(os.path.join(tree, "fenlowd.log")).read())
                time.sleep(0.1)
            held = 0
            for count in counts:
                while held < count:
                    path = f"{dirs['upload']}t{held:04d}.torrent"
                    data = torrent_file(held)
                    with open(path, "wb") as f:
                        f.write(data)
                    # The line feed ends each command at once, without the quiet time.
                    exchange(sock, f"init {path}\n".encode())
                    exchange(sock, b"stop %d\n" % torrent_id(data))
                    if bare:
                        bare.stdin.write(path + "\n")
                    held += 1
                deadline = time.monotonic() + 120
                while len(exchange(sock, b"status")) // ENTRY_SIZE < count:
                    if time.monotonic() > deadline:
                        raise SystemExit("not every torrent was loaded")
                    time.sleep(0.5)
                if bare:
                    bare.stdin.write("\n")
                    bare.stdin.flush()
                    if int(bare.stdout.readline()) != count:
                        raise SystemExit("the bare session does not hold every torrent")
                figures = settle(pids, 5 if count == 0 else 10)
                if daemon.poll() is not None:
                    raise SystemExit("fenlowd ended: " + open(os.path.join(tree, "fenlowd.log")).read())
                rows.append((count, figures))
        finally:
            daemon.terminate()
            daemon.wait(timeout=60)

        if bare:
            print("| torrents | fenlowd VmRSS | bare session VmRSS | ratio | fenlowd VmHWM | bare session VmHWM |")
            print("|---|---|---|---|---|---|")
            for count, (own, anchor) in rows:
                print(f"| {count} | {own['VmRSS']} KiB | {anchor['VmRSS']} KiB | {own['VmRSS'] / anchor['VmRSS']:.2f} "
                      f"| {own['VmHWM']} KiB | {anchor['VmHWM']} KiB |")
        else:
            for count, (own,) in rows:
                print(f"fenlowd, {count} torrents: VmRSS {own['VmRSS']} KiB, VmHWM {own['VmHWM']} KiB")
            idle_emulator = subprocess.Popen(emulator + [sleeper(tree)])
            try:
                (own,) = settle([idle_emulator.pid], 2)
            finally:
                idle_emulator.kill()
                idle_emulator.wait()
            print(f"emulator running a static program that sleeps: VmRSS {own['VmRSS']} KiB")
    finally:
        if bare:
            bare.stdin.close()
            bare.wait(timeout=60)
        shutil.rmtree(tree, ignore_errors=True)


main()
