"""The details page (the daemon's "details" in words) and the questions that
come before every removal: a GET only asks; the POST changes and sends the
browser to a clean address, so a reload repeats nothing. The address carries
the outcome as a code the next page puts in its own words."""
import unittest

from harness import (CGI, COMPLETED, CONFIRM_TMPL, LOG, PAGE_TMPL, UPLOAD, Case, E2ETest, SILENT, answer, contains,
                     entry, get, lacks, post, redirect, url_encode)

DETAILS_TMPL = {"details.tmpl": b"<${NAME}|${STATE}|${NOTICE}|${RECORD}|${FILES}|${TRACKERS}|${PEERS}|${SWARM}|"
                                b"${TOGGLEACTION}|${FILECOUNT}|${PEERCOUNT}>"}

DETAILS = (b"name\tdebian <netinst>.iso\nstate\tdownloading\nsize\t2097152\nhave\t1048576\n"
           b"added\t0\nfile\t2097152\t1048576\tdebian/disc.iso\n"
           b"tracker\thttp://t.example/announce\terror: timed out\n"
           b"peer\t10.0.0.2:51413\tDeluge 2\t12.5\t0.0\t40\n"
           b"swarm\t7\t-1\t-1\nnotice\tscrape\tok scrape requested for debian\n")


CHOICE_TMPL = {"details.tmpl": b"<${RECORD}|${FILES}|${PEERS}|${CHOOSE}>"}
CHOSEN = (b"name\tset\nstate\tseeding\nsize\t3145728\nchosen\t2\t3\t2097152\nhave\t2097152\n"
          b"downloaded\t0\nuploaded\t0\npieces\t12 of 262144 bytes\n")
CHOSEN_FILES = (b"file\t1048576\t1048576\tset/a\tnormal\nfile\t1048576\t0\tset/b\tskip\n"
                b"file\t1048576\t1048576\tset/c\thigh\n"
                b"peer\t::1:6881\tx\t1.0\t0.0\t5\npeer\t2001:db8::7:51413\ty\t0.0\t0.0\t1\n")


class Details(E2ETest):
    def test_the_daemons_lines_in_words(self):
        self.run_table([
            Case("a torrent", get("action=details&id=7"), daemon=answer(DETAILS), sent=[b"details 7"],
                 tmpl=DETAILS_TMPL,
                 out=contains(b"<debian &lt;netinst&gt;.iso|downloading|",
                              b'<p class="notice good" role="status"><strong>Ask the tracker:</strong> ok scrape',
                              b"<dt>State</dt><dd>downloading</dd>", b"<dt>Size</dt><dd>2.00 MB</dd>",
                              b"<dt>Present</dt><dd>1024.00 kB (50.00&nbsp;%)</dd>",
                              b'<td class="path">debian/disc.iso</td>', b"50.00&nbsp;%",
                              b"http://t.example/announce</span>: error: timed out",
                              b'<td class="address">10.0.0.2:51413</td><td>Deluge 2</td>',
                              b"<dt>Seeders</dt><dd>7</dd></div><div><dt>Leechers</dt><dd>unknown</dd>",
                              b"|stop|1|1>")),
            # A magnet link still fetching its metadata: no files yet.
            Case("no metadata", get("action=details&id=7"), sent=[b"details 7"], tmpl=DETAILS_TMPL,
                 daemon=answer(b"name\tm\nstate\tstopped\nmetadata\t0\nsize\t0\n"),
                 out=contains(b"<dt>Metadata</dt><dd>still being fetched from the peers</dd>",
                              b"<strong>Waiting for the file list</strong>", b"No tracker.", b"No peer connected.",
                              b"|start|0|0>")),
            # Skipped files: size and progress of the chosen files, as the
            # status row counts them; finished and moved, the choice is shown
            # in words with the reason, no form. Pieces and ratio for people,
            # an IPv6 peer in brackets.
            Case("skipped files, finished and moved", get("action=details&id=7"), sent=[b"details 7"],
                 tmpl=CHOICE_TMPL, daemon=answer(CHOSEN + b"filesfixed\tthe download is finished and in the "
                                                          b"completed folder\n" + CHOSEN_FILES),
                 out=all_of_contains_lacks([b"<dt>Size</dt><dd>2.00 MB chosen, of 3.00 MB</dd>",
                                            b"<dt>Present</dt><dd>2.00 MB (100.00&nbsp;%)</dd>",
                                            b"<dt>Ratio</dt><dd>&ndash;</dd>",
                                            b"<dt>Pieces</dt><dd>12 pieces of 256&nbsp;KiB</dd>",
                                            b'data-label="Download">Normal</td>', b'data-label="Download">Skip</td>',
                                            b'<td class="address">[::1]:6881</td>',
                                            b'<td class="address">[2001:db8::7]:51413</td>',
                                            b"The choice of files is fixed: the download is finished and in the "
                                            b"completed folder."],
                                           [b"<select", b"Save the choice of files"])),
            Case("skipped files, still downloading", get("action=details&id=7"), sent=[b"details 7"],
                 tmpl=CHOICE_TMPL, daemon=answer(CHOSEN.replace(b"have\t2097152", b"have\t1048576") + CHOSEN_FILES +
                                                 b"downloaded\t2000\nuploaded\t1000\n"),
                 out=contains(b"<dt>Present</dt><dd>1024.00 kB (50.00&nbsp;%)</dd>",
                              b"<dt>Ratio</dt><dd>0.50</dd>",
                              b'<select name="f1" aria-label="Choice for file 2"><option value="skip" selected>',
                              b"Save the choice of files</button>")),
            # Queued: the details say which setting holds it (from "summary").
            Case("queued for a slot", get("action=details&id=7"), tmpl=DETAILS_TMPL,
                 daemon=[answer(b"name\tq\nstate\tqueued\nsize\t10\n"), answer(b"torrentactive\t3\n")],
                 sent=[b"details 7", b"summary"],
                 out=contains(b"<strong>Waiting for a free slot:</strong> Active torrents 3 &ndash;",
                              b"?action=getopt\">active torrents in the settings</a>")),
            Case("gone", get("action=details&id=7"), daemon=answer(b"unknown torrent\n"), sent=[b"details 7"],
                 tmpl=DETAILS_TMPL, out=contains(b"<Unknown torrent|", b"holds no torrent with this identifier")),
            # Identifiers that are no number never reach the daemon.
            Case("bad id", get("action=details&id=7%201"), daemon=answer(), sent=[], out=redirect()),
            Case("no id", get("action=details"), daemon=answer(), sent=[], out=redirect()),
        ])

    def test_asking_the_tracker_or_a_check_comes_back_to_the_details(self):
        self.run_table([
            Case("scrape", post("action=rescrape&id=7"), daemon=answer(b"ok scrape requested\n"),
                 sent=[b"scrape 7"], out=redirect(CGI + "?action=details&id=7")),
            Case("check the data", post("action=recheck&id=4294967295"), daemon=answer(b"ok checking x\n"),
                 sent=[b"recheck 4294967295"], out=redirect(CGI + "?action=details&id=4294967295")),
            Case("check with a bad id", post("action=recheck&id=7%0Astop%201"), daemon=answer(), sent=[],
                 out=redirect()),
            Case("check without an id", post("action=recheck"), daemon=answer(), sent=[], out=redirect()),
            # The daemon's answer is shown once on the details page.
            Case("the answer shown", get("action=details&id=7"), sent=[b"details 7"], tmpl=DETAILS_TMPL,
                 daemon=answer(b"name\tx\nstate\tseeding\nnotice\trecheck\tok checking x\n"),
                 out=contains(b'<p class="notice good" role="status"><strong>Check the data:</strong> ok checking x')),
        ])


class Questions(E2ETest):
    def test_a_get_only_asks(self):
        finished = COMPLETED + "a b.iso"
        self.run_table([
            Case("close", get("action=confirm&what=close&id=1"), tmpl=CONFIRM_TMPL, sent=[b"status"],
                 daemon=answer(entry(hash=b"\x01", name=b"Big & Buck", status=4, progress=0.5)),
                 out=contains(b"[Close a torrent|<p>The torrent <strong>Big &amp; Buck</strong> leaves",
                              b'name="action" value="closetorrent"', b'name="id" value="1"',
                              b'name="data" value="keep">Close and keep the data',
                              b'name="data" value="delete">Close and delete its partial data', b"|webpanel.cgi]")),
            # Finished (seeding, seeding done, or stopped complete): its data
            # is in the completed folder, which a close leaves alone; no
            # "partial data" to delete.
            *[Case(f"close of a finished torrent ({why})", get("action=confirm&what=close&id=1"), tmpl=CONFIRM_TMPL,
                   sent=[b"status"], daemon=answer(entry(hash=b"\x01", name=b"Big", status=status, progress=progress)),
                   out=all_of_contains_lacks([b"Its data is finished and stays among the <a href=\"webpanel.cgi"
                                              b"?action=finished\">finished downloads</a>",
                                              b'name="data" value="keep">Close the torrent</button>'],
                                             [b"partial", b'value="delete"']))
              for why, status, progress in [("seeding", 8, 1.0), ("seeding done", 128, 1.0), ("stopped", 32, 1.0)]],
            Case("close of a torrent no longer held", get("action=confirm&what=close&id=2"), tmpl=CONFIRM_TMPL,
                 daemon=answer(entry(hash=b"\x01", name=b"x")), sent=[b"status"],
                 out=all_of_contains_lacks(b"nothing to close", b"closetorrent")),
            # The finished file still seeds: its torrent is offered for closing.
            Case("finished file that seeds", get("action=confirm&what=finished&filename=" + url(finished)),
                 tmpl=CONFIRM_TMPL, files={finished: b"x"}, sent=[b"status"],
                 daemon=answer(entry(hash=b"\x05", name=b"a b.iso", status=8)),
                 out=contains(b"<strong>a b.iso</strong> is deleted from the storage for good.",
                              b"still holds its torrent, which seeds it",
                              b'name="filename" value="' + COMPLETED.encode() + b'a b.iso"',
                              b'name="closeid" value="5" checked> Also close the torrent <strong>a b.iso')),
            Case("finished file, daemon down", get("action=confirm&what=finished&filename=" + url(finished)),
                 tmpl=CONFIRM_TMPL, files={finished: b"x"},
                 out=all_of_contains_lacks(b"is deleted from the storage for good", b"closeid")),
            Case("upload", get("action=confirm&what=upload&filename=" + url(UPLOAD + "x.torrent")),
                 tmpl=CONFIRM_TMPL, out=contains(b"The torrent file <strong>x.torrent</strong>",
                                                 b'value="removeupload"', b"|webpanel.cgi?action=add]")),
            Case("upload outside the folder", get("action=confirm&what=upload&filename=/etc/passwd"),
                 tmpl=CONFIRM_TMPL, out=all_of_contains_lacks(b"nothing to remove", b"removeupload")),
            Case("left-over data", get("action=confirm&what=orphan&name=" + url("old <dl>")), tmpl=CONFIRM_TMPL,
                 out=contains(b"<strong>old &lt;dl&gt;</strong> in the download folder", b'value="removeorphan"')),
        ])

    def test_a_post_changes_then_redirects(self):
        finished = COMPLETED + "a b.iso"
        up = UPLOAD + "x y.torrent"
        self.run_table([
            Case("close keeping the data", post("action=closetorrent&id=4&data=keep"), daemon=answer(b"ok\n"),
                 sent=[b"close 4"], out=redirect()),
            Case("close deleting the data", post("action=closetorrent&id=4&data=delete"), daemon=answer(b"ok\n"),
                 sent=[b"purge 4"], out=redirect()),
            Case("close with a bad id", post("action=closetorrent&id=4 5&data=keep"), daemon=answer(),
                 sent=[], out=redirect()),
            Case("finished file and its torrent", post("action=finisheddel&closeid=5&filename=" + url(finished)),
                 files={finished: b"x"}, daemon=answer(b"ok\n"), sent=[b"close 5"], log=f"DEL {finished}\n",
                 exists={finished: False}, out=redirect(CGI + "?action=finished&notice=removed")),
            Case("upload", post("action=removeupload&filename=" + url(up)), files={up: b"t"},
                 log=f"CGI {up}\n", exists={up: False}, out=redirect(CGI + "?action=add&notice=removed")),
            Case("upload refused", post("action=removeupload&filename=" + url(COMPLETED + "a")),
                 files={COMPLETED + "a": b"t"}, exists={COMPLETED + "a": True}, out=redirect(CGI + "?action=add")),
            Case("left-over data", post("action=removeorphan&name=old%20dl"), daemon=answer(b"ok deleted old dl\n"),
                 sent=[b"orphandel old dl"], out=redirect(CGI + "?action=finished&notice=orphandel")),
            Case("left-over data with a name that breaks the line", post("action=removeorphan&name=a%0Ab"),
                 daemon=answer(), sent=[], out=redirect(CGI + "?action=finished")),
        ])

    def test_the_outcome_is_shown_on_the_next_page(self):
        finished_tmpl = {"finished.tmpl": b"<${NOTICE}|${STORAGE}>", "finished_footer.tmpl": b"<${ORPHANS}>"}
        kept = COMPLETED + "a b.iso"
        self.run_table([
            Case("removed", get("action=finished&notice=removed"), tmpl=finished_tmpl, daemon=answer(b""),
                 sent=[b"orphans"],
                 out=contains(b'<p class="notice good" role="status"><strong>Removed:</strong> the finished '
                              b"download is gone.</p>|", b'<span class="storage', b" free of ", b"<>")),
            Case("not removed, still there", get("action=finished&notice=notremoved&name=a%20b.iso"),
                 tmpl=finished_tmpl, files={kept: b"x"},
                 out=contains(b'<p class="notice bad" role="status"><strong>Not removed:</strong> a b.iso is still '
                              b"there")),
            Case("orphans", get("action=finished"), tmpl=finished_tmpl, sent=[b"orphans"],
                 daemon=answer(b"orphan\t3145728\told <dl>\nother\tline\n"),
                 out=contains(b"<li><span class=\"file\">old &lt;dl&gt;</span> <span class=\"size\">(3.00 MB)</span>",
                              b'href="webpanel.cgi?action=confirm&amp;what=orphan&amp;name=old%20%3cdl%3e"')),
            # The daemon's own answer, which it held for the next page.
            Case("refused left-over", get("action=finished&notice=orphandel"), tmpl=finished_tmpl,
                 daemon=[answer(b"notice\torphandel\trefused: no\n"), answer(b"")], sent=[b"summary", b"orphans"],
                 out=contains(b'<p class="notice bad" role="status"><strong>Remove left-over data:</strong> '
                              b"refused: no</p>|")),
        ])


def url(text):
    return url_encode(text).decode()


def all_of_contains_lacks(present, absent):
    """Every part of `present` (one, or a list in order) and none of `absent`."""
    def check(test, out):
        contains(*(present if isinstance(present, list) else [present]))(test, out)
        lacks(*(absent if isinstance(absent, list) else [absent]))(test, out)
    return check


if __name__ == "__main__":
    unittest.main()
