"""The panel against the simulated daemon: every page and command works end
to end, and no bad client stops the daemon."""

import os
import re
import shutil
import signal
import socket
import subprocess
import time
import unittest
import urllib.parse

from simlib import (CGI, COMPLETED, DAEMON, SOCKET, UPLOAD, Daemon, PageAssertions, bencode, by_name, exchange,
                    multipart, panel, reset_tree, status)

DEBIAN = "debian-12.5.0-amd64-netinst.iso"
BUNNY = "Big Buck Bunny (1080p, 2008).mkv"
ARCH = "archlinux-2024.03.01-x86_64.iso"
UBUNTU = "ubuntu-22.04.4-live-server-amd64.iso"

STOPPED, DOWNLOAD, QUEUED = 32, 4, 64


class SimTest(PageAssertions, unittest.TestCase):
    daemon_args = ("--frozen",)

    def setUp(self):
        reset_tree()
        self.daemon = Daemon(*self.daemon_args)

    def tearDown(self):
        # Whatever a test did, the daemon is still serving and ends cleanly.
        alive = self.daemon.alive()
        self.assertEqual(self.daemon.stop(), 0)
        self.assertTrue(alive, "fenlowd-sim ended during the test")
        self.assertFalse(os.path.exists(SOCKET), "socket file left behind")

    def assert_rendered(self, page):
        self.assertEqual(page.returncode, 0, page.body)
        self.assertEqual(page.header("Content-Type"), "text/html")
        self.lacks("${", page.body)
        self.lacks("[qSedStr", page.body)
        self.lacks("Unknown status/error", page.body)

    def assert_redirect(self, page):
        self.assertEqual(page.returncode, 0, page.body)
        self.assertEqual(page.header("Location"), CGI)


class StatusAndCommands(SimTest):
    def test_status_page_shows_every_torrent_with_its_links(self):
        open(COMPLETED + "done.iso", "w").close()
        entries = status()
        page = panel()
        self.assert_rendered(page)
        rows = re.findall(r'<tr class="torrent ([^"]*)">(.*?)</tr>', page.body, re.S)
        self.assertEqual(len(rows), len(entries))
        for entry, (kind, row) in zip(entries, rows):
            self.assertIn(entry["name"], row.replace("&amp;", "&"))
            toggle = "start" if entry["name"] == ARCH else "stop"
            for link in (toggle, "moveup", "details", "confirm&amp;what=close"):
                self.assertIn(f'href="{CGI}?action={link}&amp;id={entry["id"]}"', row)
            self.assertNotIn("start" if toggle == "stop" else "action=stop", row.replace("btn start", ""))
            self.assertIn('style="width:%.2f%%"' % (entry["progress"] * 100), row)
        kinds = dict((entry["name"], kind) for entry, (kind, _) in zip(entries, rows))
        self.assertIn("downloading", kinds[DEBIAN])
        self.assertIn("seeding", kinds[BUNNY])
        self.assertIn("stopped", kinds[ARCH])
        self.assertIn("failed", kinds[UBUNTU])
        self.contains("Tracker gave HTTP response code 404 (Not Found)", page.body)
        self.contains(f'href="{CGI}?action=add"', page.body)
        self.contains(f'href="{CGI}?action=getopt"', page.body)
        self.contains("done.iso (", page.body)
        self.assertTrue(page.body.endswith("</body></html>"))

    def test_commands_act_on_the_torrent_named(self):
        ids = {e["name"]: e["id"] for e in status()}
        self.assert_redirect(panel(f"action=stop&id={ids[DEBIAN]}"))
        self.assertEqual(by_name(status(), DEBIAN)["status"], STOPPED)
        self.assert_redirect(panel(f"action=start&id={ids[ARCH]}"))
        self.assertIn(by_name(status(), ARCH)["status"], (DOWNLOAD, QUEUED))

        self.assert_redirect(panel(f"action=moveup&id={ids[BUNNY]}"))
        self.assertEqual(status()[0]["name"], BUNNY)
        self.assert_redirect(panel(f"action=close&id={ids[UBUNTU]}"))
        names = [e["name"] for e in status()]
        self.assertNotIn(UBUNTU, names)
        for action in ("info", "scrape"):
            self.assert_redirect(panel(f"action={action}&id={ids[BUNNY]}"))
        # An identifier the daemon does not know changes nothing.
        self.assert_redirect(panel("action=stop&id=1"))
        self.assertEqual([e["name"] for e in status()], names)

    def test_settings_round_trip(self):
        form = urllib.parse.urlencode({"action": "setopt", "uploadlimit": "15", "downloadlimit": "250",
                                       "port": "6881", "torrentactive": "3",
                                       "newtorrenturl": "http://feeds.example/new.rss"}).encode()
        self.assert_redirect(panel(method="POST", body=form))
        page = panel("action=getopt")
        self.assert_rendered(page)
        for name, value in (("uploadlimit", "15"), ("downloadlimit", "250"), ("port", "6881"),
                            ("torrentactive", "3")):
            self.assertRegex(page.body, rf'<input [^>]*name="{name}"[^>]*value="{value}"')
        self.contains('name="newtorrenturl"', page.body)
        self.contains(f'action="{CGI}"', page.body)
        self.assertIn(b"newtorrenturl http://feeds.example/new.rss\n", exchange(b"getopt"))
        # The form sends the URL empty, as the page cannot show it: kept.
        self.assert_redirect(panel("action=setopt&uploadlimit=16&downloadlimit=250&port=6881"
                                   "&torrentactive=3&newtorrenturl="))
        self.assertEqual(exchange(b"getopt"), b"uploadlimit 16\ndownloadlimit 250\nport 6881\n"
                                              b"torrentactive 3\nnewtorrenturl http://feeds.example/new.rss\n")

    def test_slow_mode_on_the_limits_page(self):
        # Switched on by a remote app: the page says so, and saving the
        # limits form (which knows nothing of it) leaves it on.
        self.assertEqual(exchange(b"setlimits altupload 40 altdownload 80 altnow on"), b"ok\n")
        page = panel("action=limits")
        self.assert_rendered(page)
        self.contains("The scheduled limits hold now, switched on by a remote app</strong>, whatever the schedule "
                      "says, until it switches them off (upload 40&nbsp;KiB/s, download 80&nbsp;KiB/s)", page.body)
        self.assertIn(b"now\talternative\t40\t80\t0\n", exchange(b"getlimits"))
        self.assertEqual(exchange(b"setlimits altnow off"), b"ok\n")
        self.contains("The normal limits hold now", panel("action=limits").body)

    def test_upload_then_init_adds_the_torrent(self):
        content = bencode({"announce": "http://tracker.example/announce",
                           "info": {"name": "Open Movies & More", "piece length": 262144, "pieces": b"p" * 20,
                                    "files": [{"length": 1 << 30, "path": ["a.mkv"]},
                                              {"length": 1 << 29, "path": ["b.mkv"]}]}})
        body, kind = multipart({"action": "add"}, {"binary": ("movies.torrent", content, "application/x-bittorrent")})
        page = panel(method="POST", body=body, content_type=kind)
        self.assert_rendered(page)
        path = UPLOAD + "movies.torrent"
        self.contains(f'{CGI}?action=init&filename={path}', page.body)
        self.contains("angekommen", page.body)
        with open(path, "rb") as f:
            self.assertEqual(f.read(), content)

        self.assert_redirect(panel("action=init&filename=" + urllib.parse.quote(path)))
        added = by_name(status(), "Open Movies & More")
        self.assertEqual(added["size"], 3 << 29)
        self.assertEqual(added["torrent"], path)
        page = panel()
        self.assert_rendered(page)
        self.contains("Open Movies &amp; More", page.body)
        self.contains("1.50 GB", page.body)
        # Loading it again adds nothing.
        count = len(status())
        self.assert_redirect(panel("action=init&filename=" + urllib.parse.quote(path)))
        self.assertEqual(len(status()), count)

    def test_upload_page_lists_the_files(self):
        open(UPLOAD + "a b.torrent", "wb").close()
        page = panel("action=add")
        self.assert_rendered(page)
        self.contains('enctype="multipart/form-data"', page.body)
        self.contains('name="binary"', page.body)
        self.contains(f'{CGI}?action=init&filename={UPLOAD}a%20b.torrent', page.body)
        self.contains(f'{CGI}?action=delete&filename={UPLOAD}a%20b.torrent', page.body)


class WhatTheUserSees(SimTest):
    def test_the_schedules_pair_is_the_limit_shown(self):
        # A window over the whole week: the second pair holds from now on.
        self.assertEqual(exchange(b"setlimits schedule on altupload 100 altdownload 200 days 1111111 "
                                  b"from 00:00 to 00:00"), b"ok\n")
        page = panel()
        self.assert_rendered(page)
        self.contains("Download limit: 200&nbsp;KiB/s &middot; Upload limit: 100&nbsp;KiB/s (the schedule&rsquo;s "
                      "pair)", page.body)
        page = panel("action=getopt")
        self.assert_rendered(page)
        self.contains("<strong>In force now:</strong> download limit 200&nbsp;KiB/s, upload limit 100&nbsp;KiB/s",
                      page.body)
        self.assertEqual(exchange(b"setlimits schedule off"), b"ok\n")
        self.lacks("schedule&rsquo;s pair", panel().body)
        self.lacks("In force now", panel("action=getopt").body)

    def test_skipped_files_count_alike_in_the_row_and_the_details(self):
        content = bencode({"info": {"name": "three parts", "piece length": 262144, "pieces": b"p" * 20,
                                    "files": [{"length": 3 << 20, "path": ["a.bin"]},
                                              {"length": 3 << 20, "path": ["b.bin"]},
                                              {"length": 3 << 20, "path": ["c.bin"]}]}})
        with open(UPLOAD + "three.torrent", "wb") as f:
            f.write(content)
        self.assert_redirect(panel("action=init&filename=" + urllib.parse.quote(UPLOAD + "three.torrent")))
        ident = by_name(status(), "three parts")["id"]
        self.assertTrue(exchange(b"setfiles %d nsn" % ident).startswith(b"ok"))
        row = re.search(r'<tr class="torrent[^"]*">(?:(?!</tr>).)*three parts.*?</tr>', panel().body, re.S).group(0)
        self.contains("2 of 3 files chosen", row)
        row_size = re.search(r'data-label="Size">([^<]*)<', row).group(1)
        details = panel(f"action=details&id={ident}")
        self.assert_rendered(details)
        self.contains(f"<dt>Size</dt><dd>{row_size} chosen, of 9.00 MB</dd>", details.body)
        self.contains('<option value="skip" selected>Skip</option>', details.body)
        self.contains("<dt>Ratio</dt><dd>&ndash;</dd>", details.body)

    @unittest.skipUnless(shutil.which("w3m"), "w3m is not installed (scripts/install-deps)")
    def test_details_page_in_a_text_browser(self):
        ident = by_name(status(), DEBIAN)["id"]
        page = panel(f"action=details&id={ident}")
        self.assert_rendered(page)
        text = subprocess.run(["w3m", "-dump", "-T", "text/html", "-cols", "100", "-O", "UTF-8"],
                              input=page.body.encode(), stdout=subprocess.PIPE, check=True).stdout.decode()
        self.contains("Status | Finished | Upload | Settings | Limits and schedule", text)
        self.contains(DEBIAN, text)
        self.assertRegex(text, r"Pieces\s+\d+ pieces of 256 KiB")
        self.assertRegex(text, r"10\.0\.1\.\d+:51413")


class BadClients(SimTest):
    def test_bad_input_is_answered_and_serving_goes_on(self):
        count = len(status())
        # A client that connects and leaves, one that sends and leaves.
        with socket.socket(socket.AF_UNIX) as s:
            s.connect(SOCKET)
        with socket.socket(socket.AF_UNIX) as s:
            s.connect(SOCKET)
            s.sendall(b"stop 12")
        # One that asks for the status stream and never reads it.
        with socket.socket(socket.AF_UNIX) as s:
            s.connect(SOCKET)
            s.sendall(b"status")
        cases = [
            (b"bogus", b"unknown command\n"),
            (b"status please", b"unknown command\n"),
            (b"stop x", b"bad torrent identifier\n"),
            (b"stop 12", b"unknown torrent\n"),
            (b"x" * 5000, b"unknown command\n"),
            (b"setopt port " + b"9" * 5000, b"command too long\n"),
        ]
        for command, reply in cases:
            self.assertEqual(exchange(command), reply, command)
        # A setopt line cut short: the values that arrived whole apply, the
        # last one, perhaps cut, does not.
        before = exchange(b"getopt")
        self.assertEqual(exchange(b"setopt uploadlimit 9 downloadlimit 7", shutdown_write=True), b"ok\n")
        self.assertEqual(exchange(b"getopt"), before.replace(b"uploadlimit 200\n", b"uploadlimit 9\n"))

        garbage = UPLOAD + "garbage.torrent"
        with open(garbage, "wb") as f:
            f.write(b"d4:infod6:lengthi12e4:name")  # bencoding cut short
        self.assertEqual(exchange(b"init " + garbage.encode()), f"not a torrent file: {garbage}\n".encode())
        self.assertEqual(exchange(b"init " + UPLOAD.encode()), f"cannot read {UPLOAD}\n".encode())
        self.assert_redirect(panel("action=init&filename=" + urllib.parse.quote(garbage)))
        self.assertEqual(len(status()), count)

    def test_a_silent_client_holds_up_no_one(self):
        with socket.socket(socket.AF_UNIX) as silent:
            silent.connect(SOCKET)
            with socket.socket(socket.AF_UNIX) as half:
                half.connect(SOCKET)
                half.sendall(b"sta")
                page = panel(timeout=10)
                self.assert_rendered(page)
                self.contains(DEBIAN, page.body)
                self.assertEqual(exchange(b"getopt", timeout=10).split(b"\n")[0], b"uploadlimit 200")

    def test_a_second_daemon_leaves_the_first_alone_and_a_stale_socket_is_replaced(self):
        done = subprocess.run([DAEMON, "--socket", SOCKET], capture_output=True, timeout=10)
        self.assertEqual(done.returncode, 1)
        self.assertIn(b"already listens", done.stderr)
        self.assertTrue(status())

        self.daemon.proc.send_signal(signal.SIGKILL)
        self.daemon.proc.wait()
        self.assertTrue(os.path.exists(SOCKET))
        self.daemon.proc.stderr.close()
        self.daemon = Daemon("--frozen")
        self.assertTrue(status())


class MovingFigures(SimTest):
    daemon_args = ()

    def test_a_download_advances_between_two_looks(self):
        first = by_name(status(), DEBIAN)
        time.sleep(0.3)
        second = by_name(status(), DEBIAN)
        self.assertGreater(second["downloaded"], first["downloaded"])
        self.assertGreater(second["progress"], first["progress"])
        self.assertGreater(second["rate_down"], 0)
        self.assertEqual(by_name(status(), ARCH)["rate_down"], 0)


if __name__ == "__main__":
    unittest.main()
