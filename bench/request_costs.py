#!/usr/bin/env python3
"""What one request costs the panel (a benchmark, not a test).

Builds a copy of the panel whose paths point into a scratch folder, then
  - counts the instructions of a whole run (start-up included) for an unknown
    action and for status pages of 0, 100 and 10,000 torrents, with callgrind,
    which counts the same on a busy machine;
  - compares the status page for 0, 100 and 1,000 torrents with its floor,
    bench/floor.c, a static program that writes a saved copy of the same page
    with one write: instructions (callgrind) and wall time of the whole
    process (hyperfine), as ratios;
  - streams 10, 1,000 and 10,000 torrent entries from a fake daemon through
    the status page, and
  - uploads 1 MiB and 15 MiB files through the upload page, and
  - announces bodies of 20 MiB, 300 MiB and 4 GiB, past the 16 MiB ceiling,
reporting the peak resident memory of each run. The status page should stay
flat as the count grows; an upload should cost about its own size once; a
refused body should cost what a run without body costs.

Needs GNU time (Debian package time), valgrind, hyperfine and a C compiler;
installs them through scripts/install-deps when they are missing.

Usage: bench/request_costs.py [--keep]
"""
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCRATCH = tempfile.mkdtemp(prefix="fenlow-bench-")
BUILD = os.environ.get("FENLOW_BENCH_BUILD", os.path.join(ROOT, "build-bench"))
SOCKET = os.path.join(SCRATCH, "fenlowd")
UPLOAD = os.path.join(SCRATCH, "upload") + "/"


def build():
    subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-DCMAKE_BUILD_TYPE=Release", "-DFENLOW_TESTS=OFF",
                    "-DFENLOW_SIM=OFF", "-DFENLOW_SOCKET_PATH=" + SOCKET, "-DFENLOW_UPLOAD_DIR=" + UPLOAD,
                    "-DFENLOW_COMPLETED_DIR=" + UPLOAD + "_completed/",
                    "-DFENLOW_DELETION_LOG=" + os.path.join(SCRATCH, "Deleted.txt")],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD, "-j2", "--target", "fenlowdcgi"], check=True, stdout=subprocess.DEVNULL)
    return os.path.join(BUILD, "fenlowdcgi")


def entry():
    stat = bytearray(248)
    struct.pack_into("<ii", stat, 0, 4, 0)
    struct.pack_into("<fff", stat, 144, 0.5, 120.0, 30.0)
    struct.pack_into("<QQ", stat, 208, 367001600, 100000000)
    info = bytearray(4208)
    info[1024:1028] = b"\x01\x02\x03\x04"
    name = b"some.linux.distribution-dvd.iso"
    info[1085:1085 + len(name)] = name
    struct.pack_into("<Q", info, 4184, 734003200)
    return bytes(stat + info)


def serve_status(count, ready, connections=1, stop=None):
    """Answers `connections` requests (or, with `stop`, until it is set) with `count` entries each."""
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    if os.path.exists(SOCKET):
        os.unlink(SOCKET)
    listener.bind(SOCKET)
    listener.listen(8)
    listener.settimeout(0.2)
    ready.set()
    stream = entry() * count
    served = 0
    while served < connections or stop is not None:
        if stop is not None and stop.is_set():
            break
        try:
            conn, _ = listener.accept()
        except socket.timeout:
            continue
        conn.settimeout(None)
        conn.recv(64)
        conn.sendall(stream)
        conn.close()
        served += 1
    listener.close()


def peak_kib(panel, env, workdir, stdin_bytes=None):
    """Runs the panel once under GNU time and answers its peak resident set in KiB."""
    proc = subprocess.run(["/usr/bin/time", "-f", "%M", panel], env=env, cwd=workdir, input=stdin_bytes or b"",
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return int(proc.stderr.decode().strip().splitlines()[-1]), proc.returncode


def instructions(command, env, workdir):
    """Instructions of one whole run of a program, as callgrind counts them."""
    proc = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"] + command, env=env,
                          cwd=workdir, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    for line in proc.stderr.decode().splitlines():
        if "Collected :" in line:
            return int(line.split(":")[-1])
    raise RuntimeError("callgrind reported no count")


def with_daemon(count, measure, until_done=False):
    ready = threading.Event()
    stop = threading.Event() if until_done else None
    daemon = threading.Thread(target=serve_status, args=(count, ready, 1, stop))
    daemon.start()
    ready.wait()
    try:
        result = measure()
    finally:
        if stop is not None:
            stop.set()
    daemon.join()
    return result


def build_floor():
    floor = os.path.join(SCRATCH, "floor")
    subprocess.run(["cc", "-O2", "-static", "-o", floor, os.path.join(ROOT, "bench", "floor.c")], check=True)
    return floor


def wall_seconds(command, env, workdir):
    """Fastest and median wall time of whole runs of `command`, as hyperfine measures them. On a shared
    machine the fastest run is the one least disturbed by others; the median shows how far the rest were."""
    report = os.path.join(SCRATCH, "hyperfine.json")
    subprocess.run(["hyperfine", "-N", "--warmup", "20", "--min-runs", "300", "--export-json", report, command],
                   env=env, cwd=workdir, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(report) as f:
        result = json.load(f)["results"][0]
    return result["min"], result["median"]


def against_floor(panel, floor, base, workdir):
    print("status page against its floor (a static program writing the saved page with one write)")
    print("  torrents   page bytes   instructions: panel / floor = ratio   wall time (fastest; median): panel / floor = ratio")
    for count in (0, 100, 1000):
        page = os.path.join(SCRATCH, f"page{count}.html")
        with open(page, "wb") as out:
            with_daemon(count, lambda: subprocess.run([panel], env=base, cwd=workdir, stdout=out, check=True))
        ours = with_daemon(count, lambda: instructions([panel], base, workdir))
        theirs = instructions([floor, page], base, workdir)
        panel_time = with_daemon(count, lambda: wall_seconds(panel, base, workdir), until_done=True)
        floor_time = wall_seconds(f"{floor} {page}", base, workdir)
        times = "; ".join(f"{p * 1e6:6.0f} us / {f * 1e6:6.0f} us = {p / f:4.2f}" for p, f in zip(panel_time, floor_time))
        print(f"  {count:8d} {os.path.getsize(page):12d}   {ours:12d} / {theirs:6d} = {ours / theirs:6.1f}   {times}")


def main():
    subprocess.run([os.path.join(ROOT, "scripts", "install-deps"), "time", "valgrind", "hyperfine", "gcc"], check=True)
    panel = build()
    workdir = os.path.join(SCRATCH, "www")
    os.makedirs(os.path.join(workdir, "tmpl"))
    shutil.copytree(os.path.join(ROOT, "tmpl"), os.path.join(workdir, "tmpl"), dirs_exist_ok=True)
    os.makedirs(UPLOAD + "_completed")
    base = {"PATH": "/usr/bin:/bin", "SCRIPT_NAME": "/fenlowdcgi", "REQUEST_METHOD": "GET"}

    print("instructions per request (start-up included)")
    print(f"  unknown action:           {instructions([panel], dict(base, QUERY_STRING='action=x'), workdir):11d}")
    for count in (0, 100, 10000):
        n = with_daemon(count, lambda: instructions([panel], base, workdir))
        print(f"  status, {count:6d} torrents: {n:11d}")

    against_floor(panel, build_floor(), base, workdir)

    print("status page, entries -> peak RSS")
    for count in (10, 1000, 10000):
        kib, code = with_daemon(count, lambda: peak_kib(panel, base, workdir))
        print(f"  {count:6d} entries: {kib:6d} KiB (exit {code})")

    print("upload page, file size -> peak RSS")
    for mib in (1, 15):
        payload = os.urandom(mib << 20)
        boundary = b"----benchboundary"
        body = (b"--" + boundary + b"\r\nContent-Disposition: form-data; name=\"action\"\r\n\r\nadd\r\n--" + boundary +
                b"\r\nContent-Disposition: form-data; name=\"binary\"; filename=\"big.torrent\"\r\n"
                b"Content-Type: application/x-bittorrent\r\n\r\n" + payload + b"\r\n--" + boundary + b"--\r\n")
        env = dict(base, REQUEST_METHOD="POST", CONTENT_TYPE="multipart/form-data; boundary=" + boundary.decode(),
                   CONTENT_LENGTH=str(len(body)))
        kib, code = peak_kib(panel, env, workdir, body)
        print(f"  {mib:3d} MiB upload: {kib:6d} KiB (exit {code}, {kib - (mib << 10)} KiB above the file's size)")

    print("body past the 16 MiB ceiling, refused unread -> peak RSS")
    kib, code = peak_kib(panel, dict(base, QUERY_STRING="action=x"), workdir)
    print(f"  unknown action, no body:  {kib:6d} KiB (exit {code})")
    for mib in (20, 300, 4096):
        env = dict(base, REQUEST_METHOD="POST", CONTENT_TYPE="application/x-www-form-urlencoded",
                   CONTENT_LENGTH=str(mib << 20))
        kib, code = peak_kib(panel, env, workdir, b"")
        print(f"  {mib:4d} MiB announced:      {kib:6d} KiB (exit {code})")

    if "--keep" not in sys.argv:
        shutil.rmtree(SCRATCH)


if __name__ == "__main__":
    main()
