"""Acting on several torrents at once: the status list's form (its
"${LISTFORM}" and "${LISTACTIONS}") posts "many" with the ticked or all the
shown torrents; Start and Stop go one by one through the daemon's own
commands and the page that follows counts them and names those not done;
Close asks first, listing them, and its answer posts "closemany"."""
import unittest

from harness import (all_of, CGI, CONFIRM_TMPL, Case, E2ETest, answer, contains, entry, get, lacks, post)

DONE_TMPL = dict(CONFIRM_TMPL, **{"done.tmpl": b"[${TITLE}|${WHAT}|${BACK}]"})
LIST = (entry(hash=b"\x01", name=b"one & co", status=4, progress=0.5) +
        entry(hash=b"\x02", name=b"two", status=8, progress=1.0) +
        entry(hash=b"\x03", name=b"three", status=16, progress=0.2))


def many(body, replies, sent, out, name=None):
    return Case(name or body, post(body), tmpl=DONE_TMPL, daemon=[answer(LIST)] + [answer(r) for r in replies],
                sent=[b"status"] + sent, out=out)


class Many(E2ETest):
    def test_start_and_stop(self):
        self.run_table([
            many("action=many&do=stop&pick=1&pick=3", [b"ok stopped\n", b"ok stopped\n"], [b"stop 1", b"stop 3"],
                 contains(b"[Stopped 2 of 2 torrents|<p>All of them.</p>|webpanel.cgi]")),
            # One the daemon no longer holds is not asked for, one it refuses
            # is named with its answer, a repeated one counts once.
            many("action=many&do=start&pick=1&pick=9&pick=1&pick=2", [b"ok\n", b"already seeding\n"],
                 [b"start 1", b"start 2"],
                 contains(b"[Started 1 of 3 torrents|<p>Not done:</p><ul class=\"notdone\">"
                          b"<li><strong>Torrent 9</strong>: the daemon holds it no longer</li>"
                          b"<li><strong>two</strong>: already seeding</li></ul>|")),
            # "All shown": what the view (filter and search) shows now.
            many("action=many&do=startall&state=stopped&pick=1", [b"ok\n"], [b"start 3"],
                 contains(b"[Started 1 of 1 torrent|")),
            many("action=many&do=stopall&q=O", [b"ok\n", b"ok\n"], [b"stop 1", b"stop 2"],
                 contains(b"[Stopped 2 of 2 torrents|")),
            # Nothing valid ticked: nothing asked of the daemon.
            Case("none ticked", post("action=many&do=stop&pick=x&pick=1%3Bclose%201"), tmpl=DONE_TMPL,
                 daemon=answer(LIST), sent=[], out=contains(b"[Nothing selected|")),
        ])

    def test_close_asks_first_then_closes(self):
        self.run_table([
            Case("question", post("action=many&do=close&pick=2&pick=1"), tmpl=DONE_TMPL, daemon=answer(LIST),
                 sent=[b"status"], out=all_of(contains(
                     b"[Close 2 torrents|<p>These torrents leave the daemon",
                     b"<li>two <small>(finished: its data stays among the finished downloads)</small></li>"
                     b"<li>one &amp; co</li>",
                     b'<input type="hidden" name="pick" value="2"><input type="hidden" name="pick" value="1">'
                     b'<input type="hidden" name="action" value="closemany">',
                     b'value="keep">Close and keep the data</button>',
                     b'value="delete">Close and delete the partial data</button>'), lacks(b"closetorrent"))),
            Case("question, all finished", post("action=many&do=closeall&state=seeding"), tmpl=DONE_TMPL,
                 daemon=answer(LIST), sent=[b"status"],
                 out=all_of(contains(b'value="keep">Close them</button>'), lacks(b"delete"))),
            # Deleting the partial data purges the unfinished only.
            many("action=closemany&data=delete&pick=2&pick=1", [b"ok\n", b"ok\n"], [b"close 2", b"purge 1"],
                 contains(b"[Closed 2 of 2 torrents|")),
            many("action=closemany&data=keep&pick=1", [b"ok\n"], [b"close 1"], contains(b"[Closed 1 of 1 torrent|")),
        ])

    def test_only_a_posted_form_acts(self):
        self.run_table([
            Case("by link", get("action=many&do=stop&pick=1"), tmpl=DONE_TMPL, daemon=answer(LIST), sent=[],
                 out=lacks(b"Stopped")),
        ])


class ListForm(E2ETest):
    def test_form_around_the_list(self):
        tmpl = {"header.tmpl": b"<h>${LISTFORM}<table>", "status4.tmpl": b"<tr>${NAME}</tr>",
                "footer.tmpl": b"</table>${LISTACTIONS}<f>"}
        self.run_table([
            Case("rows", get(""), tmpl=tmpl, daemon=answer(LIST[:4456]), sent=[b"status"], out=contains(
                b'<h><form class="many-list" method="post" action="webpanel.cgi"><table>',
                b'<input type="hidden" name="action" value="many"><span>Selected:</span>',
                b'<span>All 1 shown:</span>', b"</div></form><f>")),
            # The view goes with the form, for "all shown".
            Case("narrowed", get("state=downloading&q=%26"), tmpl=tmpl, daemon=answer(LIST), sent=[b"status"],
                 out=contains(b'value="many"><input type="hidden" name="state" value="downloading">'
                              b'<input type="hidden" name="q" value="&amp;">')),
            Case("no rows", get(""), tmpl=tmpl, daemon=answer(b""), sent=[b"status"],
                 out=all_of(contains(b"</table></form><f>"), lacks(b"value=\"many\""))),
        ])


if __name__ == "__main__":
    unittest.main()
