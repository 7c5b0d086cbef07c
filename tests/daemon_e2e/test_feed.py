"""fenlowd following the URL for new torrents: a feed served on loopback by a
tiny HTTP server, set through the panel's options page."""

import os
import struct
import sys
import time
import unittest
import urllib.parse

from ltlib import EMULATOR, ROOT, SEEDS, SOURCE, STATE, Daemon, exchange, make_file, make_torrent, panel, reset_tree, \
    status, torrent_id, wait_for

sys.path.insert(0, SOURCE + "/tests/feed")
import feedserver  # noqa: E402

SERVED = ROOT + "/served"
# fenlowd built without its feed watcher (the device build): the URL is kept, not followed.
WATCHER = os.environ.get("FENLOW_FEED_BUILT", "ON") != "OFF"
CEILING = 16 * 1024 * 1024


def magnet(number):
    digest = bytes([number]) * 20
    return f"magnet:?xt=urn:btih:{digest.hex()}&dn=magnet{number}", struct.unpack("<I", digest[:4])[0]


def write(name, data):
    with open(os.path.join(SERVED, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def rss(links):
    items = "".join(f"<item><title>t</title><enclosure url='{link.replace('&', '&amp;')}' "
                    "type='application/x-bittorrent'/></item>" for link in links)
    return f"<?xml version='1.0'?><rss version='2.0'><channel><title>f</title>{items}</channel></rss>"


def peak_memory_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


class FeedTest(unittest.TestCase):
    def setUp(self):
        reset_tree()
        os.makedirs(SERVED)
        self.server = feedserver.start(SERVED)
        self.daemon = Daemon(None, "--feed-interval", "1")
        self.log_start = 0

    def tearDown(self):
        alive = self.daemon.alive()
        self.assertEqual(self.daemon.stop(), 0, self.daemon.log_text())
        self.assertTrue(alive, "fenlowd ended during the test")
        self.server.stop()

    def set_url(self, url):
        page = panel("action=setopt&newtorrenturl=" + urllib.parse.quote(url, safe=""))
        self.assertEqual(page.returncode, 0, page.body)

    def fetches(self, url):
        """The daemon's log lines about fetches of `url`."""
        marker = f" fenlowd: feed {url}: "
        lines = self.daemon.log_text()[self.log_start:].splitlines()
        return [line.split(marker, 1)[1] for line in lines if marker in line]

    def wait_fetches(self, url, count, timeout=30):
        return wait_for(lambda: len(self.fetches(url)) >= count and self.fetches(url),
                        f"{count} fetches of {url}\n{self.daemon.log_text()}", timeout)

    def ids(self):
        return sorted(entry["id"] for entry in status())

    def feed_libraries_loaded(self):
        with open(f"/proc/{self.daemon.proc.pid}/maps") as f:
            maps = f.read()
        return ["libcurl" in maps, "libexpat" in maps]

    def torrent(self, name):
        make_file(f"{SEEDS}/{name}", 100 * 1024, name)
        data = make_torrent(f"{SEEDS}/{name}")
        write(name + ".torrent", data)
        return self.server.url(name + ".torrent"), torrent_id(data)


@unittest.skipUnless(WATCHER, "fenlowd built without the feed watcher")
class Following(FeedTest):
    def test_each_item_is_added_once_ever(self):
        (a_url, a_id), (b_url, b_id), (c_url, c_id) = (self.torrent(n) for n in ("a", "b", "c"))
        m_link, m_id = magnet(7)
        write("feed.xml", rss([a_url, b_url, m_link]))
        feed = self.server.url("feed.xml")
        if not EMULATOR:  # libcurl and expat, and what they need, are loaded only once there is a feed
            self.assertEqual(self.feed_libraries_loaded(), [False, False])
        self.set_url(feed)
        wait_for(lambda: len(status()) == 3, "three torrents from the feed\n" + self.daemon.log_text())
        if not EMULATOR:
            self.assertEqual(self.feed_libraries_loaded(), [True, True])
        self.assertEqual(self.ids(), sorted([a_id, b_id, m_id]))
        # The torrents are listed before the fetch is logged.
        self.assertEqual(self.wait_fetches(feed, 1)[0], f"added 3 ({a_url}, {b_url}, {m_link})")
        self.assertIn(f"origin: feed {feed}\n", exchange(b"info %d" % a_id).decode())
        self.assertIn(f"origin: feed {feed}\n", exchange(b"info %d" % m_id).decode())

        # The next fetch adds nothing; an item put into the feed later is added.
        self.assertEqual(self.wait_fetches(feed, 2)[1], "nothing new")
        write("feed.xml", rss([c_url, a_url, b_url, m_link]))
        wait_for(lambda: len(status()) == 4, "the new item\n" + self.daemon.log_text())
        self.assertEqual(self.ids(), sorted([a_id, b_id, c_id, m_id]))

        # A torrent the user closed does not come back, not even after a restart.
        self.assertTrue(exchange(b"close %d" % a_id).startswith(b"ok"))
        seen = len(self.fetches(feed))
        self.wait_fetches(feed, seen + 2)
        self.assertEqual(self.ids(), sorted([b_id, c_id, m_id]))
        self.assertEqual(self.daemon.stop(), 0)
        self.log_start = len(self.daemon.log_text())
        self.daemon = Daemon(None, "--feed-interval", "1")
        self.wait_fetches(feed, 2)
        self.assertEqual(self.fetches(feed), ["nothing new"] * len(self.fetches(feed)))
        self.assertEqual(self.ids(), sorted([b_id, c_id, m_id]))
        with open(STATE + "/feed-taken") as f:
            self.assertEqual(sorted(f.read().splitlines()),
                             sorted([a_url, b_url, c_url, "btih:" + "07" * 20]))

    def test_a_single_torrent_or_magnet_at_the_url_and_off_stops(self):
        a_url, a_id = self.torrent("single")
        self.set_url(a_url)
        wait_for(lambda: self.ids() == [a_id], "the torrent at the URL\n" + self.daemon.log_text())
        m_link, m_id = magnet(9)
        write("magnet.txt", m_link + "\n")
        self.set_url(self.server.url("magnet.txt"))
        wait_for(lambda: self.ids() == sorted([a_id, m_id]), "the magnet at the URL\n" + self.daemon.log_text())
        # The options form does not show the URL, so an empty field keeps it;
        # any text that is not an http or https URL stops the watch.
        self.set_url("")
        self.wait_fetches(self.server.url("magnet.txt"), 2)
        self.set_url("off")
        self.assertEqual(self.wait_fetches("off", 1), ["not an http or https URL, not watched"])
        requests = len(self.server.requests)
        time.sleep(2.5)
        self.assertEqual(len(self.server.requests), requests, "fetched after the watch was stopped")
        self.assertEqual(len(self.fetches("off")), 1)


@unittest.skipUnless(WATCHER, "fenlowd built without the feed watcher")
class HostileFeeds(FeedTest):
    def assert_serving(self, seconds=2.0):
        """The daemon answers "status" within a second, again and again."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            started = time.monotonic()
            exchange(b"status", timeout=5)
            self.assertLess(time.monotonic() - started, 1.0, "status took a second or more")
            time.sleep(0.1)

    def test_hostile_answers_leave_the_daemon_serving_within_its_memory(self):
        laughs = ("<?xml version='1.0'?><!DOCTYPE rss [<!ENTITY a 'aaaaaaaaaa'>"
                  + "".join(f"<!ENTITY {chr(98 + i)} '{('&' + chr(97 + i) + ';') * 10}'>" for i in range(9))
                  + "]><rss><channel><item><link>http://127.0.0.1/&j;</link></item></channel></rss>")
        write("laughs.xml", laughs)
        write("huge.torrent", b"d" + b"x" * CEILING + b"e")
        write("huge.xml", rss([self.server.url("huge.torrent")]))
        write("many.xml", rss(f"magnet:?xt=urn:btih:{i + 1:08x}{'ab' * 16}" for i in range(10000)))
        baseline = peak_memory_kib(self.daemon.proc.pid)
        cases = [
            ("laughs.xml", "not a feed: the document declares entities; nothing changed"),
            ("endless", f"fetch failed: larger than {CEILING} bytes; nothing changed"),
            ("loop", "fetch failed: Maximum (5) redirects followed; nothing changed"),
            ("huge.xml", f"refused 1 ({self.server.url('huge.torrent')}: larger than {CEILING} bytes)"),
            ("many.xml", None),
            ("silent", None),  # never answers: only the serving is checked
        ]
        for path, expected in cases:
            with self.subTest(path):
                url = self.server.url(path)
                self.set_url(url)
                self.assert_serving()
                if path == "many.xml":
                    line = self.wait_fetches(url, 1)[0]
                    self.assertTrue(line.endswith("; 9950 more new items left for the next fetch"), line)
                    self.assertTrue(line.startswith("added 50 ("), line)
                elif expected:
                    self.assertEqual(self.wait_fetches(url, 1)[0], expected)
        self.assertGreaterEqual(len(status()), 50)
        # One answer of at most the ceiling is held at a time (plus the
        # torrents added). Under AddressSanitizer, whose realloc copies and
        # whose quarantine keeps freed blocks, the peak says nothing.
        growth = peak_memory_kib(self.daemon.proc.pid) - baseline
        with open(f"/proc/{self.daemon.proc.pid}/maps") as f:
            sanitized = "libasan" in f.read()
        if not sanitized:
            self.assertLess(growth, CEILING // 1024 + 8 * 1024, f"peak memory grew by {growth} KiB")


if __name__ == "__main__":
    unittest.main()


@unittest.skipIf(WATCHER, "fenlowd built with the feed watcher")
class WithoutWatcher(FeedTest):
    def test_the_url_is_kept_and_shown_not_followed_and_said_once(self):
        a_url, _ = self.torrent("unfollowed")
        write("feed.xml", rss([a_url]))
        notice = "this fenlowd has no feed watcher: the URL for new torrents is kept but not followed"
        for url in (self.server.url("feed.xml"), a_url):
            self.set_url(url)
            self.assertIn(f"newtorrenturl {url}\n", exchange(b"getopt").decode())
        # Far longer than the interval: a watcher would have fetched by now.
        time.sleep(3)
        self.assertEqual(self.server.requests, [])
        self.assertEqual(status(), [])
        self.assertEqual(self.daemon.log_text().count(notice), 1, self.daemon.log_text())
        # Set before a restart, the URL is kept and the notice given again.
        self.assertEqual(self.daemon.stop(), 0)
        self.daemon = Daemon(None, "--feed-interval", "1")
        self.assertIn(f"newtorrenturl {a_url}\n", exchange(b"getopt").decode())
        self.assertEqual(self.daemon.log_text().count(notice), 2, self.daemon.log_text())
