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

from ltlib import (COMPLETED, EMULATOR, ROOT, SEED, SEEDS, STATE, STOPPED, UPLOAD, Daemon, Seeder, by_name, exchange,
                   make_file, make_torrent, reset_tree, status, torrent_id, wait_for)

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
        entry = wait_for(check, f"{name}: {what}\n{self.daemon.log_text()}", timeout, poke=self.seeder.poke)
        return entry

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
        # A seeder that knows nothing of the refusals while the torrent stood
        # stopped, as a new peer from a tracker would be.
        self.seeder.close()
        self.seeder = Seeder()
        self.seeder.seed(torrent)
        self.seeder.offer_to(self.daemon.port)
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


if __name__ == "__main__":
    unittest.main()
