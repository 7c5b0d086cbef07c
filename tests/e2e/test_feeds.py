"""The feeds page and its forms: the feeds shown only from the daemon's whole
answer, each form's exact command, the taken history with its Forget
buttons, and the questions that removals ask first."""
import os
import re
import shutil
import subprocess
import unittest

from harness import (CGI, CLOSE, HEADER, SILENT, Case, E2ETest, all_of, answer, contains, get, html, lacks, post)

TEMPLATES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tmpl")
SHIPPED = {name: open(os.path.join(TEMPLATES, name), "rb").read() for name in ("feeds.tmpl", "style.inc")}
TMPL = {"feeds.tmpl": b"N=${NOTICE}|Q=${QUESTION}|F=${FEEDS}|T=${TAKEN}"}

HOSTILE = '"><script>x</script>'
LIST = ("feed\t1\ton\thttp://a/rss\tshow 1080p\t720p\n"
        f"feed\t2\toff\thttp://b/{HOSTILE}\t/^linux/\t{HOSTILE}\n"
        "feeds\t2\t16\n").encode()
# The limits in force, which the header shows beside the slow mode button.
LIMITS = b"now\tnormal\t0\t0\t0\naltnow\toff\n"
TAKEN = (f"taken\t9\t1700000000\thttp://a/rss\tShow {HOSTILE}\tshow.mkv\n"
         "taken\t4\t1690000000\thttp://b/x\tLinux ISO\tnot added: refused: already there\n"
         "end\t2\n").encode()
NO_FORM = lacks(b"<form", b"savefeed")


def location(query):
    """The redirect to the feeds page with that outcome."""
    target = f"{CGI}?action=feeds&{query}"
    if "&feed=" in query:  # back at the form that was sent
        target += "#feed" + query.rsplit("=", 1)[1]
    return contains(b"Location: " + target.encode() + b"\n")


class FeedsPage(E2ETest):
    def test_forms_only_from_a_whole_answer(self):
        self.run_table([
            Case("listed", get("action=feeds"), tmpl=TMPL, daemon=[answer(LIST), answer(TAKEN)],
                 sent=[b"feedlist", b"feedtaken"],
                 out=all_of(
                     contains(b'<section class="card" id="feed1"><h2>Feed 1</h2>', b'name="action" value="savefeed"',
                              b'name="n" value="1"', b'value="http://a/rss"', b'value="show 1080p"',
                              b'value="720p"', b'name="on" value="on" checked>',
                              b"Feed 2 <span class=\"off\">(switched off)</span>",
                              b'value="http://b/' + html(HOSTILE) + b'"',
                              b'name="on" value="on">',  # feed 2 is off: not checked
                              b"<h2>Add a feed</h2>", b'name="n" value="3"',
                              b"Show " + html(HOSTILE), b'name="id" value="9"', b'name="id" value="4"',
                              b"action=feeds&amp;ask=forgetall"),
                     lacks(HOSTILE.encode()))),
            # Sixteen feeds: no form to add another.
            Case("full", get("action=feeds"), tmpl=TMPL,
                 daemon=[answer(b"".join(b"feed\t%d\ton\t\t\t\n" % i for i in range(1, 17)) + b"feeds\t16\t16\n"),
                         answer(b"end\t0\n")],
                 sent=[b"feedlist", b"feedtaken"],
                 out=all_of(contains(b'id="feed16"', b"No item taken yet."), lacks(b"Add a feed"))),
            # The history alone missing: the feeds' forms stay, no Forget button.
            Case("history cut", get("action=feeds"), tmpl=TMPL, daemon=[answer(LIST), answer(TAKEN[:60])],
                 sent=[b"feedlist", b"feedtaken"],
                 out=all_of(contains(b'id="feed2"', b"did not tell the taken items"), lacks(b"forgettaken"))),
        ])

    def test_no_form_without_the_daemons_feeds(self):
        self.run_table([
            Case("silent daemon", get("action=feeds"), tmpl=SHIPPED, daemon=SILENT, sent=[b"feedlist"], rc=1,
                 out=all_of(NO_FORM, contains(b"The torrent daemon did not answer in time."))),
            Case("closes without a word", get("action=feeds"), tmpl=SHIPPED, daemon=CLOSE, sent=[b"feedlist"], rc=1,
                 out=all_of(NO_FORM, contains(b"closed the connection without telling its feeds"))),
            # A cut answer: one feed of two came.
            Case("cut answer", get("action=feeds"), tmpl=SHIPPED, daemon=answer(LIST[:40]), sent=[b"feedlist"], rc=1,
                 out=all_of(NO_FORM, contains(b"closed the connection without telling its feeds"))),
            Case("daemon without feeds", get("action=feeds"), tmpl=SHIPPED, daemon=answer(b"unknown command\n"),
                 sent=[b"feedlist"], rc=1, out=all_of(NO_FORM, contains(b"built without the feed watcher"))),
        ])

    def test_shipped_page(self):
        self.run_case(Case("shipped", get("action=feeds"), tmpl=SHIPPED, daemon=[answer(LIST), answer(TAKEN), answer(LIMITS)],
                           sent=[b"feedlist", b"feedtaken", b"getlimits"],
                           out=all_of(contains(HEADER + b"<!DOCTYPE html>", b"<title>Feeds - Torrents</title>",
                                               b'aria-current="page" href="' + CGI.encode() + b'?action=feeds">Feeds',
                                               b'<table class="list filelist taken">'),
                                      lacks(HOSTILE.encode()))))

    @unittest.skipUnless(shutil.which("w3m"), "w3m is not installed (scripts/install-deps)")
    def test_text_browser(self):
        # As w3m shows the shipped page: each label by its field, each
        # button apart, one Forget per taken item.
        def dump(test, out):
            page = out.split(b"\n\n", 1)[1]
            text = subprocess.run(["w3m", "-dump", "-T", "text/html", "-cols", "200", "-O", "UTF-8"], input=page,
                                  stdout=subprocess.PIPE, check=True).stdout.decode()
            for part in ("Limits and schedule | Feeds", "Feed 1", "Address [http://a/rss", "Include [show 1080p",
                         "Exclude [720p", "[*] Watch this feed", "[ ] Watch this feed", "Save feed Remove feed 1",
                         "Add a feed", "Linux ISO", "Forget all 2"):
                test.assertIn(part, text)
            test.assertEqual(len(re.findall(r" Forget$", text, re.M)), 2, text)
        self.run_case(Case("w3m", get("action=feeds"), tmpl=SHIPPED, daemon=[answer(LIST), answer(TAKEN), answer(LIMITS)],
                           sent=[b"feedlist", b"feedtaken", b"getlimits"], out=dump))

    def test_questions_and_outcomes(self):
        daemon = [answer(LIST), answer(TAKEN)]
        sent = [b"feedlist", b"feedtaken"]
        self.run_table([
            Case("remove asks first", get("action=feeds&ask=delete&n=2"), tmpl=TMPL, daemon=daemon, sent=sent,
                 out=contains(b"Q=<section class=\"card\" role=\"alert\"><h2>Remove feed 2?</h2>",
                              b'value="deletefeed"><input type="hidden" name="n" value="2"><button class="danger"')),
            Case("no question for a feed not listed", get("action=feeds&ask=delete&n=3"), tmpl=TMPL, daemon=daemon,
                 sent=sent, out=contains(b"|Q=|F=")),
            Case("forget all asks first", get("action=feeds&ask=forgetall"), tmpl=TMPL, daemon=daemon, sent=sent,
                 out=contains(b"<h2>Forget every taken item?</h2>",
                              b'value="forgettaken"><input type="hidden" name="id" value="all">')),
            Case("outcome by its code", get("action=feeds&outcome=include"), tmpl=TMPL, daemon=daemon, sent=sent,
                 out=contains(b"N=<p", b"the include pattern is not valid")),
            Case("an unknown outcome says nothing", get("action=feeds&outcome=%3Cb%3Ehi"), tmpl=TMPL, daemon=daemon,
                 sent=sent, out=all_of(contains(b"N=|Q="), lacks(b"<b>", b"&lt;b&gt;"))),
        ])


class FeedForms(E2ETest):
    def test_each_form_sends_its_command(self):
        ok = answer(b"ok\n")
        self.run_table([
            # Blanks and '%' are escaped, an empty field is "-", a lone "-" is
            # escaped, and a missing "on" is off.
            Case("save", post("action=savefeed&n=2&on=on&url=http%3A%2F%2Fa%2Fb%20c&include=%2F%5Elinux%2F+100%25"
                              "&exclude="), daemon=ok,
                 sent=[b"feedput 2 on http://a/b%20c /^linux/%20100%25 -"], out=location("outcome=saved&feed=2")),
            Case("save, switched off", post("action=savefeed&n=1&url=-&include=a&exclude=b"), daemon=ok,
                 sent=[b"feedput 1 off %2D a b"], out=location("outcome=saved&feed=1")),
            Case("refused include", post("action=savefeed&n=3&on=on&url=&include=%2F(%2F&exclude="),
                 daemon=answer(b"refused: include: not a valid regular expression; nothing changed\n"),
                 sent=[b"feedput 3 on - /(/ -"], out=location("outcome=include&feed=3")),
            Case("refused address", post("action=savefeed&n=3&url=ftp%3A%2F%2Fx"),
                 daemon=answer(b"refused: a feed's address is an http:// URL; nothing changed\n"),
                 sent=[b"feedput 3 off ftp://x - -"], out=location("outcome=url&feed=3")),
            # A control character never reaches the daemon.
            Case("control character", post("action=savefeed&n=1&url=http%3A%2F%2Fa%0Afeeddel+1"), daemon=ok,
                 sent=[], out=location("outcome=url&feed=1")),
            Case("feed number out of range", post("action=savefeed&n=17&url=http%3A%2F%2Fa"), daemon=ok, sent=[],
                 out=location("outcome=refused")),
            Case("silent daemon", post("action=savefeed&n=1&url=http%3A%2F%2Fa"), daemon=SILENT,
                 sent=[b"feedput 1 off http://a - -"], out=location("outcome=silent&feed=1")),
            Case("remove", post("action=deletefeed&n=2"), daemon=ok, sent=[b"feeddel 2"],
                 out=location("outcome=deleted")),
            Case("remove, not a number", post("action=deletefeed&n=2+3"), daemon=ok, sent=[],
                 out=location("outcome=refused")),
            Case("forget one", post("action=forgettaken&id=9"), daemon=answer(b"ok forgot 1\n"),
                 sent=[b"feedforget 9"], out=location("outcome=forgot")),
            Case("forget all", post("action=forgettaken&id=all"), daemon=answer(b"ok forgot 2\n"),
                 sent=[b"feedforget all"], out=location("outcome=forgotall")),
            Case("forget, not an id", post("action=forgettaken&id=9+all"), daemon=ok, sent=[],
                 out=location("outcome=refused")),
            Case("forget, gone already", post("action=forgettaken&id=5"),
                 daemon=answer(b"refused: no such taken item; nothing changed\n"), sent=[b"feedforget 5"],
                 out=location("outcome=refused")),
        ])


if __name__ == "__main__":
    unittest.main()
