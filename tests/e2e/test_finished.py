"""Finished downloads: the "finished" page, "download" of a file (whole or
one byte range) or of a folder (tar stream), and "finisheddel", which
removes a file or a whole folder."""
import fcntl
import io
import os
import shutil
import subprocess
import tarfile
import tempfile
import threading
import unittest

from harness import (CGI, COMPLETED, CONFIRM_TMPL, EMULATOR, FRAMING, HEADER, LOG, PANEL, REFUSED_COMPLETED_PATHS, ROOT,
                     UPLOAD, Case, E2ETest, contains, get, html, post, put_file, redirect, reset_tree, url_encode)
from test_status_page import MARCH_5

SANITIZED = os.environ.get("FENLOW_SANITIZED", "") in ("1", "ON", "TRUE")

# Templates whose output shows every placeholder of an entry.
TMPL = {
    "finished.tmpl": b"<TOP ${CGI}>\n",
    "finished_entry.tmpl": b"${KIND}|${NAME}|${FILENAME}|${SIZE}|${DATE}|${CGI}\n",
    "finished_footer.tmpl": b"<END ${CGI}>",
}
PAGE_START = HEADER + b"<TOP webpanel.cgi>\n"
PAGE_END = b"<END webpanel.cgi>"
NOT_FOUND = (b"Status: 404 Not Found\n" + HEADER +
             b"<html><body><p>No such finished download.</p></body></html>")


def finished_line(kind, name, size, date="5.3.2008 09:07"):
    return b"|".join([kind.encode(), html(name), html(url_encode(COMPLETED.encode() + name.encode())),
                      size.encode(), date.encode(), b"webpanel.cgi"]) + b"\n"


def download(path, **kw):
    return get("action=download&filename=" + url_encode(path).decode(), **kw)


def ranged(path, header, method="GET"):
    return download(path, extra_env={"HTTP_RANGE": header} if header is not None else {},
                    method=method)


def split_response(out):
    """(header lines, body) of a CGI response."""
    head, _, body = out.partition(b"\n\n")
    return head.split(b"\n"), body


# Names the removal check refuses; a download of any of them is a 404 and
# touches nothing. The same rows as for "statusdel".
REFUSED = REFUSED_COMPLETED_PATHS
REFUSED_FILES = {COMPLETED + "keep.iso": b"k", COMPLETED + "sub/inner.iso": b"i", UPLOAD + "up.torrent": b"u",
                 UPLOAD + "_completedx.iso": b"s", ROOT + "/outside.iso": b"o"}


class FinishedPage(E2ETest):
    def test_files_and_folders_newest_first(self):
        def tree():
            put_file(COMPLETED + "Album/cd1/01.flac", b"a" * 1024, MARCH_5)
            put_file(COMPLETED + "Album/cd2/01.flac", b"b" * 2048, MARCH_5)
            put_file(ROOT + "/big-outside.bin", b"x" * 5000)
            # A link inside a folder is not followed for its size, and a link
            # or a FIFO in the completed folder is no download.
            os.symlink(ROOT + "/big-outside.bin", COMPLETED + "Album/outside.bin")
            os.symlink(ROOT + "/big-outside.bin", COMPLETED + "link.bin")
            os.mkfifo(COMPLETED + "pipe")
            os.utime(COMPLETED + "Album", (MARCH_5 + 60, MARCH_5 + 60))
            put_file(COMPLETED + "old <b>&\".iso", b"o" * 10, MARCH_5 - 86400)
            put_file(COMPLETED + "new one.iso", b"n" * 3 * 1024 * 1024, MARCH_5 + 120)
            put_file(COMPLETED + "b-same-time", b"", MARCH_5)
            put_file(COMPLETED + "a-same-time", b"", MARCH_5)
        self.run_table([
            Case("listed", get("action=finished"), tmpl=TMPL, setup=tree,
                 out=PAGE_START +
                 finished_line("file", "new one.iso", "3.00 MB", "5.3.2008 09:09") +
                 finished_line("folder", "Album", "3.00 kB", "5.3.2008 09:08") +
                 finished_line("file", "a-same-time", "0 Byte") +
                 finished_line("file", "b-same-time", "0 Byte") +
                 finished_line("file", 'old <b>&".iso', "10 Byte", "4.3.2008 09:07") + PAGE_END),
            Case("no completed folder", get("action=finished"), tmpl=TMPL,
                 setup=lambda: shutil.rmtree(COMPLETED), out=PAGE_START + PAGE_END),
            Case("without the entry template: a download link", get("action=finished"),
                 tmpl={"finished.tmpl": TMPL["finished.tmpl"]}, files={COMPLETED + "a&b.iso": b"x"},
                 out=PAGE_START + b'<div><a href="webpanel.cgi?action=download&amp;filename=' +
                 html(url_encode(COMPLETED + "a&b.iso")) + b'">a&amp;b.iso</a></div>'),
        ])

    def test_status_page_list_unchanged(self):
        # The status page still lists files only, not the folders.
        from harness import CLOSE, PAGE_TMPL, listing_line, status_page
        self.run_table([
            Case("folder not on the status page", get("action=status"), daemon=CLOSE, sent=[b"status"],
                 tmpl=PAGE_TMPL, files={COMPLETED + "Album/x": b"x", COMPLETED + "f.iso": (b"f", MARCH_5)},
                 out=status_page(listing=listing_line("f.iso", "5.3.2008 09:07"))),
        ])


class FileDownload(E2ETest):
    CONTENT = bytes(range(256)) * 4  # 1024 bytes, every offset distinguishable
    PATH = COMPLETED + "movie.mkv"

    def response(self, status, body, first=None, last=None, size=1024, name_header=None):
        lines = []
        if status == 206:
            lines += [b"Status: 206 Partial Content", b"Content-Range: bytes %d-%d/%d" % (first, last, size)]
        lines += [b"Content-Length: %d" % len(body), b"Accept-Ranges: bytes",
                  name_header or b"Content-Disposition: attachment; filename=\"movie.mkv\"; "
                                 b"filename*=UTF-8''movie.mkv",
                  FRAMING + b"Content-Type: application/octet-stream", b""]
        return b"\n".join(lines) + b"\n" + body

    def test_ranges(self):
        c = self.CONTENT
        unsatisfiable = b"Status: 416 Range Not Satisfiable\nContent-Range: bytes */1024\n" + HEADER
        rows = [
            ("no range", None, self.response(200, c)),
            ("first bytes", "bytes=0-99", self.response(206, c[:100], 0, 99)),
            ("middle", "bytes=500-509", self.response(206, c[500:510], 500, 509)),
            ("one byte", "bytes=7-7", self.response(206, c[7:8], 7, 7)),
            ("open end", "bytes=1000-", self.response(206, c[1000:], 1000, 1023)),
            ("suffix -500", "bytes=-500", self.response(206, c[-500:], 524, 1023)),
            ("suffix past the start", "bytes=-5000", self.response(206, c, 0, 1023)),
            ("end past the end", "bytes=1020-99999", self.response(206, c[1020:], 1020, 1023)),
            ("huge end", "bytes=1-99999999999999999999999", self.response(206, c[1:], 1, 1023)),
            ("unit in capitals, blanks", " BYTES = 2-3 ", self.response(206, c[2:4], 2, 3)),
            ("past the end", "bytes=1024-", unsatisfiable),
            ("far past the end", "bytes=99999999999999999999-", unsatisfiable),
            ("empty suffix", "bytes=-0", unsatisfiable),
            # Ignored, as HTTP allows: the whole file.
            ("several ranges", "bytes=0-1,5-6", self.response(200, c)),
            ("last before first", "bytes=9-2", self.response(200, c)),
            ("other unit", "items=0-1", self.response(200, c)),
            ("garbage", "bytes=a-b", self.response(200, c)),
            ("no dash", "bytes=5", self.response(200, c)),
            ("trailing text", "bytes=0-1x", self.response(200, c)),
        ]
        cases = [Case(name, ranged(self.PATH, header), files={self.PATH: c}, out=out) for name, header, out in rows]
        cases += [
            Case("HEAD: headers only", ranged(self.PATH, "bytes=0-9", method="HEAD"), files={self.PATH: c},
                 out=self.response(206, c[:10], 0, 9)[:-10]),
            Case("empty file", ranged(self.PATH, None), files={self.PATH: b""}, out=self.response(200, b"", size=0)),
            Case("empty file, range", ranged(self.PATH, "bytes=0-"), files={self.PATH: b""},
                 out=b"Status: 416 Range Not Satisfiable\nContent-Range: bytes */0\n" + HEADER),
        ]
        self.run_table(cases)

    def test_name_header_safe_for_any_byte(self):
        rows = [
            ("quotes", b'say "hi".txt', b'say _hi_.txt', b"say%20%22hi%22.txt"),
            ("semicolon and equals", b"a;b=c.txt", b"a;b=c.txt", b"a%3Bb%3Dc.txt"),
            ("backslash and percent", b"a\\b%41.txt", b"a_b_41.txt", b"a%5Cb%2541.txt"),
            ("UTF-8", "Müsli – 日本.txt".encode(), b"M_sli _ __.txt",
             b"M%C3%BCsli%20%E2%80%93%20%E6%97%A5%E6%9C%AC.txt"),
            ("four-byte UTF-8", "x\U0001F600.txt".encode(), b"x_.txt", b"x%F0%9F%98%80.txt"),
            ("not UTF-8", b"caf\xe9 \xff\xc3.txt", b"caf_ __.txt", b"caf_%20__.txt"),
            ("overlong and surrogate", b"\xc0\xaf\xed\xa0\x80.txt", b"_____.txt", b"_____.txt"),
            ("tab", b"a\tb.txt", b"a_b.txt", b"a_b.txt"),
            ("attr-chars kept", b"!#$&+-.^_`|~", b"!#$&+-.^_`|~", b"!#$&+-.^_`|~"),
        ]
        cases = []
        for label, name, plain, encoded in rows:
            path = COMPLETED.encode() + name
            header = b"Content-Disposition: attachment; filename=\"" + plain + b"\"; filename*=UTF-8''" + encoded
            cases.append(Case(label, get(b"action=download&filename=".decode() + url_encode(path).decode()),
                              files={path.decode("utf-8", "surrogateescape"): b"data"},
                              out=self.response(200, b"data", name_header=header)))
        self.run_table(cases)

    def test_refused_names(self):
        cases = [Case(name, download(path) if path is not None else get("action=download"), files=REFUSED_FILES,
                      exists={p: True for p in REFUSED_FILES}, out=NOT_FOUND)
                 for name, path in REFUSED]
        cases += [
            Case("missing file", download(COMPLETED + "gone.iso"), out=NOT_FOUND),
            Case("symbolic link to a file outside", download(COMPLETED + "passwd"),
                 files={ROOT + "/secret": b"secret"},
                 setup=lambda: os.symlink(ROOT + "/secret", COMPLETED + "passwd"), out=NOT_FOUND),
            Case("symbolic link to a folder outside", download(COMPLETED + "etc"),
                 files={ROOT + "/secretdir/s": b"secret"},
                 setup=lambda: os.symlink(ROOT + "/secretdir", COMPLETED + "etc"), out=NOT_FOUND),
            Case("FIFO: no wait", download(COMPLETED + "pipe"), setup=lambda: os.mkfifo(COMPLETED + "pipe"),
                 out=NOT_FOUND),
        ]
        self.run_table(cases)


def resident_peak_kib(pid):
    """VmHWM of a running process: the peak resident set of its program
    (counted from its exec, unlike ru_maxrss, which also counts the forked
    Python before it)."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def run_streaming(request, sink, sample_every=256 << 20):
    """Runs the panel with standard output on a pipe that `sink(chunk)` drains;
    answers (exit status, peak resident set in KiB sampled while it sends, or
    None, stderr)."""
    workdir = tempfile.mkdtemp(prefix="fenlow-e2e-")
    try:
        os.mkdir(os.path.join(workdir, "tmpl"))
        proc = subprocess.Popen(EMULATOR + [PANEL], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, cwd=workdir, env=request.environment())
        try:  # fewer, larger reads: 5 GiB through 64 KiB at a time is slow on a shared CPU
            fcntl.fcntl(proc.stdout.fileno(), getattr(fcntl, "F_SETPIPE_SZ", 1031), 1 << 20)
        except OSError:
            pass
        errors = []
        drain = threading.Thread(target=lambda: errors.append(proc.stderr.read()), daemon=True)
        drain.start()
        received, next_sample, peak = 0, sample_every, None
        while chunk := proc.stdout.read1(1 << 20):
            sink(chunk)
            received += len(chunk)
            if received >= next_sample:
                next_sample += sample_every
                sample = resident_peak_kib(proc.pid)
                if sample is not None:
                    peak = max(peak or 0, sample)
        proc.wait()
        drain.join(10)
        proc.stdout.close()
        proc.stderr.close()
        return proc.returncode, peak, b"".join(errors)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


class LargeFile(E2ETest):
    SIZE = 5 << 30

    def test_sparse_5_gib_with_flat_memory(self):
        path = COMPLETED + "big.img"
        reset_tree()
        with open(path, "wb") as f:
            f.truncate(self.SIZE)
            f.seek(self.SIZE - 10)
            f.write(b"0123456789")

        head = bytearray()
        counted = [0]

        def sink(chunk):
            if b"\n\n" not in head:
                head.extend(chunk)
                if b"\n\n" in head:
                    header, _, body = bytes(head).partition(b"\n\n")
                    head[:] = header + b"\n\n"
                    counted[0] += len(body)
            else:
                counted[0] += len(chunk)

        rc, peak_kib, err = run_streaming(download(path), sink)
        self.assertEqual((rc, err), (0, b""))
        self.assertIn(b"Content-Length: %d\n" % self.SIZE, head)
        self.assertEqual(counted[0], self.SIZE)
        if not SANITIZED and not EMULATOR:
            self.assertIsNotNone(peak_kib)
            self.assertLess(peak_kib, 1024, "peak memory of the panel sending 5 GiB")

        # Offsets past 4 GiB: the last bytes, as a resumed download asks.
        tail = bytearray()
        rc, _, err = run_streaming(ranged(path, "bytes=%d-" % (self.SIZE - 12)), tail.extend)
        headers, body = split_response(bytes(tail))
        self.assertIn(b"Content-Range: bytes %d-%d/%d" % (self.SIZE - 12, self.SIZE - 1, self.SIZE), headers)
        self.assertEqual(body, b"\0\0" + b"0123456789")


class FolderDownload(E2ETest):
    FOLDER = COMPLETED + "Série 1"
    LONG = "d" * 90 + "/" + "n" * 120 + ".txt"  # over 100 bytes: pax path

    def make_tree(self):
        reset_tree()
        f = self.FOLDER
        put_file(f + "/a.txt", b"alpha\n")
        put_file(f + "/empty", b"")
        put_file(f + "/block", b"b" * 512)
        put_file(f + "/sub/deeper/z.bin", bytes(range(256)) * 7)
        put_file(f + "/ünï ç.txt", "utf-8 name".encode())
        put_file(f.encode() + b"/raw\xff.bin", b"not utf-8 name")
        put_file(f + "/" + self.LONG, b"long")
        os.makedirs(f + "/emptydir")
        put_file(ROOT + "/secret.txt", b"TOP SECRET OUTSIDE")
        put_file(ROOT + "/secretdir/s.txt", b"TOP SECRET OUTSIDE")
        os.symlink(ROOT + "/secret.txt", f + "/leak.txt")
        os.symlink(ROOT + "/secretdir", f + "/sub/leakdir")
        os.symlink("../a.txt", f + "/sub/rel")
        os.symlink("/" + "t" * 150, f + "/longlink")
        os.mkfifo(f + "/pipe")

    def test_tar_stream_read_back_whole(self):
        self.make_tree()
        request = download(self.FOLDER)
        out = bytearray()
        rc, _, err = run_streaming(request, out.extend)
        self.assertEqual((rc, err), (0, b""))
        headers, body = split_response(bytes(out))
        self.assertEqual(headers, [b"Content-Disposition: attachment; filename=\"S_rie 1.tar\"; "
                                   b"filename*=UTF-8''S%C3%A9rie%201.tar",
                                   *FRAMING.rstrip(b"\n").split(b"\n"), b"Content-Type: application/x-tar"])
        self.assertNotIn(b"TOP SECRET", body)
        self.assertEqual(len(body) % 512, 0)

        top = "Série 1"
        expected = {top, top + "/a.txt", top + "/empty", top + "/block", top + "/sub", top + "/sub/deeper",
                    top + "/sub/deeper/z.bin", top + "/ünï ç.txt", top + "/raw\udcff.bin", top + "/" + self.LONG,
                    top + "/" + self.LONG.split("/")[0], top + "/emptydir", top + "/leak.txt",
                    top + "/sub/leakdir", top + "/sub/rel", top + "/longlink"}
        with tarfile.open(fileobj=io.BytesIO(body), encoding="utf-8", errors="surrogateescape") as archive:
            members = {m.name: m for m in archive.getmembers()}
        self.assertEqual(set(members), expected)
        self.assertTrue(members[top + "/leak.txt"].issym())
        self.assertEqual(members[top + "/leak.txt"].linkname, ROOT + "/secret.txt")
        self.assertEqual(members[top + "/longlink"].linkname, "/" + "t" * 150)
        self.assertTrue(members[top + "/sub/leakdir"].issym())

        # GNU tar lists and extracts it; the extracted files are the originals.
        with tempfile.TemporaryDirectory() as scratch:
            archive_path = os.path.join(scratch, "x.tar")
            with open(archive_path, "wb") as f:
                f.write(body)
            listed = subprocess.run(["tar", "-tf", archive_path], capture_output=True, check=True).stdout
            self.assertEqual(len(listed.splitlines()), len(expected))
            target = os.path.join(scratch, "out")
            os.mkdir(target)
            subprocess.run(["tar", "-xf", archive_path, "-C", target], capture_output=True, check=True)
            for rel in ("a.txt", "empty", "block", "sub/deeper/z.bin", "ünï ç.txt", self.LONG):
                with open(os.path.join(self.FOLDER, rel), "rb") as original, \
                        open(os.path.join(target, top, rel), "rb") as copy:
                    self.assertEqual(copy.read(), original.read(), rel)
            with open(os.path.join(target.encode(), top.encode(), b"raw\xff.bin"), "rb") as copy:
                self.assertEqual(copy.read(), b"not utf-8 name")
            self.assertTrue(os.path.islink(os.path.join(target, top, "leak.txt")))
            self.assertTrue(os.path.isdir(os.path.join(target, top, "emptydir")))

    def test_head_sends_no_archive(self):
        self.run_table([Case("HEAD", download(self.FOLDER, method="HEAD"), setup=self.make_tree,
                             out=b"Content-Disposition: attachment; filename=\"S_rie 1.tar\"; "
                                 b"filename*=UTF-8''S%C3%A9rie%201.tar\n" + FRAMING + b"Content-Type: application/x-tar\n\n")])


class Removal(E2ETest):
    def removal(self, path):
        return post("action=finisheddel&filename=" + url_encode(path).decode())

    # The clean address the browser is sent to: a code, never the name.
    REMOVED = redirect(CGI + "?action=finished&notice=removed")

    def test_whole_folder_links_as_links(self):
        folder = COMPLETED + "Show S01"
        outside = {ROOT + "/keep.txt": b"k", ROOT + "/keepdir/inner.txt": b"i", UPLOAD + "up.torrent": b"u"}

        def tree():
            put_file(folder + "/e01.mkv", b"1")
            put_file(folder + "/extras/deep/e02.mkv", b"2")
            os.makedirs(folder + "/empty")
            os.symlink(ROOT + "/keep.txt", folder + "/link-to-file")
            os.symlink(ROOT + "/keepdir", folder + "/extras/link-to-folder")
            os.symlink(ROOT + "/nowhere", folder + "/dangling")

        self.run_table([
            Case("folder", self.removal(folder), tmpl=TMPL, files={**outside, COMPLETED + "other.iso": (b"o", MARCH_5)},
                 setup=tree, log=f"DEL {folder}\n", exists={folder: False, **{p: True for p in outside}},
                 out=self.REMOVED),
            Case("file", self.removal(COMPLETED + "f.iso"), tmpl=TMPL, files={COMPLETED + "f.iso": b"f"},
                 log=f"DEL {COMPLETED}f.iso\n", exists={COMPLETED + "f.iso": False}, out=self.REMOVED),
            Case("link in the completed folder: the link only", self.removal(COMPLETED + "l"), tmpl=TMPL,
                 files={ROOT + "/keepdir/inner.txt": b"i"},
                 setup=lambda: os.symlink(ROOT + "/keepdir", COMPLETED + "l"), log=f"DEL {COMPLETED}l\n",
                 exists={COMPLETED + "l": False, ROOT + "/keepdir/inner.txt": True}, out=self.REMOVED),
            Case("already gone: logged again", self.removal(folder), tmpl=TMPL, log=f"DEL {folder}\n",
                 out=self.REMOVED),
        ])

    def test_refused_paths(self):
        self.run_table([Case(name, self.removal(path) if path is not None else post("action=finisheddel"),
                             tmpl=TMPL, files=REFUSED_FILES, exists={p: True for p in REFUSED_FILES}, log=None,
                             out=redirect())
                        for name, path in REFUSED])


if __name__ == "__main__":
    unittest.main()
