"""File choice on a loopback swarm: a torrent of several files with one file
skipped arrives without it; the chosen files are byte-identical in the
completed folder, the skipped one is never created anywhere, libtorrent's
part file stays in the torrent's own folder, and the row counts the chosen
files."""

import filecmp
import os
import unittest

from ltlib import (COMPLETED, ROOT, SEED, SEEDS, UPLOAD, Daemon, Seeder, by_name, exchange, make_file, make_torrent,
                   panel, reset_tree, status, wait_for)

KIB = 1024
CHOSEN_TWO = 0x40000000 | 2 << 8  # the records' flags: files chosen, two of them
FILES = (("a.bin", 300 * KIB + 7), ("b.bin", 500 * KIB + 11), ("c.bin", 200 * KIB + 5))


def command(text):
    return exchange(text.encode()).decode()


class FileChoice(unittest.TestCase):
    def setUp(self):
        reset_tree()
        self.seeder = Seeder()
        self.daemon = Daemon()

    def tearDown(self):
        alive = self.daemon.alive()
        self.assertEqual(self.daemon.stop(), 0, self.daemon.log_text())
        self.assertTrue(alive, "fenlowd ended during the test")
        self.seeder.close()

    def every_path(self, top):
        found = []
        for folder, _, names in os.walk(top):
            found += [os.path.join(folder, name) for name in names]
        return found

    def test_a_skipped_file_is_never_created(self):
        # v1 with unaligned files: pieces span the skipped file's edges
        # (libtorrent keeps those bytes in its part file); hybrid: files
        # start on piece boundaries.
        for hybrid in (False, True):
            with self.subTest(hybrid=hybrid):
                top = "Set hybrid" if hybrid else "Set v1"
                for name, size in FILES:
                    make_file(f"{SEEDS}/{top}/{name}", size, top + name)
                torrent = make_torrent(f"{SEEDS}/{top}", piece_size=64 * KIB, hybrid=hybrid)
                self.seeder.seed(torrent)
                with open(UPLOAD + top + ".torrent", "wb") as f:
                    f.write(torrent)
                # Loaded before any peer is offered: nothing arrives before the choice.
                self.assertTrue(command(f"init {UPLOAD}{top}.torrent").startswith("ok"))
                entry = by_name(status(), top)
                self.assertEqual(command(f"setfiles {entry['id']} nsh"),
                                 f"ok {top}: 2 of 3 files chosen\n")
                self.assertIn("refused", command(f"setfiles {entry['id']} ss s"))
                self.assertIn("refused", command(f"setfiles {entry['id']} sss"))
                self.seeder.offer_to(self.daemon.port)
                wait_for(lambda: os.path.isdir(COMPLETED + top) and by_name(status(), top)["status"] == SEED,
                         f"{top} finished and moved\n{self.daemon.log_text()}", 90, poke=self.seeder.poke)

                for name in ("a.bin", "c.bin"):
                    self.assertTrue(filecmp.cmp(f"{SEEDS}/{top}/{name}", f"{COMPLETED}{top}/{name}", shallow=False))
                every = self.every_path(ROOT + "/upload")
                self.assertFalse([p for p in every if p.endswith("/b.bin")], every)
                self.assertEqual(sorted(os.listdir(COMPLETED + top)), ["a.bin", "c.bin"])
                entry = by_name(status(), top)
                chosen = FILES[0][1] + FILES[2][1]
                self.assertEqual((entry["size"], entry["left"], entry["progress"]), (chosen, 0, 1.0))
                self.assertEqual((entry["file_count"], entry["flags"]), (3, CHOSEN_TWO))
                self.assertIn("2 of 3 files chosen", panel().body)
                details = command(f"details {entry['id']}")
                self.assertIn(f"chosen\t2\t3\t{chosen}\n", details)
                self.assertIn(f"\t{top}/b.bin\tskip\n", details)
                self.assertIn(f"\t{top}/c.bin\thigh\n", details)
                # Finished and in the completed folder: the choice stays as it is.
                self.assertIn("refused", command(f"setfiles {entry['id']} nnn"))
                # libtorrent's part file holds b.bin's share of the pieces it
                # has in common with a.bin and c.bin: it stays in the
                # torrent's own folder, never among the finished downloads;
                # a hybrid torrent's files start on piece boundaries and need
                # none.
                own = f"{UPLOAD}_incomplete/{entry['hash_text']}"
                self.assertEqual(os.path.exists(f"{own}/.{entry['hash_text']}.parts"), not hybrid, every)
                self.assertFalse([p for p in every if p.endswith(".parts") and p.startswith(COMPLETED)], every)
        self.assertEqual(sorted(os.listdir(COMPLETED)), ["Set hybrid", "Set v1"])
        # Closing the torrent takes its part file along; the data stays.
        v1 = by_name(status(), "Set v1")
        self.assertTrue(command(f"close {v1['id']}").startswith("ok"))
        self.assertFalse(os.path.exists(f"{UPLOAD}_incomplete/{v1['hash_text']}/.{v1['hash_text']}.parts"))
        self.assertEqual(sorted(os.listdir(COMPLETED + "Set v1")), ["a.bin", "c.bin"])
        # The choice survives a restart.
        self.assertEqual(self.daemon.stop(), 0)
        self.daemon = Daemon()
        entry = wait_for(lambda: [e for e in status() if e["name"] == "Set hybrid" and e["status"] == SEED],
                         "seeding after the restart")[0]
        self.assertEqual((entry["size"], entry["flags"]), (FILES[0][1] + FILES[2][1], CHOSEN_TWO))


if __name__ == "__main__":
    unittest.main()
