"""Choices at add time: the upload form and the magnet form add a torrent
stopped ("initstopped") when asked, and with "Choose files first" go on to
its file choice, whose "Save and start" saves the choice, then starts it."""
import unittest

from harness import CGI, UPLOAD, Case, E2ETest, answer, contains, get, lacks, post, redirect, url_encode
from test_upload import CHECKED_TMPL, VALID, form, part

PATH = (UPLOAD + "up.torrent").encode()
MAGNET = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=A+B%26C"
DETAILS_77 = CGI + "?action=details&id=77"
CHOICE_TMPL = {"details.tmpl": b"<${FILES}|${CHOOSE}>"}
STOPPED_SET = (b"name\tset\nstate\tstopped\nsize\t2\nfile\t1\t0\tset/a\tnormal\nfile\t1\t0\tset/b\tnormal\n")


def checked_upload(**choices):
    parts = [part("action", b"add"), part("check", b"1"), part("load", b"1")]
    parts += [part(name, value.encode()) for name, value in choices.items()]
    parts.append(part("binary", VALID, "up.torrent", "application/x-bittorrent"))
    return form(*parts)


def magnet_form(link=MAGNET, **choices):
    fields = {"action": "addmagnet", "filename": link, **choices}
    return post("&".join(f"{k}={url_encode(v).decode()}" for k, v in fields.items()))


class AddChoices(E2ETest):
    def test_the_upload_form(self):
        self.run_table([
            Case("choose files first: on to its details", checked_upload(choose="1"), tmpl=CHECKED_TMPL,
                 daemon=answer(b"ok added a.bin\nid 77\n"), sent=[b"initstopped " + PATH], out=redirect(DETAILS_77)),
            Case("add stopped: the page, with the daemon's answer", checked_upload(stopped="1"), tmpl=CHECKED_TMPL,
                 daemon=answer(b"ok added a.bin\nid 77\n"), sent=[b"initstopped " + PATH],
                 out=contains(b"<strong>Load:</strong> ok added a.bin</p>|")),
            # Not added: nothing to choose; the page says why.
            Case("choose files first, already held", checked_upload(choose="1"), tmpl=CHECKED_TMPL,
                 daemon=answer(b"already held: a.bin\n"), sent=[b"initstopped " + PATH],
                 out=contains(b"already held: a.bin")),
            Case("an answer naming no identifier", checked_upload(choose="1"), tmpl=CHECKED_TMPL,
                 daemon=answer(b"ok added a.bin\nid 12x\n"), out=contains(b"<strong>Load:</strong> ok added a.bin")),
        ])

    def test_the_magnet_form(self):
        self.run_table([
            Case("no choice: as init", magnet_form(), daemon=answer(b"ok added A B&C\n"),
                 sent=[b"init " + MAGNET.encode()], out=redirect()),
            Case("choose files first", magnet_form(choose="1"), daemon=answer(b"ok added A B&C\nid 77\n"),
                 sent=[b"initstopped " + MAGNET.encode()], out=redirect(DETAILS_77)),
            Case("add stopped: back to the list", magnet_form(stopped="1"), daemon=answer(b"ok added A\nid 77\n"),
                 sent=[b"initstopped " + MAGNET.encode()], out=redirect()),
            Case("refused by the daemon", magnet_form(choose="1"), daemon=answer(b"not a magnet link: x\n"),
                 out=redirect()),
            Case("a line feed in the link", magnet_form(MAGNET + "\nstop 3", choose="1"), daemon=answer(), sent=[],
                 out=redirect()),
            Case("no magnet link", magnet_form("/etc/passwd"), daemon=answer(), sent=[], out=redirect()),
        ])

    def test_save_and_start(self):
        self.run_table([
            Case("a stopped torrent's choice offers to start", get("action=details&id=7"), tmpl=CHOICE_TMPL,
                 daemon=answer(STOPPED_SET), sent=[b"details 7"],
                 out=contains(b'name="start" value="1">Save and start</button>', b"Save the choice of files")),
            Case("a running one's does not", get("action=details&id=7"), tmpl=CHOICE_TMPL,
                 daemon=answer(STOPPED_SET.replace(b"stopped", b"downloading")), sent=[b"details 7"],
                 out=lacks(b"Save and start")),
            Case("still fetching its file list", get("action=details&id=7"), tmpl=CHOICE_TMPL,
                 daemon=answer(b"name\tm\nstate\tdownloading\nmetadata\t0\n"), sent=[b"details 7"],
                 out=contains(b"<strong>Waiting for the file list</strong>")),
            Case("saved, then started", post("action=choosefiles&id=7&files=2&f0=skip&f1=high&start=1"),
                 daemon=[answer(b"ok\n"), answer(b"ok started set\n")], sent=[b"setfiles 7 sh", b"start 7"],
                 out=redirect(CGI + "?action=details&id=7")),
            Case("saved only", post("action=choosefiles&id=7&files=2&f0=skip&f1=high"),
                 daemon=[answer(b"ok\n"), answer(b"ok\n")], sent=[b"setfiles 7 sh"],
                 out=redirect(CGI + "?action=details&id=7")),
        ])


if __name__ == "__main__":
    unittest.main()
