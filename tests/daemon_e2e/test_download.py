"""fenlowd behind the panel on a loopback swarm: real downloads from upload to
the list of finished downloads, the commands, and a restart mid-download."""

import filecmp
import http.server
import os
import signal
import threading
import unittest
import urllib.parse

import libtorrent as lt

from ltlib import (CGI, CHECK, CHECK_WAIT, COMPLETED, DOWNLOAD, LOG, QUEUED, ROOT, SEED, SEEDS, STATE, STOPPED, UPLOAD, Daemon,
                   Seeder, by_name, exchange, make_file, make_torrent, panel, reset_tree, status, torrent_id,
                   upload, wait_for)

MIB = 1024 * 1024


class LoopbackTest(unittest.TestCase):
    def setUp(self):
        reset_tree()
        self.seeder = Seeder()
        self.daemon = Daemon()
        self.seeder.offer_to(self.daemon.port)

    def tearDown(self):
        alive = self.daemon.alive()
        self.assertEqual(self.daemon.stop(), 0, self.daemon.log_text())
        self.assertTrue(alive, "fenlowd ended during the test")
        self.assertFalse(os.path.exists(ROOT + "/fenlowd"), "socket file left behind")
        self.seeder.close()

    def redirect(self, query):
        page = panel(query)
        self.assertEqual((page.returncode, page.header("Location")), (0, CGI), page.body)

    def load(self, filename, torrent):
        """Uploads a .torrent and loads it through the panel's links."""
        page = upload(filename, torrent)
        self.assertEqual(page.returncode, 0, page.body)
        self.redirect("action=init&filename=" + urllib.parse.quote(UPLOAD + filename))

    def wait_completed(self, name):
        """Moving into the completed folder follows the end of the download."""
        wait_for(lambda: os.path.exists(COMPLETED + name), f"{name} in the completed folder\n{self.daemon.log_text()}")

    def wait_entry(self, name, condition, what, timeout=90):
        def check():
            entry = by_name(status(), name)
            return entry if entry and condition(entry) else None
        return wait_for(check, f"{name}: {what}\n{self.daemon.log_text()}", timeout, poke=self.seeder.poke)


class Download(LoopbackTest):
    def test_file_and_folder_download_through_the_panel(self):
        make_file(SEEDS + "/big file.bin", 3 * MIB + 12345, "one")
        for i, size in enumerate((200 * 1024, 1, 700 * 1024 + 3)):
            make_file(f"{SEEDS}/Album/disc {i}/track {i}.flac", size, f"album {i}")
        single = make_torrent(SEEDS + "/big file.bin", comment="a comment")
        folder = make_torrent(SEEDS + "/Album")
        for torrent in (single, folder):
            self.seeder.seed(torrent)
        self.load("single.torrent", single)
        self.load("album.torrent", folder)

        # The uploaded files are not needed once loaded.
        os.remove(UPLOAD + "single.torrent")
        for name in ("big file.bin", "Album"):
            entry = self.wait_entry(name, lambda e: e["status"] == SEED and e["progress"] == 1.0, "seeding")
            self.assertEqual(entry["error"], 0, entry["error_text"])
            self.assertEqual(entry["left"], 0)
        for name in ("big file.bin", "Album"):
            self.wait_completed(name)
        single_entry, album = by_name(status(), "big file.bin"), by_name(status(), "Album")
        self.assertEqual(single_entry["id"], torrent_id(single))
        self.assertEqual(single_entry["hash"].hex(), single_entry["hash_text"])
        self.assertEqual((single_entry["size"], single_entry["multifile"], single_entry["file_count"]),
                         (3 * MIB + 12345, 0, 1))
        self.assertEqual((single_entry["comment"], single_entry["creator"]), ("a comment", "fenlowd tests"))
        self.assertEqual((single_entry["piece_size"], single_entry["piece_count"]), (65536, 49))
        self.assertEqual(single_entry["torrent"], UPLOAD + "single.torrent")
        self.assertGreaterEqual(single_entry["downloaded"], 3 * MIB + 12345)
        self.assertEqual((album["multifile"], album["file_count"]), (1, 3))
        self.assertEqual(single_entry["pointers"] | album["pointers"], 0)

        self.assertTrue(filecmp.cmp(SEEDS + "/big file.bin", COMPLETED + "big file.bin", shallow=False))
        self.assertEqual(sorted(os.listdir(COMPLETED + "Album")), ["disc 0", "disc 1", "disc 2"])
        for i in range(3):
            part = f"/Album/disc {i}/track {i}.flac"
            self.assertTrue(filecmp.cmp(SEEDS + part, COMPLETED + part, shallow=False), part)

        page = panel()
        self.assertEqual(page.returncode, 0)
        self.assertIn("100.00", page.body)
        self.assertIn('class="torrent seeding', page.body)
        self.assertIn("big file.bin (", page.body)  # the list of finished downloads

        # Removing a finished file while it seeds: logged, and the torrent
        # reports the missing file instead of seeding from nothing.
        page = panel("action=statusdel&filename=" + urllib.parse.quote(COMPLETED + "big file.bin"))
        self.assertEqual(page.returncode, 0)
        self.assertNotIn("big file.bin (", page.body)
        with open(LOG, "rb") as f:
            self.assertIn(b"DEL " + (COMPLETED + "big file.bin").encode() + b"\n", f.read())
        entry = self.wait_entry("big file.bin", lambda e: e["error"] != 0, "a storage error", timeout=30)
        self.assertEqual((entry["status"], entry["error"]), (STOPPED, 2), entry["error_text"])
        self.assertIn("big file.bin", entry["error_text"])
        self.assertIn("not started", exchange(b"start %d" % entry["id"]).decode())

    def test_a_finished_download_never_replaces_a_file_already_there(self):
        make_file(SEEDS + "/report.pdf", 300 * 1024, "new")
        with open(COMPLETED + "report.pdf", "wb") as f:
            f.write(b"the user's own file")
        torrent = make_torrent(SEEDS + "/report.pdf")
        self.seeder.seed(torrent)
        self.load("report.torrent", torrent)
        self.wait_entry("report.pdf", lambda e: e["status"] == SEED, "seeding")
        self.wait_completed("report (2).pdf")
        with open(COMPLETED + "report.pdf", "rb") as f:
            self.assertEqual(f.read(), b"the user's own file")
        self.assertTrue(filecmp.cmp(SEEDS + "/report.pdf", COMPLETED + "report (2).pdf", shallow=False))
        self.assertEqual(sorted(os.listdir(COMPLETED)), ["report (2).pdf", "report.pdf"])

    def test_a_magnet_link_gets_its_metadata_from_the_peer_and_downloads(self):
        make_file(SEEDS + "/magnetic.mkv", 500 * 1024, "magnetic")
        torrent = make_torrent(SEEDS + "/magnetic.mkv")
        self.seeder.seed(torrent)
        info_hash = lt.torrent_info(lt.bdecode(torrent)).info_hash()
        magnet = f"magnet:?xt=urn:btih:{info_hash}&dn=magnetic.mkv"
        self.redirect("action=init&filename=" + urllib.parse.quote(magnet, safe=""))
        self.assertEqual(exchange(b"init " + magnet.encode()), b"already held: magnetic.mkv\n")
        entry = self.wait_entry("magnetic.mkv", lambda e: e["status"] == SEED, "seeding")
        self.assertEqual((entry["torrent"], entry["size"], entry["file_count"]), (magnet, 500 * 1024, 1))
        self.wait_completed("magnetic.mkv")
        self.assertTrue(filecmp.cmp(SEEDS + "/magnetic.mkv", COMPLETED + "magnetic.mkv", shallow=False))


class Commands(LoopbackTest):
    """Torrents without a seeder stay where the commands put them."""

    def setUp(self):
        super().setUp()
        self.seeder.offer_to(None)
        self.names = ["first.iso", "second.iso", "third.iso"]
        self.ids = {}
        for name in self.names:
            make_file(f"{SEEDS}/{name}", 100 * 1024, name)
            torrent = make_torrent(f"{SEEDS}/{name}")
            self.ids[name] = torrent_id(torrent)
            with open(UPLOAD + name + ".torrent", "wb") as f:
                f.write(torrent)
            self.assertTrue(exchange(b"init " + (UPLOAD + name + ".torrent").encode()).startswith(b"ok"))

    def order(self):
        return [e["name"] for e in status()]

    def test_stop_start_moveup_close_through_the_panel(self):
        self.assertEqual(self.order(), self.names)
        self.assertIn(by_name(status(), "first.iso")["status"], (DOWNLOAD, QUEUED, CHECK_WAIT, CHECK))
        first, third = self.ids["first.iso"], self.ids["third.iso"]
        self.redirect(f"action=stop&id={first}")
        self.assertEqual(by_name(status(), "first.iso")["status"], STOPPED)
        page = panel()
        self.assertIn('class="torrent stopped', page.body)
        self.redirect(f"action=start&id={first}")
        self.assertIn(by_name(status(), "first.iso")["status"], (DOWNLOAD, QUEUED, CHECK_WAIT, CHECK))
        self.redirect(f"action=moveup&id={third}")
        self.assertEqual(self.order(), ["first.iso", "third.iso", "second.iso"])
        self.redirect(f"action=moveup&id={third}")
        self.redirect(f"action=moveup&id={third}")  # already first: nothing changes
        self.assertEqual(self.order(), ["third.iso", "first.iso", "second.iso"])
        self.redirect(f"action=close&id={first}")
        self.assertEqual(self.order(), ["third.iso", "second.iso"])
        self.redirect("action=scrape&id=%d" % third)
        self.assertIn(b"name: third.iso\n", exchange(b"info %d" % third))

    def test_details_purge_and_left_over_data(self):
        first, second = self.ids["first.iso"], self.ids["second.iso"]
        lines = [line.split("\t") for line in exchange(b"details %d" % first).decode().splitlines()]
        fields = {line[0]: line[1:] for line in lines}
        self.assertEqual(fields["name"], ["first.iso"])
        self.assertIn(fields["state"][0], ("downloading", "queued", "checking", "waiting to check"))
        self.assertEqual(fields["size"], [str(100 * 1024)])
        self.assertEqual(fields["file"], [str(100 * 1024), "0", "first.iso"])
        self.assertEqual(fields["swarm"], ["-1", "-1", "-1"])
        self.assertTrue(exchange(b"details 12345").startswith(b"unknown torrent"))

        # The daemon's own folder for a torrent is never left-over data;
        # anything else in the download folder is, until it is removed.
        downloads = UPLOAD + "_incomplete/"
        own = downloads + torrent_hex(UPLOAD + "second.iso.torrent")
        # libtorrent makes the folder with the first piece; no seeder here.
        os.makedirs(own, exist_ok=True)
        with open(own + "/second.iso", "wb") as f:
            f.write(b"partial")
        os.makedirs(downloads + "old run/sub")
        with open(downloads + "old run/sub/part", "wb") as f:
            f.write(b"x" * 3000)
        self.assertEqual(exchange(b"orphans"), b"orphan\t3000\told run\n")
        self.assertEqual(exchange(b"orphandel " + os.path.basename(own).encode()),
                         b"refused: not left-over data of the download folder\n")
        self.assertEqual(exchange(b"orphandel old run"), b"ok deleted old run\n")
        self.assertFalse(os.path.exists(downloads + "old run"))

        # purge: closed, and its own folder deleted; the outcome is held once.
        self.assertEqual(exchange(b"purge %d" % second), b"ok closed second.iso and deleted its data\n")
        self.assertFalse(os.path.exists(own))
        self.assertNotIn("second.iso", self.order())
        self.assertIn(b"notice\tpurge\tok closed second.iso", exchange(b"summary"))
        self.assertNotIn(b"notice", exchange(b"summary"))

    def test_replies_to_what_changes_nothing(self):
        outside = ROOT + "/elsewhere.torrent"
        with open(UPLOAD + "first.iso.torrent", "rb") as f, open(outside, "wb") as g:
            g.write(f.read())
        os.symlink(outside, UPLOAD + "link.torrent")
        with open(UPLOAD + "notes.txt", "w") as f:
            f.write("not bencoded")
        cases = [
            (b"init " + UPLOAD.encode() + b"first.iso.torrent", b"already held: first.iso\n"),
            (b"init " + outside.encode(), b"refused: not a file of the upload folder\n"),
            (b"init " + UPLOAD.encode() + b"link.torrent", b"refused: not a file of the upload folder\n"),
            (b"init " + UPLOAD.encode() + b"../elsewhere.torrent", b"refused: not a file of the upload folder\n"),
            (b"init " + UPLOAD.encode() + b"missing.torrent", b"refused: no such file in the upload folder\n"),
            (b"init " + UPLOAD.encode() + b"_completed", b"refused: not a file of the upload folder\n"),
            (b"stop 12345", b"no torrent with the identifier 12345\n"),
            (b"moveup %d" % self.ids["first.iso"], b"already first: first.iso\n"),
            (b"scrape %d" % self.ids["first.iso"], b"no tracker to ask: first.iso\n"),
        ]
        for command, reply in cases:
            with self.subTest(command=command):
                self.assertEqual(exchange(command), reply)
        self.assertTrue(exchange(b"init " + UPLOAD.encode() + b"notes.txt").startswith(b"not a torrent file"))
        self.assertEqual(self.order(), self.names)
        info = exchange(b"info %d" % self.ids["second.iso"]).decode()
        self.assertIn("name: second.iso\n", info)
        self.assertIn("origin: panel\n", info)
        self.assertIn("files: 1, 102400 bytes\n", info)

    def test_a_tracker_refusing_the_torrent_shows_its_reason(self):
        class Refusing(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = b"d14:failure reason20:unregistered torrente"
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        tracker = http.server.HTTPServer(("127.0.0.1", 0), Refusing)
        threading.Thread(target=tracker.serve_forever, daemon=True).start()
        try:
            for ident in self.ids.values():  # a free place in the queue
                exchange(b"stop %d" % ident)
            make_file(SEEDS + "/tracked.iso", 64 * 1024, "tracked")
            torrent = make_torrent(SEEDS + "/tracked.iso",
                                   tracker=f"http://127.0.0.1:{tracker.server_port}/announce")
            with open(UPLOAD + "tracked.torrent", "wb") as f:
                f.write(torrent)
            exchange(b"init " + UPLOAD.encode() + b"tracked.torrent")
            entry = self.wait_entry("tracked.iso", lambda e: e["error"] != 0, "the tracker's answer", timeout=30)
            self.assertEqual((entry["error"], entry["error_text"]), (9, "unregistered torrent"))
            self.assertTrue(exchange(b"scrape %d" % entry["id"]).startswith(b"ok"))
        finally:
            tracker.shutdown()
            tracker.server_close()


class Restart(LoopbackTest):
    def test_sigterm_mid_download_resumes_where_it_was(self):
        make_file(SEEDS + "/slow.bin", 4 * MIB, "slow")
        torrent = make_torrent(SEEDS + "/slow.bin")
        self.seeder.seed(torrent)
        self.redirect("action=setopt&uploadlimit=&downloadlimit=256&port=&torrentactive=2&newtorrenturl=")
        self.load("slow.torrent", torrent)
        # A second torrent, stopped, after it in the queue: both come back.
        make_file(SEEDS + "/parked.bin", 64 * 1024, "parked")
        parked = make_torrent(SEEDS + "/parked.bin")
        with open(UPLOAD + "parked.torrent", "wb") as f:
            f.write(parked)
        exchange(b"init " + UPLOAD.encode() + b"parked.torrent")
        exchange(b"stop %d" % torrent_id(parked))

        before = self.wait_entry("slow.bin", lambda e: 0.25 < e["progress"] < 0.75, "a part downloaded")
        self.assertEqual(self.daemon.stop(signal.SIGTERM), 0, self.daemon.log_text())
        self.daemon = Daemon(self.daemon.port)
        self.assertIn("downloadlimit 256\n", exchange(b"getopt").decode())
        self.assertIn("torrentactive 2\n", exchange(b"getopt").decode())
        entries = status()
        self.assertEqual([e["name"] for e in entries], ["slow.bin", "parked.bin"])
        self.assertEqual(entries[1]["status"], STOPPED)
        resumed = self.wait_entry("slow.bin", lambda e: e["status"] in (DOWNLOAD, SEED), "downloading again")
        self.assertGreaterEqual(resumed["progress"], before["progress"] - 0.05)
        self.assertGreaterEqual(resumed["downloaded"], before["downloaded"] - 256 * 1024)
        self.redirect("action=setopt&uploadlimit=&downloadlimit=0&port=&torrentactive=&newtorrenturl=")
        done = self.wait_entry("slow.bin", lambda e: e["status"] == SEED, "finished")
        # Nothing was downloaded twice (a piece or two in flight at most).
        self.assertLess(done["downloaded"], 4 * MIB + 512 * 1024)
        self.wait_completed("slow.bin")
        self.assertTrue(filecmp.cmp(SEEDS + "/slow.bin", COMPLETED + "slow.bin", shallow=False))
        self.assertTrue(os.path.exists(STATE + "/order"))

    def test_sigkill_right_after_loading_and_setting_loses_nothing(self):
        make_file(SEEDS + "/kept.iso", 64 * 1024, "kept")
        with open(UPLOAD + "kept.torrent", "wb") as f:
            f.write(make_torrent(SEEDS + "/kept.iso"))
        self.assertTrue(exchange(b"init " + UPLOAD.encode() + b"kept.torrent").startswith(b"ok"))
        self.redirect("action=setopt&uploadlimit=77&downloadlimit=&port=&torrentactive=&newtorrenturl=")
        # The panel does not wait for "setopt" to be carried out.
        wait_for(lambda: b"uploadlimit 77\n" in exchange(b"getopt"), "the new setting", timeout=10)
        self.daemon.stop(signal.SIGKILL)
        os.remove(UPLOAD + "kept.torrent")
        self.daemon = Daemon(self.daemon.port)
        self.assertEqual([e["name"] for e in status()], ["kept.iso"])
        self.assertIn("uploadlimit 77\n", exchange(b"getopt").decode())



def torrent_hex(path):
    with open(path, "rb") as f:
        return str(lt.torrent_info(lt.bdecode(f.read())).info_hash())


if __name__ == "__main__":
    unittest.main()
