#!/usr/bin/env python3
"""The daemon's answer to "status" with many torrents held, and its memory.

Starts a daemon (fenlowd-sim by default, or any program of the daemon's
front given with --daemon, which must take --socket and --upload-dir) on a
scratch socket, loads N small generated torrents through "init", then
measures for each N:

  - the answer time of "status" (connect, send, read the whole stream),
    median and worst of --runs runs;
  - the daemon's resident memory (VmRSS) with the torrents held;
  - the daemon's memory per status connection: --stuck clients ask for the
    stream and never read it, so each holds the daemon's side of a stream in
    progress; the growth of VmRSS divided by their number.

The last figure must not grow with N: the stream is written entry by entry
as the socket drains, never built whole.

    bench/daemon_status.py --daemon build/fenlowd-sim --counts 0,100,1000
    bench/daemon_status.py --daemon build/fenlowd --stopped \
        --extra "--state-dir {root}/state --no-discovery --listen 127.0.0.1 --port 46285"
"""

import argparse
import hashlib
import os
import shlex
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "pylib"))
import daemon_client  # noqa: E402


def bencode(value):
    if isinstance(value, int):
        return b"i%de" % value
    if isinstance(value, bytes):
        return b"%d:%s" % (len(value), value)
    if isinstance(value, str):
        return bencode(value.encode())
    if isinstance(value, dict):
        return b"d" + b"".join(bencode(k) + bencode(value[k]) for k in sorted(value)) + b"e"
    raise TypeError(value)


def torrent(index):
    """A valid one-piece torrent of 1000 bytes whose content exists nowhere."""
    content = b"%08d" % index * 125
    info = {"length": len(content), "name": f"bench-{index:05d}.bin", "piece length": 16384,
            "pieces": hashlib.sha1(content).digest()}
    return bencode({"announce": "http://127.0.0.1:9/announce", "info": info})


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def exchange(path, data):
    return daemon_client.exchange(path, data, timeout=60)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--daemon", default="build/fenlowd-sim")
    parser.add_argument("--extra", default="--empty", help="more daemon options; {root} is the scratch folder")
    parser.add_argument("--counts", default="0,100,1000")
    parser.add_argument("--runs", type=int, default=20)
    parser.add_argument("--stuck", type=int, default=20)
    parser.add_argument("--stopped", action="store_true", help="stop every torrent after loading it")
    args = parser.parse_args()

    root = tempfile.mkdtemp(prefix="fenlowd-bench-")
    upload = root + "/upload/"
    os.makedirs(upload)
    sock = root + "/fenlowd"
    command = [args.daemon, "--socket", sock, "--upload-dir", upload] + shlex.split(args.extra.format(root=root))
    daemon = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(500):
            if os.path.exists(sock):
                break
            time.sleep(0.02)
        held = 0
        print(f"daemon: {' '.join(command)}")
        print("| torrents | stream bytes | status median ms | status worst ms | daemon CPU ms per status "
              "| daemon RSS KiB | KiB per stuck status connection |")
        print("|---|---|---|---|---|---|---|")
        for count in [int(c) for c in args.counts.split(",")]:
            while held < count:
                path = f"{upload}bench-{held:05d}.torrent"
                with open(path, "wb") as f:
                    f.write(torrent(held))
                reply = exchange(sock, b"init " + path.encode() + b"\n")
                if not reply.startswith(b"ok"):
                    raise SystemExit(f"init refused: {reply!r}")
                if args.stopped:
                    info = torrent(held)
                    info = info[info.index(b"4:infod") + 6:-1]  # the bencoded info dictionary
                    ident = int.from_bytes(hashlib.sha1(info).digest()[:4], "little")
                    if not exchange(sock, b"stop %d\n" % ident).startswith(b"ok"):
                        raise SystemExit("stop refused")
                held += 1
            times = []
            size = 0
            cpu_before = cpu_seconds(daemon.pid)
            for _ in range(args.runs):
                started = time.perf_counter()
                size = len(exchange(sock, b"status"))
                times.append((time.perf_counter() - started) * 1000)
            daemon_ms = (cpu_seconds(daemon.pid) - cpu_before) * 1000 / args.runs
            before = rss_kib(daemon.pid)
            stuck = []
            for _ in range(args.stuck):
                s = socket.socket(socket.AF_UNIX)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                s.connect(sock)
                s.sendall(b"status")
                stuck.append(s)
            time.sleep(0.5)
            exchange(sock, b"getopt")  # the daemon has taken every one of them on
            during = rss_kib(daemon.pid)
            for s in stuck:
                s.close()
            print(f"| {count} | {size} | {statistics.median(times):.2f} | {max(times):.2f} | {daemon_ms:.1f} | {before} | "
                  f"{(during - before) / args.stuck:.1f} |")
    finally:
        daemon.send_signal(signal.SIGTERM)
        try:
            daemon.wait(timeout=30)
        except subprocess.TimeoutExpired:
            daemon.kill()
            daemon.wait()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
