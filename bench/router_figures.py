#!/usr/bin/python3
"""Figures from inside the emulated 64 MB router (tests/router), measured
beside their anchors in the same run, not timed tests:

- MemAvailable before and after `fenlow start`, with 100 torrents held, and
  its lowest value while a download runs beside them;
- fenlowd's VmRSS with 0 and 100 torrents, and its peak (VmHWM) at the end
  of the download;
- the status page's time on the emulated CPU with 0 and 100 torrents, the
  fastest and the median of many runs, against a static program printing
  the same bytes on the same guest (bench/floor.c): once on the pinned
  workload (the status stream of ../shared/bench/status_workload.py and a
  real daemon's summary, served by bench/replay_daemon.c in the daemon's
  place), beside a process that does nothing, one that only reads the
  daemon's answers and one that reads them and writes the same bytes
  (bench/floor.c --answers); once with the real daemon
  holding the 100 torrents;
- the time from power-on to the first status page (the router's startup
  script starting the bundle);
- whether the kernel killed anything for lack of memory;
and takes docs/router-status-page.png, the status page the router serves
at the end, in headless Chromium.

Usage (Debian's python3, for python3-libtorrent; scripts/test-router has
made the kernel, the initramfs and the bundle):
  bench/router_figures.py KERNEL INITRAMFS TARBALL WORKDIR
FENLOW_FIGURES_PAGES_ONLY=1 stops after the pinned workload's rows.
"""
import io
import os
import subprocess
import sys
import tarfile
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "router"))
from routerlib import MIB, STICK_MOUNT, Seeder, make_content, make_stick, make_torrent, multipart, wait_for  # noqa: E402
from test_router import DATA, HOME, START_LINE, Story  # noqa: E402
from workload import status_stream, summary_reply  # noqa: E402

import libtorrent as lt  # noqa: E402

TORRENTS = 100
RUNS = 200
# How many torrents may download at once: all of them by default, the
# harshest case for memory (FENLOW_FIGURES_ACTIVE=4 for the daemon's default).
ACTIVE = int(os.environ.get("FENLOW_FIGURES_ACTIVE", "200"))
# FENLOW_FIGURES_PAGES_ONLY=1: only the status page on the pinned workload.
PAGES_ONLY = os.environ.get("FENLOW_FIGURES_PAGES_ONLY") == "1"
SCREENSHOT = os.path.join(HERE, "..", "docs", "router-status-page.png")


def many_torrents():
    """100 torrents of a realistic shape (700 MiB, 512 KiB pieces), no data behind them."""
    archive = io.BytesIO()
    with tarfile.open(fileobj=archive, mode="w") as tar:
        for index in range(TORRENTS):
            files = lt.file_storage()
            files.add_file("held-%03d.iso" % index, 700 * MIB)
            maker = lt.create_torrent(files, 512 * 1024, flags=lt.create_torrent.v1_only)
            for piece in range(maker.num_pieces()):
                maker.set_hash(piece, (b"%03d%017d" % (index, piece + 1)))
            data = lt.bencode(maker.generate())
            member = tarfile.TarInfo("held-%03d.torrent" % index)
            member.size = len(data)
            tar.addfile(member, io.BytesIO(data))
    return archive.getvalue()


class Figures(Story):
    def mem_available(self):
        _, out = self.router.sh("grep MemAvailable /proc/meminfo")
        return int(out.split()[1])

    def meminfo(self):
        _, out = self.router.sh("grep -E '^(MemFree|Buffers|Cached|Active.file.|Inactive.file.|Unevictable|Dirty|"
                                "Shmem|Slab|SReclaimable|SUnreclaim|AnonPages|PageTables|KernelStack):' /proc/meminfo"
                                " | tr -s ' ' | tr '\\n' ';'")
        return out.strip()

    def daemon_memory(self):
        _, out = self.router.sh("grep -E 'VmRSS|VmHWM|RssAnon|RssFile' /proc/$(cat /var/tmp/fenlow/fenlowd.pid)/status")
        return {line.split(":")[0]: int(line.split()[1]) for line in out.splitlines() if ":" in line}

    def page_times(self, anchors=False):
        """Seconds per status page, the fastest and the median of RUNS, each
        run alone (bench/fastest.c): the panel run as httpd runs it and the
        floor program writing the same bytes; with `anchors`, also a process
        that does nothing (BusyBox's true), one that only reads the
        daemon's answers and one that reads them and then writes the same
        bytes as the floor, the least a status page can cost
        (bench/floor.c --answers)."""
        env = "env REQUEST_METHOD=GET SCRIPT_NAME=/cgi-bin/fenlowdcgi QUERY_STRING= HTTP_HOST=router"
        self.router.sh("cd /var/tmp/fenlow/www/cgi-bin && %s ./fenlowdcgi >/tmp/page && cd /" % env)
        commands = [("panel", env, "./fenlowdcgi"), ("floor", "", "/tmp/floor /tmp/page")]
        if anchors:
            commands += [("true", "", "/bin/true"), ("stream", "", "/tmp/floor --answers /var/tmp/fenlowd"),
                         ("least", "", "/tmp/floor --answers /var/tmp/fenlowd /tmp/page")]
        timed = {}
        for name, prefix, command in commands:
            _, out = self.router.sh("cd /var/tmp/fenlow/www/cgi-bin && %s /tmp/fastest %d %s && cd /"
                                    % (prefix, RUNS, command), timeout=900)
            timed[name], timed[name + " median"] = (int(word) / 1e6 for word in out.split()[-2:])
        _, size = self.router.sh("wc -c </tmp/page")
        timed["bytes"] = int(size)
        return timed

    def pinned_page_times(self):
        """page_times on the pinned workload: the daemon stopped, the replay
        daemon answering at its socket, then the daemon started again."""
        r = self.router
        r.sh("%s/fenlow stop" % HOME, timeout=120)
        timed = {}
        for count in (0, TORRENTS):
            r.sh("%s/replay_daemon /var/tmp/fenlowd %s/status-%d %s/summary >/tmp/replay.log 2>&1 &"
                 % (STICK_MOUNT, STICK_MOUNT, count, STICK_MOUNT))
            wait_for(lambda: "ready" in r.sh("cat /tmp/replay.log")[1], "the replay daemon", 30, step=1)
            timed[count] = self.page_times(anchors=True)
            r.sh("killall replay_daemon; rm -f /var/tmp/fenlowd", check=False)
        _, out = r.sh(START_LINE, timeout=180)
        if "started" not in out:
            raise AssertionError("fenlow start after the pinned workload: " + out)
        return timed

    def screenshot(self):
        """The status page as the router serves it, in headless Chromium."""
        user, password = self.auth.split(":", 1)
        url = "http://%s:%s@127.0.0.1:%d/cgi-bin/fenlowdcgi" % (user, password, self.router.panel_port)
        profile = os.path.join(self.work, "chromium-profile")
        subprocess.run(["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                        "--disable-background-networking", "--disable-component-update", "--disable-sync",
                        "--user-data-dir=" + profile, "--hide-scrollbars", "--window-size=1280,800",
                        "--screenshot=" + SCREENSHOT, url], check=True, timeout=120,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def run_figures(self):
        r = self.router
        figures = {}
        make_stick(self.stick, self.fs, self.on_stick)
        r.power_on()
        r.sh("cd %s && cp floor fastest /tmp/ && cd / && chmod +x /tmp/floor /tmp/fastest"
             % STICK_MOUNT)
        figures["available before start"] = self.mem_available()
        self.install()
        time.sleep(10)
        figures["available after start"] = self.mem_available()
        figures["rss 0"] = self.daemon_memory()["VmRSS"]
        figures["rss parts 0"] = self.daemon_memory()
        figures["meminfo 0"] = self.meminfo()
        figures["page 0"] = self.page_times()
        figures["pinned"] = self.pinned_page_times()
        if PAGES_ONLY:
            return figures

        # The download first, its seeder silent for now, so that it heads
        # the status page; then the 100 held torrents (700 MiB each, no peers).
        body = urllib.parse.urlencode({"action": "setopt", "uploadlimit": "0", "downloadlimit": "0", "port": "6881",
                                       "torrentactive": str(ACTIVE), "newtorrenturl": ""})
        self.get(data=body.encode(), content_type="application/x-www-form-urlencoded")
        content = os.path.join(self.seeds, "Big Download.bin")
        make_content(content, 32 * MIB, "figures")
        torrent = make_torrent(content)
        form, kind = multipart([("action", "add")], "binary", "big.torrent", torrent)
        self.get(data=form, content_type=kind)
        self.get("action=init&filename=" + urllib.parse.quote("/var/tmp/upload/big.torrent"))
        r.sh("cd /var/tmp/upload && tar -xf %s/held.tar && cd /" % STICK_MOUNT)
        # Loaded by the panel run on the router itself: a hundred connections
        # through qemu's user network in a row have crashed its libslirp.
        r.sh("cd /var/tmp/fenlow/www/cgi-bin && for f in /var/tmp/upload/held-*.torrent; do "
             "QUERY_STRING=\"action=init&filename=$f\" REQUEST_METHOD=GET SCRIPT_NAME=/cgi-bin/fenlowdcgi "
             "./fenlowdcgi >/dev/null; done; cd /", timeout=600)
        wait_for(lambda: len(self.status_rows()) > TORRENTS, "100 torrents", 300, step=5)
        time.sleep(10)
        figures["available 100"] = self.mem_available()
        figures["meminfo 100"] = self.meminfo()
        figures["rss 100"] = self.daemon_memory()["VmRSS"]
        figures["rss parts 100"] = self.daemon_memory()
        figures["page 100"] = self.page_times()

        # The download (32 MiB from the host's seeder) beside the 100.
        seeder = Seeder(self.seeds, r.peer_port)
        seeder.seed(torrent)
        lowest = figures["available 100"]
        started = time.monotonic()
        try:
            while time.monotonic() - started < 900:
                seeder.poke()
                lowest = min(lowest, self.mem_available())
                row = self.status_rows().get("Big Download.bin", ("", ""))
                if row[1] == "100.00":
                    break
                time.sleep(2)
            else:
                raise AssertionError("the 32 MiB download did not finish")
            self.screenshot()
        finally:
            seeder.close()
        figures["download seconds"] = time.monotonic() - started
        figures["available lowest during download"] = lowest
        figures["hwm"] = self.daemon_memory()["VmHWM"]
        # What of the drop is the kernel's caches: written back and dropped.
        r.sh("sync && echo 3 >/proc/sys/vm/drop_caches")
        figures["available after dropping caches"] = self.mem_available()
        figures["meminfo dropped"] = self.meminfo()
        _, oom = r.sh("dmesg | grep -ciE 'out of memory|oom-kill|killed process' || true")
        figures["oom lines"] = int(oom.split()[-1])

        # Power-on to the first status page, the bundle started by rc.local.
        r.sh("sync")
        r.power_cut()
        powered = time.monotonic()
        r.power_on()
        self.wait_panel()
        figures["power-on to status page"] = time.monotonic() - powered
        figures["boot to shell"] = r.booted
        r.power_cut()
        return figures


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    kernel, initramfs, tarball, work = sys.argv[1:]
    story = Figures(kernel, initramfs, tarball, work, "vfat")
    story.work = work
    held = os.path.join(work, "held.tar")
    with open(held, "wb") as f:
        f.write(many_torrents())
    replay = os.path.join(work, "replay_daemon")
    programs = [os.path.join(work, name) for name in ("floor", "fastest", "replay_daemon")]
    for program in programs:
        subprocess.run(["mipsel-linux-gnu-gcc", "-static", "-O2", "-s",
                        os.path.join(HERE, os.path.basename(program) + ".c"), "-o", program], check=True)
    story.on_stick += [held] + programs
    for count in (0, TORRENTS):
        story.on_stick.append(os.path.join(work, "status-%d" % count))
        with open(story.on_stick[-1], "wb") as f:
            f.write(status_stream(count))
    story.on_stick.append(os.path.join(work, "summary"))
    with open(story.on_stick[-1], "wb") as f:
        f.write(summary_reply())
    try:
        f = story.run_figures()
    finally:
        story.router.power_cut()
        story.files.close()

    def page_row(label, times, key):
        return "| %s, fastest (median) of %d runs | %.4f s (%.4f s), %d bytes | %.4f s (%.4f s), %d bytes |" % (
            label, RUNS, times[0][key], times[0][key + " median"], times[0]["bytes"],
            times[TORRENTS][key], times[TORRENTS][key + " median"], times[TORRENTS]["bytes"])

    def ratio_row(label, times):
        return "| %s | %.2f | %.2f |" % (label, times[0]["panel"] / times[0]["floor"],
                                         times[TORRENTS]["panel"] / times[TORRENTS]["floor"])

    p = f["pinned"]
    print("| on the emulated router (64 MB, FAT32 stick) | 0 torrents | 100 torrents |")
    print("|---|---|---|")
    print(page_row("status page, pinned workload (the replay daemon)", p, "panel"))
    print(page_row("floor: the same bytes from a static program", p, "floor"))
    print(ratio_row("status page / floor, pinned workload, fastest runs", p))
    print(page_row("a process that does nothing (BusyBox's true)", p, "true"))
    print(page_row("a program that only reads the daemon's two answers (bench/floor.c --answers)", p, "stream"))
    print(ratio_row("that program / floor", {count: {"panel": p[count]["stream"], "floor": p[count]["floor"]}
                                             for count in p}))
    print(page_row("the same program reading the answers and then writing the page's bytes, the least a status "
                   "page can cost", p, "least"))
    print(ratio_row("that program / floor", {count: {"panel": p[count]["least"], "floor": p[count]["floor"]}
                                             for count in p}))
    if PAGES_ONLY:
        return
    print("| MemAvailable before `fenlow start` | %d KiB | |" % f["available before start"])
    print("| MemAvailable with fenlowd and httpd running | %d KiB | %d KiB |" % (f["available after start"],
                                                                             f["available 100"]))
    print("| MemAvailable, lowest while a 32 MiB download runs | | %d KiB |" % f["available lowest during download"])
    print("| fenlowd VmRSS | %d KiB | %d KiB |" % (f["rss 0"], f["rss 100"]))
    print("| fenlowd peak (VmHWM) after the download | | %d KiB |" % f["hwm"])
    print("| MemAvailable after the download, the kernel's caches dropped | | %d KiB |"
          % f["available after dropping caches"])
    real = {0: f["page 0"], TORRENTS: f["page 100"]}
    print(page_row("status page, the real daemon", real, "panel"))
    print(page_row("floor: the same bytes from a static program", real, "floor"))
    print(ratio_row("status page / floor, the real daemon, fastest runs", real))
    print("| power-on to the first status page | %.0f s (shell after %.0f s) | |" % (
        f["power-on to status page"], f["boot to shell"]))
    print("| 32 MiB download from the host's seeder | | %.0f s |" % f["download seconds"])
    print("| kernel lines about killing for memory | | %d |" % f["oom lines"])
    print("\nfenlowd with none and with the 100: %s; %s" % (f["rss parts 0"], f["rss parts 100"]))
    print("\n%d torrents may download at once. /proc/meminfo with none, with the 100 held, and after the"
          " download with the caches dropped:\n%s\n%s\n%s" % (ACTIVE, f["meminfo 0"], f["meminfo 100"],
                                                          f["meminfo dropped"]))

if __name__ == "__main__":
    main()
