"""fenlowd under the faults a router meets: killed or stopped at every step of
moving a finished download, a full completed or download disk, two downloads
with one folder name, a torrent loaded twice under different hashes, files
swapped under "init". After each, the download is seeding once from the
completed folder, byte-identical, with nothing downloaded twice and nothing
left in the download folder.

The completed folder (and, in the disk-full rows, the download folder) is a
small ext4 file system in a loop-mounted image, as a USB stick is; rows that
need one are skipped where this user cannot mount."""

import filecmp
import glob
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from ltlib import (COMPLETED, DAEMON, EMULATOR, ROOT, SEED, SEEDS, STATE, STOPPED, UPLOAD, Daemon, Seeder, by_name,
                   exchange, make_file, make_torrent, reset_tree, status, torrent_id, wait_for)

MIB = 1024 * 1024
DOWNLOADS = UPLOAD + "_incomplete"
IMAGES = tempfile.gettempdir() + "/fenlowd-fault-images"


def can_mount():
    if os.geteuid() != 0 or not shutil.which("mkfs.ext4"):
        return False
    try:
        with SmallDisk(ROOT + "/probe", 4 * MIB):
            return True
    except (OSError, subprocess.CalledProcessError):
        return False


class SmallDisk:
    """An ext4 (or FAT32) file system of `size` bytes mounted at `mount_point`."""

    def __init__(self, mount_point, size, fat=False):
        self.mount_point = mount_point.rstrip("/")
        os.makedirs(IMAGES, exist_ok=True)
        self.image = f"{IMAGES}/{os.getpid()}-{os.path.basename(self.mount_point)}.img"
        with open(self.image, "wb") as f:
            f.truncate(size)
        command = ["mkfs.vfat", "-F", "32"] if fat else ["mkfs.ext4", "-q", "-F", "-m", "0", "-O", "^has_journal"]
        subprocess.run(command + [self.image], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def __enter__(self):
        os.makedirs(self.mount_point, exist_ok=True)
        subprocess.run(["mount", "-o", "loop", self.image, self.mount_point], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        shutil.rmtree(self.mount_point + "/lost+found", ignore_errors=True)
        return self

    def __exit__(self, *exc):
        for _ in range(50):
            if subprocess.run(["umount", self.mount_point], stderr=subprocess.DEVNULL).returncode == 0:
                break
            time.sleep(0.1)
        os.unlink(self.image)

    def fill(self, leave):
        """Takes every free byte but `leave` with a file of its own."""
        st = os.statvfs(self.mount_point)
        free = st.f_bavail * st.f_frsize
        path = self.mount_point + "/filler"
        with open(path, "wb") as f:
            os.posix_fallocate(f.fileno(), 0, max(free - leave, 4096))
        return path


MOUNTS = None


def mounts_work():
    global MOUNTS
    if MOUNTS is None:
        reset_tree()
        MOUNTS = can_mount()
    return MOUNTS


def files_under(folder):
    found = []
    for top, _, names in os.walk(folder):
        found += [os.path.relpath(os.path.join(top, n), folder) for n in names]
    return sorted(found)


def unmount_under(folder):
    """Unmounts what an interrupted run left mounted inside the tree."""
    with open("/proc/mounts") as f:
        points = [line.split()[1] for line in f]
    for point in sorted(points, reverse=True):
        if point.startswith(folder + "/"):
            subprocess.run(["umount", "-l", point], stderr=subprocess.DEVNULL)


class FaultTest(unittest.TestCase):
    def setUp(self):
        unmount_under(ROOT)
        reset_tree()
        self.daemon = None
        self.seeder = Seeder()
        self.disks = []

    def tearDown(self):
        try:
            if self.daemon:
                alive = self.daemon.alive()
                status_code = self.daemon.stop()
                if alive:
                    self.assertEqual(status_code, 0, self.daemon.log_text())
                    self.assertFalse(os.path.exists(ROOT + "/fenlowd"), "socket file left behind")
        finally:
            self.daemon = None
            self.seeder.close()
            for disk in reversed(self.disks):
                disk.__exit__(None, None, None)
            self.disks = []

    def mount(self, folder, size, fat=False):
        if not mounts_work():
            self.skipTest("no loop mounts here (needs root and mkfs.ext4)")
        disk = SmallDisk(folder, size, fat)
        try:
            disk.__enter__()
        except subprocess.CalledProcessError:
            os.unlink(disk.image)
            if not fat:
                raise
            self.skipTest("this kernel mounts no FAT")
        self.disks.append(disk)
        return disk

    def start(self, kill_at=None):
        env = {"FENLOWD_KILL_AT": kill_at} if kill_at else None
        self.daemon = Daemon(None, env=env)
        self.seeder.offer_to(self.daemon.port)
        return self.daemon

    def restart(self):
        self.daemon.stop()
        return self.start()

    def load(self, name, torrent):
        with open(UPLOAD + name, "wb") as f:
            f.write(torrent)
        reply = exchange(f"init {UPLOAD}{name}".encode())
        self.assertTrue(reply.startswith(b"ok added"), reply)

    def wait_entry(self, name, condition, what, timeout=90):
        def check():
            if not self.daemon.alive():
                return "ended"
            entry = by_name(status(), name)
            return entry if entry and condition(entry) else None
        try:
            return wait_for(check, what, timeout, poke=self.seeder.poke)
        except AssertionError as timed_out:
            entry = by_name(status(), name) if self.daemon.alive() else "the daemon ended"
            raise AssertionError(f"{timed_out}: {name} stood at {entry}\n{self.daemon.log_text()}\n{self.seeder.describe()}") from None

    def wait_seeding_from_completed(self, name, content_name):
        self.wait_entry(name, lambda e: e["status"] == SEED and e["progress"] == 1.0 and e["error"] == 0,
                        "seeding")
        wait_for(lambda: os.path.exists(COMPLETED + content_name) and not glob.glob(STATE + "/torrents/*.move"),
                 f"{content_name} moved\n{self.daemon.log_text()}")

    def assert_nothing_left_to_download(self):
        self.assertEqual(files_under(DOWNLOADS), [], "data left in the download folder")
        self.assertEqual(os.listdir(DOWNLOADS), [], "folders left in the download folder")


class KilledWhileMoving(FaultTest):
    """A kill or a stop at each step between "finished" and "saved"."""

    # (the point, what the test does to the disk before the restart)
    ROWS = [
        ("after-intent", None),
        ("after-renames", None),
        ("before-move", None),
        ("before-move", "partial copy"),  # killed while copying: a cut file at the target
        ("after-move", None),
        ("after-flush", None),
        ("after-resume", None),
        ("before-move:term", None),  # SIGTERM while libtorrent moves
        ("after-move:term", None),
    ]

    @unittest.skipUnless(os.environ.get("FENLOW_FAULT_POINTS") == "1", "fenlowd built without FENLOW_FAULT_POINTS")
    def test_every_step_of_a_move_survives_a_kill(self):
        cross = mounts_work()
        rows = self.ROWS[:1] if EMULATOR else self.ROWS
        for point, disturbance in rows:
            with self.subTest(point=point, disturbance=disturbance):
                self.tearDown()
                self.setUp()
                if cross:
                    # Another file system: libtorrent copies, then removes.
                    self.mount(COMPLETED, 24 * MIB)
                make_file(SEEDS + "/big.iso", 3 * MIB + 777, "kill " + point)
                torrent = make_torrent(SEEDS + "/big.iso")
                self.seeder.seed(torrent)
                # A file of that name already there: the download becomes
                # "big (2).iso", so the renames happen too.
                make_file(COMPLETED + "big.iso", 1000, "someone else's")
                self.start(kill_at=point)
                self.load("big.torrent", torrent)
                wait_for(lambda: not self.daemon.alive(), f"the daemon ended at {point}\n{self.daemon.log_text()}",
                         timeout=90, poke=self.seeder.poke)
                # No peer from here on: anything not on the disk would have
                # to be downloaded again, and cannot be.
                self.seeder.close()
                self.seeder = Seeder()
                if disturbance == "partial copy":
                    if not cross:
                        continue  # within one file system libtorrent renames: no copy to cut
                    # As libtorrent's copy leaves it: set to its source's
                    # size first, then filled from the start.
                    with open(COMPLETED + "big (2).iso", "wb") as f:
                        f.write(b"\0" * (MIB // 2))
                        f.truncate(os.path.getsize(SEEDS + "/big.iso"))
                self.daemon.stop()
                self.assertIn(("SIGTERM at " if point.endswith(":term") else "killed at ") + point.split(":")[0],
                              self.daemon.log_text())
                self.start()
                self.wait_seeding_from_completed("big.iso", "big (2).iso")
                self.assertTrue(filecmp.cmp(SEEDS + "/big.iso", COMPLETED + "big (2).iso", shallow=False))
                self.assertEqual(sorted(os.listdir(COMPLETED)), ["big (2).iso", "big.iso"])
                self.assertEqual(os.path.getsize(COMPLETED + "big.iso"), 1000)
                self.assertEqual(len(status()), 1)
                self.assert_nothing_left_to_download()
                # And once more: a clean restart keeps it as it is.
                self.restart()
                self.wait_seeding_from_completed("big.iso", "big (2).iso")
                self.assertEqual(sorted(os.listdir(COMPLETED)), ["big (2).iso", "big.iso"])
                info = exchange(b"info %d" % torrent_id(torrent))
                self.assertIn(b"big (2).iso", info)


    @unittest.skipUnless(os.environ.get("FENLOW_FAULT_POINTS") == "1", "fenlowd built without FENLOW_FAULT_POINTS")
    @unittest.skipIf(EMULATOR, "the same code as the native build's")
    def test_a_file_in_both_folders_of_a_fat_stick_is_never_removed(self):
        # A cut in the middle of a rename on FAT can leave both entries
        # pointing at the same clusters; removing either would free the
        # other's content. Here the pair is two copies of one size.
        self.mount(UPLOAD, 48 * MIB, fat=True)
        os.makedirs(COMPLETED)
        make_file(SEEDS + "/big.iso", 3 * MIB + 777, "both folders")
        torrent = make_torrent(SEEDS + "/big.iso")
        self.seeder.seed(torrent)
        self.start(kill_at="after-move")
        self.load("big.torrent", torrent)
        wait_for(lambda: not self.daemon.alive(), f"the daemon ended after the move\n{self.daemon.log_text()}",
                 timeout=90, poke=self.seeder.poke)
        self.seeder.close()
        self.seeder = Seeder()
        self.daemon.stop()
        (source_folder,) = glob.glob(DOWNLOADS + "/*")
        shutil.copy(COMPLETED + "big.iso", source_folder + "/big.iso")
        self.start()
        self.wait_seeding_from_completed("big.iso", "big.iso")
        self.assertTrue(filecmp.cmp(SEEDS + "/big.iso", COMPLETED + "big.iso", shallow=False))
        self.assertTrue(filecmp.cmp(SEEDS + "/big.iso", source_folder + "/big.iso", shallow=False))
        self.assertIn("perhaps sharing its clusters", self.daemon.log_text())


@unittest.skipIf(EMULATOR, "the same code as the native build's, and slow under emulation")
class FullDisks(FaultTest):
    def test_a_full_completed_disk_stops_the_move_and_start_finishes_it(self):
        disk = self.mount(COMPLETED, 16 * MIB)
        filler = disk.fill(leave=1 * MIB)
        make_file(SEEDS + "/film.mkv", 4 * MIB + 5, "film")
        torrent = make_torrent(SEEDS + "/film.mkv")
        self.seeder.seed(torrent)
        self.start()
        self.load("film.torrent", torrent)
        entry = self.wait_entry("film.mkv", lambda e: e["error"] != 0, "the move failing")
        self.assertEqual((entry["error"], entry["status"]), (4, STOPPED), entry["error_text"])
        self.assertIn("Cannot move to the completed folder", entry["error_text"])
        time.sleep(3)  # no retries under other names meanwhile
        self.assertEqual(os.listdir(COMPLETED), ["filler"])
        self.assertEqual(self.daemon.log_text().count("finished film.mkv"), 1)
        # Starting it again without space changes nothing on the disk.
        exchange(b"start %d" % torrent_id(torrent))
        self.wait_entry("film.mkv", lambda e: e["error"] == 4, "failing again")
        self.assertEqual(os.listdir(COMPLETED), ["filler"])
        os.unlink(filler)
        self.assertTrue(exchange(b"start %d" % torrent_id(torrent)).startswith(b"ok started"))
        self.seeder.close()
        self.wait_seeding_from_completed("film.mkv", "film.mkv")
        self.assertTrue(filecmp.cmp(SEEDS + "/film.mkv", COMPLETED + "film.mkv", shallow=False))
        self.assertEqual(os.listdir(COMPLETED), ["film.mkv"])
        self.assert_nothing_left_to_download()

    def test_a_full_download_disk_shows_error_4_and_start_resumes(self):
        disk = self.mount(DOWNLOADS, 16 * MIB)
        filler = disk.fill(leave=1 * MIB)
        make_file(SEEDS + "/big.bin", 4 * MIB + 9, "full download disk")
        torrent = make_torrent(SEEDS + "/big.bin")
        self.seeder.seed(torrent)
        self.start()
        self.load("big.torrent", torrent)
        entry = self.wait_entry("big.bin", lambda e: e["error"] != 0, "the disk full error")
        self.assertEqual((entry["error"], entry["status"]), (4, STOPPED), entry["error_text"])
        self.assertIn("big.bin", entry["error_text"])
        os.unlink(filler)
        # The seeder whose pieces could not be written, which libtorrent then
        # counts as corrupt and bans the sender of (by address: every peer
        # here is 127.0.0.1): "start" must forget that ban, or the torrent
        # downloads from nobody ever again.
        self.assertTrue(exchange(b"start %d" % torrent_id(torrent)).startswith(b"ok started"))
        self.wait_seeding_from_completed("big.bin", "big.bin")
        self.assertTrue(filecmp.cmp(SEEDS + "/big.bin", COMPLETED + "big.bin", shallow=False))


FAULT_POINTS = os.environ.get("FENLOW_FAULT_POINTS") == "1"


@unittest.skipUnless(FAULT_POINTS, "fenlowd built without FENLOW_FAULT_POINTS")
@unittest.skipIf(EMULATOR, "the same code as the native build's")
class FullStateDisk(FaultTest):
    """The state folder on a small disk of its own that fills up in the middle
    of a move, as one download can fill a stick shared with the state."""

    def tearDown(self):
        if self.daemon and self.daemon.alive():
            os.kill(self.daemon.proc.pid, signal.SIGCONT)  # held at a fault point by a failed row
        super().tearDown()

    def move_with_the_state_disk_full(self):
        state = self.mount(STATE, 8 * MIB)
        make_file(SEEDS + "/big.iso", 3 * MIB + 777, "full state disk")
        torrent = make_torrent(SEEDS + "/big.iso")
        self.seeder.seed(torrent)
        make_file(COMPLETED + "big.iso", 1000, "someone else's")
        self.start(kill_at="after-intent:stop")
        self.load("big.torrent", torrent)
        wait_for(lambda: "stopped at after-intent" in self.daemon.log_text(), "the daemon held after the move record",
                 timeout=90, poke=self.seeder.poke)
        filler = state.fill(leave=256 * 1024)
        with open(filler, "ab", buffering=0) as f:  # and the last blocks (1 KiB here), to the last byte
            for chunk in (4096, 1024, 1):
                try:
                    while True:
                        f.write(b"\0" * chunk)
                except OSError:
                    pass
        # No peer from here on: a download that started again could not end.
        self.seeder.close()
        self.seeder = Seeder()
        os.kill(self.daemon.proc.pid, signal.SIGCONT)
        entry = self.wait_entry("big.iso", lambda e: "Disk full" in e["error_text"], "the state write failing")
        self.assertEqual(entry["error"], 4, entry["error_text"])
        wait_for(lambda: os.path.exists(COMPLETED + "big (2).iso"), "the move\n" + self.daemon.log_text())
        time.sleep(2)  # the resume data's answer has come and its write failed
        self.assertTrue(glob.glob(STATE + "/torrents/*.move"), "the move record went before the resume data")
        self.assertIn("disk full", self.daemon.log_text())
        return torrent, filler

    def assert_seeding_once(self, torrent):
        self.wait_seeding_from_completed("big.iso", "big (2).iso")
        self.assertEqual(sorted(os.listdir(COMPLETED)), ["big (2).iso", "big.iso"])
        self.assertTrue(filecmp.cmp(SEEDS + "/big.iso", COMPLETED + "big (2).iso", shallow=False))
        self.assertEqual(len(status()), 1)
        self.assertIn(b"big (2).iso", exchange(b"info %d" % torrent_id(torrent)))
        self.assert_nothing_left_to_download()

    def test_space_returning_ends_the_move_without_a_restart(self):
        torrent, filler = self.move_with_the_state_disk_full()
        os.unlink(filler)
        self.assert_seeding_once(torrent)
        self.restart()
        self.assert_seeding_once(torrent)

    def test_a_stop_while_the_state_disk_is_full_is_not_clean(self):
        torrent, filler = self.move_with_the_state_disk_full()
        self.assertEqual(self.daemon.stop(), 0)
        self.assertIn("could not be written in full", self.daemon.log_text())
        self.assertTrue(os.path.exists(STATE + "/running"))
        os.unlink(filler)
        self.start()
        self.assert_seeding_once(torrent)
        self.assertIn("did not stop cleanly", self.daemon.log_text())


class MoveRefusals(FaultTest):
    """A name taken at the target by someone else, and files skipped beside a
    download of the same name: the mover chooses another name and never
    removes what it did not make."""

    def tearDown(self):
        if self.daemon and self.daemon.alive():
            os.kill(self.daemon.proc.pid, signal.SIGCONT)  # held at a fault point by a failed row
        super().tearDown()

    @unittest.skipUnless(FAULT_POINTS, "fenlowd built without FENLOW_FAULT_POINTS")
    def test_a_file_put_at_the_target_while_moving_is_never_removed(self):
        # libtorrent refuses the move with error value 0 ("Success").
        make_file(SEEDS + "/big.iso", 3 * MIB + 777, "refused")
        torrent = make_torrent(SEEDS + "/big.iso")
        self.seeder.seed(torrent)
        self.start(kill_at="before-move:stop")
        self.load("big.torrent", torrent)
        wait_for(lambda: "stopped at before-move" in self.daemon.log_text(), "the daemon held before the move",
                 timeout=90, poke=self.seeder.poke)
        make_file(COMPLETED + "big.iso", 1000, "put there meanwhile")
        make_file(ROOT + "/theirs", 1000, "put there meanwhile")
        self.seeder.close()
        self.seeder = Seeder()
        os.kill(self.daemon.proc.pid, signal.SIGCONT)
        self.wait_seeding_from_completed("big.iso", "big (2).iso")
        self.assertEqual(sorted(os.listdir(COMPLETED)), ["big (2).iso", "big.iso"])
        self.assertTrue(filecmp.cmp(ROOT + "/theirs", COMPLETED + "big.iso", shallow=False))
        self.assertTrue(filecmp.cmp(SEEDS + "/big.iso", COMPLETED + "big (2).iso", shallow=False))
        self.assertIn("was taken in the completed folder meanwhile", self.daemon.log_text())
        self.assert_nothing_left_to_download()

    @unittest.skipUnless(FAULT_POINTS, "fenlowd built without FENLOW_FAULT_POINTS")
    def test_a_file_put_at_the_target_of_a_cut_move_is_never_removed(self):
        # Killed before libtorrent copied anything into the other disk; a
        # file of that name appears before the restart, which finds it
        # beside its source and must not take it for a cut copy.
        self.mount(COMPLETED, 24 * MIB)
        make_file(SEEDS + "/big.iso", 3 * MIB + 777, "cut")
        torrent = make_torrent(SEEDS + "/big.iso")
        self.seeder.seed(torrent)
        self.start(kill_at="before-move")
        self.load("big.torrent", torrent)
        wait_for(lambda: not self.daemon.alive(), "the daemon killed before the move", timeout=90,
                 poke=self.seeder.poke)
        self.seeder.close()
        self.seeder = Seeder()
        make_file(COMPLETED + "big.iso", 1000, "put there meanwhile")
        make_file(ROOT + "/theirs", 1000, "put there meanwhile")
        self.daemon.stop()
        self.start()
        self.wait_seeding_from_completed("big.iso", "big (2).iso")
        self.assertTrue(filecmp.cmp(ROOT + "/theirs", COMPLETED + "big.iso", shallow=False))
        self.assertTrue(filecmp.cmp(SEEDS + "/big.iso", COMPLETED + "big (2).iso", shallow=False))
        self.assertIn("big.iso in the completed folder was not made by its move", self.daemon.log_text())
        self.assert_nothing_left_to_download()

    def test_skipped_files_never_block_a_newer_copy_of_a_download(self):
        # The files end on piece boundaries: no piece is shared with a
        # skipped file, so libtorrent needs no part file here.
        for name in ("e1.bin", "e2.bin"):
            make_file(f"{COMPLETED}Pack/{name}", 64 * 1024, "the old " + name)
            make_file(f"{SEEDS}/new/Pack/{name}", 128 * 1024, "the new " + name)
        make_file(f"{SEEDS}/new/Pack/e3.bin", 192 * 1024, "the new e3.bin")
        shutil.copytree(COMPLETED + "Pack", ROOT + "/old Pack")
        torrent = make_torrent(SEEDS + "/new/Pack")
        self.seeder.seed(torrent, save_path=SEEDS + "/new")
        self.daemon = Daemon()
        self.load("pack.torrent", torrent)
        import libtorrent as lt
        files = lt.torrent_info(lt.bdecode(torrent)).files()
        choice = "".join("n" if files.file_path(i).endswith("e3.bin") else "s" for i in range(files.num_files()))
        reply = exchange(b"setfiles %d %s" % (torrent_id(torrent), choice.encode()))
        self.assertTrue(reply.startswith(b"ok"), reply)
        self.seeder.offer_to(self.daemon.port)
        for restart in (False, True):
            if restart:
                self.restart()
            self.wait_seeding_from_completed("Pack", "Pack (2)")
            self.assertEqual(sorted(os.listdir(COMPLETED)), ["Pack", "Pack (2)"])
            self.assertEqual(files_under(COMPLETED + "Pack (2)"), ["e3.bin"])
            self.assertTrue(filecmp.cmp(f"{SEEDS}/new/Pack/e3.bin", COMPLETED + "Pack (2)/e3.bin", shallow=False))
            for name in ("e1.bin", "e2.bin"):
                self.assertTrue(filecmp.cmp(f"{ROOT}/old Pack/{name}", f"{COMPLETED}Pack/{name}", shallow=False))
            self.assertEqual(self.daemon.log_text().count("finished Pack"), 1)

    @unittest.skipIf(EMULATOR, "the same code as the native build's")
    def test_purge_after_a_failed_move_says_where_the_data_is(self):
        disk = self.mount(COMPLETED, 16 * MIB)
        disk.fill(leave=1 * MIB)
        make_file(SEEDS + "/film.mkv", 4 * MIB + 5, "film")
        torrent = make_torrent(SEEDS + "/film.mkv")
        self.seeder.seed(torrent)
        self.start()
        self.load("film.torrent", torrent)
        self.wait_entry("film.mkv", lambda e: e["error"] != 0, "the move failing")
        (own,) = os.listdir(DOWNLOADS)
        reply = exchange(b"purge %d" % torrent_id(torrent)).decode()
        self.assertIn("stays in the download folder", reply)
        self.assertNotIn("completed folder had", reply.replace("completed folder had not", ""))
        self.assertTrue(filecmp.cmp(SEEDS + "/film.mkv", f"{DOWNLOADS}/{own}/film.mkv", shallow=False))
        self.assertIn(own.encode(), exchange(b"orphans"))


@unittest.skipUnless(FAULT_POINTS, "fenlowd built without FENLOW_FAULT_POINTS")
@unittest.skipIf(EMULATOR, "the same code as the native build's")
@unittest.skipUnless(shutil.which("strace"), "no strace (scripts/install-deps)")
class CopyIntoAnotherDisk(FaultTest):
    def test_the_copy_is_on_the_disk_before_the_source_loses_its_last_name(self):
        # Checked by the order of the daemon's system calls under strace: a
        # cut cannot be simulated here (no device-mapper, and dropping caches
        # keeps dirty pages), but the order is what a cut would test.
        self.mount(COMPLETED, 24 * MIB)
        make_file(SEEDS + "/big.iso", 3 * MIB + 777, "another disk")
        torrent = make_torrent(SEEDS + "/big.iso")
        self.seeder.seed(torrent)
        self.start(kill_at="after-intent:stop")
        self.load("big.torrent", torrent)
        wait_for(lambda: "stopped at after-intent" in self.daemon.log_text(), "the daemon held after the move record",
                 timeout=90, poke=self.seeder.poke)
        trace = ROOT + "/trace"
        tracer = subprocess.Popen(["strace", "-f", "-qq", "-y", "-o", trace, "-p", str(self.daemon.proc.pid), "-e",
                                   "trace=fsync,fdatasync,unlink,unlinkat,link,linkat,rename,renameat,renameat2"],
                                  stderr=subprocess.DEVNULL)
        try:
            time.sleep(1)  # attached to every thread
            os.kill(self.daemon.proc.pid, signal.SIGCONT)
            self.wait_seeding_from_completed("big.iso", "big.iso")
        finally:
            tracer.terminate()
            tracer.wait()
        with open(trace) as f:
            calls = [line.replace("//", "/") for line in f if "= -1" not in line]
        copy = COMPLETED + "big.iso"
        synced = [i for i, c in enumerate(calls) if "fsync(" in c and f"<{copy}>" in c]
        names = [i for i, c in enumerate(calls) if "link" in c and DOWNLOADS in c]
        unlinks = [i for i in names if "unlink" in calls[i]]
        links = [i for i in names if "unlink" not in calls[i]]
        detail = "".join(calls)
        self.assertTrue(synced and unlinks and links, detail)
        # A second name before libtorrent unlinks the source, the last name
        # removed only after the copy is synced.
        self.assertLess(links[0], unlinks[0], detail)
        self.assertLess(synced[0], unlinks[-1], detail)
        self.assertTrue(filecmp.cmp(SEEDS + "/big.iso", copy, shallow=False))
        self.assert_nothing_left_to_download()


class SkippedAfterItsStart(FaultTest):
    """A file skipped once part of it had arrived (libtorrent goes on writing
    such a file in place, holes and all) and another skipped from the start
    (its share of a piece it has with a chosen file goes into libtorrent's
    part file): neither reaches the completed folder, the chosen files there
    are byte-identical and seeded, before and after a restart, and purge
    removes what stayed behind."""

    SIZES = {"a.bin": 300 * 1024 + 7, "b.bin": 2 * MIB + 3, "c.bin": 200 * 1024 + 5, "d.bin": 100 * 1024 + 9}
    # (the share of b.bin downloaded when it is skipped, the completed folder on a disk of its own)
    ROWS = [(0.2, False), (0.95, True)]

    def choice(self, files, letters):
        return "".join(letters[files.file_path(i).rsplit("/", 1)[1]] for i in range(files.num_files())).encode()

    def share_of_b(self, torrent):
        for line in exchange(b"details %d" % torrent_id(torrent)).decode().splitlines():
            fields = line.split("\t")
            if fields[0] == "file" and fields[3].endswith("/b.bin"):
                return int(fields[2]) / int(fields[1])
        return 0

    def test_a_file_skipped_late_never_reaches_the_completed_folder(self):
        import libtorrent as lt
        for share, other_disk in self.ROWS:
            with self.subTest(share=share, other_disk=other_disk):
                self.tearDown()
                self.setUp()
                if other_disk:
                    self.mount(COMPLETED, 24 * MIB)
                for name, size in self.SIZES.items():
                    make_file(f"{SEEDS}/Set/{name}", size, f"{name} {share}")
                torrent = make_torrent(SEEDS + "/Set")
                files = lt.torrent_info(lt.bdecode(torrent)).files()
                # Slow enough to skip b.bin at the share wanted.
                self.seeder.session.apply_settings({"upload_rate_limit": 256 * 1024,
                                                    "ignore_limits_on_local_network": False})
                self.seeder.seed(torrent)
                self.daemon = Daemon()
                self.load("set.torrent", torrent)
                tid = torrent_id(torrent)
                first = self.choice(files, {"a.bin": "n", "b.bin": "h", "c.bin": "n", "d.bin": "s"})
                self.assertTrue(exchange(b"setfiles %d %s" % (tid, first)).startswith(b"ok"))
                self.seeder.offer_to(self.daemon.port)
                wait_for(lambda: self.share_of_b(torrent) >= share, f"b.bin at {share:.0%}", 90, step=0.05,
                         poke=self.seeder.poke)
                later = self.choice(files, {"a.bin": "n", "b.bin": "s", "c.bin": "n", "d.bin": "s"})
                self.assertTrue(exchange(b"setfiles %d %s" % (tid, later)).startswith(b"ok"))
                arrived = self.share_of_b(torrent)
                self.seeder.session.apply_settings({"upload_rate_limit": 0})
                self.wait_seeding_from_completed("Set", "Set")
                entry = by_name(status(), "Set")
                own = f"{DOWNLOADS}/{entry['hash_text']}"
                left = files_under(own)
                self.assertIn(f".{entry['hash_text']}.parts", left)
                if arrived < 1.0:
                    self.assertIn("Set/b.bin", left)

                # Restarted with no other peer, then seeded to a new one.
                self.seeder.close()
                self.seeder = Seeder()
                self.restart()
                self.wait_seeding_from_completed("Set", "Set")
                self.assertEqual(os.listdir(COMPLETED), ["Set"])
                self.assertEqual(files_under(COMPLETED), ["Set/a.bin", "Set/c.bin"])
                for name in ("a.bin", "c.bin"):
                    self.assertTrue(filecmp.cmp(f"{SEEDS}/Set/{name}", f"{COMPLETED}Set/{name}", shallow=False))
                fetched = self.seeder.fetch(torrent, ROOT + "/fetched")
                fetched.prioritize_files([0 if files.file_path(i).endswith(("b.bin", "d.bin")) else 4
                                          for i in range(files.num_files())])
                wait_for(lambda: fetched.status().is_finished, f"fetched from the daemon\n{self.daemon.log_text()}",
                         60, poke=self.seeder.poke)
                for name in ("a.bin", "c.bin"):
                    self.assertTrue(filecmp.cmp(f"{SEEDS}/Set/{name}", f"{ROOT}/fetched/Set/{name}", shallow=False))
                self.assertEqual(by_name(status(), "Set")["error"], 0)

                reply = exchange(b"purge %d" % tid).decode()
                self.assertIn("its finished data stays in the completed folder", reply)
                self.assertFalse(os.path.exists(own))
                self.assertEqual(files_under(COMPLETED), ["Set/a.bin", "Set/c.bin"])


class Identity(FaultTest):
    def test_two_downloads_with_one_folder_name_get_two_folders(self):
        contents = {}
        for which in ("a", "b"):
            folder = f"{SEEDS}/{which}"
            make_file(f"{folder}/Pack/part {which}.bin", 300 * 1024 + len(which), "pack " + which)
            make_file(f"{folder}/Pack/common.txt", 1000, "common " + which)
            contents[which] = make_torrent(folder + "/Pack")
            self.seeder.seed(contents[which], save_path=folder)
        self.start()
        for which, torrent in contents.items():
            self.load(f"pack-{which}.torrent", torrent)
        wait_for(lambda: len(os.listdir(COMPLETED)) == 2 and not glob.glob(STATE + "/torrents/*.move"),
                 "both moved\n" + self.daemon.log_text(), poke=self.seeder.poke)
        self.assertEqual(sorted(os.listdir(COMPLETED)), ["Pack", "Pack (2)"])
        got = {tuple(files_under(COMPLETED + name)) for name in ("Pack", "Pack (2)")}
        self.assertEqual(got, {("common.txt", "part a.bin"), ("common.txt", "part b.bin")})
        for name in ("Pack", "Pack (2)"):
            which = "a" if os.path.exists(f"{COMPLETED}{name}/part a.bin") else "b"
            self.assertTrue(filecmp.cmp(f"{SEEDS}/{which}/Pack/common.txt", f"{COMPLETED}{name}/common.txt",
                                        shallow=False))
        self.assert_nothing_left_to_download()

    def test_a_hybrid_torrent_and_its_v1_magnet_are_one_torrent(self):
        make_file(SEEDS + "/hybrid.bin", 200 * 1024, "hybrid")
        import libtorrent as lt
        torrent = make_torrent(SEEDS + "/hybrid.bin", hybrid=True)
        info = lt.torrent_info(lt.bdecode(torrent))
        v1 = info.info_hashes().v1.to_bytes().hex()
        self.start()
        self.load("hybrid.torrent", torrent)
        reply = exchange(f"init magnet:?xt=urn:btih:{v1}&dn=hybrid".encode())
        self.assertTrue(reply.startswith(b"already held"), reply)
        self.assertEqual(len(status()), 1)
        ident = status()[0]["id"]
        self.assertTrue(exchange(b"close %d" % ident).startswith(b"ok closed"))
        self.assertEqual(status(), [])
        # Loaded the other way round, once again.
        reply = exchange(f"init magnet:?xt=urn:btih:{v1}&dn=hybrid".encode())
        self.assertTrue(reply.startswith(b"ok added"), reply)
        reply = exchange(f"init {UPLOAD}hybrid.torrent".encode())
        self.assertEqual(len(status()), 1, reply)
        self.assertEqual(self.daemon.stop(), 0, self.daemon.log_text())
        self.assertFalse(os.path.exists(ROOT + "/fenlowd"))
        self.daemon = None


class FuseDisk:
    """An exFAT (exfat-fuse) or FAT32 (fusefat) file system in an image,
    mounted through FUSE at `mount_point`: the kernel here may have neither,
    and these behave as a stick does (case-blind, FAT's characters refused)."""

    def __init__(self, mount_point, size, kind, readonly=False):
        self.mount_point = mount_point.rstrip("/")
        self.kind = kind
        self.loop = None
        os.makedirs(IMAGES, exist_ok=True)
        self.image = f"{IMAGES}/{os.getpid()}-{os.path.basename(self.mount_point)}-{kind}.img"
        with open(self.image, "wb") as f:
            f.truncate(size)
        mkfs = ["mkfs.exfat"] if kind == "exfat" else ["mkfs.vfat", "-F", "32"]
        subprocess.run(mkfs + [self.image], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if kind == "exfat":
            # exfat-fuse mounts block devices only.
            self.loop = subprocess.run(["losetup", "-f", "--show", self.image], check=True, capture_output=True,
                                       text=True).stdout.strip()
        # FUSE 2 mounts on empty folders only (here: what reset_tree made).
        shutil.rmtree(self.mount_point, ignore_errors=True)
        os.makedirs(self.mount_point)
        self.mount(readonly)

    def mount(self, readonly):
        options = "allow_other" + (",ro" if readonly else "")
        if self.kind == "exfat":
            command = ["mount.exfat-fuse", "-o", options, self.loop, self.mount_point]
        else:
            command = ["fusefat", "-o", options + ("" if readonly else ",rw+"), self.image, self.mount_point]
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def unmount(self):
        for _ in range(50):
            if subprocess.run(["umount", self.mount_point], stderr=subprocess.DEVNULL).returncode == 0:
                return
            time.sleep(0.1)

    def remount(self, readonly):
        self.unmount()
        self.mount(readonly)

    def __exit__(self, *exc):
        self.unmount()
        if self.loop:
            subprocess.run(["losetup", "-d", self.loop], stderr=subprocess.DEVNULL)
        os.unlink(self.image)

    @staticmethod
    def missing(kind):
        tool = {"exfat": "mount.exfat-fuse", "fat": "fusefat"}[kind]
        if os.geteuid() != 0:
            return "needs root"
        if not os.path.exists("/dev/fuse"):
            return "no /dev/fuse"
        if not shutil.which(tool) or not shutil.which("mkfs.exfat" if kind == "exfat" else "mkfs.vfat"):
            return f"no {tool} (scripts/install-deps)"
        return None


@unittest.skipIf(EMULATOR, "the same code as the native build's")
class FatNames(FaultTest):
    """Folders on a stick's file systems, reached through FUSE."""

    def mount_fuse(self, folder, size, kind, readonly=False):
        why = FuseDisk.missing(kind)
        if why:
            self.skipTest(why)
        try:
            disk = FuseDisk(folder, size, kind, readonly)
        except subprocess.CalledProcessError as e:
            self.skipTest(f"cannot mount {kind} through FUSE here: {e}")
        self.disks.append(disk)
        return disk

    def test_names_differing_only_in_case_get_two_names_on_exfat(self):
        # The completed folder on exFAT, the download folder elsewhere. The
        # stick is full while both finish: both moves fail, holding the names
        # they chose, and after a restart with space both are started again.
        import libtorrent as lt
        disk = self.mount_fuse(COMPLETED, 16 * MIB, "exfat")
        filler = COMPLETED + "filler"
        with open(filler, "wb") as f:
            st = os.statvfs(COMPLETED)
            f.write(bytes(st.f_bavail * st.f_frsize - MIB))
        torrents = {}
        for name in ("Film.mkv", "film.mkv"):
            folder = f"{SEEDS}/{name[0]}"
            make_file(f"{folder}/{name}", 2 * MIB + len(folder), "case " + name)
            torrents[name] = make_torrent(f"{folder}/{name}")
            # Complete in its own folder: it finishes once checked.
            own = lt.torrent_info(lt.bdecode(torrents[name])).info_hashes().get_best().to_bytes().hex()
            os.makedirs(f"{DOWNLOADS}/{own}")
            shutil.copy(f"{folder}/{name}", f"{DOWNLOADS}/{own}/{name}")
        self.start()
        for name, torrent in torrents.items():
            self.load(name[0] + ".torrent", torrent)
        for name in torrents:
            self.wait_entry(name, lambda e: e["error"] != 0, "the move failing")
        self.daemon.stop()
        os.unlink(filler)
        self.start()
        for torrent in torrents.values():
            self.assertTrue(exchange(b"start %d" % torrent_id(torrent)).startswith(b"ok started"))
        wait_for(lambda: len(os.listdir(COMPLETED)) == 2 and not glob.glob(STATE + "/torrents/*.move"),
                 "both moved\n" + self.daemon.log_text())
        names = sorted(os.listdir(COMPLETED))
        self.assertIn(names, (["Film (2).mkv", "film.mkv"], ["Film.mkv", "film (2).mkv"]))
        for name in names:
            seed = f"{SEEDS}/{name[0]}/{name[0]}ilm.mkv"
            self.assertTrue(filecmp.cmp(seed, COMPLETED + name, shallow=False), name)
        for name in torrents:
            self.wait_entry(name, lambda e: e["status"] == SEED and e["error"] == 0, "seeding")
        self.assert_nothing_left_to_download()

    def test_names_fat_refuses_are_stored_with_underscores(self):
        # Both folders on exFAT: without the new names the first write fails.
        self.mount_fuse(UPLOAD, 64 * MIB, "exfat")
        os.makedirs(COMPLETED)
        make_file(SEEDS + "/Pa:ck/a?b.bin", 300 * 1024 + 1, "refused pack")
        make_file(SEEDS + "/Pa:ck/note*.txt", 1000, "refused note")
        make_file(SEEDS + "/x|y. ", 200 * 1024, "refused single")
        pack, single = make_torrent(SEEDS + "/Pa:ck"), make_torrent(SEEDS + "/x|y. ")
        for torrent in (pack, single):
            self.seeder.seed(torrent)
        self.start()
        self.load("pack.torrent", pack)
        self.load("single.torrent", single)
        stored = ["Pa_ck/a_b.bin", "Pa_ck/note_.txt", "x_y__"]
        wait_for(lambda: files_under(COMPLETED) == stored and not glob.glob(STATE + "/torrents/*.move"),
                 "both moved\n" + self.daemon.log_text(), poke=self.seeder.poke)
        for original, name in zip(("Pa:ck/a?b.bin", "Pa:ck/note*.txt", "x|y. "), stored):
            self.assertTrue(filecmp.cmp(f"{SEEDS}/{original}", COMPLETED + name, shallow=False), name)
        self.assertIn(b"Pa_ck/a_b.bin", exchange(b"info %d" % torrent_id(pack)))
        self.assertIn(b"x_y__", exchange(b"info %d" % torrent_id(single)))
        self.assertNotIn("error", self.daemon.log_text())
        # Restored as stored: seeding on, nothing renamed or fetched again.
        self.seeder.close()
        self.seeder = Seeder()
        self.restart()
        for name in ("Pa:ck", "x|y. "):
            self.wait_entry(name, lambda e: e["status"] == SEED and e["error"] == 0, "seeding after a restart")
        self.assertEqual(files_under(COMPLETED), stored)
        self.assert_nothing_left_to_download()

    @unittest.skipUnless(os.environ.get("FENLOW_FAULT_POINTS") == "1", "fenlowd built without FENLOW_FAULT_POINTS")
    def test_a_kill_while_a_download_with_stored_names_moves_costs_nothing(self):
        for point in ("after-intent", "after-move"):
            with self.subTest(point=point):
                self.tearDown()
                self.setUp()
                self.mount_fuse(UPLOAD, 64 * MIB, "exfat")
                os.makedirs(COMPLETED)
                make_file(SEEDS + "/Pa:ck/a?b.bin", 300 * 1024 + 1, "killed pack")
                pack = make_torrent(SEEDS + "/Pa:ck")
                self.seeder.seed(pack)
                self.start(kill_at=point)
                self.load("pack.torrent", pack)
                wait_for(lambda: not self.daemon.alive(), f"the daemon ended at {point}\n{self.daemon.log_text()}",
                         timeout=90, poke=self.seeder.poke)
                self.seeder.close()
                self.seeder = Seeder()
                self.daemon.stop()
                self.start()
                self.wait_seeding_from_completed("Pa:ck", "Pa_ck")
                self.assertEqual(files_under(COMPLETED), ["Pa_ck/a_b.bin"])
                self.assertTrue(filecmp.cmp(SEEDS + "/Pa:ck/a?b.bin", COMPLETED + "Pa_ck/a_b.bin", shallow=False))
                self.assert_nothing_left_to_download()

    def test_a_file_over_4_gib_is_refused_on_fat_when_loaded_or_its_metadata_arrives(self):
        import libtorrent as lt
        self.mount_fuse(UPLOAD, 64 * MIB, "fat")
        os.makedirs(COMPLETED)
        # Five sparse GiB; the seeder trusts its data, so no hash is real.
        os.makedirs(SEEDS + "/huge")
        with open(SEEDS + "/huge/big.iso", "wb") as f:
            f.truncate(5 << 30)
        files = lt.file_storage()
        lt.add_files(files, SEEDS + "/huge/big.iso")
        creator = lt.create_torrent(files, 16 * MIB, flags=lt.create_torrent.v1_only)
        for piece in range(creator.num_pieces()):
            creator.set_hash(piece, b"\x01" * 20)
        torrent = lt.bencode(creator.generate())
        self.start()
        for how in ("loaded", "magnet"):
            with self.subTest(how=how):
                if how == "loaded":
                    self.load("huge.torrent", torrent)
                else:
                    self.assertTrue(exchange(b"close %d" % torrent_id(torrent)).startswith(b"ok closed"))
                    self.seeder.seed(torrent, save_path=SEEDS + "/huge")
                    v1 = lt.torrent_info(lt.bdecode(torrent)).info_hashes().v1.to_bytes().hex()
                    reply = exchange(f"init magnet:?xt=urn:btih:{v1}".encode())
                    self.assertTrue(reply.startswith(b"ok added"), reply)
                entry = self.wait_entry("big.iso", lambda e: e["error"] != 0, "the refusal")
                self.assertEqual((entry["error"], entry["status"]), (5, STOPPED), entry["error_text"])
                self.assertIn("big.iso", entry["error_text"])
                self.assertIn("4 GiB", entry["error_text"])
                time.sleep(2)
                self.assertEqual(self.daemon.log_text().count("finished big.iso"), 0)
                self.assertEqual(os.listdir(COMPLETED), [])
                for path in glob.glob(DOWNLOADS + "/**/*", recursive=True):
                    if os.path.isfile(path):
                        self.assertLess(os.path.getsize(path), 64 * MIB, path)


class SwappedUploads(FaultTest):
    def test_init_never_reads_a_fifo_or_follows_a_link(self):
        make_file(ROOT + "/outside/secret.bin", 1000, "outside")
        outside = make_torrent(ROOT + "/outside/secret.bin")
        with open(ROOT + "/outside.torrent", "wb") as f:
            f.write(outside)
        os.mkfifo(UPLOAD + "fifo.torrent")
        os.symlink(ROOT + "/outside.torrent", UPLOAD + "link.torrent")
        os.mkdir(UPLOAD + "folder.torrent")
        self.start()
        for name in ("fifo.torrent", "link.torrent", "folder.torrent", "../outside.torrent"):
            with self.subTest(name=name):
                reply = exchange(f"init {UPLOAD}{name}".encode(), timeout=5)
                self.assertTrue(reply.startswith(b"refused"), reply)
        self.assertEqual(status(), [])


def state_files():
    return sorted(os.listdir(STATE + "/torrents"))


@unittest.skipIf(EMULATOR, "the same code as the native build's, and slow under emulation")
class Restarts(FaultTest):
    """What a torrent is and why it stopped survive restarts; a completed
    folder whose disk is away is waited for, never taken as emptied."""

    def hybrid_by_magnet(self):
        """A hybrid torrent loaded by its v1 magnet, seeding from the completed
        folder, its seeder gone; answers its v1 and (truncated) v2 hashes as
        hex and its status entry."""
        make_file(SEEDS + "/hybrid.bin", 300 * 1024 + 7, "hybrid by magnet")
        import libtorrent as lt
        torrent = make_torrent(SEEDS + "/hybrid.bin", hybrid=True)
        hashes = lt.torrent_info(lt.bdecode(torrent)).info_hashes()
        v1, v2 = hashes.v1.to_bytes().hex(), hashes.v2.to_bytes()[:20].hex()
        self.seeder.seed(torrent)
        self.start()
        reply = exchange(f"init magnet:?xt=urn:btih:{v1}&dn=hybrid".encode())
        self.assertTrue(reply.startswith(b"ok added"), reply)
        self.wait_seeding_from_completed("hybrid.bin", "hybrid.bin")
        self.seeder.close()
        return v1, v2, status()[0]

    def assert_seeds_as(self, before):
        entry = self.wait_entry("hybrid.bin", lambda e: e["status"] == SEED, "seeding again")
        self.assertEqual((len(status()), entry["size"], entry["progress"], entry["error"], entry["downloaded"]),
                         (1, 300 * 1024 + 7, 1.0, 0, before["downloaded"]), self.daemon.log_text())
        return entry

    def test_a_hybrid_loaded_by_its_v1_magnet_keeps_its_name_through_two_restarts(self):
        v1, _, before = self.hybrid_by_magnet()
        for restart in (1, 2):
            with self.subTest(restart=restart):
                self.restart()
                self.assertEqual(self.assert_seeds_as(before)["id"], before["id"])
                self.assertEqual(state_files(), [v1 + ".metadata", v1 + ".resume"])
        self.assertNotIn("already held", self.daemon.log_text())

    def test_state_files_under_other_names_are_settled_once(self):
        v1, v2, before = self.hybrid_by_magnet()
        torrents = STATE + "/torrents/"
        # As an earlier version left it after one restart: the resume file
        # under the v2 name, first in the order, without metadata; the old
        # files under the v1 name beside it.
        self.daemon.stop()
        shutil.copy(torrents + v1 + ".resume", torrents + v2 + ".resume")
        with open(STATE + "/order", "w") as f:
            f.write(v2 + "\n")
        self.start()
        self.assert_seeds_as(before)
        self.assertEqual(state_files(), [v2 + ".metadata", v2 + ".resume"])
        self.assertIn("took the metadata", self.daemon.log_text())
        # Files under a name that is none of its hashes take its name.
        stray = "ab" * 20
        self.restart().stop()
        for suffix in (".metadata", ".resume"):
            os.rename(torrents + v2 + suffix, torrents + stray + suffix)
        with open(STATE + "/order", "w") as f:
            f.write(stray + "\n")
        self.start()
        self.assert_seeds_as(before)
        self.assertEqual(state_files(), [v2 + ".metadata", v2 + ".resume"])
        self.restart()
        self.assert_seeds_as(before)
        self.assertEqual(state_files(), [v2 + ".metadata", v2 + ".resume"])
        log = self.daemon.log_text()
        self.assertIn(f"renamed the state files of {stray} to {v2}", log)
        self.assertNotIn("already held", log)

    def test_an_error_stands_after_a_restart_until_start(self):
        disk = self.mount(COMPLETED, 16 * MIB)
        filler = disk.fill(leave=1 * MIB)
        make_file(SEEDS + "/kept.mkv", 4 * MIB + 5, "kept error")
        torrent = make_torrent(SEEDS + "/kept.mkv")
        self.seeder.seed(torrent)
        self.start()
        self.load("kept.torrent", torrent)
        failed = self.wait_entry("kept.mkv", lambda e: e["error"] != 0, "the move failing")
        self.assertIn("Cannot move to the completed folder", failed["error_text"])
        self.seeder.close()
        self.restart()
        entry = self.wait_entry("kept.mkv", lambda e: True, "restored")
        self.assertEqual((entry["status"], entry["error"], entry["error_text"]),
                         (STOPPED, failed["error"], failed["error_text"]))
        time.sleep(3)  # and nothing tries the move meanwhile
        self.assertEqual(os.listdir(COMPLETED), ["filler"])
        os.unlink(filler)
        self.assertTrue(exchange(b"start %d" % torrent_id(torrent)).startswith(b"ok started"))
        self.wait_seeding_from_completed("kept.mkv", "kept.mkv")
        self.restart()
        entry = self.wait_entry("kept.mkv", lambda e: e["status"] == SEED, "seeding after the restart")
        self.assertEqual((entry["error"], entry["error_text"]), (0, ""))
        self.assertTrue(filecmp.cmp(SEEDS + "/kept.mkv", COMPLETED + "kept.mkv", shallow=False))

    def test_a_completed_disk_mounted_late_is_waited_for(self):
        disk = self.mount(COMPLETED, 16 * MIB)
        make_file(SEEDS + "/late.iso", 1 * MIB + 3, "late disk")
        torrent = make_torrent(SEEDS + "/late.iso")
        self.seeder.seed(torrent)
        self.start()
        self.load("late.torrent", torrent)
        self.wait_seeding_from_completed("late.iso", "late.iso")
        downloaded = by_name(status(), "late.iso")["downloaded"]
        self.seeder.close()  # whatever is missing could only be downloaded again
        self.daemon.stop()
        subprocess.run(["umount", COMPLETED], check=True)
        self.start()
        entry = self.wait_entry("late.iso", lambda e: e["error"] != 0, "waiting for its disk")
        self.assertEqual(entry["status"], STOPPED)
        self.assertIn("Storage not available", entry["error_text"])
        time.sleep(12)  # longer than the check for removed downloads
        entry = by_name(status(), "late.iso")
        self.assertIn("Storage not available", entry["error_text"])
        self.assertEqual(os.listdir(COMPLETED), [], "written into the folder the disk mounts on")
        reply = exchange(b"start %d" % torrent_id(torrent))
        self.assertTrue(reply.startswith(b"not started"), reply)
        disk.__enter__()
        entry = self.wait_entry("late.iso", lambda e: e["status"] == SEED and e["error"] == 0, "seeding again",
                                timeout=30)
        self.assertEqual((entry["progress"], entry["downloaded"]), (1.0, downloaded))
        self.assertTrue(filecmp.cmp(SEEDS + "/late.iso", COMPLETED + "late.iso", shallow=False))
        log = self.daemon.log_text()
        self.assertNotIn("Removed from the completed folder", log)
        self.assertIn("the completed folder holds late.iso again", log)

    def test_recheck_finds_damaged_data(self):
        make_file(SEEDS + "/check.bin", 512 * 1024 + 1, "recheck")
        torrent = make_torrent(SEEDS + "/check.bin")
        self.seeder.seed(torrent)
        self.start()
        self.load("check.torrent", torrent)
        self.wait_seeding_from_completed("check.bin", "check.bin")
        self.seeder.close()
        with open(COMPLETED + "check.bin", "r+b") as f:
            f.seek(100 * 1024)
            f.write(b"damage")
        ident = torrent_id(torrent)
        self.assertEqual(exchange(b"recheck %d" % (ident + 1 & 0xFFFFFFFF)),
                         b"no torrent with the identifier %d\n" % (ident + 1 & 0xFFFFFFFF))
        reply = exchange(b"recheck %d" % ident)
        self.assertEqual(reply, b"ok checking check.bin\n")
        # One of the nine pieces is bad: it is missing now, the rest stays.
        entry = self.wait_entry("check.bin", lambda e: 0 < e["progress"] < 1 and e["status"] != 2, "checked")
        self.assertEqual(entry["left"], 64 * 1024)
        self.assertIn("checking the data of check.bin", self.daemon.log_text())


    def test_a_download_removed_while_the_daemon_was_down_is_not_downloaded_again(self):
        make_file(SEEDS + "/gone.bin", 300 * 1024 + 1, "removed while down")
        torrent = make_torrent(SEEDS + "/gone.bin")
        self.seeder.seed(torrent)
        self.start()
        self.load("gone.torrent", torrent)
        self.wait_seeding_from_completed("gone.bin", "gone.bin")
        self.daemon.stop()
        os.unlink(COMPLETED + "gone.bin")
        self.start()  # the seeder still offers it
        entry = self.wait_entry("gone.bin", lambda e: e["error"] != 0, "the removal found")
        self.assertEqual((entry["status"], entry["error"], entry["error_text"]),
                         (STOPPED, 2, "Removed from the completed folder: gone.bin"))
        time.sleep(3)
        self.assertEqual(os.listdir(COMPLETED), [])
        ident = torrent_id(torrent)
        self.assertEqual(exchange(b"recheck %d" % ident), b"not checked: gone.bin is not in the completed folder\n")
        # Put back, it is checked and seeds again once started.
        shutil.copy(SEEDS + "/gone.bin", COMPLETED + "gone.bin")
        self.assertEqual(exchange(b"recheck %d" % ident), b"ok gone.bin is checked when it is started\n")
        self.assertTrue(exchange(b"start %d" % ident).startswith(b"ok started"))
        self.wait_entry("gone.bin", lambda e: e["status"] == SEED and e["error"] == 0 and e["progress"] == 1.0,
                        "seeding again")


class FolderLayout(FaultTest):
    def test_nested_or_equal_folders_are_refused_at_start(self):
        os.makedirs(DOWNLOADS)
        os.symlink(COMPLETED, ROOT + "/completed-link")
        rows = [
            (COMPLETED, COMPLETED + "inner", "is inside the completed folder"),
            (DOWNLOADS + "/done", DOWNLOADS, "is inside the download folder"),
            (COMPLETED, ROOT + "/completed-link/", "are the same folder"),
            (COMPLETED, COMPLETED + "x/../", "are the same folder"),
        ]
        for completed, downloads, said in rows:
            with self.subTest(completed=completed, downloads=downloads):
                run = subprocess.run(
                    EMULATOR + [DAEMON, "--socket", ROOT + "/fenlowd", "--upload-dir", UPLOAD,
                                       "--completed-dir", completed, "--download-dir", downloads,
                                       "--state-dir", STATE, "--listen", "127.0.0.1", "--no-discovery"],
                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60)
                self.assertEqual(run.returncode, 1, run.stderr)
                self.assertIn(said, run.stderr.decode())
                self.assertFalse(os.path.exists(ROOT + "/fenlowd"))


if __name__ == "__main__":
    unittest.main()
