"""The one-click slow mode beside the limits in force: the status page's
"${SLOWMODE}" from its summary, "${INFORCE}" on other pages from the
daemon's getlimits, and the "slowmode" action that switches it."""
import unittest

from harness import CGI, SILENT, Case, E2ETest, answer, contains, get, lacks, post, redirect

STATUS_TMPL = {"header.tmpl": b"<t>", "footer.tmpl": b"{${LIMITS}}{${SLOWMODE}}"}
DONE_TMPL = {"done.tmpl": b"[${TITLE}|${INFORCE}]"}
SLOW = b"now\talternative\t50\t300\t0\naltnow\ton\n"
BUTTON_OFF = (b'<form class="slow" method="post" action="webpanel.cgi"><input type="hidden" name="action" '
              b'value="slowmode"><input type="hidden" name="to" value="off"><button class="btn" type="submit" '
              b'aria-pressed="true">Slow mode: on</button></form>')


class SlowMode(E2ETest):
    def test_switch(self):
        self.run_table([
            Case("on", post("action=slowmode&to=on"), daemon=answer(b"ok\n"), sent=[b"setlimits altnow on"],
                 out=redirect()),
            Case("off, back to the limits page", post("action=slowmode&to=off&back=limits"), daemon=answer(b"ok\n"),
                 sent=[b"setlimits altnow off"], out=redirect(CGI + "?action=limits")),
            Case("back to a torrent's details", post("action=slowmode&to=on&back=details+5"), daemon=answer(b"ok\n"),
                 sent=[b"setlimits altnow on"], out=redirect(CGI + "?action=details&id=5")),
            Case("details of no torrent", post("action=slowmode&to=on&back=details+5%3Fx"), daemon=answer(b"ok\n"),
                 sent=[b"setlimits altnow on"], out=redirect()),
            # Only "on" and "off" reach the daemon, only known pages are returned to.
            Case("bad value", post("action=slowmode&to=on%20ratio%201&back=https://evil"), daemon=answer(b"ok\n"),
                 sent=[], out=redirect()),
            Case("by link", get("action=slowmode&to=on"), daemon=answer(b"ok\n"), sent=[], out=lacks(b"Location")),
        ])

    def test_status_page_says_slow_mode_and_offers_the_switch(self):
        self.run_table([
            Case("slow", get(""), tmpl=STATUS_TMPL, daemon=[answer(b""), answer(b"uploadlimit\t0\ndownloadlimit\t0\n" + SLOW)],
                 sent=[b"status", b"summary"],
                 out=contains(b"{Download limit: 300&nbsp;KiB/s &middot; Upload limit: 50&nbsp;KiB/s (slow mode)}{" +
                              BUTTON_OFF + b"}")),
            Case("normal", get(""), tmpl=STATUS_TMPL,
                 daemon=[answer(b""), answer(b"now\tnormal\t0\t0\t0\naltnow\toff\n")], sent=[b"status", b"summary"],
                 out=contains(b'<input type="hidden" name="to" value="on">',
                              b'aria-pressed="false">Slow mode: off</button>')),
            # The script's name is escaped once in the button's form.
            Case("odd script name", get("", script_name="/cgi-bin/a&b.cgi"), tmpl=STATUS_TMPL,
                 daemon=[answer(b""), answer(b"now\tnormal\t0\t0\t0\naltnow\toff\n")], sent=[b"status", b"summary"],
                 out=contains(b'<form class="slow" method="post" action="a&amp;b.cgi">')),
            # A daemon that tells no pair in force gets no button.
            Case("no pair", get(""), tmpl=STATUS_TMPL, daemon=[answer(b""), answer(b"uploadlimit\t10\n")],
                 sent=[b"status", b"summary"], out=contains(b"{Upload limit: 10&nbsp;KiB/s}{}")),
        ])

    def test_other_pages_ask_getlimits_and_show_no_form_without_an_answer(self):
        page = post("action=many&do=stop")  # "Nothing selected": no other daemon command
        self.run_table([
            Case("answered", page, tmpl=DONE_TMPL, daemon=answer(SLOW), sent=[b"getlimits"],
                 out=contains(b'[Nothing selected|<div class="inforce"><span>Download limit: 300&nbsp;KiB/s '
                              b'&middot; Upload limit: 50&nbsp;KiB/s (slow mode)</span> ' + BUTTON_OFF + b"</div>]")),
            Case("silent", page, tmpl=DONE_TMPL, daemon=SILENT, out=contains(b"[Nothing selected|]")),
            # The settings page has its summary already: no further question.
            Case("settings", get("action=getopt"), tmpl={"option.tmpl": b"[${INFORCE}]"},
                 daemon=[answer(b"uploadlimit 0\ndownloadlimit 0\nport 6881\ntorrentactive 3\nnewtorrenturl \n"),
                         answer(SLOW)], sent=[b"getopt", b"summary"],
                 out=contains(b'<input type="hidden" name="back" value="getopt"><button class="btn" type="submit" '
                              b'aria-pressed="true">Slow mode: on</button></form></div>]')),
            Case("not running", page, tmpl=DONE_TMPL, daemon=None, out=contains(b"[Nothing selected|]")),
        ])

    def test_the_upload_and_finished_pages_come_back_to_themselves(self):
        back = b'<input type="hidden" name="back" value="%s"><button class="btn" type="submit" aria-pressed="true">'
        self.run_table([
            Case(action, get("action=" + action), tmpl={template: b"[${INFORCE}]"}, daemon=answer(SLOW),
                 sent=[b"getlimits"], out=contains(back % action.encode()))
            for action, template in (("add", "add.tmpl"), ("finished", "finished.tmpl"))
        ])


if __name__ == "__main__":
    unittest.main()
