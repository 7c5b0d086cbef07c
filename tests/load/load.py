"""Load test of the installed panel behind a web server: 200 requests at
once, mixing status pages, uploads, settings changes and removals of 100
distinct finished downloads. Checks that every removed file is gone and
logged exactly once as an intact line, every upload is stored whole, no
answer is a server error, and no panel process is left behind.

Usage: load.py URL COMPLETED_DIR UPLOAD_DIR DELETION_LOG PROGRAM SERVER_PID
(PROGRAM: the installed fenlowdcgi the server runs; SERVER_PID: the web
server, none of whose children may be left, not even as zombies). Exit status 1 on any
failure, with one line per failed check.
"""
import http.client
import os
import sys
import threading
import time
import urllib.parse

REMOVALS, STATUS_PAGES, UPLOADS, SETTINGS = 100, 40, 30, 30
WAIT = 120  # seconds any one request may take on a slow, shared machine


def main():
    url, completed, upload, log, program, server_pid = sys.argv[1:7]
    parsed = urllib.parse.urlsplit(url)
    failures = []

    # 100 finished downloads with names that need escaping, each its own bytes.
    removed = []
    for i in range(REMOVALS):
        path = os.path.join(completed, f"done {i:03d} & more.bin")
        with open(path, "wb") as f:
            f.write(os.urandom(64) * (i + 1))
        removed.append(path)
    log_before = os.path.getsize(log) if os.path.exists(log) else 0

    uploads = {f"load-{i:02d}.torrent": os.urandom(16384 + 4099 * i) for i in range(UPLOADS)}
    boundary = "----loadBoundary7Mx"

    def multipart(name, data):
        return (f"--{boundary}\r\nContent-Disposition: form-data; name=\"action\"\r\n\r\nadd\r\n"
                f"--{boundary}\r\nContent-Disposition: form-data; name=\"binary\"; filename=\"{name}\"\r\n"
                f"Content-Type: application/x-bittorrent\r\n\r\n").encode() + data + f"\r\n--{boundary}--\r\n".encode()

    requests = []  # (kind, detail, method, target, body, headers)
    for path in removed:
        query = "action=statusdel&filename=" + urllib.parse.quote(path, safe="/")
        requests.append(("removal", path, "GET", f"{parsed.path}?{query}", None, {}))
    for i in range(STATUS_PAGES):
        requests.append(("status", i, "GET", parsed.path, None, {}))
    for name, data in uploads.items():
        requests.append(("upload", name, "POST", parsed.path, multipart(name, data),
                         {"Content-Type": "multipart/form-data; boundary=" + boundary}))
    for i in range(SETTINGS):
        body = f"action=setopt&uploadlimit={100 + i}&downloadlimit={200 + i}&port=6881&torrentactive=4&newtorrenturl="
        requests.append(("settings", i, "POST", parsed.path, body.encode(),
                         {"Content-Type": "application/x-www-form-urlencoded"}))
    # Interleaved, so every kind runs beside every other.
    requests = requests[::2] + requests[1::2]

    results = [None] * len(requests)
    start = threading.Barrier(len(requests))

    def send(index):
        kind, detail, method, target, body, headers = requests[index]
        try:
            start.wait(WAIT)
            conn = http.client.HTTPConnection(parsed.hostname, parsed.port, timeout=WAIT)
            conn.request(method, target, body=body, headers=headers)
            response = conn.getresponse()
            results[index] = (response.status, response.read())
            conn.close()
        except Exception as e:  # noqa: BLE001 - reported below
            results[index] = (None, repr(e).encode())

    threads = [threading.Thread(target=send, args=(i,)) for i in range(len(requests))]
    began = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join(WAIT + 30)
    elapsed = time.monotonic() - began

    expected_status = {"removal": 200, "status": 200, "upload": 200, "settings": 302}
    for (kind, detail, *_), result in zip(requests, results):
        status, body = result or (None, b"no answer")
        if status != expected_status[kind]:
            failures.append(f"{kind} {detail}: HTTP {status}: {body[:200]!r}")
        elif kind in ("removal", "status") and not (body.endswith(b"</body></html>") and b"Completed Torrents" in body):
            failures.append(f"{kind} {detail}: not a whole status page: {body[-200:]!r}")
        elif kind == "upload" and f"{detail}</a> (".encode() not in body:
            failures.append(f"upload {detail}: no arrival line: {body[:300]!r}")

    for path in removed:
        if os.path.lexists(path):
            failures.append(f"removal: {path} still there")
    with open(log, "rb") as f:
        f.seek(log_before)
        appended = f.read()
    lines = appended.split(b"\n")
    if lines[-1] != b"":
        failures.append(f"log: does not end with a line end: {appended[-100:]!r}")
    lines = lines[:-1]
    wanted = sorted(b"DEL " + p.encode() for p in removed)
    if sorted(lines) != wanted:
        extra = sorted(set(lines) - set(wanted))[:5]
        missing = sorted(set(wanted) - set(lines))[:5]
        failures.append(f"log: {len(lines)} lines for {len(wanted)} removals; foreign or broken: {extra}; "
                        f"missing: {missing}")

    for name, data in uploads.items():
        try:
            with open(os.path.join(upload, name), "rb") as f:
                stored = f.read()
        except OSError as e:
            failures.append(f"upload {name}: {e}")
            continue
        if stored != data:
            failures.append(f"upload {name}: stored {len(stored)} bytes, sent {len(data)}, contents differ")

    # Every panel process has ended and been reaped (bounded wait).
    program = os.path.realpath(program)
    left = []
    for _ in range(100):
        left = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/stat") as f:
                    parent = f.read().rsplit(")", 1)[1].split()[1]
                if parent == server_pid or os.path.realpath(f"/proc/{pid}/exe") == program:
                    left.append(pid)
            except (OSError, IndexError):
                pass
        if not left:
            break
        time.sleep(0.1)
    if left:
        failures.append(f"panel processes left behind: {left}")

    for line in failures:
        print("FAIL [load]", line)
    print(f"load: {len(requests)} requests at once in {elapsed:.1f} s, "
          f"{sum(1 for r in results if r and r[0] and r[0] < 500)} answered without a server error")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
