"""End-to-end harness: runs the panel as a web server does, against a fake
torrent daemon on the panel's Unix socket, inside a scratch tree.

Environment:
  FENLOW_PANEL     the fenlowdcgi-e2e executable (paths compiled into the tree)
  FENLOW_E2E_ROOT  the tree root the executable was built for
  FENLOW_EMULATOR  optional command prefix (e.g. "qemu-mipsel -L /usr/mipsel-linux-gnu")

A case is one row: a Case with the request, the daemon's script and what is
expected back (see README.md). Tables of rows are run by E2ETest.run_table.
"""

import dataclasses
import os
import select
import shlex
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from typing import Any, Callable, Optional, Union

# ---------------------------------------------------------------- the tree


def _required_env(name):
    value = os.environ.get(name)
    if not value:
        sys.exit(f"e2e: environment variable {name} is not set (run the suites through ctest)")
    return value


PANEL = _required_env("FENLOW_PANEL")
ROOT = _required_env("FENLOW_E2E_ROOT").rstrip("/")
EMULATOR = shlex.split(os.environ.get("FENLOW_EMULATOR", ""))

SOCKET = ROOT + "/fenlowd"
UPLOAD = ROOT + "/upload/"
COMPLETED = ROOT + "/upload/_completed/"
LOG_DIR = ROOT + "/log"
LOG = ROOT + "/log/Deleted.txt"

# Paths the check for a name in the completed folder refuses, with what
# each tries: every page that removes or sends a finished download by name
# refuses all of them alike.
REFUSED_COMPLETED_PATHS = [
    ("absent", None),
    ("empty", ""),
    ("upload folder", UPLOAD + "up.torrent"),
    ("elsewhere", ROOT + "/outside.iso"),
    ("sibling sharing the prefix", COMPLETED[:-1] + "x.iso"),
    ("folder itself", COMPLETED),
    ("folder without its slash", COMPLETED[:-1]),
    ("sub folder", COMPLETED + "sub/inner.iso"),
    ("doubled slash", COMPLETED + "/keep.iso"),
    ("..", COMPLETED + ".."),
    (".. component", COMPLETED + "../up.torrent"),
    (". component", COMPLETED + "./keep.iso"),
    (".", COMPLETED + "."),
    ("relative", "keep.iso"),
    ("relative folder path", COMPLETED.lstrip("/") + "keep.iso"),
    ("line feed", COMPLETED + "keep.iso\n"),
    ("line feed forging a record", COMPLETED + "keep.iso\nDEL /etc/passwd"),
    ("carriage return", COMPLETED + "keep.iso\r"),
]

# What the web server reports unless a case says otherwise; deliberately not
# the program's own fallback name, so that a link built from the wrong source
# shows.
DEFAULT_SCRIPT_NAME = "/cgi-bin/webpanel.cgi"
CGI = "webpanel.cgi"
FALLBACK_CGI = "fenlowdcgi"


def b(text):
    return text.encode() if isinstance(text, str) else text


def reset_tree(log_dir=True):
    """Removes the tree and creates upload/, upload/_completed/ and log/."""
    shutil.rmtree(ROOT, ignore_errors=True)
    os.makedirs(COMPLETED)
    if log_dir:
        os.makedirs(LOG_DIR)


def put_file(path, content=b"", mtime=None):
    """Creates a file (parents included); path is absolute or relative to ROOT."""
    path = path if os.path.isabs(path) else os.path.join(ROOT, path)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(b(content))
    if mtime is not None:
        os.utime(path, (mtime, mtime))
    return path


def read_log():
    """The deletion log's bytes, or None when the file does not exist
    (its folder missing or a file included)."""
    try:
        with open(LOG, "rb") as f:
            return f.read()
    except (FileNotFoundError, NotADirectoryError):
        return None


# ---------------------------------------------------------- the fake daemon


@dataclasses.dataclass
class Reply:
    """What the fake daemon does on one connection.

    It first reads the command: `expect` bytes when given (the runner fills
    it from the case's expected bytes), otherwise until the line goes quiet.
    Then, by mode:
      "answer"  send `data` (in pieces of `chunks` sizes, the last size
                repeating, `delay` seconds apart) and close its writing side;
      "hold"    send `data` and keep the connection open until the panel
                closes it;
      "close"   send nothing and close its writing side;
      "silent"  send nothing and keep the connection open.
    With `pause`, it waits that long after the command before it answers,
    and reports a panel that closed the connection meanwhile (it must wait
    for the answer).
    Whatever the panel writes is recorded until it closes the connection.
    """
    data: bytes = b""
    mode: str = "answer"
    chunks: Optional[list] = None
    delay: float = 0.0
    expect: Optional[int] = None
    pause: float = 0.0


def answer(data=b"ok", **kw):
    return Reply(b(data), "answer", **kw)


def hold(data, **kw):
    return Reply(b(data), "hold", **kw)


CLOSE = Reply(mode="close")
SILENT = Reply(mode="silent")


def within(seconds):
    """A check that the run took less than `seconds` (timed by the case)."""
    started = []

    def setup():
        started.append(time.monotonic())

    def check(test, result):
        test.assertLess(time.monotonic() - started[0], seconds)
    return setup, check

READ_WAIT = 3.0    # longest wait for the first bytes of a command
QUIET = 0.15       # a command with no expected length ends after this pause
DRAIN_WAIT = 15.0  # longest wait for the panel to close its side


class FakeDaemon:
    """Listens on SOCKET and serves each connection on a thread of its own,
    as the daemon serves several at once: a page may hold one connection
    while it opens the next."""

    def __init__(self, script, expected=None):
        self.script = script if isinstance(script, list) else [script]
        self.expected = expected or []
        self.connections = []  # bytes received, one bytearray per connection
        self.errors = []
        self._workers = []
        self._stop = threading.Event()
        self._listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            self._listener.bind(SOCKET)
        except OSError:
            self._listener.close()
            raise
        self._listener.listen(16)
        self._listener.settimeout(0.02)
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while not self._stop.is_set():
            try:
                conn, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            index = len(self.connections)
            received = bytearray()
            self.connections.append(received)
            reply = self.script[index] if index < len(self.script) else CLOSE
            worker = threading.Thread(target=self._serve_one, args=(conn, reply, index, received), daemon=True)
            self._workers.append(worker)
            worker.start()

    def _serve_one(self, conn, reply, index, received):
        try:
            with conn:
                self._handle(conn, reply, index, received)
        except Exception as e:  # noqa: BLE001 - reported by the test
            self.errors.append(f"connection {index}: {e!r}")

    def _handle(self, conn, reply, index, received):
        expect = reply.expect
        if expect is None and index < len(self.expected) and self.expected[index] is not None:
            expect = len(self.expected[index])
        eof = False
        while expect is None or len(received) < expect:
            wait = QUIET if (received and expect is None) else READ_WAIT
            if not select.select([conn], [], [], wait)[0]:
                break
            data = conn.recv(65536)
            if not data:
                eof = True
                break
            received += data
        if reply.pause and not eof:
            time.sleep(reply.pause)
            if select.select([conn], [], [], 0)[0] and not conn.recv(65536, socket.MSG_PEEK):
                self.errors.append(f"connection {index}: the panel closed it before the answer")
        if reply.mode in ("answer", "hold") and reply.data:
            self._send(conn, reply)
        if reply.mode in ("answer", "close"):
            try:
                conn.shutdown(socket.SHUT_WR)
            except OSError:
                pass
        deadline = time.monotonic() + DRAIN_WAIT
        while not eof:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([conn], [], [], left)[0]:
                self.errors.append(f"connection {index}: the panel did not close it")
                break
            try:
                data = conn.recv(65536)
            except ConnectionResetError:
                break
            if not data:
                break
            received += data

    @staticmethod
    def _send(conn, reply):
        data = reply.data
        sizes = reply.chunks or [len(data)]
        pos, k = 0, 0
        try:
            while pos < len(data):
                size = sizes[min(k, len(sizes) - 1)]
                conn.sendall(data[pos:pos + size])
                pos += size
                k += 1
                if reply.delay and pos < len(data):
                    time.sleep(reply.delay)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the panel read what it wanted and left

    def stop(self):
        self._stop.set()
        self._thread.join(DRAIN_WAIT + READ_WAIT + 5)
        for worker in self._workers:
            worker.join(DRAIN_WAIT + READ_WAIT + 5)
        self._listener.close()
        try:
            os.unlink(SOCKET)
        except FileNotFoundError:
            pass


# ------------------------------------------------------------ the request

_UNSET = object()


@dataclasses.dataclass
class Request:
    method: str = "GET"
    query: Optional[str] = ""           # None: QUERY_STRING not set at all
    body: bytes = b""
    content_type: Optional[str] = None
    content_length: Any = _UNSET        # default: len(body) for a POST
    cookie: Optional[str] = None
    script_name: Optional[str] = DEFAULT_SCRIPT_NAME  # None: not set
    tz: str = "UTC"
    extra_env: dict = dataclasses.field(default_factory=dict)

    def environment(self):
        env = {
            "GATEWAY_INTERFACE": "CGI/1.1",
            "SERVER_PROTOCOL": "HTTP/1.1",
            "SERVER_SOFTWARE": "e2e",
            "REQUEST_METHOD": self.method,
            "TZ": self.tz,
        }
        if self.query is not None:
            env["QUERY_STRING"] = self.query
        if self.script_name is not None:
            env["SCRIPT_NAME"] = self.script_name
        if self.cookie is not None:
            env["HTTP_COOKIE"] = self.cookie
        if self.content_type is not None:
            env["CONTENT_TYPE"] = self.content_type
        length = self.content_length
        if length is _UNSET:
            length = len(self.body) if self.method == "POST" else None
        if length is not None:
            env["CONTENT_LENGTH"] = str(length)
        # Sanitizer and emulator settings reach the program; nothing else of
        # the test's own environment does.
        for name, value in os.environ.items():
            if name.startswith(("ASAN_", "UBSAN_", "LSAN_", "QEMU_")):
                env[name] = value
        env.update(self.extra_env)
        return env


def get(query="", **kw):
    """A GET request with that query string."""
    return Request(query=query, **kw)


def post(body, query="", content_type="application/x-www-form-urlencoded", **kw):
    """A POST request with a URL-encoded (by default) body."""
    return Request(method="POST", query=query, body=b(body), content_type=content_type, **kw)


@dataclasses.dataclass
class Result:
    stdout: bytes
    stderr: bytes
    rc: int


def run_panel(request, tmpl=None, timeout=30, preexec=None):
    """Runs the program once in a fresh working directory whose tmpl/ folder
    holds `tmpl` (file name -> bytes; names may contain sub folders)."""
    workdir = tempfile.mkdtemp(prefix="fenlow-e2e-")
    try:
        os.mkdir(os.path.join(workdir, "tmpl"))
        for name, content in (tmpl or {}).items():
            path = os.path.join(workdir, "tmpl", name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(b(content))
        argv = EMULATOR + [PANEL]
        if EMULATOR:
            argv[0] = shutil.which(argv[0]) or argv[0]
        proc = subprocess.run(argv, input=request.body, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              cwd=workdir, env=request.environment(), timeout=timeout, preexec_fn=preexec)
        return Result(proc.stdout, proc.stderr, proc.returncode)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


# ---------------------------------------------------- expected responses

# Every response ends its header block with these: no site may frame it.
FRAMING = b"X-Frame-Options: DENY\nContent-Security-Policy: frame-ancestors 'none'\n"
HEADER = FRAMING + b"Content-Type: text/html\n\n"
COMPLETED_LINE = b'<p class="Text" align="left"> Completed Torrents:<br>'
PAGE_END = b"</body></html>"


def html(text):
    """The program's HTML escaping."""
    text = b(text)
    for raw, entity in ((b"&", b"&amp;"), (b"<", b"&lt;"), (b">", b"&gt;"), (b'"', b"&quot;"),
                        (b"'", b"&#39;")):
        text = text.replace(raw, entity)
    return text


def redirect(cgi=CGI):
    cgi = b(cgi)
    return (b"Location: " + cgi + b"\n" + HEADER +
            b'<html><head><meta http-equiv="refresh" content="0; URL=' + html(cgi) + b'"></head></html>')


def unknown(action):
    return HEADER + b"unknown action '" + html(action) + b"'"


ERROR_STYLE = (
    b"body{margin:0;background:#f3f5f8;color:#1d2430;font:15px/1.45 system-ui,sans-serif}"
    b".top{display:flex;flex-wrap:wrap;align-items:center;gap:.5rem 1rem;padding:.7rem 1rem;background:#1e293b}"
    b".top h1{margin:0;font-size:1.15rem;flex:1 1 auto}.top a{color:#fff}"
    b".top nav a{color:#e2e8f0;margin-right:.6rem}"
    b"main{max-width:48rem;margin:0 auto;padding:1rem}"
    b".card{background:#fff;border:1px solid #e2e6ec;border-left:4px solid #b91c1c;border-radius:10px;"
    b"padding:1rem 1.2rem}"
    b".card h2{margin:0 0 .5rem;color:#b91c1c;font-size:1.1rem}a{color:#1d4ed8}"
    b"@media (prefers-color-scheme:dark){body{background:#12161d;color:#e6eaf0}"
    b".card{background:#1b212b;border-color:#2c3440}.card h2{color:#fca5a5}a{color:#93c5fd}}")


def error_page(message, cgi=CGI, advice=None, retry=None, retry_url=None):
    """The request library's whole error page for that message (escaped),
    content-type header included: the same bytes whether the page wrote the
    header before failing or not, since the header is written only once.
    With `retry` (seconds) it reloads `retry_url` (None: the same address)."""
    cgi = b(cgi)
    def link(query, text):
        return b'<a href="' + html(cgi) + b(query) + b'">' + b(text) + b"</a>"
    refresh = b""
    if retry:
        refresh = b'<meta http-equiv="refresh" content="%d' % retry
        if retry_url is not None:
            refresh += b"; url=" + html(retry_url)
        refresh += b'">'
    page = (HEADER + b'<!DOCTYPE html>\n<html lang="en"><head><meta charset="utf-8">'
            b'<meta name="viewport" content="width=device-width, initial-scale=1">' + refresh +
            b"<title>Error - Torrents</title><style>" + ERROR_STYLE + b"</style></head><body>\n"
            b'<header class="top"><h1>' + link("", "Torrents") + b"</h1><nav>" + link("", "Status") + b" | " +
            link("?action=finished", "Finished") + b" | " + link("?action=add", "Upload") + b" | " +
            link("?action=getopt", "Settings") + b" | " + link("?action=limits", "Limits and schedule") +
            b"</nav></header>\n"
            b'<main><section class="card" role="alert"><h2>Error</h2>\n<p>' + html(message) + b"</p>\n")
    if advice:
        page += b"<p>" + html(advice) + b"</p>\n"
    if retry:
        target = cgi if retry_url is None else b(retry_url)
        page += (b"<p>This page tries again every %d seconds. " % retry + b'<a href="' + html(target) +
                 b'">Try again now</a></p>\n')
    return page + b"</section></main>\n</body></html>\n"


# The advice names the commands of the setup the panel was built for.
NOT_RUNNING = ("The torrent daemon is not running, so nothing about the torrents can be shown or changed. "
               "Start it (%s); this page comes back by itself once it runs." % _required_env("FENLOW_START_COMMAND"))
NOT_ANSWERING = ("The torrent daemon is running but not answering: it may be busy or hung. Wait a moment; if this "
                 "stays, restart it (%s)." % _required_env("FENLOW_RESTART_COMMAND"))


def connect_error(cgi=CGI, retry_url=CGI):
    """The error page for a daemon that is not running: it retries the
    panel's own address after a change, the same address after a page that
    only shows (retry_url=None)."""
    return error_page("Could not connect to socket: " + SOCKET, cgi, NOT_RUNNING, 10, retry_url)


def silent_error(message="The torrent daemon did not answer in time.", cgi=CGI, retry_url=None):
    return error_page(message, cgi, NOT_ANSWERING, 10, retry_url)


def contains(*parts):
    """Matcher: the response holds every part, in this order."""
    def check(test, out):
        pos = 0
        for part in parts:
            found = out.find(b(part), pos)
            test.assertGreaterEqual(found, 0, f"{b(part)!r} missing (after byte {pos}) in {out[:2000]!r}")
            pos = found + len(b(part))
    return check


def lacks(*parts):
    """Matcher: the response holds none of the parts."""
    def check(test, out):
        for part in parts:
            test.assertNotIn(b(part), out)
    return check


def all_of(*matchers):
    def check(test, out):
        for m in matchers:
            if isinstance(m, (bytes, str)):
                test.assertEqual(out, b(m))
            else:
                m(test, out)
    return check


# ------------------------------------------------- status stream entries

STAT_SIZE = 248
INFO_SIZE = 4208
ENTRY_SIZE = STAT_SIZE + INFO_SIZE


def _put_text(record, offset, width, text):
    text = b(text)
    assert len(text) <= width, (offset, len(text))
    record[offset:offset + len(text)] = text


def entry(status=0, error=0, error_string=b"", progress=0.0, rate_dl=0.0, rate_ul=0.0, peers=0,
          peers_ul=0, peers_dl=0, downloaded=0, uploaded=0, hash=b"", name=b"", total_size=0,
          edit=None):
    """One torrent entry of the status stream (fl_stat_t then fl_info_t,
    little-endian). The fields the panel does not show are filled with
    values of their own, so that a reader using a wrong offset shows it.
    `edit(stat, info)` may change the two bytearrays afterwards."""
    stat = bytearray(STAT_SIZE)
    struct.pack_into("<ii", stat, 0, status, error)
    _put_text(stat, 8, 128, error_string)
    struct.pack_into("<iI", stat, 136, 1, 0xDEADBEEF)               # cannotConnect, tracker
    struct.pack_into("<fff", stat, 144, progress, rate_dl, rate_ul)
    struct.pack_into("<ii", stat, 156, 777, peers)                  # eta (unused), peersTotal
    struct.pack_into("<iiii", stat, 164, 11, 12, 13, 14)            # peersFrom
    struct.pack_into("<iiiii", stat, 180, peers_ul, peers_dl, 21, 22, 23)
    struct.pack_into("<QQQ", stat, 200, 123456789, downloaded, uploaded)  # left, downloaded, uploaded
    struct.pack_into("<ff", stat, 224, 3.5, 42.0)                   # swarmspeed, ratio (unused)
    struct.pack_into("<QQ", stat, 232, 1200000000, 1200000100)      # startDate, activityDate

    info = bytearray(INFO_SIZE)
    _put_text(info, 0, 1024, b"/var/tmp/upload/some.torrent")
    _put_text(info, 1024, 20, hash)
    _put_text(info, 1044, 41, b"0123456789abcdef0123456789abcdef01234567")
    _put_text(info, 1085, 1024, name)
    info[2109:2112] = b"GAP"
    struct.pack_into("<iIi", info, 2112, 5, 0xCAFEBABE, 2)          # flags, trackerList, tiers
    _put_text(info, 2124, 1024, b"a comment")
    _put_text(info, 3148, 1024, b"a creator")
    struct.pack_into("<iii", info, 4172, 1199999999, 262144, 2800)  # dateCreated, pieceSize, pieceCount
    struct.pack_into("<Q", info, 4184, total_size)
    struct.pack_into("<IiiI", info, 4192, 0xFEEDF00D, 1, 3, 0xBADC0DE)  # pieces, multifile, fileCount, files
    if edit:
        edit(stat, info)
    return bytes(stat + info)


# Status-page templates whose output the tests parse: every placeholder, one
# field per \x1f-separated "NAME=value", one entry per \x1e.
PLACEHOLDERS = ("CGI", "ID", "NAME", "SIZE", "DL", "UL", "PROGRESS", "RATEDL", "RATEUL", "PEERS",
                "PEERSUL", "PEERSDL", "RATIO", "ETA", "ERROR")
VALUES_TMPL = b"".join(b"%s=${%s}\x1f" % (p.encode(), p.encode()) for p in PLACEHOLDERS) + b"\x1e"


def parse_entries(rendered):
    """The placeholder values of every entry rendered with VALUES_TMPL."""
    entries = []
    for chunk in rendered.split(b"\x1e")[:-1]:
        fields = {}
        for field in chunk.split(b"\x1f")[:-1]:
            key, _, value = field.partition(b"=")
            fields[key.decode()] = value
        entries.append(fields)
    return entries


# ------------------------------------------------------------ the cases


@dataclasses.dataclass
class Case:
    """One end-to-end case.

    name      label of the subtest
    reset     False: run in the tree the previous case left (no clean start)
    request   a Request (see get/post)
    daemon    None: nothing listens on the socket; else a Reply or a list of
              Replies, one per connection (further connections are closed)
    out       the whole expected stdout (bytes/str), or a matcher
              f(test, stdout); None: not checked
    sent      bytes the daemon must have received, one item per connection
              ([] = no connection at all); None: not checked
    rc        expected exit status
    tmpl      template files for the working directory's tmpl/
    files     files to create before the run: path (absolute or relative to
              ROOT) -> bytes, or (bytes, mtime)
    exists    path -> True/False: whether it must exist after the run
    log       expected deletion log bytes after the run; None: there must be
              no log file; ANY: not checked
    log_dir   False: the log folder is missing
    stderr    expected stderr bytes; None: not checked
    setup     f() run after the files are made, before the program starts
    check     f(test, result) for anything else
    preexec   f() run in the program's process before it starts (resource
              limits); only with daemon=None, as no thread may run then
    """
    name: str
    request: Request = dataclasses.field(default_factory=Request)
    daemon: Union[None, Reply, list] = None
    out: Union[None, bytes, str, Callable] = None
    sent: Optional[list] = None
    rc: int = 0
    tmpl: Optional[dict] = None
    files: dict = dataclasses.field(default_factory=dict)
    exists: dict = dataclasses.field(default_factory=dict)
    log: Any = None
    log_dir: bool = True
    reset: bool = True
    stderr: Optional[bytes] = b""
    setup: Optional[Callable] = None
    check: Optional[Callable] = None
    preexec: Optional[Callable] = None


ANY = object()


class E2ETest(unittest.TestCase):
    maxDiff = 4000

    def run_case(self, case):
        if case.reset:
            reset_tree(log_dir=case.log_dir)
        for path, content in case.files.items():
            if isinstance(content, tuple):
                put_file(path, *content)
            else:
                put_file(path, content)
        if case.setup:
            case.setup()
        daemon = None
        if case.daemon is not None:
            daemon = FakeDaemon(case.daemon, case.sent)
        try:
            result = run_panel(case.request, case.tmpl, preexec=case.preexec)
        finally:
            if daemon:
                daemon.stop()

        if isinstance(case.out, (bytes, str)):
            self.assertEqual(result.stdout, b(case.out))
        elif case.out is not None:
            case.out(self, result.stdout)
        self.assertEqual(result.rc, case.rc, result.stderr.decode(errors="replace"))
        if case.stderr is not None:
            self.assertEqual(result.stderr, case.stderr)
        if daemon:
            self.assertEqual(daemon.errors, [])
            if case.sent is not None:
                self.assertEqual([bytes(c) for c in daemon.connections], [b(s) for s in case.sent])
        if case.log is not ANY:
            self.assertEqual(read_log(), None if case.log is None else b(case.log))
        for path, present in case.exists.items():
            path = path if os.path.isabs(path) else os.path.join(ROOT, path)
            self.assertEqual(os.path.lexists(path), present, path)
        if case.check:
            case.check(self, result)
        return result

    def run_table(self, cases):
        for case in cases:
            with self.subTest(case.name):
                self.run_case(case)


# ------------------------------------------------------ the status page

# A small template set for pages whose torrents are not the point.
PAGE_TMPL = {
    "header.tmpl": b"<html><body><table>\n",
    "footer.tmpl": b'</table><a href="${CGI}?action=getopt">options</a>\n',
}


# The question page of every removal, its parts in brackets.
CONFIRM_TMPL = {"confirm.tmpl": b"[${TITLE}|${WHAT}|${FIELDS}|${CANCEL}]"}


def status_page(entries=b"", listing=b"", cgi=CGI):
    """The whole status page rendered with PAGE_TMPL."""
    return (HEADER + PAGE_TMPL["header.tmpl"] + b(entries) +
            b'</table><a href="' + b(cgi) + b'?action=getopt">options</a>\n' +
            COMPLETED_LINE + b(listing) + PAGE_END)


def url_encode(text):
    """The request library's URL encoding of a file name."""
    keep = b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789@./\\-_:"
    return b"".join(bytes([c]) if c in keep else b"%%%02x" % c for c in b(text))


def listing_line(name, date, cgi=CGI):
    """One line of the finished downloads list; date like "5.3.2008 09:07"."""
    return (html(name) + b" (" + b(date) + b')<a href="' + b(cgi) + b"?action=statusdel&filename=" +
            b(COMPLETED) + url_encode(name) + b'"> [DEL]</a><br>')
