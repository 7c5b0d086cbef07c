"""Attacks on the panel as a CGI, made as an attacker makes them: a link or
a cookie from another page on the router's host name aimed at our own
actions, a framing page, a forged outcome notice in the address, and a
local user's link planted in the upload folder at the name the upload's
temporary file takes. Each fails, and what it aimed at stays as it was."""
import os
import resource
import unittest

from harness import (all_of, COMPLETED, FRAMING, HEADER, PAGE_TMPL, ROOT, UPLOAD, CONFIRM_TMPL, Case, E2ETest, Request,
                     answer, contains, entry, get, lacks, post, url_encode)
from test_upload import ADD_TMPL, FORM, TORRENT, arrival, content_is, folder_holds, upload

FINISHED = COMPLETED + "film.iso"
UPLOADED = UPLOAD + "old.torrent"
FILES = {FINISHED: b"finished", UPLOADED: b"uploaded"}
KEPT = {FINISHED: True, UPLOADED: True}
MARK = "31337"  # every value an attacker supplies carries it


def q(text):
    return url_encode(text).decode()


# Our own actions that change something: the fields the shipped form posts
# (each value an attacker's), and what the daemon receives when the body
# carries none of them.
OWN_ACTIONS = {
    "finisheddel": ({"filename": FINISHED, "closeid": MARK}, []),
    "rescrape": ({"id": MARK}, []),
    "recheck": ({"id": MARK}, []),
    "closetorrent": ({"id": MARK, "data": "delete"}, []),
    "removeupload": ({"filename": UPLOADED}, []),
    "removeorphan": ({"name": MARK}, []),
    "saveopt": ({"uploadlimit": MARK, "downloadlimit": MARK, "port": MARK, "torrentactive": MARK,
                 "newtorrenturl": MARK},
                [b"setopt uploadlimit  downloadlimit  port  torrentactive  newtorrenturl \n"]),
    "savelimits": ({"ratio": MARK, "seedhours": MARK, "schedule": "on", "altupload": MARK, "altdownload": MARK,
                    "d1": "1", "from": MARK, "to": MARK},
                   [b"setlimits ratio ? seedhours ? schedule off altupload ? altdownload ? days 0000000 from ? to ?"]),
    "torrentlimits": ({"id": MARK, "ratio": MARK, "seedhours": MARK}, []),
    "choosefiles": ({"id": MARK, "files": "2", "f0": "skip", "f1": "high"}, []),
    "addmagnet": ({"filename": "magnet:?xt=urn:btih:" + MARK, "choose": "1"}, []),
    "savefeed": ({"n": "1", "on": "on", "url": MARK, "include": MARK, "exclude": MARK}, []),
    "deletefeed": ({"n": "1"}, []),
    "forgettaken": ({"id": MARK}, []),
}


def pairs(action, fields, separator="&"):
    return separator.join([f"action={action}"] + [f"{k}={q(v)}" for k, v in fields.items()])


def refusal(status, reason, allow=False):
    return (b"Status: " + status + b"\n" + (b"Allow: POST\n" if allow else b"") + HEADER +
            b"<html><head><title>Refused</title></head><body>\n<h1>Refused</h1>\n<p>" + reason + b"</p>\n"
            b'<p><a href="webpanel.cgi">Open the panel</a></p>\n</body></html>\n')


NOT_POSTED = refusal(b"405 Method Not Allowed", b"This change is made only by the panel&#39;s own form (a POST), "
                     b"never by following a link, so nothing was changed.", allow=True)
NOT_IN_BODY = refusal(b"400 Bad Request", b"This change was not named in the form that was sent, so nothing was "
                      b"changed.")


def untouched(name, request, out, sent=(), **kw):
    """Nothing reaches the daemon unless `sent` says so, nothing is removed
    or logged."""
    return Case(name, request, daemon=answer(), sent=list(sent), files=FILES, exists=KEPT, log=None, out=out,
                tmpl=PAGE_TMPL, **kw)


class OwnChangesOnlyByTheirForm(E2ETest):
    def test_any_method_but_post_is_refused(self):
        cases = []
        for action, (fields, _) in OWN_ACTIONS.items():
            for method in ("GET", "HEAD", "PUT"):
                cases.append(untouched(f"{action} by {method}", Request(method=method, query=pairs(action, fields)),
                                       NOT_POSTED))
            # A GET whose fields come from a cookie, as an image on another
            # port's page sends it.
            cases.append(untouched(f"{action} by GET, fields in a cookie",
                                   get(f"action={action}", cookie=pairs(action, fields, "; ")), NOT_POSTED))
        self.run_table(cases)

    def test_fields_come_from_the_body_only(self):
        cases = []
        for action, (fields, empty_sent) in OWN_ACTIONS.items():
            body = f"action={action}"
            cases += [
                untouched(f"{action}: fields in a cookie", post(body, cookie=pairs(action, fields, "; ")),
                          _redirect_anywhere, sent=empty_sent),
                untouched(f"{action}: fields in the query string", post(body, query=pairs(action, fields)),
                          _redirect_anywhere, sent=empty_sent),
                # The action itself must be named by the form that was sent.
                untouched(f"{action}: the action in the query string only", post("", query=pairs(action, fields)),
                          NOT_IN_BODY),
                untouched(f"{action}: the action in a cookie only", post("x=1", cookie=pairs(action, fields, "; ")),
                          NOT_IN_BODY),
            ]
        self.run_table(cases)

    def test_a_cookie_cannot_steer_a_real_form(self):
        self.run_table([
            # "Close and keep the data" stays a close: the cookie's data=delete
            # would have made it a purge.
            Case("data=delete in a cookie", post("action=closetorrent&id=4&data=keep", cookie="data=delete"),
                 daemon=answer(b"ok\n"), sent=[b"close 4"], out=_redirect_anywhere),
            # A cookie naming another of our actions turns a real form's post
            # into nothing at all.
            untouched("action=finisheddel in a cookie over the settings form",
                      post("action=saveopt&port=6881", cookie=f"action=finisheddel; filename={q(FINISHED)}"),
                      NOT_IN_BODY),
            # The form itself still works.
            Case("the form's own post", post(pairs("finisheddel", {"filename": FINISHED})), files=FILES,
                 exists={FINISHED: False}, log=f"DEL {FINISHED}\n", out=_redirect_anywhere),
        ])


class OwnPagesIgnoreCookies(E2ETest):
    def test_a_cookie_cannot_change_what_a_page_of_ours_shows(self):
        other = COMPLETED + "other.iso"
        self.run_table([
            # The question names the file the link named, and its form
            # removes that one, whatever the cookie says.
            Case("question page", get("action=confirm&what=finished&filename=" + q(FINISHED),
                                      cookie=f"filename={q(other)}; what=upload"),
                 tmpl=CONFIRM_TMPL, files={FINISHED: b"f", other: b"o"},
                 out=all_matchers(contains(b"<strong>film.iso</strong> is deleted",
                                           b'name="filename" value="' + FINISHED.encode() + b'"'),
                                  lacks(b"other.iso"))),
            Case("download", get("action=download&filename=" + q(FINISHED), cookie=f"filename={q(other)}"),
                 files={FINISHED: b"finished", other: b"other"},
                 out=lambda t, out: t.assertTrue(out.endswith(b"\n\nfinished"), out)),
            Case("notice", get("action=finished", cookie="notice=removed"), tmpl={"finished.tmpl": b"<${NOTICE}>"},
                 out=contains(b"<>")),
        ])


def _redirect_anywhere(test, out):
    test.assertTrue(out.startswith(b"Location: "), out[:300])
    test.assertNotIn(MARK.encode(), out)


def header_block(out):
    return out.partition(b"\n\n")[0].split(b"\n")


def framing_forbidden(test, out):
    """Matcher: the header block carries each anti-framing header once."""
    lines = header_block(out)
    for line in FRAMING.rstrip(b"\n").split(b"\n"):
        test.assertEqual(lines.count(line), 1, lines)
    test.assertEqual(sum(1 for line in lines if line.lower().startswith(b"x-frame-options:")), 1, lines)


class NoPageInAFrame(E2ETest):
    def test_every_kind_of_response(self):
        big = bytes(range(256)) * 64
        cross = {"HTTP_HOST": "192.168.1.1", "HTTP_ORIGIN": "http://evil.example"}

        def frame(name, request, **kw):
            kw.setdefault("tmpl", PAGE_TMPL)
            kw.setdefault("rc", 0)
            return Case(name, request, out=framing_forbidden, log=kw.pop("log", None), **kw)

        self.run_table([
            frame("status page", get(""), daemon=answer(b""), sent=[b"status"]),
            frame("torrent command (redirect)", get("action=stop&id=3"), daemon=answer(), sent=[b"stop 3"]),
            frame("options page", get("action=getopt"), daemon=answer(b"port 1"), tmpl={"option.tmpl": b"x"}),
            frame("upload page", get("action=add"), tmpl=ADD_TMPL),
            frame("upload stored", upload("a.torrent"), tmpl=ADD_TMPL),
            frame("finished page", get("action=finished"), tmpl={}),
            frame("a finished file sent", get("action=download&filename=" + q(FINISHED)), files=FILES),
            frame("a byte range of it", get("action=download&filename=" + q(FINISHED),
                                            extra_env={"HTTP_RANGE": "bytes=1-2"}), files=FILES),
            frame("a folder as a tar stream", get("action=download&filename=" + q(COMPLETED + "dir")),
                  files={COMPLETED + "dir/a": b"a"}),
            frame("no such download (404)", get("action=download&filename=" + q(COMPLETED + "none"))),
            frame("details page", get("action=details&id=1"), daemon=answer(b"name\tx\n"),
                  tmpl={"details.tmpl": b"${NAME}"}),
            frame("question page", get("action=confirm&what=close&id=1"), tmpl=CONFIRM_TMPL,
                  daemon=answer(entry(hash=b"\x01", name=b"x"))),
            frame("limits page", get("action=limits"), daemon=[answer(b""), answer(b"")],
                  tmpl={"limits.tmpl": b"${NOTICE}"}),
            frame("unknown action", get("action=nothing")),
            frame("error page (daemon down)", get(""), rc=1),
            frame("error page (body too large)", post(b"", query="action=setopt", content_length=10 ** 12), rc=1),
            frame("upload that cannot be written", upload("a.torrent", big), tmpl=ADD_TMPL, rc=1,
                  preexec=lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))),
            frame("cross-site refusal (403)", post("action=saveopt", extra_env=cross)),
            frame("foreign host (403)", get("", extra_env={"HTTP_HOST": "evil.example"})),
            frame("method refused (405)", get("action=saveopt")),
            frame("action not in the body (400)", post("", query="action=saveopt")),
        ])


class ForgedNotices(E2ETest):
    """A link can carry any address; the page it opens shows only its own
    words, and a file name only while that file is there."""

    def test_the_address_cannot_make_the_panel_say_anything(self):
        hacked = "Your+router+is+hacked"
        finished_tmpl = {"finished.tmpl": b"<${NOTICE}>", "finished_footer.tmpl": b""}
        add_tmpl = {"add.tmpl": b"<${NOTICE}>"}
        limits = dict(daemon=[answer(b""), answer(b"")], sent=[b"getlimits", b"summary"],
                      tmpl={"limits.tmpl": b"<${NOTICE}>"})
        says_nothing = lacks(b"hacked", b"notice")

        def forged(name, query, out=says_nothing, **kw):
            kw.setdefault("tmpl", finished_tmpl)
            return Case(name, get(query), out=all_matchers(lacks(b"hacked"), out), **kw)

        self.run_table([
            forged("upload page, removed=", "action=add&removed=" + hacked, tmpl=add_tmpl),
            forged("finished page, removed=", "action=finished&removed=" + hacked),
            forged("finished page, done=", "action=finished&done=ok+" + hacked),
            forged("a name that is not there", "action=finished&notice=notremoved&name=" + hacked),
            forged("a name outside the folder", "action=finished&notice=notremoved&name=..%2F..%2Fetc%2Fpasswd"),
            forged("upload page, a name that is not there", "action=add&notice=notremoved&name=" + hacked,
                   tmpl=add_tmpl),
            # The daemon's held answer is shown, never the address's.
            forged("left-over data", "action=finished&notice=orphandel&text=" + hacked,
                   daemon=answer(b"uploadlimit\t0\n"), sent=[b"summary"]),
            forged("limits page, refused=", "action=limits&outcome=refused&refused=" + hacked,
                   out=contains(b"Nothing changed: not a valid value for one of the fields."), **limits),
            forged("limits page, refused= with a field's name among others",
                   "action=limits&outcome=refused&refused=ratio%2C+" + hacked + "%2C+to",
                   out=contains(b"Nothing changed: not a valid value for ratio, to."), **limits),
            forged("the panel's own code", "action=finished&notice=removed",
                   out=contains(b"<strong>Removed:</strong> the finished download is gone.")),
            forged("a name that is there", "action=finished&notice=notremoved&name=film.iso", files=FILES,
                   out=contains(b"<strong>Not removed:</strong> film.iso is still there")),
        ])


def write_precious(path):
    with open(path, "wb") as f:
        f.write(b"precious")


def all_matchers(*matchers):
    def check(test, out):
        for m in matchers:
            m(test, out)
    return check


class UploadTemporaryFile(E2ETest):
    """The upload is written to ".upload-PID" (the panel's process number)
    before it is renamed to its name; a local user can plant anything at
    that name before the panel starts."""
    VICTIM = ROOT + "/victim"

    def plant(self, make):
        """preexec: runs in the panel's own process before it starts, so the
        process number is the one the panel will have."""
        def run():
            make(UPLOAD + ".upload-%d" % os.getpid())
        return run

    def test_planted_at_the_temporary_name(self):
        victim = self.VICTIM
        stored = all_of(content_is(UPLOAD + "a.torrent", TORRENT), content_is(victim, b"precious"))
        ok = HEADER + FORM + arrival("a.torrent", "a.torrent")

        def planted_link_kept(test, result):
            names = [n for n in os.listdir(UPLOAD) if n.startswith(".upload-")]
            test.assertEqual(len(names), 1, names)
            test.assertEqual(os.readlink(UPLOAD + names[0]), victim)

        self.run_table([
            Case("link to a file", upload("a.torrent"), tmpl=ADD_TMPL, files={victim: b"precious"},
                 preexec=self.plant(lambda p: os.symlink(victim, p)), out=contains(ok),
                 check=all_of(stored, planted_link_kept)),
            # O_CREAT alone would create the link's target.
            Case("dangling link", upload("a.torrent"), tmpl=ADD_TMPL,
                 preexec=self.plant(lambda p: os.symlink(ROOT + "/created", p)), out=contains(ok),
                 exists={ROOT + "/created": False}, check=content_is(UPLOAD + "a.torrent", TORRENT)),
            Case("a file", upload("a.torrent"), tmpl=ADD_TMPL,
                 preexec=self.plant(write_precious), out=contains(ok),
                 check=content_is(UPLOAD + "a.torrent", TORRENT)),
            Case("hard link to a file", upload("a.torrent"), tmpl=ADD_TMPL, files={victim: b"precious"},
                 preexec=self.plant(lambda p: os.link(victim, p)), out=contains(ok), check=stored),
        ])

    def test_a_run_killed_by_the_file_size_limit_leaves_nothing(self):
        # SIGXFSZ as the shell leaves it: its default ends the process.
        def limit():
            resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
        self.run_case(Case("64 KiB over a 4 KiB limit", upload("a.torrent", bytes(range(256)) * 256),
                           tmpl=ADD_TMPL, preexec=limit, rc=1,
                           out=contains(b"File(" + UPLOAD.encode() + b"a.torrent) write fail."),
                           check=folder_holds()))

    def test_left_over_temporary_files(self):
        old = 1_000_000_000  # 2001
        dead = "99999999"  # past any process number
        tmpl = {"add.tmpl": b"<${UPLOADS}>"}

        def links():
            os.symlink(self.VICTIM, UPLOAD + ".upload-" + dead + "7")
            os.utime(UPLOAD + ".upload-" + dead + "7", (old, old), follow_symlinks=False)

        def nothing_listed(test, out):
            test.assertIn(b'<li class="none">No torrent files yet.</li>', out)
            test.assertNotIn(b".upload-", out)

        self.run_table([Case(
            "swept when their run is over and they are old; never listed", get("action=add"), tmpl=tmpl,
            files={UPLOAD + ".upload-" + dead: (b"half", old),
                   UPLOAD + ".upload-" + dead + "-0123abcd": (b"half", old),
                   UPLOAD + ".upload-1": (b"pid 1 is alive", old),
                   UPLOAD + ".upload-" + dead + "8": b"fresh",
                   UPLOAD + ".upload-x": (b"not a name of ours", old),
                   self.VICTIM: b"precious"},
            setup=links, out=nothing_listed,
            exists={UPLOAD + ".upload-" + dead: False, UPLOAD + ".upload-" + dead + "-0123abcd": False,
                    UPLOAD + ".upload-1": True, UPLOAD + ".upload-" + dead + "8": True,
                    UPLOAD + ".upload-" + dead + "7": True, UPLOAD + ".upload-x": True, self.VICTIM: True}),
            # The plain listing leaves them out as well.
            Case("the plain listing", get("action=add"), tmpl=ADD_TMPL,
                 files={UPLOAD + ".upload-1": b"x", UPLOAD + "a.torrent": b"t"},
                 out=all_matchers(contains(b"a.torrent"), lacks(b".upload-"))),
            # Nobody can upload a file under a name of the panel's own.
            Case("an upload named like a temporary file", upload(".upload-1"), tmpl=ADD_TMPL,
                 out=HEADER + FORM + b"</body></html>", check=folder_holds()),
        ])


if __name__ == "__main__":
    unittest.main()
