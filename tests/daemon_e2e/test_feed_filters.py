"""fenlowd following several feeds, each with include and exclude patterns,
and the history of what they brought: two feeds served on loopback."""

import os
import sys
import unittest
import urllib.parse
import urllib.parse

from ltlib import SEEDS, SOURCE, Daemon, exchange, make_file, make_torrent, panel, reset_tree, status, torrent_id, \
    wait_for, ROOT, STATE

sys.path.insert(0, SOURCE + "/tests/feed")
import feedserver  # noqa: E402

SERVED = ROOT + "/served"
WATCHER = os.environ.get("FENLOW_FEED_BUILT", "ON") != "OFF"


def field(text):
    """One field of a feed command, as the panel encodes it."""
    if not text:
        return "-"
    return "".join(f"%{ord(c):02X}" if c in " %" else c for c in text)


def rss(items):
    body = "".join(f"<item><title>{title}</title><enclosure url='{link.replace('&', '&amp;')}' "
                   "type='application/x-bittorrent'/></item>" for title, link in items)
    return f"<?xml version='1.0'?><rss version='2.0'><channel><title>f</title>{body}</channel></rss>"


def lines(command):
    return [line.split("\t") for line in exchange(command.encode()).decode().splitlines()]


@unittest.skipUnless(WATCHER, "fenlowd built without the feed watcher")
class FeedFilters(unittest.TestCase):
    def setUp(self):
        reset_tree()
        os.makedirs(SERVED)
        self.server = feedserver.start(SERVED)
        self.daemon = Daemon(None, "--feed-interval", "1")

    def tearDown(self):
        alive = self.daemon.alive()
        self.assertEqual(self.daemon.stop(), 0, self.daemon.log_text())
        self.assertTrue(alive, "fenlowd ended during the test")
        self.server.stop()

    def serve(self, name, items):
        with open(os.path.join(SERVED, name), "w") as f:
            f.write(rss(items))
        return self.server.url(name)

    def torrent(self, name):
        make_file(f"{SEEDS}/{name}", 64 * 1024, name)
        data = make_torrent(f"{SEEDS}/{name}")
        with open(os.path.join(SERVED, name + ".torrent"), "wb") as f:
            f.write(data)
        return self.server.url(name + ".torrent"), torrent_id(data)

    def put(self, number, url, include="", exclude="", on="on"):
        return exchange(f"feedput {number} {on} {field(url)} {field(include)} {field(exclude)}\n".encode()).decode()

    def ids(self):
        return sorted(entry["id"] for entry in status())

    def taken(self):
        return [line[1:] for line in lines("feedtaken") if line[0] == "taken"]

    def test_patterns_take_only_matching_items_and_forgetting_takes_again(self):
        (ep1, ep1_id), (ep2, _), (other, _) = (self.torrent(n) for n in ("ep1", "ep2", "other"))
        (iso, iso_id), (cam, _) = (self.torrent(n) for n in ("iso", "cam"))
        first = self.serve("shows.xml", [("Show S01E01 1080p", ep1), ("Show S01E02 720p", ep2),
                                         ("Other 1080p", other)])
        second = self.serve("linux.xml", [("Linux ISO", iso), ("Linux CAM build", cam)])
        # Words: every include word, no exclude word; between slashes, a
        # regular expression, case-blind.
        self.assertEqual(self.put(1, first, "show 1080P", "720p"), "ok\n")
        self.assertEqual(self.put(2, second, "/^linux/", "cam"), "ok\n")
        wait_for(lambda: len(status()) == 2, "two torrents from the feeds\n" + self.daemon.log_text())
        self.assertEqual(self.ids(), sorted([ep1_id, iso_id]))
        # The first feed is the settings' URL for new torrents.
        self.assertIn(f"newtorrenturl {first}", exchange(b"getopt").decode())

        taken = self.taken()
        self.assertEqual(sorted((t[2], t[3], t[4]) for t in taken),
                         sorted([(first, "Show S01E01 1080p", "ep1"), (second, "Linux ISO", "iso")]))

        # A closed torrent whose history entry is forgotten is taken again.
        self.assertTrue(exchange(b"close %d\n" % ep1_id).startswith(b"ok"))
        wait_for(lambda: self.ids() == [iso_id], "the closed torrent gone")
        entry = next(t[0] for t in taken if t[3] == "Show S01E01 1080p")
        self.assertEqual(exchange(f"feedforget {entry}\n".encode()), b"ok forgot 1\n")
        wait_for(lambda: self.ids() == sorted([ep1_id, iso_id]), "the forgotten item taken again\n"
                 + self.daemon.log_text())
        self.assertEqual(len(self.taken()), 2)

        # Feeds, patterns and history outlive a restart; nothing comes twice.
        self.assertEqual(self.daemon.stop(), 0)
        self.daemon = Daemon(None, "--feed-interval", "1")
        self.assertEqual(lines("feedlist"), [["feed", "1", "on", first, "show 1080P", "720p"],
                                             ["feed", "2", "on", second, "/^linux/", "cam"],
                                             ["feeds", "2", "16"]])
        self.assertEqual(len(self.taken()), 2)
        wait_for(lambda: "nothing new" in self.daemon.log_text(), "a fetch after the restart")
        self.assertEqual(self.ids(), sorted([ep1_id, iso_id]))

        # Off stops a feed; deleting the second moves nothing else.
        self.assertEqual(exchange(b"feeddel 2\n"), b"ok\n")
        self.assertEqual(self.put(1, first, "", "", on="off"), "ok\n")
        self.assertEqual(lines("feedlist"), [["feed", "1", "off", first, "", ""], ["feeds", "1", "16"]])
        self.assertEqual(exchange(b"feedforget all\n"), b"ok forgot 2\n")
        self.assertEqual(self.taken(), [])

    def test_hostile_patterns_and_numbers_are_refused(self):
        url = self.server.url("none.xml")
        cases = [
            ((1, url, "/(/", ""), "refused: include: not a valid regular expression"),
            ((1, url, "", "/(a)\\1/"), "refused: exclude: a regular expression may not refer back"),
            ((1, url, "x" * 201, ""), "refused: include: a pattern is at most 200"),
            ((1, "ftp://127.0.0.1/x", "", ""), "refused: a feed's address is an http"),
            ((3, url, "", ""), "refused: no such feed"),
            ((0, url, "", ""), "refused: no such feed"),
        ]
        for args, answer in cases:
            with self.subTest(args=args):
                self.assertTrue(self.put(*args).startswith(answer), self.put(*args))
        self.assertEqual(exchange(b"feedput 1 on %ZZ - -\n").decode()[:25], "refused: not a feed (\"on|")
        self.assertTrue(exchange(b"feedforget 99\n").startswith(b"refused: no such taken item"))
        self.assertEqual(lines("feedlist"), [["feed", "1", "on", "", "", ""], ["feeds", "1", "16"]])

    def test_the_panels_form_reaches_the_daemon_as_typed(self):
        # The panel's encoding of each field and the daemon's decoding meet:
        # blanks, '%', a lone "-" and markup come back as they were typed.
        url = self.server.url("a b.xml").replace(" ", "%20")
        form = {"action": "savefeed", "n": "2", "on": "on", "url": url, "include": "a  b%25 <i>", "exclude": "-"}
        page = panel("", "POST", urllib.parse.urlencode(form).encode(), "application/x-www-form-urlencoded")
        self.assertEqual(page.returncode, 0, page.body)
        self.assertIn("outcome=saved", "\n".join(page.headers))
        self.assertEqual(lines("feedlist")[1], ["feed", "2", "on", url, "a  b%25 <i>", "-"])
        page = panel("action=feeds")
        self.assertIn('value="a  b%25 &lt;i&gt;"', page.body)

    def test_a_planted_state_file_is_read_as_hostile(self):
        self.assertEqual(self.daemon.stop(), 0)
        state = STATE
        os.makedirs(state, exist_ok=True)
        with open(state + "/feeds", "w") as f:
            f.write("feed on - - -\nfeed on http://127.0.0.1:1/a /(/ -\nfeed maybe http://x - -\n"
                    "feed on http://127.0.0.1:1/b%0A - -\nfeed on http://127.0.0.1:1/c a%20b -\nfeed on http://cut")
        with open(state + "/feed-history", "w") as f:
            f.write("taken 5 100 http://a k t%09x n\ntaken 0 1 - k - -\ntaken 7 100 http://a k2 title name\n")
        self.daemon = Daemon(None, "--feed-interval", "1")
        self.assertEqual(lines("feedlist"), [["feed", "1", "on", "", "", ""],
                                             ["feed", "2", "on", "http://127.0.0.1:1/c", "a b", ""],
                                             ["feeds", "2", "16"]])
        self.assertEqual(self.taken(), [["7", "100", "http://a", "title", "name"]])


if __name__ == "__main__":
    unittest.main()
