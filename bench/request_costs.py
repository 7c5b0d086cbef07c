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
  - streams 0, 10, 100, 1,000 and 10,000 torrent entries from a fake daemon
    through the status page, and
  - uploads 1 MiB and 15 MiB files through the upload page, and
  - announces bodies of 20 MiB, 300 MiB and 4 GiB, past the 16 MiB ceiling,
reporting the peak resident memory of each run. The status page should stay
flat as the count grows; an upload should cost about its own size once; a
refused body should cost what a run without body costs.

Every status page is rendered from the pinned workload (bench/workload.py:
../shared/bench/status_workload.py beside the checkout, or the copy
FENLOW_STATUS_WORKLOAD names), served by a fake daemon that answers every
other command as fenlowd does.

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
import time

import workload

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


class FakeDaemon:
    """Listens on the panel's socket while in a `with` block and answers every connection by the command it
    carries, as fenlowd does: "status" with the pinned stream for `count` torrents (bench/workload.py),
    "summary" with fenlowd's summary, anything else with "unknown command". A client that goes away early
    is normal."""

    def __init__(self, count):
        self.replies = {b"status": workload.status_stream(count), b"summary": workload.summary_reply()}
        self.commands = []

    def __enter__(self):
        if os.path.exists(SOCKET):
            os.unlink(SOCKET)
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(SOCKET)
        self.listener.listen(64)
        self.stopping = False
        self.thread = threading.Thread(target=self.accept_all, daemon=True)
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stopping = True
        # Wakes the accept up; it then sees `stopping`.
        try:
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as poke:
                poke.connect(SOCKET)
        except OSError:
            pass
        self.thread.join()
        self.listener.close()
        os.unlink(SOCKET)

    def accept_all(self):
        while True:
            conn, _ = self.listener.accept()
            if self.stopping:
                conn.close()
                return
            threading.Thread(target=self.answer, args=(conn,), daemon=True).start()

    def answer(self, conn):
        try:
            conn.settimeout(10)
            command = conn.recv(4096)
            self.commands.append(command)
            conn.sendall(self.replies.get(command.split(b"\n")[0], b"unknown command\n"))
        except OSError:  # BrokenPipe, ConnectionReset, a time-out: the client went away
            pass
        finally:
            conn.close()


def peak_kib(panel, env, workdir, stdin_bytes=None, runs=5):
    """Runs the panel `runs` times under GNU time and answers the median peak resident set in KiB, and the
    exit status of the last run (a run that meets a busy machine can come out a page or two higher)."""
    peaks = []
    for _ in range(runs):
        proc = subprocess.run(["/usr/bin/time", "-f", "%M", panel], env=env, cwd=workdir, input=stdin_bytes or b"",
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        peaks.append(int(proc.stderr.decode().strip().splitlines()[-1]))
    return sorted(peaks)[len(peaks) // 2], proc.returncode


def instructions(command, env, workdir):
    """Instructions of one whole run of a program, as callgrind counts them."""
    proc = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"] + command, env=env,
                          cwd=workdir, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    for line in proc.stderr.decode().splitlines():
        if "Collected :" in line:
            return int(line.split(":")[-1])
    raise RuntimeError("callgrind reported no count")


def build_floor():
    floor = os.path.join(SCRATCH, "floor")
    subprocess.run(["cc", "-O2", "-static", "-o", floor, os.path.join(ROOT, "bench", "floor.c")], check=True)
    return floor


def wall_seconds(command, env, workdir, tries=3):
    """Fastest and median wall time of whole runs of `command`, as hyperfine measures them. On a shared
    machine the fastest run is the one least disturbed by others; the median shows how far the rest were.
    A series that fails (a run timed out on a loaded machine) is measured again; None when none succeeds."""
    report = os.path.join(SCRATCH, "hyperfine.json")
    for _ in range(tries):
        done = subprocess.run(["hyperfine", "-N", "--warmup", "20", "--min-runs", "300", "--export-json", report,
                               command], env=env, cwd=workdir, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if done.returncode == 0:
            with open(report) as f:
                result = json.load(f)["results"][0]
            return result["min"], result["median"]
        time.sleep(1)
    return None


def ratio_text(ours, theirs, scale, unit, digits):
    return f"{ours * scale:.{digits}f} / {theirs * scale:.{digits}f} {unit} = {ours / theirs:.2f}"


def against_floor(panel, floor, base, workdir):
    print("Against the floor (same run; wall time of the whole process by hyperfine, fastest and median of "
          "at least 300 runs):")
    print()
    print("| torrents | page | instructions, panel / floor | wall time, fastest | wall time, median |")
    print("|---|---|---|---|---|")
    for count in (0, 100, 1000):
        page = os.path.join(SCRATCH, f"page{count}.html")
        with FakeDaemon(count):
            with open(page, "wb") as out:
                subprocess.run([panel], env=base, cwd=workdir, stdout=out, check=True)
            ours = instructions([panel], base, workdir)
            panel_time = wall_seconds(panel, base, workdir)
        theirs = instructions([floor, page], base, workdir)
        floor_time = wall_seconds(f"{floor} {page}", base, workdir)
        if panel_time and floor_time:
            fastest = ratio_text(panel_time[0], floor_time[0], 1e3, "ms", 2)
            median = ratio_text(panel_time[1], floor_time[1], 1e3, "ms", 2)
        else:
            fastest = median = "not measured (hyperfine failed three times)"
        size = os.path.getsize(page)
        size_text = f"{size / 1e6:.1f} MB" if size >= 1e6 else f"{size / 1e3:.1f} KB"
        print(f"| {count:,} | {size_text} | {ours:,} / {theirs:,} = {ours / theirs:.1f} | {fastest} | {median} |")
    print()


def main():
    subprocess.run([os.path.join(ROOT, "scripts", "install-deps"), "time", "valgrind", "hyperfine", "gcc"], check=True)
    workload.status_stream(0)  # a missing workload ends the run before anything is built
    panel = build()
    workdir = os.path.join(SCRATCH, "www")
    os.makedirs(os.path.join(workdir, "tmpl"))
    shutil.copytree(os.path.join(ROOT, "tmpl"), os.path.join(workdir, "tmpl"), dirs_exist_ok=True)
    os.makedirs(UPLOAD + "_completed")
    base = {"PATH": "/usr/bin:/bin", "SCRIPT_NAME": "/fenlowdcgi", "REQUEST_METHOD": "GET"}

    print("Callgrind instructions of the whole process, start-up included:")
    print()
    print("| request | instructions |")
    print("|---|---|")
    print(f"| unknown action | {instructions([panel], dict(base, QUERY_STRING='action=x'), workdir):,} |")
    for count in (0, 100, 10000):
        with FakeDaemon(count) as daemon:
            n = instructions([panel], base, workdir)
        print(f"| status page, {count:,} torrents | {n:,} |")
    print()
    print("The daemon was asked: " + ", ".join(sorted({c.decode(errors="replace") for c in daemon.commands})))
    print()

    against_floor(panel, build_floor(), base, workdir)

    print("| run | peak memory |")
    print("|---|---|")
    for count in (0, 10, 100, 1000, 10000):
        with FakeDaemon(count):
            kib, code = peak_kib(panel, base, workdir)
        print(f"| status page, {count:,} torrents | {kib} KiB (exit {code}) |")

    for mib in (1, 15):
        payload = os.urandom(mib << 20)
        boundary = b"----benchboundary"
        body = (b"--" + boundary + b"\r\nContent-Disposition: form-data; name=\"action\"\r\n\r\nadd\r\n--" + boundary +
                b"\r\nContent-Disposition: form-data; name=\"binary\"; filename=\"big.torrent\"\r\n"
                b"Content-Type: application/x-bittorrent\r\n\r\n" + payload + b"\r\n--" + boundary + b"--\r\n")
        env = dict(base, REQUEST_METHOD="POST", CONTENT_TYPE="multipart/form-data; boundary=" + boundary.decode(),
                   CONTENT_LENGTH=str(len(body)))
        kib, code = peak_kib(panel, env, workdir, body)
        print(f"| upload of {mib} MiB | {kib} KiB (exit {code}): the file's size + {kib - (mib << 10)} KiB |")

    kib, code = peak_kib(panel, dict(base, QUERY_STRING="action=x"), workdir)
    print(f"| unknown action, no body | {kib} KiB (exit {code}) |")
    for mib in (20, 300, 4096):
        env = dict(base, REQUEST_METHOD="POST", CONTENT_TYPE="application/x-www-form-urlencoded",
                   CONTENT_LENGTH=str(mib << 20))
        kib, code = peak_kib(panel, env, workdir, b"")
        print(f"| body of {mib} MiB announced, refused unread | {kib} KiB (exit {code}) |")

    if "--keep" not in sys.argv:
        shutil.rmtree(SCRATCH)


if __name__ == "__main__":
    main()
