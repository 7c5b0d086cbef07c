"""Choices at add time on a loopback swarm: a torrent file or a magnet link
added stopped with its files to be chosen first writes no byte of its
content until it is started (the magnet link still fetches its file list),
stays stopped across a restart, and then downloads only the chosen files."""

import filecmp
import os
import time
import unittest
import urllib.parse

import libtorrent as lt

from ltlib import (CGI, COMPLETED, SEED, SEEDS, STOPPED, UPLOAD, Daemon, by_name, exchange, make_file,
                   make_torrent, panel, status, wait_for)
from test_download import LoopbackTest

KIB = 1024
FILES = (("a.bin", 300 * KIB + 7), ("b.bin", 500 * KIB + 11), ("c.bin", 200 * KIB + 5))
DOWNLOADS = UPLOAD + "_incomplete/"
FORM = "application/x-www-form-urlencoded"


def post(fields):
    return panel("", "POST", urllib.parse.urlencode(fields).encode(), FORM)


def upload_with(filename, data, fields):
    boundary = "----fenlowdtestboundary7a21"
    body = b""
    for name, value in fields.items():
        body += f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"\r\n\r\n{value}\r\n'.encode()
    body += (f'--{boundary}\r\nContent-Disposition: form-data; name="binary"; filename="{filename}"\r\n'
             f'Content-Type: application/x-bittorrent\r\n\r\n').encode() + data + f"\r\n--{boundary}--\r\n".encode()
    return panel("", "POST", body, f"multipart/form-data; boundary={boundary}")


class AddStopped(LoopbackTest):
    def seeded_set(self, top):
        for name, size in FILES:
            make_file(f"{SEEDS}/{top}/{name}", size, top + name)
        torrent = make_torrent(f"{SEEDS}/{top}", piece_size=64 * KIB)
        self.seeder.seed(torrent)
        return torrent

    def content_written(self):
        found = []
        for folder, _, names in os.walk(DOWNLOADS):
            found += [(os.path.join(folder, name), os.path.getsize(os.path.join(folder, name))) for name in names]
        return found

    def to_details(self, page):
        location = page.header("Location") or ""
        self.assertEqual(page.returncode, 0, page.body)
        self.assertTrue(location.startswith(CGI + "?action=details&id="), (location, page.body))
        return int(location.rsplit("=", 1)[1])

    def held_stopped(self, top, seconds=3):
        """Peers are offered all along; the torrent stays stopped and empty."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.seeder.poke()
            self.assertEqual(by_name(status(), top)["status"], STOPPED, self.daemon.log_text())
            self.assertEqual(self.content_written(), [], self.daemon.log_text())
            time.sleep(0.3)

    def save_and_start(self, torrent_id):
        details = panel(f"action=details&id={torrent_id}")
        self.assertIn("Save and start", details.body)
        page = post({"action": "choosefiles", "id": torrent_id, "files": 3, "f0": "normal", "f1": "skip",
                     "f2": "high", "start": 1})
        self.assertEqual(page.header("Location"), f"{CGI}?action=details&id={torrent_id}", page.body)

    def finished_with_the_chosen_files(self, top):
        wait_for(lambda: os.path.isdir(COMPLETED + top) and by_name(status(), top)["status"] == SEED,
                 f"{top} finished and moved\n{self.daemon.log_text()}", 90, poke=self.seeder.poke)
        self.assertEqual(sorted(os.listdir(COMPLETED + top)), ["a.bin", "c.bin"])
        for name in ("a.bin", "c.bin"):
            self.assertTrue(filecmp.cmp(f"{SEEDS}/{top}/{name}", f"{COMPLETED}{top}/{name}", shallow=False))

    def test_a_torrent_file_waits_for_its_choice_across_a_restart(self):
        torrent = self.seeded_set("Chosen Set")
        page = upload_with("chosen.torrent", torrent, {"action": "add", "check": 1, "load": 1, "choose": 1})
        torrent_id = self.to_details(page)
        self.held_stopped("Chosen Set")

        self.assertEqual(self.daemon.stop(), 0, self.daemon.log_text())
        self.daemon = Daemon(self.daemon.port)
        self.seeder.offer_to(self.daemon.port)
        self.held_stopped("Chosen Set")

        self.save_and_start(torrent_id)
        self.finished_with_the_chosen_files("Chosen Set")

    def test_a_magnet_link_fetches_its_file_list_then_stops(self):
        torrent = self.seeded_set("Magnet Set")
        info_hash = lt.torrent_info(lt.bdecode(torrent)).info_hash()
        magnet = f"magnet:?xt=urn:btih:{info_hash}&dn=Magnet+Set"
        torrent_id = self.to_details(post({"action": "addmagnet", "filename": magnet, "choose": 1}))

        def known_and_stopped():
            entry = by_name(status(), "Magnet Set")
            details = exchange(b"details %d" % torrent_id).decode()
            return entry and entry["status"] == STOPPED and "metadata\t0" not in details and "\tMagnet Set/b.bin\t" in details
        wait_for(known_and_stopped, "its file list, then stopped\n" + self.daemon.log_text(), 60,
                 poke=self.seeder.poke)
        self.held_stopped("Magnet Set")

        # Still stopped after a restart, its file list kept.
        self.assertEqual(self.daemon.stop(), 0, self.daemon.log_text())
        self.daemon = Daemon(self.daemon.port)
        self.seeder.offer_to(self.daemon.port)
        self.held_stopped("Magnet Set")

        self.save_and_start(torrent_id)
        self.finished_with_the_chosen_files("Magnet Set")

    def test_a_plain_add_is_unchanged(self):
        # Without a choice the magnet form sends what "init" always did.
        magnet = "magnet:?xt=urn:btih:" + "ab" * 20 + "&dn=plain"
        page = post({"action": "addmagnet", "filename": magnet})
        self.assertEqual(page.header("Location"), CGI, page.body)
        self.assertEqual(exchange(b"init " + magnet.encode()), b"already held: plain\n")
        self.assertNotEqual(by_name(status(), "plain")["status"], STOPPED)
        # The command's own answers: a torrent named by its identifier.
        self.assertEqual(exchange(b"initstopped " + magnet.encode()), b"already held: plain\n")
        self.assertEqual(exchange(b"initstopped " + (UPLOAD + "none.torrent").encode()),
                         b"refused: no such file in the upload folder\n")


if __name__ == "__main__":
    unittest.main()
