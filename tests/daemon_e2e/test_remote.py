"""transmission-remote (Debian's transmission-cli; only the client) driving
fenlowd through the panel's remote-control address, served by a small web
server that runs the panel as a CGI program: a download from add to
finished to removal, limits and the session, and the requests the panel
refuses."""

import os
import re
import shutil
import subprocess
import sys
import unittest

import libtorrent as lt

from ltlib import (COMPLETED, EMULATOR, LOG, PANEL, ROOT, SEEDS, SOURCE, UPLOAD, WWW, Daemon, Seeder, exchange,
                   make_file, make_torrent, reset_tree, wait_for)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pylib"))
from cgi_bridge import CgiBridge  # noqa: E402

sys.path.insert(0, SOURCE + "/tests/feed")
import feedserver  # noqa: E402

MIB = 1024 * 1024
REMOTE = shutil.which("transmission-remote")
# fenlowd built without the feed watcher (the device build without libcurl) fetches no URL.
FETCHER = os.environ.get("FENLOW_FEED_BUILT", "ON") != "OFF"


@unittest.skipUnless(REMOTE, "transmission-remote is not installed (apt-get install transmission-cli)")
class RemoteControl(unittest.TestCase):
    def setUp(self):
        reset_tree()
        self.seeder = Seeder()
        self.daemon = Daemon()
        self.seeder.offer_to(self.daemon.port)
        self.web = CgiBridge(EMULATOR + [PANEL], WWW)

    def tearDown(self):
        self.web.close()
        alive = self.daemon.alive()
        self.assertEqual(self.daemon.stop(), 0, self.daemon.log_text())
        self.assertTrue(alive, "fenlowd ended during the test")
        self.seeder.close()
        self.assertEqual(self.web.stderr, [], "the panel wrote to standard error")

    def remote(self, *args):
        done = subprocess.run([REMOTE, f"127.0.0.1:{self.web.port}", *args], capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        return done.stdout

    def refused(self, *args):
        done = subprocess.run([REMOTE, f"127.0.0.1:{self.web.port}", *args], capture_output=True, text=True, timeout=60)
        self.assertNotEqual(done.returncode, 0, done.stdout)
        return done.stdout + done.stderr

    def responded(self, *args):
        out = self.remote(*args)
        self.assertIn('responded: "success"', out, args)

    def wait_info(self, target, pattern, what):
        def check():
            return re.search(pattern, self.remote("-t", target, "-i"))
        return wait_for(check, f"{what}\n{self.daemon.log_text()}", 90, step=0.5, poke=self.seeder.poke)

    def test_a_download_from_add_to_removal(self):
        name = "remote file.bin"
        make_file(SEEDS + "/" + name, 2 * MIB + 4321, "remote")
        torrent = make_torrent(SEEDS + "/" + name)
        self.seeder.seed(torrent)
        digest = str(lt.torrent_info(lt.bdecode(torrent)).info_hash())
        # A .torrent on the client's side: the client sends its content.
        local = ROOT + "/client/" + name + ".torrent"
        os.makedirs(os.path.dirname(local))
        with open(local, "wb") as f:
            f.write(torrent)

        self.responded("-a", local)
        listing = self.remote("-l")
        self.assertIn(name, listing)
        self.assertEqual(sorted(os.listdir(UPLOAD)), ["_completed", "_incomplete"],
                         "the content sent is not left in the upload folder")

        self.wait_info(digest, r"Percent Done: 100%", "the download finishes")
        wait_for(lambda: os.path.exists(COMPLETED + name), "the move into the completed folder")
        info = self.wait_info(digest, r"Location: " + re.escape(COMPLETED.rstrip("/")), "its folder is the completed one")
        page = info.string
        for expected in (f"Name: {name}", f"Hash: {digest}", "Total size: 2.10 MB", "Date finished:"):
            self.assertIn(expected, page)
        self.assertIn(name, self.remote("-t", digest, "-f"))

        self.responded("-t", digest, "-S")
        self.wait_info(digest, r"State: Stopped", "stopped")
        self.responded("-t", digest, "-s")
        self.wait_info(digest, r"State: (Seeding|Idle)", "seeding again")

        # Removed without its data: the finished file stays.
        self.responded("-t", digest, "-r")
        self.assertNotIn(name, self.remote("-l"))
        self.assertTrue(os.path.exists(COMPLETED + name))

        # The same torrent again by magnet link, just after it was closed:
        # the metadata and the data come from the peer anew. (The seeder
        # dropped the daemon as a fellow seed and would not call again.)
        self.seeder.forget_peers()
        self.responded("-a", f"magnet:?xt=urn:btih:{digest}")
        self.wait_info(digest, r"Percent Done: 100%", "the magnet link of the closed torrent downloads again")
        self.responded("-t", digest, "-r")
        self.assertNotIn(name, self.remote("-l"))

        # Another by magnet link, the metadata from the peer, removed with
        # its data once finished: the finished file goes and the deletion
        # log says so.
        other = "remote magnet.bin"
        make_file(SEEDS + "/" + other, 1 * MIB + 99, "magnet")
        second = make_torrent(SEEDS + "/" + other)
        self.seeder.seed(second)
        other_digest = str(lt.torrent_info(lt.bdecode(second)).info_hash())
        self.responded("-a", f"magnet:?xt=urn:btih:{other_digest}&dn=remote%20magnet.bin")
        self.assertIn(other, self.remote("-l"))
        self.wait_info(other_digest, r"Percent Done: 100%", "the magnet link's download finishes")
        wait_for(lambda: os.path.exists(COMPLETED + other), "the second move into the completed folder")
        self.wait_info(other_digest, r"Location: " + re.escape(COMPLETED.rstrip("/")), "moved")
        self.responded("-t", other_digest, "--remove-and-delete")
        self.assertNotIn(other, self.remote("-l"))
        self.assertFalse(os.path.exists(COMPLETED + other))
        self.assertTrue(os.path.exists(COMPLETED + name))
        with open(LOG, "rb") as f:
            self.assertEqual(f.read(), b"DEL " + (COMPLETED + other).encode() + b"\n")

    def test_add_by_url(self):
        served = ROOT + "/served"
        os.makedirs(served)
        server = feedserver.start(served)
        self.addCleanup(server.stop)
        name = "fetched.bin"
        make_file(SEEDS + "/" + name, 1 * MIB + 7, "fetched")
        torrent = make_torrent(SEEDS + "/" + name)
        with open(served + "/fetched.torrent", "wb") as f:
            f.write(torrent)
        with open(served + "/page.html", "w") as f:
            f.write("<html>not a torrent</html>")
        url = server.url("fetched.torrent")
        if not FETCHER:
            self.assertIn("built without the feed watcher", self.refused("-a", url))
            self.assertNotIn(name, self.remote("-l"))
            return

        self.seeder.seed(torrent)
        digest = str(lt.torrent_info(lt.bdecode(torrent)).info_hash())
        self.responded("-a", url)
        self.assertIn(name, self.remote("-l"), "named once the file is fetched, within the request")
        self.wait_info(digest, r"Percent Done: 100%", "the download of the fetched torrent finishes")
        self.assertIn(f"fetch {url}: ok added", self.daemon.log_text())
        self.assertIn(b"url " + url.encode(), exchange(b"info %d" % int(self.torrent_id(digest))))

        for path, why in (("status/404", "404"), ("page.html", "not a torrent file"), ("loop", "edirect")):
            with self.subTest(path):
                out = self.refused("-a", server.url(path))
                self.assertIn("could not be fetched", out)
                self.assertIn(why, out)
        # A server that never answers holds no one up: the daemon answers
        # meanwhile, and stops without waiting for it.
        ticket = exchange(b"fetch " + server.url("silent").encode()).decode()
        self.assertRegex(ticket, r"^ok fetching \d+\n$")
        self.assertIn(name, self.remote("-l"))
        self.assertEqual(exchange(b"fetched " + ticket.split()[2].encode()), b"fetching\n")
        for refused in (b"fetch file:///etc/passwd", b"fetch magnet:?xt=urn:btih:" + b"1" * 40, b"fetch "):
            self.assertTrue(exchange(refused).startswith(b"refused: not an http or https URL"), refused)
        self.assertEqual(exchange(b"fetched 999999"), b"unknown fetch 999999\n")

    def torrent_id(self, digest):
        return int.from_bytes(bytes.fromhex(digest)[:4], "little")

    def test_an_unfinished_download_removed_with_its_data(self):
        name = "never done.bin"
        make_file(SEEDS + "/" + name, 512 * 1024, "never")
        torrent = make_torrent(SEEDS + "/" + name)  # nobody seeds it
        local = ROOT + "/" + name + ".torrent"
        with open(local, "wb") as f:
            f.write(torrent)
        self.responded("-a", local)
        digest = str(lt.torrent_info(lt.bdecode(torrent)).info_hash())
        self.responded("-t", digest, "-S")
        self.wait_info(digest, r"State: Stopped", "stopped")
        folder = ROOT + "/upload/_incomplete/" + digest
        self.responded("-t", digest, "--remove-and-delete")
        self.assertNotIn(name, self.remote("-l"))
        self.assertFalse(os.path.exists(folder))
        self.assertFalse(os.path.exists(LOG), "partial data is not a finished download: nothing is logged")

    def test_limits_and_the_session(self):
        self.responded("-d", "100", "-u", "50")
        settings = exchange(b"getopt").decode()
        self.assertIn("uploadlimit 50\n", settings)
        self.assertIn("downloadlimit 100\n", settings)
        info = self.remote("-si")
        self.assertIn("Upload speed limit: 50 kB/s", info)
        self.assertIn("Download speed limit: 100 kB/s", info)
        self.assertIn("RPC version: 17", info)

        # The turtle is fenlowd's slow mode: the schedule set on the limits
        # page stays as it was.
        schedule = "schedule on days 0000011 from 09:00 to 17:00"
        self.assertEqual(exchange(f"setlimits {schedule}".encode()), b"ok\n")
        self.responded("-asd", "30", "-asu", "20")
        self.responded("-as")
        limits = exchange(b"getlimits").decode()
        for line in ("altnow\ton", "schedule\ton", "altupload\t20", "altdownload\t30", "days\t0000011",
                     "from\t09:00", "to\t17:00", "now\talternative\t20\t30\t0"):
            self.assertIn(line + "\n", limits)
        self.assertIn("Enabled turtle limit: 20 kB/s", self.remote("-si"))
        self.responded("-AS")
        limits = exchange(b"getlimits").decode()
        for line in ("altnow\toff", "schedule\ton", "days\t0000011", "from\t09:00"):
            self.assertIn(line + "\n", limits)
        self.assertNotIn("Enabled turtle limit", self.remote("-si"))

        self.responded("-D", "-U")
        settings = exchange(b"getopt").decode()
        self.assertIn("uploadlimit 0\n", settings)
        self.assertIn("downloadlimit 0\n", settings)
        self.assertIn("Upload speed limit: Unlimited", self.remote("-si"))
        stats = self.remote("-st")
        self.assertIn("CURRENT SESSION", stats)
        self.assertIn("TOTAL", stats)

    def test_verify(self):
        name = "checked.bin"
        make_file(SEEDS + "/" + name, 1 * MIB, "checked")
        torrent = make_torrent(SEEDS + "/" + name)
        self.seeder.seed(torrent)
        local = ROOT + "/" + name + ".torrent"
        with open(local, "wb") as f:
            f.write(torrent)
        self.responded("-a", local)
        digest = str(lt.torrent_info(lt.bdecode(torrent)).info_hash())
        self.wait_info(digest, r"Percent Done: 100%", "the download finishes")
        self.responded("-t", digest, "-v")
        self.wait_info(digest, r"Percent Done: 100%", "whole after the check")

    def test_refused_requests(self):
        rpc = b"POST /transmission/rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        body = b'{"method":"session-get"}'

        def send(headers=b"", payload=body, length=None):
            size = len(payload) if length is None else length
            return self.web.raw(rpc + headers + b"Content-Length: %d\r\n\r\n" % size + payload)

        wrong = send(b"X-Transmission-Session-Id: not-the-one\r\n")
        self.assertTrue(wrong.startswith(b"HTTP/1.1 409"), wrong)
        session = re.search(rb"X-Transmission-Session-Id: (\w+)", wrong).group(1)
        right = b"X-Transmission-Session-Id: " + session + b"\r\n"
        self.assertTrue(send(right).startswith(b"HTTP/1.1 200"))

        foreign = send(right + b"Origin: http://evil.example\r\n")
        self.assertTrue(foreign.startswith(b"HTTP/1.1 403"), foreign)
        rebound = self.web.raw(rpc.replace(b"Host: 127.0.0.1", b"Host: evil.example") + right +
                               b"Content-Length: %d\r\n\r\n" % len(body) + body)
        self.assertTrue(rebound.startswith(b"HTTP/1.1 403"), rebound)

        # Past the ceiling: answered at once, although the body never comes.
        huge = send(right, payload=b"", length=17 * MIB)
        self.assertTrue(huge.startswith(b"HTTP/1.1 413"), huge)

        # A restarted daemon has a new session id: the old one gets 409.
        self.daemon.stop()
        self.daemon = Daemon(self.daemon.port)
        again = send(right)
        self.assertTrue(again.startswith(b"HTTP/1.1 409"), again)
        self.assertNotIn(session, again)


if __name__ == "__main__":
    unittest.main()
