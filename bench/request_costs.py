#!/usr/bin/env python3
"""What one request costs the panel (a benchmark, not a test).

Builds a copy of the panel whose paths point into a scratch folder, then
  - counts the instructions of a whole run (start-up included) for an unknown
    action and for status pages of 0, 100 and 10,000 torrents, with callgrind,
    which counts the same on a busy machine;
  - compares the status page for 0, 100 and 1,000 torrents with its floor,
    bench/floor.c, a static program that writes a saved copy of the same page
    with one write: instructions (callgrind) and wall time of the whole
    process (hyperfine), as ratios, beside what a static program that only
    reads the daemon's two answers costs, and one that reads them and then
    writes the saved page, the least a status page can cost
    (bench/floor.c --answers);
  - streams 0, 10, 100, 1,000 and 10,000 torrent entries from a fake daemon
    through the status page, and
  - uploads 1 MiB and 15 MiB files through the upload page, and
  - announces bodies of 20 MiB, 300 MiB and 4 GiB, past the 16 MiB ceiling,
reporting the peak resident memory of each run. The status page should stay
flat as the count grows; an upload should cost about its own size once; a
refused body should cost what a run without body costs.

Every status page is rendered from the pinned workload (bench/workload.py:
../shared/bench/status_workload.py beside the checkout, or the copy
FENLOW_STATUS_WORKLOAD names), served by bench/replay_daemon.c, which answers
every other command as fenlowd does. Peak memory is measured by
bench/peak_rss.c, which unlike GNU time adds almost none of its own pages,
beside the floor measured the same way; each program is first dropped from
the page cache, so that it is read in as from disk.

Needs GNU time (Debian package time), valgrind, hyperfine and a C compiler;
installs them through scripts/install-deps when they are missing.

Usage: bench/request_costs.py [--keep]
"""
import json
import os
import platform
import shutil
import subprocess
import sys
import tempfile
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


def build_helpers():
    """The replay daemon, the floor, the stream reader and the memory meter, compiled into the scratch folder."""
    helpers = {}
    for name, flags in (("replay_daemon", ["-O2"]), ("floor", ["-O2", "-static"]),
                        ("peak_rss", ["-O2", "-static", "-nostdlib", "-fno-stack-protector"])):
        if name == "peak_rss" and platform.machine() != "x86_64":
            continue  # GNU time then measures, its own pages included
        helpers[name] = os.path.join(SCRATCH, name)
        subprocess.run(["cc"] + flags + ["-o", helpers[name], os.path.join(ROOT, "bench", name + ".c")], check=True)
    return helpers


class ReplayDaemon:
    """bench/replay_daemon.c on the panel's socket while in a `with` block: "status" gets the pinned stream
    for `count` torrents (bench/workload.py), "summary" what fenlowd answers, anything else "unknown
    command". Like fenlowd it serves every client from one poll loop."""

    def __init__(self, program, count):
        self.program = program
        self.stream = os.path.join(SCRATCH, f"status-{count}")
        self.summary = os.path.join(SCRATCH, "summary")
        self.log = os.path.join(SCRATCH, "commands.log")
        if not os.path.exists(self.stream):
            with open(self.stream, "wb") as f:
                f.write(workload.status_stream(count))
        with open(self.summary, "wb") as f:
            f.write(workload.summary_reply())

    def __enter__(self):
        self.process = subprocess.Popen([self.program, SOCKET, self.stream, self.summary], stdout=subprocess.PIPE,
                                        stderr=open(self.log, "w"))
        if self.process.stdout.readline().strip() != b"ready":
            raise RuntimeError("the replay daemon did not start")
        return self

    def __exit__(self, *exc):
        self.process.kill()
        self.process.wait()
        self.process.stdout.close()

    def commands(self):
        with open(self.log) as f:
            return sorted(set(f.read().split()))


def drop_cached(path):
    """Takes a program's pages out of the page cache: the next run reads it as from disk, as it is after
    any while in use. A copy just written stays in the cache in the large pieces it was written in, and
    the kernel then maps more of it per fault, by up to a few hundred KiB for the same run."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


def peak_kib(helpers, command, env, workdir, stdin_bytes=None, runs=5):
    """Memory of `command`, median of `runs` runs after one unmeasured run that reads it in: with
    bench/peak_rss.c the text "R KiB (A KiB anonymous)", R and A its resident and its own memory as the
    kernel's page walk counts them when it exits (a CGI run never gives memory back, so its peak), and the
    kernel's ru_maxrss; with GNU time its ru_maxrss alone. Also the exit status of the last run."""
    drop_cached(command[0])
    meter = [helpers["peak_rss"]] if "peak_rss" in helpers else ["/usr/bin/time", "-f", "%M"]
    rows = []
    for run in range(runs + 1):
        proc = subprocess.run(meter + command, env=env, cwd=workdir, input=stdin_bytes or b"",
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if run:
            rows.append([int(n) for n in proc.stderr.decode().strip().splitlines()[-1].split()])
    rows.sort()
    row = rows[len(rows) // 2]
    if len(row) == 3:
        return row[0], f"{row[0]} KiB ({row[1]} KiB anonymous)", row[2], proc.returncode
    return row[0], f"{row[0]} KiB", row[0], proc.returncode


def instructions(command, env, workdir):
    """Instructions of one whole run of a program, as callgrind counts them."""
    proc = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"] + command, env=env,
                          cwd=workdir, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    for line in proc.stderr.decode().splitlines():
        if "Collected :" in line:
            return int(line.split(":")[-1])
    raise RuntimeError("callgrind reported no count")


def wall_seconds(command, env, workdir, tries=3):
    """Fastest and median wall time of whole runs of `command`, as hyperfine measures them. On a shared
    machine the fastest run is the one least disturbed by others; the median shows how far the rest were.
    A series that fails (a run timed out on a loaded machine) is measured again; None when none succeeds."""
    report = os.path.join(SCRATCH, "hyperfine.json")
    drop_cached(command.split()[0])  # read in by the warm-up runs as from disk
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


def against_floor(panel, helpers, base, workdir):
    print("Against the floor (same run; wall time of the whole process by hyperfine, fastest and median of "
          "at least 300 runs). The last two columns are what only reading the daemon's two answers costs, "
          "and reading them and then writing the saved page as the floor does, the least any status page "
          "can cost (bench/floor.c --answers, fastest runs), against the same floor:")
    print()
    print("| torrents | page | instructions, panel / floor | wall time, fastest | wall time, median "
          "| reading the answers alone, fastest | reading them and writing the page, fastest |")
    print("|---|---|---|---|---|---|---|")
    for count in (0, 100, 1000):
        page = os.path.join(SCRATCH, f"page{count}.html")
        with ReplayDaemon(helpers["replay_daemon"], count):
            with open(page, "wb") as out:
                subprocess.run([panel], env=base, cwd=workdir, stdout=out, check=True)
            ours = instructions([panel], base, workdir)
            panel_time = wall_seconds(panel, base, workdir)
            stream_time = wall_seconds(f"{helpers['floor']} --answers {SOCKET}", base, workdir)
            least_time = wall_seconds(f"{helpers['floor']} --answers {SOCKET} {page}", base, workdir)
        floor = helpers["floor"]
        theirs = instructions([floor, page], base, workdir)
        floor_time = wall_seconds(f"{floor} {page}", base, workdir)
        failed = "not measured (hyperfine failed three times)"
        fastest = median = stream = least = failed
        if panel_time and floor_time:
            fastest = ratio_text(panel_time[0], floor_time[0], 1e3, "ms", 2)
            median = ratio_text(panel_time[1], floor_time[1], 1e3, "ms", 2)
        if stream_time and floor_time:
            stream = ratio_text(stream_time[0], floor_time[0], 1e3, "ms", 2)
        if least_time and floor_time:
            least = ratio_text(least_time[0], floor_time[0], 1e3, "ms", 2)
        size = os.path.getsize(page)
        size_text = f"{size / 1e6:.1f} MB" if size >= 1e6 else f"{size / 1e3:.1f} KB"
        print(f"| {count:,} | {size_text} | {ours:,} / {theirs:,} = {ours / theirs:.1f} | {fastest} | {median} "
              f"| {stream} | {least} |")
    print()


def main():
    subprocess.run([os.path.join(ROOT, "scripts", "install-deps"), "time", "valgrind", "hyperfine", "gcc"], check=True)
    workload.status_stream(0)  # a missing workload ends the run before anything is built
    panel = build()
    helpers = build_helpers()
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
        with ReplayDaemon(helpers["replay_daemon"], count) as daemon:
            n = instructions([panel], base, workdir)
        print(f"| status page, {count:,} torrents | {n:,} |")
    print()
    print("The daemon was asked: " + ", ".join(daemon.commands()))
    print()

    against_floor(panel, helpers, base, workdir)

    if "peak_rss" in helpers:
        print("Memory (median of 5 runs, bench/peak_rss.c): resident, and of it anonymous, at the end of the run, as the")
        print("kernel's page walk counts them, which is the peak of a run that gives nothing back (the status page);")
        print("and the kernel's ru_maxrss, which counts in steps of up to 128 KiB here. Every program is dropped from")
        print("the page cache first, so that it is read in as from disk:")
    else:
        print("Peak memory (median of 5 runs, GNU time's ru_maxrss, its own pages included):")
    print()
    print("| run | resident (anonymous) | ru_maxrss |")
    print("|---|---|---|")

    def row(label, measured, extra=""):
        _, text, maxrss, code = measured
        print(f"| {label} | {text}{extra} | {maxrss} KiB |")

    row("anchor: the floor (a static C program) writing the empty page",
        peak_kib(helpers, [helpers["floor"], os.path.join(SCRATCH, "page0.html")], base, workdir))
    for count in (0, 10, 100, 1000, 10000):
        with ReplayDaemon(helpers["replay_daemon"], count):
            row(f"status page, {count:,} torrents", peak_kib(helpers, [panel], base, workdir))

    for mib in (1, 15):
        payload = os.urandom(mib << 20)
        boundary = b"----benchboundary"
        body = (b"--" + boundary + b"\r\nContent-Disposition: form-data; name=\"action\"\r\n\r\nadd\r\n--" + boundary +
                b"\r\nContent-Disposition: form-data; name=\"binary\"; filename=\"big.torrent\"\r\n"
                b"Content-Type: application/x-bittorrent\r\n\r\n" + payload + b"\r\n--" + boundary + b"--\r\n")
        env = dict(base, REQUEST_METHOD="POST", CONTENT_TYPE="multipart/form-data; boundary=" + boundary.decode(),
                   CONTENT_LENGTH=str(len(body)))
        measured = peak_kib(helpers, [panel], env, workdir, body)
        # The file's copy is freed before the end: its peak is ru_maxrss.
        row(f"upload of {mib} MiB (peak: ru_maxrss, the file's size + {measured[2] - (mib << 10)} KiB)", measured)

    row("unknown action, no body", peak_kib(helpers, [panel], dict(base, QUERY_STRING="action=x"), workdir))
    for mib in (20, 300, 4096):
        env = dict(base, REQUEST_METHOD="POST", CONTENT_TYPE="application/x-www-form-urlencoded",
                   CONTENT_LENGTH=str(mib << 20))
        row(f"body of {mib} MiB announced, refused unread (exit 1)", peak_kib(helpers, [panel], env, workdir, b""))

    if "--keep" not in sys.argv:
        shutil.rmtree(SCRATCH)


if __name__ == "__main__":
    main()
