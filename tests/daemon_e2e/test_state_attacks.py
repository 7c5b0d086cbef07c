"""Attacks through the state folder, which lies on the USB stick where others
can write: resume data and move records planted there that lead outside the
daemon's folders are refused, the planted torrent shows why in its status
row, nothing outside changes and the daemon goes on serving the others. Also
a removal raced with a link, and the permissions of the daemon's log."""

import filecmp
import os
import shutil
import signal
import stat
import subprocess
import threading
import time
import unittest

import libtorrent as lt

from ltlib import (COMPLETED, DAEMON, EMULATOR, ROOT, SEED, SEEDS, STATE, STOPPED, UPLOAD, Daemon, Seeder, by_name,
                   exchange, free_port, make_file, make_torrent, reset_tree, status, torrent_id, wait_for)

DOWNLOADS = UPLOAD + "_incomplete"
TORRENTS = STATE + "/torrents"
OUTSIDE = ROOT + "/outside"  # stands for /etc: nothing in it may change
CRONTAB = b"*/5 * * * * /usr/sbin/logrotate /etc/logrotate.conf\n" * 40
SECRET = b"-----BEGIN OPENSSH PRIVATE KEY-----\nroot's\n" * 30

OUTSIDE_FOLDER = "saved folder outside the download and completed folders"
NOT_PLAIN = "its folder in the download folder is not a plain folder"
RENAMED = "a renamed file leads outside its folder"
MOVE_SOURCE = "its move record starts outside its folder in the download folder"
MOVE_TARGET = "its move record ends outside the completed folder"
MOVE_LINK = "its move record leads through a link or outside its folders"


def plant(ti, save_path, move=None, renamed=None):
    """Resume data (with the metadata in it) and a move record, as an
    attacker who can write the stick writes them."""
    hex_hash = str(ti.info_hash())
    params = lt.add_torrent_params()
    params.ti = ti
    params.save_path = save_path
    params.flags = lt.torrent_flags.auto_managed
    if renamed:
        params.renamed_files = renamed
    os.makedirs(TORRENTS, exist_ok=True)
    with open(f"{TORRENTS}/{hex_hash}.resume", "wb") as f:
        f.write(lt.write_resume_data_buf(params))
    if move:
        with open(f"{TORRENTS}/{hex_hash}.move", "wb") as f:
            f.write(lt.bencode(move))
    return hex_hash


def write(path, data, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)


def snapshot(folder):
    """Every entry below `folder` with its kind, mode and content."""
    found = {}
    for top, folders, names in os.walk(folder):
        for name in folders + names:
            path = os.path.join(top, name)
            st = os.lstat(path)
            content = None
            if stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    content = f.read()
            elif stat.S_ISLNK(st.st_mode):
                content = os.readlink(path)
            found[os.path.relpath(path, folder)] = (stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), content)
    return found


class StateTest(unittest.TestCase):
    def setUp(self):
        reset_tree()
        os.makedirs(TORRENTS)
        os.makedirs(DOWNLOADS)
        self.seeder = Seeder()
        self.daemon = None

    def tearDown(self):
        try:
            if self.daemon:
                alive = self.daemon.alive()
                code = self.daemon.stop()
                self.assertTrue(alive, "fenlowd ended during the test\n" + self.daemon.log_text())
                self.assertEqual(code, 0, self.daemon.log_text())
        finally:
            self.daemon = None
            self.seeder.close()

    def start(self, env=None):
        self.daemon = Daemon(None, env=env)
        self.seeder.offer_to(self.daemon.port)

    def evil_file(self):
        """A torrent of one file named as the file it aims at, seeded, so that
        a daemon that took the planted folder would write it there."""
        make_file(SEEDS + "/evil/root", len(CRONTAB), "evil cron")
        torrent = make_torrent(SEEDS + "/evil/root")
        self.seeder.seed(torrent, save_path=SEEDS + "/evil")
        return lt.torrent_info(lt.bdecode(torrent))

    def evil_keys(self):
        """A folder "keys" holding id_rsa (the name of the secret) and decoy."""
        make_file(SEEDS + "/keys-seed/keys/id_rsa", 5000, "keys id_rsa")
        make_file(SEEDS + "/keys-seed/keys/decoy", 3000, "keys decoy")
        return lt.torrent_info(lt.bdecode(make_torrent(SEEDS + "/keys-seed/keys")))

    def evil_keys_downloaded(self):
        """evil_keys, its files already in its own folder of the download folder."""
        ti = self.evil_keys()
        for name in ("id_rsa", "decoy"):
            write(f"{DOWNLOADS}/{ti.info_hash()}/keys/{name}", b"planted " + name.encode())
        return ti

    def good_download(self):
        """A torrent loaded beside the planted one downloads, moves and seeds."""
        make_file(SEEDS + "/good.bin", 300 * 1024 + 7, "good")
        torrent = make_torrent(SEEDS + "/good.bin")
        self.seeder.seed(torrent)
        write(UPLOAD + "good.torrent", torrent)
        reply = exchange(f"init {UPLOAD}good.torrent".encode())
        self.assertTrue(reply.startswith(b"ok added"), reply)
        wait_for(lambda: (e := by_name(status(), "good.bin")) and e["status"] == SEED and e["error"] == 0
                 and os.path.exists(COMPLETED + "good.bin"),
                 "the other torrent seeding\n" + self.daemon.log_text(), timeout=90, poke=self.seeder.poke)
        self.assertTrue(filecmp.cmp(SEEDS + "/good.bin", COMPLETED + "good.bin", shallow=False))

    def assert_refused(self, name, why, times=1):
        entry = by_name(status(), name)
        self.assertIsNotNone(entry, status())
        self.assertEqual((entry["status"], entry["error"]), (STOPPED, 3), entry)
        self.assertEqual(entry["error_text"], "Refused: " + why)
        self.assertEqual(self.daemon.log_text().count("refused the saved state of " + name), times,
                         self.daemon.log_text())
        return entry


class PlantedState(StateTest):
    def test_planted_paths_are_refused_and_nothing_outside_changes(self):
        # (row, what it plants, the torrent's name, the reason shown)
        def save_path_outside():
            write(OUTSIDE + "/root", CRONTAB, 0o600)
            plant(self.evil_file(), OUTSIDE)
            return "root", OUTSIDE_FOLDER

        def save_path_with_dots():
            write(OUTSIDE + "/root", CRONTAB, 0o600)
            plant(self.evil_file(), COMPLETED + "../../outside")
            return "root", OUTSIDE_FOLDER

        def own_folder_is_a_link():
            write(OUTSIDE + "/root", CRONTAB, 0o600)
            ti = self.evil_file()
            os.symlink(OUTSIDE, f"{DOWNLOADS}/{ti.info_hash()}")
            plant(ti, f"{DOWNLOADS}/{ti.info_hash()}")
            return "root", NOT_PLAIN

        def renamed_file_outside():
            write(OUTSIDE + "/root", CRONTAB, 0o600)
            ti = self.evil_file()
            plant(ti, f"{DOWNLOADS}/{ti.info_hash()}", renamed={0: OUTSIDE + "/root"})
            return "root", RENAMED

        def move_source_outside():
            # With one file already "moved", the rest would be moved by hand
            # from the source: the secret into the completed folder.
            write(OUTSIDE + "/keys/id_rsa", SECRET, 0o600)
            ti = self.evil_keys()
            write(COMPLETED + "keys/decoy", b"d" * 3000)
            plant(ti, f"{DOWNLOADS}/{ti.info_hash()}",
                  move={"source": OUTSIDE, "top": "keys", "target": "keys", "moved": 0})
            return "keys", MOVE_SOURCE

        def move_target_outside():
            write(OUTSIDE + "/keep", CRONTAB, 0o600)
            ti = self.evil_keys_downloaded()
            plant(ti, f"{DOWNLOADS}/{ti.info_hash()}",
                  move={"source": f"{DOWNLOADS}/{ti.info_hash()}", "top": "keys", "target": "../../outside",
                        "moved": 1})
            return "keys", MOVE_TARGET

        def move_target_through_a_link():
            # The chosen name in the completed folder is a link: a "partial
            # copy" there would be removed, the move would land outside.
            write(OUTSIDE + "/keysdir/decoy", CRONTAB, 0o600)
            ti = self.evil_keys_downloaded()
            os.symlink(OUTSIDE + "/keysdir", COMPLETED + "keys")
            plant(ti, f"{DOWNLOADS}/{ti.info_hash()}",
                  move={"source": f"{DOWNLOADS}/{ti.info_hash()}", "top": "keys", "target": "keys", "moved": 0})
            return "keys", MOVE_LINK

        rows = [save_path_outside, save_path_with_dots, own_folder_is_a_link, renamed_file_outside,
                move_source_outside, move_target_outside, move_target_through_a_link]
        for row in rows:
            with self.subTest(row=row.__name__):
                self.tearDown()
                self.setUp()
                name, why = row()
                before = snapshot(OUTSIDE)
                completed_before = set(os.listdir(COMPLETED))
                self.start()
                self.good_download()
                self.assertEqual(snapshot(OUTSIDE), before)
                self.assertEqual(set(os.listdir(COMPLETED)), completed_before | {"good.bin"})
                self.assert_refused(name, why)
                self.assertIn(f"error: refused the saved state of {name} (", self.daemon.log_text())

    def test_a_refused_torrent_stays_refused_until_it_is_closed(self):
        write(OUTSIDE + "/root", CRONTAB, 0o600)
        ti = self.evil_file()
        hex_hash = plant(ti, OUTSIDE)
        before = snapshot(OUTSIDE)
        self.start()
        ident = self.assert_refused("root", OUTSIDE_FOLDER)["id"]
        reply = exchange(b"start %d" % ident)
        self.assertEqual(reply, b"not started: Refused: " + OUTSIDE_FOLDER.encode() +
                         b"; close it and load it again\n")
        self.assertEqual(self.daemon.stop(), 0, self.daemon.log_text())
        # Its state as the daemon saves it names its own folder now; the
        # refusal is kept with it.
        self.start()
        self.assert_refused("root", OUTSIDE_FOLDER, times=2)
        self.assertIn("refused the saved state of root (%s): %s (at an earlier start)" % (hex_hash, OUTSIDE_FOLDER),
                      self.daemon.log_text())
        self.assertTrue(exchange(b"close %d" % ident).startswith(b"ok closed"))
        self.assertEqual(status(), [])
        self.assertEqual(sorted(os.listdir(TORRENTS)), [])
        self.assertEqual(snapshot(OUTSIDE), before)

    def test_state_the_daemon_wrote_itself_still_loads(self):
        # A download stopped half-way (its own folder) and one finished (the
        # completed folder), under a restart.
        make_file(SEEDS + "/half.bin", 2 * 1024 * 1024, "half")
        half = make_torrent(SEEDS + "/half.bin")
        self.start()
        self.good_download()
        write(UPLOAD + "half.torrent", half)
        self.assertTrue(exchange(f"init {UPLOAD}half.torrent".encode()).startswith(b"ok added"))
        self.assertTrue(exchange(b"stop %d" % torrent_id(half)).startswith(b"ok stopped"))
        self.assertEqual(self.daemon.stop(), 0)
        self.start()
        for entry in status():
            self.assertEqual(entry["error"], 0, entry)
        self.assertNotIn("refused", self.daemon.log_text())
        self.seeder.seed(half)
        self.assertTrue(exchange(b"start %d" % torrent_id(half)).startswith(b"ok started"))
        wait_for(lambda: os.path.exists(COMPLETED + "half.bin") and by_name(status(), "half.bin")["status"] == SEED,
                 "the restored download finishing\n" + self.daemon.log_text(), timeout=90, poke=self.seeder.poke)


class PlantedStateFiles(StateTest):
    def test_links_and_fifos_among_the_state_files_are_never_followed(self):
        # The daemon writes its state to NAME.tmp and renames it: links
        # planted at those names (the queue order written at every start, the
        # resume data of the torrent loaded next) and at the feed's list, and
        # a FIFO in place of the settings.
        make_file(SEEDS + "/good.bin", 300 * 1024 + 7, "good")
        good_hash = str(lt.torrent_info(lt.bdecode(make_torrent(SEEDS + "/good.bin"))).info_hash())
        write(OUTSIDE + "/crontab", CRONTAB, 0o600)
        write(OUTSIDE + "/passwd", CRONTAB, 0o644)
        os.symlink(OUTSIDE + "/crontab", STATE + "/order.tmp")
        os.symlink(OUTSIDE + "/crontab", f"{TORRENTS}/{good_hash}.resume.tmp")
        os.symlink(OUTSIDE + "/passwd", STATE + "/feed-taken")
        os.mkfifo(STATE + "/settings")
        before = snapshot(OUTSIDE)
        self.start()
        self.good_download()
        self.assertEqual(self.daemon.stop(), 0, self.daemon.log_text())
        self.daemon = None
        self.assertEqual(snapshot(OUTSIDE), before)
        self.assertTrue(stat.S_ISREG(os.lstat(STATE + "/order").st_mode))
        self.assertTrue(stat.S_ISREG(os.lstat(f"{TORRENTS}/{good_hash}.resume").st_mode))
        if os.environ.get("FENLOW_FEED_BUILT") == "ON":
            self.assertTrue(stat.S_ISREG(os.lstat(STATE + "/feed-taken").st_mode))


def process_state(pid):
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0]


@unittest.skipIf(EMULATOR, "the same code as the native build's")
class SwappedDuringRemoval(StateTest):
    @unittest.skipUnless(os.environ.get("FENLOW_FAULT_POINTS") == "1", "fenlowd built without FENLOW_FAULT_POINTS")
    def test_a_folder_swapped_for_a_link_is_removed_as_the_link(self):
        # The daemon is held right after it found a folder to remove and
        # before it opens it; the folder becomes a link to a folder outside.
        write(DOWNLOADS + "/orphan/sub/file.bin", b"left over" * 100)
        write(OUTSIDE + "/etc/sub/file.bin", CRONTAB, 0o600)
        write(OUTSIDE + "/etc/passwd", CRONTAB, 0o644)
        before = snapshot(OUTSIDE)
        self.start(env={"FENLOWD_KILL_AT": "remove-tree-folder:stop"})
        replies = []
        command = threading.Thread(target=lambda: replies.append(exchange(b"orphandel orphan", timeout=60)))
        command.start()
        pid = self.daemon.proc.pid
        wait_for(lambda: process_state(pid) == "T", "the daemon held before opening the folder", timeout=30)
        os.rename(DOWNLOADS + "/orphan", ROOT + "/orphan-moved-away")
        os.symlink(OUTSIDE + "/etc", DOWNLOADS + "/orphan")
        os.kill(pid, signal.SIGCONT)
        command.join(60)
        self.assertEqual(snapshot(OUTSIDE), before)
        self.assertEqual(replies, [b"ok deleted orphan\n"])
        self.assertFalse(os.path.lexists(DOWNLOADS + "/orphan"))
        self.assertIn("stopped at remove-tree-folder", self.daemon.log_text())


class LogPermissions(StateTest):
    def test_the_log_is_readable_by_the_daemons_user_alone(self):
        # The log as the shell made it (world-readable, an older version's).
        log = ROOT + "/fenlowd.log"
        write(log, b"an older daemon's lines\n", 0o644)
        self.start()
        self.assertEqual(stat.S_IMODE(os.stat(log).st_mode), 0o600)
        self.assertIn("the log was readable by others", self.daemon.log_text())
        self.assertTrue(self.daemon.log_text().startswith("an older daemon's lines\n"))

    def test_log_option_creates_tightens_and_never_follows_a_link(self):
        self.start()  # the socket's tree; its own log is not the one tested
        self.daemon.stop()
        self.daemon = None
        for case in ("new", "world-readable", "link"):
            with self.subTest(case=case):
                log = f"{ROOT}/log-{case}"
                write(OUTSIDE + "/target", CRONTAB, 0o644)
                if case == "world-readable":
                    write(log, b"old\n", 0o644)
                if case == "link":
                    os.symlink(OUTSIDE + "/target", log)
                proc = subprocess.Popen(
                    EMULATOR + [DAEMON, "--socket", ROOT + "/fenlowd", "--upload-dir", UPLOAD, "--completed-dir",
                                COMPLETED, "--state-dir", STATE, "--listen", "127.0.0.1", "--port", str(free_port()),
                                "--no-discovery", "--log", log],
                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                if case == "link":
                    _, err = proc.communicate(timeout=30)
                    self.assertEqual(proc.returncode, 1)
                    self.assertIn(b"cannot open the log", err)
                    self.assertEqual(snapshot(OUTSIDE)["target"], (stat.S_IFREG, 0o644, CRONTAB))
                    continue
                wait_for(lambda: os.path.exists(ROOT + "/fenlowd"), "the daemon's socket", timeout=30)
                proc.send_signal(signal.SIGTERM)
                _, err = proc.communicate(timeout=30)
                self.assertEqual((proc.returncode, err), (0, b""))
                self.assertEqual(stat.S_IMODE(os.stat(log).st_mode), 0o600)
                with open(log, "rb") as f:
                    text = f.read()
                self.assertIn(b"fenlowd: listening on", text)
                self.assertEqual(text.startswith(b"old\n"), case == "world-readable")


if __name__ == "__main__":
    unittest.main()
