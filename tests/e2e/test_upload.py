"""Upload page ("add", "delete"): the form, a stored upload and its arrival
line, the removal of an uploaded file, and the upload folder's listing."""
import os
import resource
import shutil
import signal
import unittest

from harness import (all_of, COMPLETED, HEADER, PAGE_END, ROOT, UPLOAD, Case, E2ETest, answer, contains, error_page, get,
                     html, post, url_encode)

ADD_TMPL = {"add.tmpl": b'<form action="${CGI}">${CGI}</form>\n'}
FORM = b'<form action="webpanel.cgi">webpanel.cgi</form>\n'
BOUNDARY = "----e2eFormBoundaryQ7x"

# 1234 bytes with NUL bytes, CR LF, and a line that starts like the
# boundary without being it.
TORRENT = (b"d8:announce\x00\r\n\r\n--" + BOUNDARY[:-1].encode() + b"\r\n\x00\xff\r" + bytes(range(256)) * 5)[:1234]
assert len(TORRENT) == 1234


def part(name, value, filename=None, content_type=None):
    disposition = f'Content-Disposition: form-data; name="{name}"'.encode()
    if filename is not None:
        disposition += b'; filename="' + filename.encode("latin-1") + b'"'
    headers = disposition + b"\r\n"
    if content_type is not None:
        headers += b"Content-Type: " + content_type.encode("latin-1") + b"\r\n"
    return b"--" + BOUNDARY.encode() + b"\r\n" + headers + b"\r\n" + value + b"\r\n"


def form(*parts, **kw):
    body = b"".join(parts) + b"--" + BOUNDARY.encode() + b"--\r\n"
    return post(body, content_type="multipart/form-data; boundary=" + BOUNDARY, **kw)


def upload(filename, data=TORRENT, content_type="application/x-bittorrent", action="add", filename_param=None, **kw):
    """The upload form's request: the action, the file field `binary`, and
    `filename` for a removal."""
    parts = [part("action", action.encode())]
    if filename_param is not None:
        parts.append(part("filename", filename_param.encode("latin-1")))
    parts.append(part("binary", data, filename, content_type))
    return form(*parts, **kw)


def raw(text):
    """File names as bytes, one byte per character (names may hold
    eight-bit bytes that are no UTF-8)."""
    return text if isinstance(text, bytes) else text.encode("latin-1")


def arrival(stored, shown, length=len(TORRENT), content_type=b"application/x-bittorrent", cgi=b"webpanel.cgi"):
    """The arrival line of an upload stored as `stored`, whose name the
    library reports as `shown`."""
    return (b'<div><a href="' + cgi + b"?action=init&filename=" + url_encode(raw(UPLOAD) + raw(stored)) + b'">' +
            html(raw(shown)) + b"</a> (%d bytes, " % length + html(content_type) + b") angekommen</div>")


def listed(name, cgi=b"webpanel.cgi"):
    """The load and removal links of one file of the upload folder."""
    link = raw(UPLOAD) + url_encode(raw(name))
    return (b'<a href="' + cgi + b"?action=init&filename=" + link + b'">' + html(raw(name)) + b"</a>" +
            b'<a href="' + cgi + b"?action=delete&filename=" + link + b'"> [DEL]</a><br>')


def page(before, names=(), form_out=FORM):
    """Matcher for the whole page: header, form, `before` (arrival line,
    removal answer), the listing of `names` in any order, closing text."""
    head = HEADER + form_out + before

    def check(test, out):
        test.assertTrue(out.startswith(head), out[:len(head) + 200])
        test.assertTrue(out.endswith(PAGE_END), out[-200:])
        listing = out[len(head):len(out) - len(PAGE_END)]
        lines = [line + b"<br>" for line in listing.split(b"<br>")[:-1]]
        test.assertEqual(b"".join(lines), listing)
        test.assertEqual(sorted(lines), sorted(listed(n) for n in names))
    return check


def failure(message, before=FORM):
    """Header, the form, then the error page without a second header."""
    return HEADER + before + error_page(message)[len(HEADER):]


def folder_holds(*names):
    """Check: the upload folder holds exactly these entries besides the
    completed folder."""
    def check(test, result):
        test.assertEqual(sorted(os.listdir(raw(UPLOAD))), sorted([b"_completed"] + [raw(n) for n in names]))
    return check


def content_is(path, data):
    def check(test, result):
        with open(path, "rb") as f:
            test.assertEqual(f.read(), data)
    return check


class Form(E2ETest):
    def test_without_upload(self):
        self.run_table([
            Case("add, empty folder", get("action=add"), tmpl=ADD_TMPL, out=HEADER + FORM + PAGE_END),
            Case("add, one file", get("action=add"), tmpl=ADD_TMPL, files={UPLOAD + "a.torrent": b"x"},
                 out=HEADER + FORM + listed("a.torrent") + PAGE_END),
            Case("template missing: the page goes on", get("action=add"), tmpl={},
                 files={UPLOAD + "a.torrent": b"x"}, out=HEADER + listed("a.torrent") + PAGE_END),
            Case("upload folder missing: empty listing", get("action=add"), tmpl=ADD_TMPL,
                 setup=lambda: shutil.rmtree(UPLOAD), out=HEADER + FORM + PAGE_END),
            Case("script name escaped", get("action=add", script_name="/x/a&b.cgi"), tmpl=ADD_TMPL,
                 files={UPLOAD + "a.torrent": b"x"},
                 out=HEADER + b'<form action="a&amp;b.cgi">a&amp;b.cgi</form>\n' +
                 listed("a.torrent", cgi=b"a&amp;b.cgi") + PAGE_END),
            Case("script name unset", get("action=add", script_name=None), tmpl=ADD_TMPL,
                 files={UPLOAD + "a.torrent": b"x"},
                 out=HEADER + b'<form action="fenlowdcgi">fenlowdcgi</form>\n' +
                 listed("a.torrent", cgi=b"fenlowdcgi") + PAGE_END),
        ])

    def test_listing(self):
        names = ["a b.torrent", "x&y.torrent", "<i>'q'.torrent", "plain.torrent"]
        files = {UPLOAD + n: b"t" for n in names}
        files.update({UPLOAD + "sub/inner.torrent": b"i", COMPLETED + "done.iso": b"d"})
        self.run_table([
            Case("blank, ampersand, markup; folders left out", get("action=add"), tmpl=ADD_TMPL, files=files,
                 out=page(b"", names)),
            Case("blank and ampersand, spelt out", get("action=add"), tmpl=ADD_TMPL, files={UPLOAD + "x&y z": b""},
                 out=HEADER + FORM + b'<a href="webpanel.cgi?action=init&filename=' + UPLOAD.encode() +
                 b'x%26y%20z">x&amp;y z</a><a href="webpanel.cgi?action=delete&filename=' + UPLOAD.encode() +
                 b'x%26y%20z"> [DEL]</a><br>' + PAGE_END),
            Case("link to a file listed, dangling link not", get("action=add"), tmpl=ADD_TMPL,
                 files={ROOT + "/target": b"t"},
                 setup=lambda: (os.symlink(ROOT + "/target", UPLOAD + "link.torrent"),
                                os.symlink(ROOT + "/nowhere", UPLOAD + "dangling.torrent")),
                 out=page(b"", ["link.torrent"])),
        ])


class Upload(E2ETest):
    def test_stored(self):
        target = UPLOAD + "a.torrent"
        self.run_table([
            Case("a.torrent, 1234 bytes", upload("a.torrent"), tmpl=ADD_TMPL,
                 out=HEADER + FORM + arrival("a.torrent", "a.torrent") + listed("a.torrent") + PAGE_END,
                 check=all_of(content_is(target, TORRENT), folder_holds("a.torrent"))),
            Case("replaces a longer file of that name", upload("a.torrent"), tmpl=ADD_TMPL,
                 files={target: b"old" * 1000},
                 out=HEADER + FORM + arrival("a.torrent", "a.torrent") + listed("a.torrent") + PAGE_END,
                 check=content_is(target, TORRENT)),
            Case("action in the query string, one byte, no content type",
                 form(part("binary", b"\x00", "z.torrent"), query="action=add"), tmpl=ADD_TMPL,
                 out=HEADER + FORM + arrival("z.torrent", "z.torrent", 1, b"") + listed("z.torrent") + PAGE_END,
                 check=content_is(UPLOAD + "z.torrent", b"\x00")),
            Case("a name= inside the quoted file name is no field name",
                 form(part("action", b"add"),
                      b"--" + BOUNDARY.encode() + b'\r\nContent-Disposition: form-data; filename="x name=action"; '
                      b'name="binary"\r\n\r\n' + TORRENT + b"\r\n"), tmpl=ADD_TMPL,
                 out=HEADER + FORM + arrival("x name=action", "x name=action", content_type=b"") +
                 listed("x name=action") + PAGE_END, check=content_is(UPLOAD + "x name=action", TORRENT)),
            # The stored bytes, their count, the name and the type come from
            # the uploaded part, whatever the query string or a cookie says.
            Case("values of the same names from elsewhere",
                 upload("a.torrent", query="binary=abc&binary.length=3&binary.filename=b.torrent"
                        "&binary.contenttype=text/x", cookie="binary.length=0; binary.filename=c.torrent"),
                 tmpl=ADD_TMPL, out=HEADER + FORM + arrival("a.torrent", "a.torrent") + listed("a.torrent") + PAGE_END,
                 check=all_of(content_is(target, TORRENT), folder_holds("a.torrent"))),
            Case("script name in the arrival line", upload("a.torrent", script_name="/x/a&b.cgi"), tmpl={},
                 out=(HEADER + arrival("a.torrent", "a.torrent", cgi=b"a&amp;b.cgi") +
                      listed("a.torrent", cgi=b"a&amp;b.cgi") + PAGE_END)),
        ])

    def test_names(self):
        # Browser's file name, the name it is stored under, the name the
        # arrival line shows (the library drops everything up to the last
        # backslash; a slash stays).
        rows = [
            ("slashes", "dir/sub/b.torrent", "b.torrent", "dir/sub/b.torrent"),
            ("backslashes", "C:\\Users\\me\\c.torrent", "c.torrent", "c.torrent"),
            ("slash after the last backslash", "x\\y/d.torrent", "d.torrent", "y/d.torrent"),
            ("backslash after the last slash", "x/y\\e.torrent", "e.torrent", "e.torrent"),
            ("dot-dot components", "../../../f.torrent", "f.torrent", "../../../f.torrent"),
            ("markup and quotes", "<b>&'x'.torrent", "<b>&'x'.torrent", "<b>&'x'.torrent"),
            ("blank and ampersand", "my file&more.torrent", "my file&more.torrent", "my file&more.torrent"),
            ("leading dot", ".hidden", ".hidden", ".hidden"),
            ("eight-bit bytes", "caf\xe9.torrent", "caf\xe9.torrent", "caf\xe9.torrent"),
        ]
        cases = []
        for name, sent, stored, shown in rows:
            stored_b, shown_b = stored.encode("latin-1"), shown.encode("latin-1")
            cases.append(Case(name, upload(sent), tmpl=ADD_TMPL,
                              out=HEADER + FORM + arrival(stored_b, shown_b) + listed(stored_b) + PAGE_END,
                              check=all_of(content_is(UPLOAD.encode() + stored_b, TORRENT), folder_holds(stored))))
        cases.append(Case("arrival line spelt out", upload("C:\\my dir\\a&b c.torrent", b"12345", "x/y"),
                          tmpl={}, out=HEADER + b'<div><a href="webpanel.cgi?action=init&filename=' +
                          UPLOAD.encode() + b'a%26b%20c.torrent">a&amp;b c.torrent</a> (5 bytes, x/y) ' +
                          b"angekommen</div>" +
                          listed("a&b c.torrent") + PAGE_END))
        cases.append(Case("escaped content type", upload("g.torrent", content_type="text/<x>&\"y\"'"),
                          tmpl=ADD_TMPL,
                          out=HEADER + FORM + arrival("g.torrent", "g.torrent", content_type=b"text/<x>&\"y\"'") +
                          listed("g.torrent") + PAGE_END))
        self.run_table(cases)

    def test_not_stored(self):
        # Nothing saved, no arrival line, no error: the page goes on.
        rows = [
            ("empty name", "", TORRENT),
            ("dot", ".", TORRENT),
            ("dot-dot", "..", TORRENT),
            ("ends in a slash", "dir/", TORRENT),
            # A quoted file name escapes a backslash that stands before its
            # closing quote: C:\dir\ is sent as "C:\dir\\".
            ("ends in a backslash", "C:\\dir\\\\", TORRENT),
            ("ends in dot-dot", "a/..", TORRENT),
            ("control byte", "a\x01b.torrent", TORRENT),
            ("tab", "a\tb.torrent", TORRENT),
            ("DEL byte", "a\x7f.torrent", TORRENT),
            ("path longer than the buffer", "n" * 1030, TORRENT),
            ("empty file", "h.torrent", b""),
            ("no file chosen", "", b""),
        ]
        cases = [Case(name, upload(sent, data), tmpl=ADD_TMPL, out=HEADER + FORM + PAGE_END, check=folder_holds())
                 for name, sent, data in rows]
        cases.append(Case("file values in the query string, no uploaded part",
                          get("action=add&binary=hello&binary.length=5&binary.filename=x.torrent"), tmpl=ADD_TMPL,
                          out=HEADER + FORM + PAGE_END, check=folder_holds()))
        self.run_table(cases)

    def test_cannot_be_saved(self):
        target = UPLOAD + "a.torrent"
        open_fail = ("File(" + target + ") open(wb) fail. Please make sure CGI(6755) or Directory(777) has right "
                     "permission.")
        write_fail = "File(" + target + ") write fail. The upload was not saved."
        big = bytes(range(256)) * 256  # 64 KiB

        def limit_file_size():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))

        self.run_table([
            Case("upload folder missing", upload("a.torrent"), tmpl=ADD_TMPL, setup=lambda: shutil.rmtree(UPLOAD),
                 out=failure(open_fail), rc=1, exists={UPLOAD: False}),
            Case("a folder of that name", upload("a.torrent"), tmpl=ADD_TMPL, files={target + "/x": b""},
                 out=failure(open_fail), rc=1, exists={target + "/x": True}),
            # The disk fills up after 4 KiB: the partial file is removed.
            Case("file size limit", upload("a.torrent", big), tmpl=ADD_TMPL, preexec=limit_file_size,
                 out=failure(write_fail), rc=1, exists={target: False}, check=folder_holds()),
            # A failed upload under the name of an earlier one leaves that
            # copy as it was.
            Case("file size limit, earlier copy kept", upload("a.torrent", big), tmpl=ADD_TMPL,
                 files={target: b"earlier copy"}, preexec=limit_file_size, out=failure(write_fail), rc=1,
                 check=all_of(content_is(target, b"earlier copy"), folder_holds("a.torrent"))),
        ])

    def test_replaces_what_stood_under_its_name(self):
        # The upload is written beside its target and renamed over it once
        # complete: a link of that name is replaced, not written through.
        target, elsewhere = UPLOAD + "a.torrent", ROOT + "/elsewhere"
        self.run_case(Case("a link of that name", upload("a.torrent"), tmpl=ADD_TMPL, files={elsewhere: b"keep"},
                           setup=lambda: os.symlink(elsewhere, target),
                           out=HEADER + FORM + arrival("a.torrent", "a.torrent") + listed("a.torrent") + PAGE_END,
                           check=all_of(content_is(target, TORRENT), content_is(elsewhere, b"keep"),
                                      folder_holds("a.torrent"))))


def delete(path):
    return get("action=delete&filename=" + url_encode(path).decode())


class Delete(E2ETest):
    def test_delete(self):
        gone, kept = UPLOAD + "x&y z.torrent", UPLOAD + "kept.torrent"
        files = {gone: b"g", kept: b"k", COMPLETED + "done.iso": b"d"}
        invalid = b"Invalid command\n"
        self.run_table([
            Case("listed file", delete(gone), tmpl=ADD_TMPL, files=files,
                 out=HEADER + FORM + listed("kept.torrent") + PAGE_END, log=f"CGI {gone}\n",
                 exists={gone: False, kept: True}),
            Case("empty name", get("action=delete&filename="), tmpl=ADD_TMPL, files=files,
                 out=page(invalid, ["x&y z.torrent", "kept.torrent"]), log=None, exists={gone: True}),
            Case("path into the completed folder", delete(COMPLETED + "done.iso"), tmpl=ADD_TMPL, files=files,
                 out=page(invalid, ["x&y z.torrent", "kept.torrent"]), log=None,
                 exists={COMPLETED + "done.iso": True}),
            Case("with an upload: arrival first, then the removal",
                 upload("new.torrent", action="delete", filename_param=gone), tmpl=ADD_TMPL, files=files,
                 out=page(arrival("new.torrent", "new.torrent"), ["kept.torrent", "new.torrent"]),
                 log=f"CGI {gone}\n", exists={gone: False}),
            Case("the file just uploaded is removed",
                 upload("new.torrent", action="delete", filename_param=UPLOAD + "new.torrent"), tmpl=ADD_TMPL,
                 out=HEADER + FORM + arrival("new.torrent", "new.torrent") + PAGE_END,
                 log=f"CGI {UPLOAD}new.torrent\n", check=folder_holds()),
            Case("with an upload, refused name", upload("new.torrent", action="delete", filename_param=""),
                 tmpl=ADD_TMPL, out=HEADER + FORM + arrival("new.torrent", "new.torrent") + invalid +
                 listed("new.torrent") + PAGE_END, log=None),
            Case("add ignores filename", get("action=add&filename=" + url_encode(kept).decode()), tmpl=ADD_TMPL,
                 files={kept: b"k"}, out=HEADER + FORM + listed("kept.torrent") + PAGE_END, log=None,
                 exists={kept: True}),
        ])



VALID = b"d8:announce9:http://t/4:infod6:lengthi5e4:name5:a.bin12:piece lengthi16384e6:pieces20:" + b"p" * 20 + b"ee"
CHECKED_TMPL = {"add.tmpl": b"<${NOTICE}|${UPLOADS}>"}


class CheckedUpload(E2ETest):
    """The shipped form sends "check": the upload must be a torrent file, its
    outcome stands at the top of the page, and "load" hands it to the daemon
    at once. Without "check" the upload is stored as ever (above)."""

    def checked(self, name, data, load=False, **kw):
        parts = [part("action", b"add"), part("check", b"1")]
        if load:
            parts.append(part("load", b"1"))
        parts.append(part("binary", data, name, "application/x-bittorrent"))
        return form(*parts, **kw)

    def test_only_torrent_files_are_stored(self):
        cases = [
            ("text file", b"just some text\n", False),
            ("bencoded list", b"l4:infoe", False),
            ("dictionary without info", b"d8:announce3:abce", False),
            ("info that is no dictionary", b"d4:info3:abce", False),
            ("cut short", VALID[:-5], False),
            ("a torrent file", VALID, True),
        ]
        self.run_table([
            Case(name, self.checked("up.torrent", data), tmpl=CHECKED_TMPL, exists={UPLOAD + "up.torrent": stored},
                 out=contains(arrival("up.torrent", "up.torrent", len(data)) if stored else
                              b"<strong>Not stored:</strong> up.torrent is not a torrent file"))
            for name, data, stored in cases])

    def test_upload_and_load(self):
        path = (UPLOAD + "up.torrent").encode()
        self.run_table([
            Case("loaded", self.checked("up.torrent", VALID, load=True), tmpl=CHECKED_TMPL,
                 daemon=answer(b"ok added a.bin\n"), sent=[b"init " + path],
                 out=contains(arrival("up.torrent", "up.torrent", len(VALID)) +
                              b'<p class="notice good" role="status"><strong>Load:</strong> ok added a.bin</p>|',
                              b'<li><span class="file">up.torrent</span>',
                              b'href="webpanel.cgi?action=confirm&amp;what=upload&amp;filename=' + path)),
            Case("daemon down", self.checked("up.torrent", VALID, load=True), tmpl=CHECKED_TMPL,
                 out=contains(b"Stored, but not loaded: the torrent daemon is not running.")),
            Case("removed", get("action=add&notice=removed"), tmpl=CHECKED_TMPL,
                 out=contains(b"<strong>Removed:</strong> the torrent file is gone.</p>|<li class=\"none\">No torrent "
                              b"files yet.")),
        ])


if __name__ == "__main__":
    unittest.main()
