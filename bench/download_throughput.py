#!/usr/bin/env python3
"""Throughput of a 1 GiB finished download through the panel behind lighttpd
(conf/lighttpd.conf), against lighttpd sending the same file itself as a
static file, in the same run on the same machine.

    bench/download_throughput.py [--size-mib N] [--rounds N]

Builds a release panel in build-bench-download/ with its completed folder in
that tree, writes the file once (random bytes, not sparse, so both read the
same page cache), starts lighttpd on a free loopback port, then fetches the
file with curl to /dev/null, alternating panel and static, and reports the
median rate of each and their ratio. Not a test: the figure depends on the
machine and on what else runs on it.
"""
import argparse
import os
import shutil
import socket
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build-bench-download")
TREE = os.path.join(BUILD, "tree")
WWW = os.path.join(TREE, "www")
COMPLETED = os.path.join(TREE, "upload", "_completed") + "/"
STATE = os.path.join(TREE, "http")


def build():
    subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-DCMAKE_BUILD_TYPE=Release", "-DFENLOW_TESTS=OFF",
                    "-DFENLOW_SIM=OFF", "-DFENLOW_SOCKET_PATH=" + TREE + "/fenlowd",
                    "-DFENLOW_UPLOAD_DIR=" + TREE + "/upload/", "-DFENLOW_COMPLETED_DIR=" + COMPLETED,
                    "-DFENLOW_DELETION_LOG=" + TREE + "/log/Deleted.txt"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD, "-j2"], check=True, stdout=subprocess.DEVNULL)
    shutil.rmtree(WWW, ignore_errors=True)
    subprocess.run(["cmake", "--install", BUILD, "--prefix", WWW], check=True, stdout=subprocess.DEVNULL)


def make_file(size_mib):
    os.makedirs(COMPLETED, exist_ok=True)
    os.makedirs(STATE, exist_ok=True)
    path = COMPLETED + "bench.bin"
    if not os.path.exists(path) or os.path.getsize(path) != size_mib << 20:
        block = os.urandom(1 << 20)
        with open(path, "wb") as f:
            for _ in range(size_mib):
                f.write(block)
    static = os.path.join(WWW, "static.bin")
    if os.path.exists(static):
        os.unlink(static)
    os.link(path, static)
    return path


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def fetch_rate(url, size):
    out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{size_download} %{time_total}", url],
                         check=True, capture_output=True, text=True).stdout.split()
    code, got, seconds = out[0], int(out[1]), float(out[2])
    if code != "200" or got != size:
        sys.exit(f"{url}: HTTP {code}, {got} bytes of {size}")
    return size / seconds / (1 << 20)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size-mib", type=int, default=1024)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    build()
    make_file(args.size_mib)
    size = args.size_mib << 20
    port = free_port()
    env = dict(os.environ, FENLOW_HTTP_ROOT=WWW, FENLOW_HTTP_BIND="127.0.0.1", FENLOW_HTTP_PORT=str(port),
               FENLOW_HTTP_STATE=STATE)
    server = subprocess.Popen([shutil.which("lighttpd") or "/usr/sbin/lighttpd", "-D", "-f",
                               os.path.join(ROOT, "conf", "lighttpd.conf")], env=env)
    try:
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.1)
        base = f"http://127.0.0.1:{port}/"
        panel_url = base + "fenlowdcgi?action=download&filename=" + COMPLETED + "bench.bin"
        static_url = base + "static.bin"
        fetch_rate(static_url, size)  # warm the page cache
        panel, static = [], []
        for _ in range(args.rounds):
            panel.append(fetch_rate(panel_url, size))
            static.append(fetch_rate(static_url, size))
        p, s = statistics.median(panel), statistics.median(static)
        print(f"{args.size_mib} MiB, {args.rounds} rounds, median MiB/s")
        print(f"  lighttpd static file: {s:8.1f}   (runs: {', '.join(f'{x:.0f}' for x in static)})")
        print(f"  through the panel:    {p:8.1f}   (runs: {', '.join(f'{x:.0f}' for x in panel)})")
        print(f"  ratio panel/static:   {p / s:8.2f}")
    finally:
        server.terminate()
        server.wait()


if __name__ == "__main__":
    main()
