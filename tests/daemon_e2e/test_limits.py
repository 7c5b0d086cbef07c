"""Seeding limits and the speed schedule of fenlowd on a loopback swarm, with
clocks the test drives (the test build's --clock-file): a torrent stops at
its limit and not before, stays stopped across a restart, and "start" lifts
the limit; the schedule's pair switches with the wall clock."""

import os
import time
import unittest

from ltlib import (COMPLETED, ROOT, SEED, SEEDING_DONE, SEEDS, STATE, UPLOAD, Daemon, Seeder, by_name, exchange,
                   make_file, make_torrent, reset_tree, status, wait_for)

MIB = 1024 * 1024
CLOCK = ROOT + "/clock"
MONDAY = 1767571200  # Monday 5 January 2026, 00:00 UTC
HOUR = 3600


def set_clock(wall="-", offset=0):
    """The daemon's wall clock ("-": the real one) and seconds added to its elapsed clock."""
    with open(CLOCK + ".new", "w") as f:
        f.write(f"{wall} {offset}\n")
    os.replace(CLOCK + ".new", CLOCK)


def command(text):
    return exchange(text.encode()).decode()


def fields(reply):
    """A reply of tab-separated lines, by their first field."""
    return {line.split("\t", 1)[0]: line.split("\t", 1)[1] for line in reply.splitlines() if "\t" in line}


@unittest.skipUnless(os.environ.get("FENLOW_FAULT_POINTS") == "1", "fenlowd built without its test clock")
class Limits(unittest.TestCase):
    def setUp(self):
        reset_tree()
        set_clock()
        self.seeder = Seeder()
        self.leecher = Seeder()
        self.daemon = self.start_daemon()

    def start_daemon(self):
        daemon = Daemon(None, "--clock-file", CLOCK, env={"TZ": "UTC0"})
        self.seeder.offer_to(daemon.port)
        self.leecher.offer_to(daemon.port)
        return daemon

    def restart(self):
        self.assertEqual(self.daemon.stop(), 0, self.daemon.log_text())
        self.daemon = self.start_daemon()

    def tearDown(self):
        alive = self.daemon.alive()
        self.assertEqual(self.daemon.stop(), 0, self.daemon.log_text())
        self.assertTrue(alive, "fenlowd ended during the test")
        self.seeder.close()
        self.leecher.close()

    def poke(self):
        self.seeder.poke()
        self.leecher.poke()

    def entry(self, name):
        return by_name(status(), name)

    def wait_entry(self, name, condition, what, timeout=90):
        def check():
            entry = self.entry(name)
            return entry if entry and condition(entry) else None
        return wait_for(check, f"{name}: {what}\n{self.daemon.log_text()}", timeout, poke=self.poke)

    def stays(self, name, state, seconds=3):
        """Bounded polling: the torrent keeps `state` for `seconds`."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.assertEqual(self.entry(name)["status"], state, self.daemon.log_text())
            time.sleep(0.2)

    def seeding(self, name):
        """A 2 MiB torrent downloaded from the seeder, finished and moved; the
        seeder then leaves the swarm."""
        make_file(SEEDS + "/" + name, 2 * MIB, name)
        torrent = make_torrent(SEEDS + "/" + name)
        self.seeder.seed(torrent)
        with open(UPLOAD + name + ".torrent", "wb") as f:
            f.write(torrent)
        self.assertTrue(command("init " + UPLOAD + name + ".torrent").startswith("ok"))
        entry = self.wait_entry(name, lambda e: e["status"] == SEED, "seeding")
        wait_for(lambda: os.path.exists(COMPLETED + name), f"{name} moved\n{self.daemon.log_text()}")
        self.seeder.session.remove_torrent(self.seeder.handles.pop())
        return torrent, entry["id"]

    def test_limits_stop_at_their_mark_survive_a_restart_and_start_lifts_them(self):
        # The global ratio limit is far; the torrent's own one holds.
        self.assertEqual(command("setlimits ratio 5"), "ok\n")
        command("setopt uploadlimit 512 downloadlimit  port  torrentactive  newtorrenturl \n")
        torrent, ratio_id = self.seeding("ratio.bin")
        self.assertTrue(command(f"tlimits {ratio_id} ratio 0.5").startswith("ok"))
        self.leecher.fetch(torrent, ROOT + "/leecher")
        samples = []

        def sampled():
            e = self.entry("ratio.bin")
            samples.append((e["status"], e["uploaded"] / e["downloaded"]))
            return e if e["status"] != SEED else None
        stopped = wait_for(sampled, "the ratio limit\n" + self.daemon.log_text(), 90, 0.1, self.poke)
        self.assertEqual((stopped["status"], stopped["error"]), (SEEDING_DONE, 0))
        self.assertEqual(stopped["error_text"], "Ratio limit 0.50 reached")
        self.assertGreaterEqual(stopped["uploaded"] / stopped["downloaded"], 0.5)
        self.assertTrue(any(s == SEED and 0 < r < 0.5 for s, r in samples), samples)
        self.assertIn("seeding done: ratio.bin: Ratio limit 0.50 reached", self.daemon.log_text())

        # Time: the elapsed clock moves on by the test's hand while it seeds.
        self.assertEqual(command("setlimits ratio 0 seedhours 1"), "ok\n")
        self.seeding("time.bin")
        set_clock("-", HOUR - 600)
        self.stays("time.bin", SEED)
        time_id = self.entry("time.bin")["id"]
        seeded = int(fields(command(f"details {time_id}"))["seeded"])
        self.assertTrue(HOUR - 600 <= seeded < HOUR, seeded)
        set_clock("-", HOUR + 60)
        stopped = self.wait_entry("time.bin", lambda e: e["status"] != SEED, "the time limit", 30)
        self.assertEqual((stopped["status"], stopped["error"], stopped["error_text"]),
                         (SEEDING_DONE, 0, "Seeded for 1 h, its limit"))

        self.restart()
        for name, text in (("ratio.bin", "Ratio limit 0.50 reached"), ("time.bin", "Seeded for 1 h, its limit")):
            entry = self.entry(name)
            self.assertEqual((entry["status"], entry["error"], entry["error_text"]), (SEEDING_DONE, 0, text))
        # "start" lifts the limit for that torrent alone.
        for torrent_id, name in ((ratio_id, "ratio.bin"), (time_id, "time.bin")):
            self.assertTrue(command(f"start {torrent_id}").startswith("ok"))
            self.wait_entry(name, lambda e: e["status"] == SEED, "seeding again", 30)
            self.assertEqual(fields(command(f"details {torrent_id}"))["limits"], "0\t0")
        set_clock("-", 3 * HOUR)
        self.stays("ratio.bin", SEED)
        self.stays("time.bin", SEED, 1)

    def test_schedule_switches_with_the_wall_clock(self):
        set_clock(MONDAY + 6 * HOUR + 59 * 60)
        self.assertEqual(command("setlimits schedule on altupload 10 altdownload 20 days 1111111 from 07:00 to 23:00"),
                         "ok\n")
        self.assertEqual(fields(command("getlimits"))["now"], f"normal\t0\t0\t{MONDAY + 7 * HOUR}")
        # What getlimits says, and what the daemon's own timer put into
        # libtorrent (its log line; None: nothing changes).
        rows = [
            ("the window opens", MONDAY + 7 * HOUR, f"alternative\t10\t20\t{MONDAY + 23 * HOUR}",
             "speed limits: the scheduled pair, upload 10 KiB/s, download 20 KiB/s until 2026-01-05 23:00"),
            ("the clock goes back 30 s across the edge", MONDAY + 7 * HOUR - 30,
             f"alternative\t10\t20\t{MONDAY + 7 * HOUR}", None),
            ("Sunday night: normal until Monday of the next week", MONDAY + 6 * 24 * HOUR + 23 * HOUR + 30,
             f"normal\t0\t0\t{MONDAY + 7 * 24 * HOUR + 7 * HOUR}",
             "speed limits: the normal pair, upload 0 KiB/s, download 0 KiB/s until 2026-01-12 07:00"),
            ("an unset clock", 1000, "unset\t0\t0\t0", "speed limits: the normal (the clock is not set) pair"),
        ]
        for what, wall, now, logged in rows:
            with self.subTest(what):
                set_clock(wall)
                wait_for(lambda: fields(command("getlimits"))["now"] == now, f"{what}: {now}\n" + command("getlimits"),
                         10)
                if logged:
                    wait_for(lambda: logged in self.daemon.log_text(), f"{what}: {logged}\n{self.daemon.log_text()}",
                             10)
        self.assertEqual(self.daemon.log_text().count("speed limits: the scheduled pair"), 1, self.daemon.log_text())
        # Kept across a restart, beside the settings file older daemons read.
        command("setopt uploadlimit 300 downloadlimit  port  torrentactive  newtorrenturl \n")
        self.restart()
        self.assertEqual(fields(command("getlimits"))["days"], "1111111")
        with open(STATE + "/settings") as f:
            self.assertTrue(f.read().startswith("uploadlimit 300 downloadlimit 0 port "))
        with open(STATE + "/limits") as f:
            self.assertIn("schedule on", f.read())
        # A bad value is named and nothing changes.
        self.assertEqual(command("setlimits from 7 altupload 5"), "refused: from; nothing changed\n")
        self.assertEqual(fields(command("getlimits"))["altupload"], "10")
        # Slow mode: the second pair by hand, with the clock still unset and
        # the schedule left as it is; kept across a restart; off, the
        # schedule decides again.
        self.assertEqual(fields(command("getlimits"))["now"], "unset\t300\t0\t0")
        self.assertEqual(command("setlimits altnow on"), "ok\n")
        self.assertEqual(fields(command("getlimits"))["now"], "alternative\t10\t20\t0")
        wait_for(lambda: "speed limits: the alternative pair, switched on by hand, upload 10 KiB/s, download 20 KiB/s"
                 in self.daemon.log_text(), self.daemon.log_text(), 10)
        self.restart()
        limits = fields(command("getlimits"))
        self.assertEqual((limits["altnow"], limits["schedule"], limits["from"], limits["days"]),
                         ("on", "on", "07:00", "1111111"))
        self.assertEqual(limits["now"], "alternative\t10\t20\t0")
        self.assertIn("speed limits: the alternative pair, switched on by hand", self.daemon.log_text())
        set_clock(MONDAY + 12 * HOUR)
        self.assertEqual(command("setlimits altnow off"), "ok\n")
        self.assertEqual(fields(command("getlimits"))["now"], f"alternative\t10\t20\t{MONDAY + 23 * HOUR}")
        set_clock(MONDAY + 6 * HOUR)
        wait_for(lambda: fields(command("getlimits"))["now"] == f"normal\t300\t0\t{MONDAY + 7 * HOUR}",
                 command("getlimits"), 10)


if __name__ == "__main__":
    unittest.main()
