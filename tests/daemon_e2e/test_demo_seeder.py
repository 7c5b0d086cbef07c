"""scripts/demo-seeder.py, the local seeder of `./run --demo`, behind the
panel with the real daemon: the download reaches 100 % even when another
program holds the port fenlowd is set to, so libtorrent listens elsewhere."""

import filecmp
import glob
import os
import socket
import subprocess
import unittest
import urllib.parse

from ltlib import (COMPLETED, ROOT, SEED, SEEDING_DONE, SOURCE, UPLOAD, Daemon, by_name, exchange, panel, reset_tree,
                   status, wait_for)

SEEDER = SOURCE + "/scripts/demo-seeder.py"
NAME = "fenlowd demo 1 MiB.bin"


class DemoSeeder(unittest.TestCase):
    def setUp(self):
        reset_tree()
        # Another program on the port fenlowd is told to use.
        self.squatter = socket.socket()
        self.squatter.bind(("127.0.0.1", 0))
        self.squatter.listen(8)
        self.daemon = Daemon(self.squatter.getsockname()[1])
        self.seeder = subprocess.Popen(["/usr/bin/python3", SEEDER, ROOT, "1"], stdout=subprocess.DEVNULL,
                                       stderr=subprocess.PIPE)

    def tearDown(self):
        self.seeder.terminate()
        self.seeder.wait(timeout=30)
        self.seeder.stderr.close()
        self.assertEqual(self.daemon.stop(), 0, self.daemon.log_text())
        self.squatter.close()

    def test_download_through_the_panel_when_the_set_port_is_taken(self):
        torrent = UPLOAD + "fenlowd demo 1 MiB.torrent"
        wait_for(lambda: os.path.exists(torrent) and self.seeder.poll() is None, "the seeder's torrent")
        page = panel("action=init&filename=" + urllib.parse.quote(torrent))
        self.assertEqual(page.header("Location"), "fenlowdcgi", page.body)

        def seeding():
            entry = by_name(status(), NAME)
            return entry if entry and entry["status"] == SEED and entry["progress"] == 1.0 else None
        wait_for(seeding, "the demo download\n" + self.daemon.log_text(), timeout=90)
        wait_for(lambda: os.path.exists(COMPLETED + NAME), "the finished file\n" + self.daemon.log_text())
        self.assertTrue(filecmp.cmp(COMPLETED + NAME, glob.glob(ROOT + "/demo-seed/*.bin")[0], shallow=False))

        log = self.daemon.log_text()
        taken = self.squatter.getsockname()[1]
        self.assertIn(f"warning: port {taken} is in use on 127.0.0.1; peers reach this daemon on port ", log)
        page = panel("")
        self.assertIn("100.00&nbsp;%", page.body)
        self.assertIn(NAME + " (", page.body)  # the list of finished downloads

        # The demo's fellow downloader takes the file from fenlowd: a ratio
        # limit stops the demo torrent.
        self.assertEqual(exchange(b"setlimits ratio 0.5"), b"ok\n")
        stopped = wait_for(lambda: [e for e in status() if e["name"] == NAME and e["status"] == SEEDING_DONE],
                           "the ratio limit\n" + self.daemon.log_text(), timeout=60)[0]
        self.assertEqual(stopped["error_text"], "Ratio limit 0.50 reached")
        self.assertGreaterEqual(stopped["uploaded"], stopped["downloaded"] // 2)


if __name__ == "__main__":
    unittest.main()
