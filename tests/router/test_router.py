#!/usr/bin/env python3
"""The product on the emulated 64 MB router, as its owner meets it: the
bundle installed from its tarball on a USB stick exactly as docs/router.md says,
started by the router's startup script, a real download from a seeder on the
host, the finished file sent back, a removal logged, a feed followed, and two
power cuts (right after a download shows finished, right after a removal)
after which everything is back; then the bundle upgraded as the README says
(stop, the new tarball unpacked over the old, start), keeping everything.
On the ext4 stick, last, the same data taken over by the .ipk under /opt
(on the stick, as Entware keeps it), which is then upgraded by opkg's steps
(tests/router/opkg-lite) from the same package with a lower version.

Usage: test_router.py KERNEL INITRAMFS TARBALL WORKDIR FS [IPK]   (FS: vfat or ext4)

Each cut comes without a sync, the moment the panel shows the download in
the finished page or answers the removal.
Prints one "ok"/"FAIL" line per check and "N passed, N failed" at the end."""

import hashlib
import io
import json
import os
import shutil
import subprocess
import sys
import tarfile
import time
import traceback
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from routerlib import (HOST_FROM_GUEST, MIB, STICK_MOUNT, FileServer, Router, Seeder, http_get,  # noqa: E402
                       make_content, make_flash, make_stick, make_torrent, multipart, torrent_rows, wait_for)

NAME = "Router Download.bin"
FEED_NAME = "Feed Item.bin"
HOME = STICK_MOUNT + "/fenlow"
DATA = STICK_MOUNT + "/fenlow-data"
COMPLETED = "/var/tmp/upload/_completed/"
START_LINE = "FENLOWD_OPTIONS=--no-discovery %s/fenlow start %s" % (HOME, STICK_MOUNT)


class Story:
    def __init__(self, kernel, initramfs, tarball, work, fs, ipk=None):
        self.fs = fs
        self.passed = self.failed = 0
        shutil.rmtree(work, ignore_errors=True)
        self.served = os.path.join(work, "served")
        self.seeds = os.path.join(work, "seeds")
        os.makedirs(self.served)
        os.makedirs(self.seeds)
        self.tarball = os.path.basename(tarball)
        self.tarball_path = tarball
        self.stick = os.path.join(work, "stick.img")
        self.on_stick = [tarball]
        self.ipks = None
        if ipk and fs == "ext4":
            older = older_ipk(ipk, work)
            self.ipks = (os.path.basename(older), os.path.basename(ipk))
            self.on_stick += [older, ipk, os.path.join(os.path.dirname(os.path.abspath(__file__)), "opkg-lite")]
        flash = os.path.join(work, "flash.img")
        make_flash(flash, os.path.join(work, "flash"))
        self.files = FileServer(self.served)
        self.router = Router(kernel, initramfs, flash, self.stick, self.files.port, os.path.join(work, "console.log"))
        self.auth = None

    def check(self, condition, what, detail=""):
        if condition:
            self.passed += 1
            print("ok   [%s] %s" % (self.fs, what), flush=True)
        else:
            self.failed += 1
            print("FAIL [%s] %s\n%s" % (self.fs, what, detail), flush=True)
        return condition

    def get(self, query="", **kw):
        return http_get(self.router.url(query), auth=self.auth, **kw)

    def status_rows(self):
        return torrent_rows(self.get().text)

    def wait_panel(self, timeout=180):
        """After power-on: the time until the status page answers."""
        def answered():
            try:
                return self.get(timeout=20).code == 200
            except OSError:
                return False
        wait_for(answered, "the status page", timeout, step=1)

    def guest_sha256(self, path):
        _, out = self.router.sh('sha256sum "%s"' % path)
        return out.split()[0]

    # ------------------------------------------------------------------

    def install(self):
        r = self.router
        # As docs/router.md says: the tarball copied onto the stick (by the
        # computer: make_stick), unpacked there.
        r.sh("cd %s && tar -xzf %s && rm %s && cd /" % (STICK_MOUNT, self.tarball, self.tarball), timeout=180)
        code, out = r.sh("%s/fenlow start %s" % (HOME, STICK_MOUNT), check=False)
        self.check(code != 0 and "no password is set" in out and "fenlow password" in out,
                   "start refuses to serve before a password is set, and says how", out)
        _, out = r.sh("%s/fenlow password" % HOME)
        password = out.split("its password: ")[-1].strip()
        self.check(len(password) == 16, "password makes a random password and prints it once", out)
        self.auth = "admin:" + password
        # The router's boot starts it: the line goes into /etc/rc.local before "exit 0".
        r.sh("sed -i 's|^exit 0|%s\\n&|' /etc/rc.local" % START_LINE)
        _, out = r.sh(START_LINE, timeout=180)
        self.check("started" in out, "fenlow start", out)
        _, out = r.sh("%s/fenlow status" % HOME)
        self.check("fenlowd is running" in out and "the panel is served" in out, "fenlow status", out)
        self.check_users(out, "as the stick was mounted at boot")
        _, out = r.sh("%s/fenlow stop; grep -c ' /var/tmp/upload ' /proc/mounts; %s/fenlow status" % (HOME, HOME),
                      timeout=120, check=False)
        self.check("stopped" in out and "\n0\n" in out and "fenlowd is not running" in out
                   and "the panel is not served" in out, "fenlow stop ends both and releases the stick", out)
        if self.fs == "vfat":
            # The same FAT stick mounted with uid=: the programs run as that user.
            r.sh("umount %s && mount -o noatime,uid=65534,gid=65534 /dev/sdb1 %s" % (STICK_MOUNT, STICK_MOUNT))
            _, out = r.sh(START_LINE, timeout=180)
            _, status = r.sh("%s/fenlow status" % HOME)
            self.check("started" in out and self.process_uids() == ("65534", "65534")
                       and "run as 65534:65534 (not root)" in status,
                       "a FAT stick mounted with uid=65534: fenlowd and httpd run as that user", out + status)
            r.sh("%s/fenlow stop && umount %s && mount -o noatime /dev/sdb1 %s" % (HOME, STICK_MOUNT, STICK_MOUNT),
                 timeout=120)
        _, out = r.sh(START_LINE, timeout=180)
        self.check("started" in out, "started again", out)

    def process_uids(self):
        _, out = self.router.sh("for p in fenlowd httpd; do sed -n 's/^Uid:[[:space:]]*\\([0-9]*\\).*/\\1/p' "
                                "/proc/$(cat /var/tmp/fenlow/$p.pid)/status; done")
        return tuple(out.split())

    def check_users(self, status, when):
        """ext4 keeps owners: the programs run as nobody (uid 65534, as this
        router has no /etc/passwd); FAT mounted by root leaves only root,
        and status says so."""
        uids = self.process_uids()
        if self.fs == "ext4":
            self.check(uids == ("65534", "65534") and "run as 65534:65534 (not root)" in status,
                       "%s: fenlowd and httpd (and so the panel) run as uid 65534, not root" % when,
                       "%s\n%s" % (uids, status))
        else:
            self.check(uids == ("0", "0") and "runs as root: the stick (vfat) is mounted by root without uid=" in status,
                       "%s: on FAT mounted by root both run as root, and status says why" % when,
                       "%s\n%s" % (uids, status))

    def panel_basics(self):
        refused = http_get(self.router.url())
        self.check(refused.code == 401 and "Basic" in refused.headers.get("WWW-Authenticate", ""),
                   "401 without the password", str(refused.code))
        wrong = http_get(self.router.url(), auth="admin:wrong")
        self.check(wrong.code == 401, "401 with a wrong password", str(wrong.code))
        page = self.get()
        self.check(page.code == 200 and "fenlowdcgi" in page.text, "the status page with the password",
                   page.text[:500])
        # A password on the command line would show in ps: refused.
        code, out = self.router.sh("%s/fenlow password 'on the command line'" % HOME, check=False)
        self.check(code != 0 and "password -" in out, "password WORD is refused, saying how", out)
        # A new password from standard input holds at once for the running
        # panel, # and spaces included.
        self.router.sh("echo 'new: pass #word' | %s/fenlow password -" % HOME)
        old, new = http_get(self.router.url(), auth=self.auth), http_get(self.router.url(), auth="admin:new: pass #word")
        cut = http_get(self.router.url(), auth="admin:new: pass ")
        self.check(old.code == 401 and new.code == 200 and cut.code == 401,
                   "a new password from standard input holds at once (old 401, new 200, cut at # 401)",
                   "%d %d %d" % (old.code, new.code, cut.code))
        self.auth = "admin:new: pass #word"
        # Where its hash is kept: never on the FAT stick.
        _, out = self.router.sh("%s/fenlow status | grep 'a password is set'; ls %s" % (HOME, HOME))
        expected = "/etc/fenlow/password" if self.fs == "vfat" else HOME + "/password"
        self.check(expected in out and "httpd.conf" not in out, "the hash is kept in %s" % expected, out)

    def follow_feed(self):
        feed_content = os.path.join(self.seeds, FEED_NAME)
        make_content(feed_content, MIB, "feed")
        with open(os.path.join(self.served, "item.torrent"), "wb") as f:
            f.write(make_torrent(feed_content))
        with open(os.path.join(self.served, "feed.xml"), "w") as f:
            f.write('<?xml version="1.0"?><rss version="2.0"><channel><title>t</title><item><title>i</title>'
                    '<enclosure url="http://%s/item.torrent" type="application/x-bittorrent" length="1"/>'
                    '</item></channel></rss>' % HOST_FROM_GUEST)
        body = urllib.parse.urlencode({"action": "setopt", "uploadlimit": "0", "downloadlimit": "0", "port": "6881",
                                       "torrentactive": "4", "newtorrenturl": "http://%s/feed.xml" % HOST_FROM_GUEST})
        page = self.get(data=body.encode(), content_type="application/x-www-form-urlencoded")
        self.check(page.code in (200, 302), "setopt with the feed's URL", page.text[:300])
        try:
            wait_for(lambda: FEED_NAME in self.status_rows(), "the feed's torrent", 120, step=2)
            self.check(True, "the feed served by the host adds its torrent")
        except AssertionError as error:
            _, log = self.router.sh("tail -5 /var/tmp/fenlow/fenlowd.log")
            self.check(False, "the feed served by the host adds its torrent", "%s\n%s" % (error, log))

    def download(self):
        content = os.path.join(self.seeds, NAME)
        make_content(content, 4 * MIB, "download")
        with open(content, "rb") as f:
            self.content = f.read()
        torrent = make_torrent(content)
        body, kind = multipart([("action", "add")], "binary", "download.torrent", torrent)
        page = self.get(data=body, content_type=kind)
        self.check(page.code == 200 and "download.torrent" in page.text, "upload a .torrent (add)", page.text[:500])
        page = self.get("action=init&filename=" + urllib.parse.quote("/var/tmp/upload/download.torrent"))
        self.check(page.code in (200, 302) and NAME in self.status_rows(), "load it (init)", page.text[:300])

        seeder = Seeder(self.seeds, self.router.peer_port)
        seeder.seed(torrent)
        started = time.monotonic()

        def finished():
            seeder.poke()
            rows = self.status_rows()
            return rows.get(NAME, ("", ""))[1] == "100.00" and "seeding" in rows[NAME][0] and rows

        try:
            rows = wait_for(finished, "the download at 100.00 % seeding", 300, step=2)
            self.seconds = time.monotonic() - started
            self.check(True, "a real download from the host's seeder: 100.00 %% and seeding (%.0f s)" % self.seconds)
        except AssertionError as error:
            self.check(False, "a real download from the host's seeder", "%s\n%s" % (error, self.status_rows()))
            raise
        finally:
            seeder.close()
        # "Finished": listed among the finished downloads. The power goes
        # the moment the page shows it.
        wait_for(lambda: NAME in self.get("action=finished").text, "the finished page listing it", 60, step=1)
        self.before_cut = self.status_rows()
        return rows

    def fat_limits(self):
        """On the FAT stick: a name FAT refuses is stored with '_' and lands
        in the finished page so; a file over 4 GiB is refused when loaded."""
        odd, stored = "Odd: name?|.bin", "Odd_ name__.bin"
        content = os.path.join(self.seeds, odd)
        make_content(content, 1 * MIB, "odd")
        with open(content, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        huge = os.path.join(self.seeds, "huge", "Huge.iso")
        os.makedirs(os.path.dirname(huge))
        with open(huge, "wb") as f:
            f.truncate(5 << 30)  # sparse; no piece is ever asked for
        for name, torrent in (("odd.torrent", make_torrent(content)),
                              ("huge.torrent", make_torrent(huge, hashes=False))):
            body, kind = multipart([("action", "add")], "binary", name, torrent)
            self.get(data=body, content_type=kind)
            self.get("action=init&filename=" + urllib.parse.quote("/var/tmp/upload/" + name))
            if name == "odd.torrent":
                seeder = Seeder(self.seeds, self.router.peer_port)
                seeder.seed(torrent)
        try:
            wait_for(lambda: seeder.poke() or stored in self.get("action=finished").text, "the odd name finished",
                     300, step=2)
            self.check(self.guest_sha256(DATA + "/upload/_completed/" + stored) == digest,
                       "a name FAT refuses is downloaded and finished as %s, byte-identical" % stored)
        except AssertionError as error:
            self.check(False, "a name FAT refuses finishes with '_' in its place",
                       "%s\n%s" % (error, self.status_rows()))
        finally:
            seeder.close()
        page = self.get().text
        rows = torrent_rows(page)
        self.check(rows.get("Huge.iso", ("", ""))[0] == "failed" and "File too large" in page,
                   "a 5 GiB file is refused on FAT when loaded (File too large)", str(rows))
        _, out = self.router.sh("ls %s/upload/_incomplete/*/ 2>/dev/null | grep -c Huge || true" % DATA, check=False)
        self.check(out.strip() == "0", "nothing of it is written", out)

    def check_back(self, what, expected=None):
        """Every torrent of the last status page before the cut is back with
        the same template and progress (or as `expected` says)."""
        expected = expected or self.before_cut
        rows = self.status_rows()
        self.check(set(rows) == set(expected), "%s: every torrent is back" % what,
                   "%s\nbefore: %s" % (rows, expected))
        for name, (kind, progress) in expected.items():
            # A torrent that was seeding may pass through a check first.
            now = wait_for(lambda: self.status_rows().get(name, ("", ""))[0].split()[0] == kind.split()[0]
                           and self.status_rows()[name], "%s as %s" % (name, kind), 120, step=2) \
                if name in rows else ("", "")
            self.check(now[1] == progress, "%s: %s is back %s at %s %%" % (what, name, kind.split()[0], progress),
                       str(now))

    def power_cut(self, what):
        self.router.power_cut()
        started = time.monotonic()
        self.router.power_on()
        self.wait_panel()
        self.check(True, "%s: power cut, boot, started by rc.local: status page %.0f s after power-on"
                   % (what, time.monotonic() - started))

    def upgrade(self):
        """The next bundle over this one, as the README says: stop, the new
        tarball unpacked over the old folder, start. The torrents with their
        state and the password stay."""
        before = self.status_rows()
        shutil.copy(self.tarball_path, self.served)
        _, out = self.router.sh(
            "wget -q -O %s/%s http://%s/%s && %s/fenlow stop && cd %s && tar -xzf %s && rm %s && cd / && %s"
            % (STICK_MOUNT, self.tarball, HOST_FROM_GUEST, self.tarball, HOME, STICK_MOUNT, self.tarball,
               self.tarball, START_LINE), timeout=300)
        self.check("started" in out, "upgrade: stop, the new bundle unpacked over the old one, start", out)
        self.wait_panel()
        self.check(self.get().code == 200 and http_get(self.router.url()).code == 401,
                   "after the upgrade the password set before opens the panel, and only it")
        self.check_back("after the upgrade", before)
        _, out = self.router.sh("cat %s/state/format; head -1 %s/LICENSE; ls %s/licenses" % (DATA, HOME, HOME))
        self.check(out.startswith("1\nMIT License\n") and "libtorrent-rasterbar" in out,
                   "after the upgrade: the state folder's format, the licence and the notices", out)

    def rpc(self, method, arguments):
        """One request of the remote-control protocol: its arguments."""
        url = "http://127.0.0.1:%d/cgi-bin/fenlowdcgi/transmission/rpc" % self.router.panel_port
        body = json.dumps({"method": method, "arguments": arguments}).encode()
        session = http_get(url, auth=self.auth, data=body, content_type="application/json")
        answer = http_get(url, auth=self.auth, data=body, content_type="application/json",
                          headers={"X-Transmission-Session-Id": session.headers.get("X-Transmission-Session-Id", "")})
        reply = json.loads(answer.text)
        assert reply.get("result") == "success", (method, reply)
        return reply.get("arguments", {})

    def kept(self):
        """What an upgrade must keep, as the remote-control protocol shows
        it: the queue in its order with each torrent's state and limits, and
        the settings."""
        try:
            torrents = self.rpc("torrent-get", {"fields": ["name", "status", "queuePosition", "seedRatioLimit",
                                                           "seedRatioMode", "percentDone"]})["torrents"]
            session = self.rpc("session-get", {"fields": ["speed-limit-up", "speed-limit-up-enabled",
                                                          "seedRatioLimit", "seedRatioLimited", "download-dir"]})
        except (AssertionError, OSError, ValueError, KeyError):  # the daemon starting
            return None
        return sorted((t["queuePosition"], t["name"], t["status"], t["seedRatioMode"], t["seedRatioLimit"],
                       t["percentDone"]) for t in torrents), session

    def ipk_upgrade(self):
        """The .ipk under /opt takes over the stick's data; then the same
        package with a higher version is installed over it in opkg's steps:
        everything stays, and the daemon restarts once, as it ran."""
        r = self.router
        older, newer = self.ipks
        r.sh("%s/fenlow stop" % HOME, timeout=120)
        r.sh("mkdir -p %s/opt /opt && mount -o bind %s/opt /opt" % (STICK_MOUNT, STICK_MOUNT))
        lite = "sh %s/opkg-lite " % STICK_MOUNT
        _, out = r.sh(lite + "%s/%s" % (STICK_MOUNT, older), timeout=300)
        _, status = r.sh("/opt/fenlow/fenlow status", check=False)
        self.check("postinst configure\n" in out and "set the panel's password" in out
                   and "fenlowd is not running" in status,
                   ".ipk installed afresh: postinst configure, nothing started, the password asked for", out + status)
        r.sh("echo 'ipk password' | /opt/fenlow/fenlow password -")
        self.auth = "admin:ipk password"
        _, out = r.sh("FENLOWD_OPTIONS=--no-discovery /opt/fenlow/fenlow start %s" % STICK_MOUNT, timeout=180)
        self.check("started" in out, "the .ipk's fenlow starts on the stick's data", out)
        self.wait_panel()
        # Used: one torrent stopped, one with a ratio of its own, the upload limit.
        ids = {t["name"]: t["id"] for t in self.rpc("torrent-get", {"fields": ["id", "name"]})["torrents"]}
        self.rpc("torrent-stop", {"ids": [ids[FEED_NAME]]})
        self.rpc("torrent-set", {"ids": [ids["Remote Added.bin"]], "seedRatioLimit": 2.5, "seedRatioMode": 1})
        self.rpc("session-set", {"speed-limit-up": 300, "speed-limit-up-enabled": True})
        before = wait_for(lambda: (lambda k: k and not any(t[2] in (1, 2) for t in k[0]) and k)(self.kept()),
                          "settled states", 120, step=2)
        looked = ("cat /var/tmp/fenlow/fenlowd.pid; grep -c 'fenlowd: listening on' /var/tmp/fenlow/fenlowd.log; "
                  "md5sum %s/state/feed-taken; ls %s/upload/_completed | md5sum" % (DATA, DATA))
        _, was = r.sh(looked)
        _, out = r.sh(lite + "%s/%s" % (STICK_MOUNT, newer), timeout=300)
        older_version, newer_version = (n.split("_")[1] for n in self.ipks)
        order = [line for line in out.splitlines() if line.startswith("opkg-lite: ")]
        self.check(order[:1] == ["opkg-lite: prerm upgrade " + newer_version]
                   and "opkg-lite: postinst configure " + older_version in order and "started" in out,
                   ".ipk upgraded in opkg's steps: the old prerm stops, the new postinst starts again", out)
        self.wait_panel()
        try:
            same = wait_for(lambda: self.kept() == before, "the state after the upgrade", 120, step=2)
        except AssertionError:
            same = False
        self.check(same, "after the .ipk's upgrade every torrent is there with its state, limits and "
                   "place in the queue, with the settings", "%s\nbefore: %s" % (self.kept(), before))
        _, now = r.sh(looked)
        (pid_was, starts_was, *kept_was), (pid_now, starts_now, *kept_now) = was.split("\n")[:4], now.split("\n")[:4]
        self.check(pid_now != pid_was and int(starts_now) == int(starts_was) + 1 and kept_now == kept_was,
                   "the .ipk's upgrade restarted the daemon once, and kept the feed's taken items and the downloads",
                   "%s\n%s" % (was, now))
        _, cmdline = r.sh("tr '\\0' ' ' </proc/$(cat /var/tmp/fenlow/fenlowd.pid)/cmdline; ls /var/tmp/fenlow")
        self.check("/opt/fenlow/fenlowd" in cmdline and "--no-discovery" in cmdline and "upgrade" not in cmdline,
                   "the new daemon runs with the options the old one had, the note gone", cmdline)
        self.check(self.get().code == 200 and http_get(self.router.url()).code == 401,
                   "after the .ipk's upgrade the password set before opens the panel, and only it")

    def remote_control(self):
        """transmission-remote from the host through the forward to BusyBox
        httpd, which runs programs only under /cgi-bin/: the panel's
        remote-control address is its program's name and /transmission/rpc."""
        rpc = "http://127.0.0.1:%d/cgi-bin/fenlowdcgi/transmission/rpc" % self.router.panel_port
        # transmission-remote puts "/rpc/" after the address it is given, and
        # BusyBox answers 404 to a path that ends in a slash: the address
        # ends in "?", so that what the client adds is a query the panel
        # ignores (docs/remote-apps.md).
        base = rpc + "?"
        # BusyBox hands the session header to the program as
        # HTTP_X_TRANSMISSION_SESSION_ID: the id it answers 409 with is then
        # taken, and a wrong one is not.
        body = json.dumps({"method": "session-get", "arguments": {"fields": ["rpc-version"]}}).encode()
        first = http_get(rpc, auth=self.auth, data=body, content_type="application/json")
        session = first.headers.get("X-Transmission-Session-Id", "")
        wrong = http_get(rpc, auth=self.auth, data=body, content_type="application/json",
                         headers={"X-Transmission-Session-Id": "0" * len(session)})
        right = http_get(rpc, auth=self.auth, data=body, content_type="application/json",
                         headers={"X-Transmission-Session-Id": session})
        self.check(first.code == 409 and session and wrong.code == 409 and right.code == 200
                   and json.loads(right.text).get("arguments", {}).get("rpc-version") == 17,
                   "BusyBox httpd passes X-Transmission-Session-Id to the panel (409 without it or wrong, 200 with it)",
                   "%d %d %d %s" % (first.code, wrong.code, right.code, right.text[:300]))
        env = dict(os.environ, TR_AUTH=self.auth)  # never on a command line

        def remote(*args):
            done = subprocess.run(["transmission-remote", base, "-ne"] + list(args), capture_output=True, text=True,
                                  env=env, timeout=120)
            return done.returncode, done.stdout + done.stderr

        code, listing = remote("-l")
        self.check(code == 0 and FEED_NAME in listing, "transmission-remote lists the torrents through BusyBox httpd",
                   listing[-600:])
        content = os.path.join(self.seeds, "Remote Added.bin")
        make_content(content, 256 * 1024, "remote")
        torrent = os.path.join(self.served, "remote.torrent")
        with open(torrent, "wb") as f:
            f.write(make_torrent(content))
        code, added = remote("-a", torrent)
        self.check(code == 0 and '"success"' in added and "Remote Added.bin" in remote("-l")[1],
                   "transmission-remote adds a .torrent file through BusyBox httpd", added[-400:])

    def run(self):
        try:
            make_stick(self.stick, self.fs, self.on_stick)
            self.router.power_on()
            self.install()
            self.panel_basics()
            self.follow_feed()
            self.download()
            self.power_cut("after the download finished")
            self.check_back("after the download finished")
            self.check(self.guest_sha256(DATA + "/upload/_completed/" + NAME)
                       == hashlib.sha256(self.content).hexdigest(), "the file on the stick is byte-identical")
            if self.fs == "vfat":
                self.fat_limits()
            page = self.get("action=finished")
            self.check(NAME in page.text, "the finished page lists it")
            sent = self.get("action=download&filename=" + urllib.parse.quote(COMPLETED + NAME))
            self.check(sent.code == 200 and sent.body == self.content, "the download action sends it byte-identical",
                       "%d, %d bytes" % (sent.code, len(sent.body)))
            # The finished page asks first; its question posts the removal.
            form = ("action=finisheddel&filename=" + urllib.parse.quote(COMPLETED + NAME)).encode()
            page = self.get(data=form, content_type="application/x-www-form-urlencoded")
            listing = self.get("action=finished")
            self.check(page.code in (200, 302, 303) and NAME not in listing.text, "removed from the finished page",
                       "%d: %s" % (page.code, page.text[:300]))
            self.before_cut = self.status_rows()
            self.power_cut("after the removal")
            _, log = self.router.sh("cat %s/log/Deleted.txt" % DATA)
            self.check(("DEL %s%s" % (COMPLETED, NAME)) in log, "the removal's line in the deletion log on the stick",
                       log)
            code, _ = self.router.sh('[ ! -e "%s/upload/_completed/%s" ]' % (DATA, NAME), check=False)
            self.check(code == 0, "the removed file stays removed")
            # The removed download's torrent comes back failed (its file is
            # gone), never downloading it again.
            self.check_back("after the removal", dict(self.before_cut, **{NAME: ("failed", "0.00")}))
            self.upgrade()
            self.remote_control()
            if self.ipks:
                self.ipk_upgrade()
        except Exception:  # noqa: BLE001 - every failure is reported with the console's end
            self.check(False, "the story ran to its end", traceback.format_exc())
        finally:
            if self.failed:
                if self.router.process:
                    try:
                        print("--- fenlowd's log:\n" + self.router.sh("tail -20 /var/tmp/fenlow/fenlowd.log", check=False)[1])
                    except (AssertionError, OSError):  # the router is gone (qemu crashed)
                        pass
                print("--- the router's console, last lines:")
                print(self.router.output[-3000:].decode("utf-8", "replace"))
            self.router.power_cut()
            self.files.close()
        return self.failed == 0


def older_ipk(ipk, work):
    """The same .ipk with a lower version: what a user has installed before
    the next release."""
    with tarfile.open(ipk) as outer:
        members = {m.name: outer.extractfile(m).read() for m in outer.getmembers()}
    folder = os.path.join(work, "older-control")
    with tarfile.open(fileobj=io.BytesIO(members["./control.tar.gz"])) as control:
        control.extractall(folder)  # our own build
    path = os.path.join(folder, "control")
    text = open(path).read()
    version = text.split("Version: ")[1].split("\n")[0]
    with open(path, "w") as f:
        f.write(text.replace("Version: " + version + "\n", "Version: " + version + "~older\n"))
    older = os.path.join(work, os.path.basename(ipk).replace(version, version + "~older"))
    repacked = os.path.join(work, "control.tar.gz")
    with tarfile.open(repacked, "w:gz") as control:
        control.add(folder, ".")
    with tarfile.open(older, "w:gz") as outer:
        for name in ("./debian-binary", "./control.tar.gz", "./data.tar.gz"):
            data = open(repacked, "rb").read() if name == "./control.tar.gz" else members[name]
            member = tarfile.TarInfo(name)
            member.size = len(data)
            member.mode = 0o644
            outer.addfile(member, io.BytesIO(data))
    return older


def main():
    if len(sys.argv) not in (6, 7):
        sys.exit(__doc__)
    story = Story(*sys.argv[1:])
    story.run()
    if story.failed and story.router.crashed:
        # qemu's own crash in libslirp says nothing of the product: once more.
        print("qemu crashed (SIGSEGV, libslirp): the story runs once more", flush=True)
        story = Story(*sys.argv[1:])
        story.run()
    print("%d passed, %d failed" % (story.passed, story.failed))
    sys.exit(0 if story.failed == 0 else 1)


if __name__ == "__main__":
    main()
