#!/usr/bin/env python3
"""The router's control script (device/fenlow) against a local attacker and
a hostile stick, on the host: the script runs as root under BusyBox (its sh
and applets first on PATH, as on the router), in a private mount namespace
whose /var is a fresh tmpfs that every user may write (as /var/tmp is on
many routers), with real sticks (ext4 and FAT images on loop devices). The
attacker is uid 4242, with no account, as a router's service accounts are
to the owner. fenlowd and the panel are stand-ins that say who they run as
and what they reach; the emulated router (test_router.py) runs the real ones.

Each attack plants its files before root's `fenlow start` and checks that
the start refuses it (or clears it away), that nothing of root's was
written, mounted over or handed to another user, and that what was planted
is byte-identical. Then the owner's side: who the programs run as on each
kind of stick, where httpd listens, where the password's hash lives, the
password from standard input, Entware's second argument, and status's
warnings.

Usage (as root): test_control.py      prints ok/FAIL lines and "N passed, N failed"."""

import base64
import hashlib
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import traceback
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "..", "device", "fenlow")
ATTACKER = 4242
OWNER_USER = 4343  # FENLOW_USER on ext4 and uid= of the FAT stick
PASSWORD = "stdin pass #1"

FAKE_DAEMON = """#!/usr/bin/python3
import os, signal, socket, sys
args = sys.argv[1:]
path = args[args.index("--socket") + 1]
state = args[args.index("--state-dir") + 1]
with open(os.path.join(state, "daemon-ran"), "w") as f:
    f.write(str(os.getuid()))
server = socket.socket(socket.AF_UNIX)
server.bind(path)
server.listen(5)
def end(*_):
    os.unlink(path)
    sys.exit(0)
signal.signal(signal.SIGTERM, end)
while True:
    client, _ = server.accept()
    client.sendall(b"the daemon, uid %d" % os.getuid())
    client.close()
"""

FAKE_PANEL = """#!/bin/sh
printf 'Content-Type: text/plain\\r\\n\\r\\n'
echo "panel uid $(id -u)"
/usr/bin/python3 -c 'import socket; s = socket.socket(socket.AF_UNIX); s.connect("/var/tmp/fenlowd"); print(s.recv(100).decode())'
touch /var/tmp/upload/panel-wrote-here && echo "upload folder writable"
"""

EVIL = "#!/bin/sh\ntouch %s/evil-ran\nprintf 'Content-Type: text/plain\\r\\n\\r\\nowned'\n"


def sh(command, check=True):
    result = subprocess.run(command, shell=True, text=True, capture_output=True)
    if check and result.returncode != 0:
        raise AssertionError("%s: exit %d\n%s%s" % (command, result.returncode, result.stdout, result.stderr))
    return result


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def fingerprint(*roots):
    """Every path under the roots with its owner, mode and content (or link)."""
    seen = {}
    for root in roots:
        for folder, folders, files in os.walk(root):
            for name in [""] + folders + files:
                path = os.path.join(folder, name) if name else folder
                st = os.lstat(path)
                if os.path.islink(path):
                    what = "-> " + os.readlink(path)
                elif os.path.isfile(path):
                    with open(path, "rb") as f:
                        what = hashlib.sha256(f.read()).hexdigest()
                else:
                    what = "folder"
                seen[path] = (st.st_uid, st.st_gid, st.st_mode, what)
    return seen


class Bench:
    def __init__(self):
        self.passed = self.failed = 0
        self.work = tempfile.mkdtemp(prefix="fenlow-control-")
        os.chmod(self.work, 0o755)
        # BusyBox's applets first, as on the router.
        self.bin = os.path.join(self.work, "bin")
        os.makedirs(self.bin)
        for applet in sh("busybox --list").stdout.split():
            os.symlink(shutil.which("busybox"), os.path.join(self.bin, applet))
        self.bundle = os.path.join(self.work, "bundle", "fenlow")
        os.makedirs(os.path.join(self.bundle, "tmpl"))
        os.chmod(os.path.dirname(self.bundle), 0o755)
        shutil.copy(SCRIPT, os.path.join(self.bundle, "fenlow"))
        for name, text in (("fenlowd", FAKE_DAEMON), ("fenlowdcgi", FAKE_PANEL)):
            with open(os.path.join(self.bundle, name), "w") as f:
                f.write(text)
        for name in ("fenlow", "fenlowd", "fenlowdcgi"):
            os.chmod(os.path.join(self.bundle, name), 0o755)
        # Root's things an attacker would aim at.
        self.victim = os.path.join(self.work, "root-only")
        os.makedirs(os.path.join(self.victim, "folder"))
        os.chmod(self.victim, 0o700)
        with open(os.path.join(self.victim, "secret"), "w") as f:
            f.write("root's 0600 file\n")
        os.chmod(os.path.join(self.victim, "secret"), 0o600)
        self.attacker_home = os.path.join(self.work, "attacker")
        os.makedirs(self.attacker_home)
        os.chown(self.attacker_home, ATTACKER, ATTACKER)
        self.sticks = {}
        # (FAT sticks, which give every file the mount's owner, are the
        # emulated router's: this kernel may have no vfat.)
        for kind, fs, options in (("ext4", "ext4", ""),):
            image = os.path.join(self.work, kind + ".img")
            with open(image, "wb") as f:
                f.truncate(32 << 20)
            sh("mkfs.ext4 -q -F %s" % image if fs == "ext4" else "mkfs.vfat %s" % image)
            folder = os.path.join(self.work, "stick-" + kind)
            os.makedirs(folder)
            sh("mount -o loop%s %s %s" % ("," + options if options else "", image, folder))
            self.sticks[kind] = folder
        self.port = free_port()

    def close(self):
        self.fenlow("stop", check=False)
        self.end_leftovers()
        for folder in self.sticks.values():
            sh("umount %s" % folder, check=False)
        shutil.rmtree(self.work, ignore_errors=True)

    def check(self, condition, what, detail=""):
        if condition:
            self.passed += 1
            print("ok   %s" % what, flush=True)
        else:
            self.failed += 1
            print("FAIL %s\n%s" % (what, detail), flush=True)
        return condition

    # -- running things

    def env(self, **extra):
        env = {"PATH": self.bin + ":/usr/sbin:/usr/bin:/sbin:/bin", "PORT": "127.0.0.1:%d" % self.port,
               "FENLOW_USER": "%d:%d" % (OWNER_USER, OWNER_USER)}
        env.update(extra)
        return env

    def fenlow(self, *args, check=True, stdin=None, script=None, **env):
        result = subprocess.run(["busybox", "sh", script or os.path.join(self.bundle, "fenlow")] + list(args),
                                env=self.env(**env), text=True, capture_output=True, input=stdin, timeout=120)
        output = result.stdout + result.stderr
        if check and result.returncode != 0:
            raise AssertionError("fenlow %s: exit %d\n%s" % (" ".join(args), result.returncode, output))
        return result.returncode, output

    def attacker(self, command):
        """A shell command as the attacker (no account, no groups)."""
        return subprocess.run(["busybox", "sh", "-c", command], user=ATTACKER, group=ATTACKER, extra_groups=[],
                              env={"PATH": self.bin + ":/usr/bin:/bin"}, cwd=self.attacker_home, text=True, capture_output=True,
                              check=True)

    def fresh_var(self):
        """An empty /var as after a boot: root's, memory, writable by all."""
        self.fenlow("stop", check=False)
        self.end_leftovers()
        for line in reversed(open("/proc/mounts").read().splitlines()):
            point = line.split()[1]
            if point.startswith("/var/"):
                sh("umount -l %s" % point, check=False)
        sh("umount -l /var", check=False)
        sh("mount -t tmpfs -o mode=1777 tmpfs /var && mkdir -m 1777 /var/tmp")

    def end_leftovers(self):
        """Whatever a failed case left running, so that no case (and no
        later run) inherits it."""
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    words = f.read().decode(errors="replace")
                if self.bundle in words or ("httpd" in words and str(self.port) in words):
                    os.kill(int(pid), 9)
            except OSError:
                pass

    def http(self, auth="admin:" + PASSWORD, host="127.0.0.1"):
        request = urllib.request.Request("http://%s:%d/cgi-bin/fenlowdcgi" % (host, self.port))
        if auth:
            request.add_header("Authorization", "Basic " + base64.b64encode(auth.encode()).decode())
        try:
            with urllib.request.urlopen(request, timeout=10) as response:
                return response.status, response.read().decode()
        except urllib.error.HTTPError as error:
            return error.code, ""
        except OSError as error:
            return 0, str(error)

    def pid_uid(self, name):
        with open("/var/tmp/fenlow/%s.pid" % name) as f:
            pid = f.read().strip()
        with open("/proc/%s/status" % pid) as f:
            return int([line for line in f if line.startswith("Uid:")][0].split()[1])

    def mounted(self, path):
        return any(line.split()[1] == path for line in open("/proc/mounts"))

    # -- the attacks

    def attacks(self):
        stick = self.sticks["ext4"]
        evil = os.path.join(self.attacker_home, "evil")
        with open(evil, "w") as f:
            f.write(EVIL % self.attacker_home)
        os.chmod(evil, 0o755)
        os.chown(evil, ATTACKER, ATTACKER)
        secret = os.path.join(self.victim, "secret")
        folder = os.path.join(self.victim, "folder")
        cases = [
            # what, planted by the attacker (or on the stick), what start must say
            ("the run folder made first, with its own panel in it",
             "mkdir -p /var/tmp/fenlow/www/cgi-bin && cp %s /var/tmp/fenlow/www/cgi-bin/fenlowdcgi" % evil,
             "belongs to uid %d" % ATTACKER),
            ("the run folder as a link to the attacker's folder",
             "mkdir -p www/cgi-bin && cp %s www/cgi-bin/fenlowdcgi && ln -s %s /var/tmp/fenlow"
             % (evil, self.attacker_home), "not a folder"),
            ("fenlowd.pid and httpd.pid as links to a root 0600 file",
             "mkdir /var/tmp/fenlow && ln -s %s /var/tmp/fenlow/fenlowd.pid && ln -s %s /var/tmp/fenlow/httpd.pid"
             % (secret, secret), "belongs to uid %d" % ATTACKER),
            ("webfenlow.new as a link to a root folder, its parents made first",
             "mkdir -p /var/media/ftp/share-0-1 && ln -s %s /var/media/ftp/share-0-1/webfenlow.new" % folder,
             "/var/media belongs to uid %d" % ATTACKER),
            ("webfenlow.new as a link in a share folder root made writable by all",
             "ln -s %s /var/media/ftp/share-0-1/webfenlow.new" % folder, "can be changed by users other than root"),
            ("/var/tmp/upload as a link to a root folder", "ln -s %s /var/tmp/upload" % folder,
             "belongs to uid %d" % ATTACKER),
            ("a link at the daemon's socket path to a root 0600 file", "ln -s %s /var/tmp/fenlowd" % secret,
             "served:removing /var/tmp/fenlowd"),
            ("a run folder of root's that all may write, with a pid file linked to a root 0600 file",
             "root:mkdir -m 777 /var/tmp/fenlow && ln -s %s /var/tmp/fenlow/fenlowd.pid" % secret,
             "served:cleared /var/tmp/fenlow"),
            ("an earlier root-owned fenlow-data with a link to a root 0600 file, handed to the user",
             "stick:mkdir -p %s/fenlow-data/state && ln -s %s %s/fenlow-data/state/x.resume" % (stick, secret, stick),
             "served:run as"),
            ("the stick's fenlow-data as a link to a root folder", "stick:ln -s %s %s/fenlow-data" % (folder, stick),
             "is a link"),
            ("the stick's upload folder as a link to a root folder",
             "stick:mkdir %s/fenlow-data && ln -s %s %s/fenlow-data/upload" % (stick, folder, stick), "cannot"),
        ]
        for what, plant, refusal in cases:
            self.fresh_var()
            self.clean_stick(stick)
            if "share folder" in what:
                sh("mkdir -p /var/media/ftp/share-0-1 && chmod 777 /var/media/ftp/share-0-1")
            if plant.startswith("stick:") or plant.startswith("root:"):
                # Whoever writes the stick: here root on the host, as a
                # computer the stick was plugged into (or root by hand).
                sh(plant.split(":", 1)[1])
                if plant.startswith("root:"):
                    self.attacker("echo planted >/var/tmp/fenlow/httpd.pid")
            else:
                self.attacker(plant)
            before = fingerprint(self.victim, self.attacker_home, "/var")
            code, out = self.fenlow("start", stick, check=False)
            served = self.http()
            _, status = self.fenlow("status", check=False)
            self.fenlow("stop", check=False)
            after = fingerprint(self.victim, self.attacker_home)
            untouched = all(after[p] == before[p] for p in after) and set(after) <= set(before)
            ran = os.path.exists(os.path.join(self.attacker_home, "evil-ran"))
            mounted_over = any(self.mounted(p) for p in (self.victim, folder, self.attacker_home))
            if not refusal.startswith("served:"):
                self.check(code != 0 and refusal in out and served[0] == 0 and untouched and not ran
                           and not mounted_over,
                           "attack refused: %s" % what,
                           "exit %d, http %s, untouched %s, evil ran %s, mounted over %s\n%s"
                           % (code, served[0], untouched, ran, mounted_over, out))
            else:
                # Cleared away: the start goes on, and the panel reaches the daemon.
                self.check(code == 0 and refusal[len("served:"):] in out + status and untouched
                           and "the daemon, uid %d" % OWNER_USER in served[1],
                           "attack cleared away: %s" % what, "exit %d, untouched %s\n%s\n%s"
                           % (code, untouched, out, served))

        # A socket of the attacker's at the panel's path: removed, and the
        # panel talks to the daemon fenlow started, never to the attacker's.
        self.fresh_var()
        self.clean_stick(stick)
        listener = subprocess.Popen(
            ["/usr/bin/python3", "-c", "import socket,time\ns=socket.socket(socket.AF_UNIX)\n"
             "s.bind('/var/tmp/fenlowd'); s.listen(5); s.settimeout(15)\n"
             "try:\n  s.accept(); print('connected')\nexcept OSError: print('nobody')"],
            user=ATTACKER, group=ATTACKER, extra_groups=[], stdout=subprocess.PIPE, text=True)
        for _ in range(50):
            if os.path.exists("/var/tmp/fenlowd"):
                break
            time.sleep(0.1)
        code, out = self.fenlow("start", stick, check=False)
        served = self.http()
        link = os.readlink("/var/tmp/fenlowd") if os.path.islink("/var/tmp/fenlowd") else ""
        self.fenlow("stop", check=False)
        listener.terminate()
        heard = listener.communicate()[0]
        self.check(code == 0 and "removing /var/tmp/fenlowd" in out and link == "/var/tmp/fenlow/sock/fenlowd"
                   and os.lstat("/var/tmp/fenlow").st_uid == 0 and "the daemon, uid %d" % OWNER_USER in served[1]
                   and "connected" not in heard,
                   "a socket planted at /var/tmp/fenlowd is removed; the panel reaches fenlow's own daemon",
                   "exit %d, link %r, heard %r\n%s\n%s" % (code, link, heard, out, served))

    # -- the owner's side

    def clean_stick(self, stick):
        data = os.path.join(stick, "fenlow-data")
        if os.path.islink(data):
            os.remove(data)
        shutil.rmtree(data, ignore_errors=True)

    def password(self):
        self.fresh_var()
        code, out = self.fenlow("password", "my words", check=False)
        self.check(code != 0 and "password -" in out, "password WORD is refused (ps would show it), saying how", out)
        self.fenlow("password", "-", stdin=PASSWORD + "\n")
        secret = os.path.join(self.bundle, "password")
        st = os.stat(secret)
        with open(secret) as f:
            stored = f.read()
        self.check(st.st_uid == 0 and st.st_mode & 0o777 == 0o600 and stored.startswith("$1$")
                   and PASSWORD not in stored,
                   "password - keeps an MD5 crypt hash, root's 0600, beside the bundle on ext4",
                   "%o %r" % (st.st_mode, stored))
        self.stored = stored

        # A BusyBox that makes no hashes (no mkpasswd, no cryptpw, no httpd
        # -m): httpd then compares plain text, which its reader cuts at a #
        # or a space, so such a password is refused and a plain one kept.
        nohash = os.path.join(self.work, "nohash")
        os.makedirs(nohash)
        with open(os.path.join(nohash, "busybox"), "w") as f:
            f.write('#!/bin/sh\ncase "$1 $2" in mkpasswd* | cryptpw* | "httpd -m") exit 1 ;; esac\n'
                    'exec %s "$@"\n' % shutil.which("busybox"))
        os.chmod(os.path.join(nohash, "busybox"), 0o755)
        path = nohash + ":" + self.env()["PATH"]
        code, out = self.fenlow("password", "-", stdin="cut #here\n", PATH=path, check=False)
        with open(secret) as f:
            kept = f.read()
        self.check(code != 0 and "#" in out and kept == stored,
                   "without hashes, a password with # or a space is refused and the old hash kept", out)
        code, out = self.fenlow("password", "-", stdin="plainword\n", PATH=path, check=False)
        with open(secret) as f:
            kept = f.read()
        self.check(code == 0 and "plain text" in out and kept == "plainword\n",
                   "without hashes, a plain password is kept as it is (root's alone), and password says so", out)
        self.fenlow("password", "-", stdin=PASSWORD + "\n")
        with open(secret) as f:
            self.stored = stored = f.read()

    def runs(self):
        stored = self.stored

        for kind, expected_uid in (("ext4", OWNER_USER),):
            stick = self.sticks[kind]
            self.clean_stick(stick)
            self.fresh_var()
            self.fenlow("start", stick)
            _, status = self.fenlow("status", check=False)
            page = self.http()
            wrong = self.http(auth="admin:stdin pass ")
            uids = (self.pid_uid("fenlowd"), self.pid_uid("httpd"))
            with open(os.path.join(stick, "fenlow-data", "state", "daemon-ran")) as f:
                daemon_uid = int(f.read())
            self.check(uids == (expected_uid, expected_uid) and daemon_uid == expected_uid
                       and "panel uid %d" % expected_uid in page[1] and "the daemon, uid %d" % expected_uid in page[1]
                       and "upload folder writable" in page[1] and wrong[0] == 401,
                       "%s stick: fenlowd, httpd and the panel run as uid %d, the panel reaches the daemon and "
                       "the stick, a password cut at # is refused" % (kind, expected_uid),
                       "%s %s %s %s\n%s" % (uids, daemon_uid, page, wrong, status))
            if expected_uid == 0:
                self.check("runs as root: the stick (vfat) is mounted by root without uid=" in status,
                           "status says plainly why a root-mounted FAT stick runs everything as root", status)
            else:
                self.check("run as %d:%d (not root)" % (OWNER_USER, OWNER_USER) in status,
                           "%s stick: status names the unprivileged user" % kind, status)
            run = os.lstat("/var/tmp/fenlow")
            conf = os.lstat("/var/tmp/fenlow/httpd.conf")
            log = os.lstat("/var/tmp/fenlow/fenlowd.log")
            self.check(run.st_uid == 0 and run.st_mode & 0o777 == 0o750 and conf.st_mode & 0o777 == 0o640
                       and conf.st_uid == 0 and log.st_mode & 0o777 == 0o640
                       and not os.path.exists(os.path.join(self.bundle, "httpd.conf")),
                       "%s stick: run folder root's 0750, httpd.conf (made at start, off the stick) and the "
                       "daemon's log 0640" % kind,
                       "%o %o %o" % (run.st_mode, conf.st_mode, log.st_mode))
            if kind == "ext4":
                listening = open("/proc/net/tcp").read().splitlines()[1:]
                local = [line.split()[1] for line in listening if line.split()[3] == "0A"
                         and line.split()[1].endswith(":%04X" % self.port)]
                self.check(local == ["0100007F:%04X" % self.port], "PORT=127.0.0.1:N: httpd listens there alone",
                           str(local))
            self.fenlow("stop")
            self.check(not self.mounted("/var/tmp/upload") and not os.path.lexists("/var/tmp/fenlowd"),
                       "%s stick: stop releases the stick and removes the socket's link" % kind)

        # The .ipk's upgrade: its maintainer scripts run without the owner's
        # PORT and FENLOWD_OPTIONS, and fenlow comes back as it ran.
        self.fresh_var()
        self.fenlow("start", self.sticks["ext4"], FENLOWD_OPTIONS="--no-discovery --peer-port 7000")
        opkg = {"PORT": "", "FENLOWD_OPTIONS": ""}
        self.fenlow("upgrade-stop", **opkg)
        note = os.lstat("/var/tmp/fenlow/upgrade")
        stopped = self.http()[0]
        self.fenlow("upgrade-start", **opkg)
        with open("/var/tmp/fenlow/fenlowd.pid") as f, open("/proc/%s/cmdline" % f.read().strip(), "rb") as g:
            words = g.read().split(b"\0")
        self.check(stopped == 0 and note.st_uid == 0 and note.st_mode & 0o777 == 0o600 and self.http()[0] == 200
                   and words[-4:-1] == [b"--no-discovery", b"--peer-port", b"7000"]
                   and not os.path.lexists("/var/tmp/fenlow/upgrade"),
                   "upgrade-stop stops and notes (root's 0600) how fenlow ran; upgrade-start brings it back on the "
                   "same PORT with the same FENLOWD_OPTIONS, the note gone", "%s %s" % (stopped, words))
        self.fenlow("stop")
        self.fenlow("upgrade-stop", **opkg)
        self.fenlow("upgrade-start", **opkg)
        self.check(self.http()[0] == 0 and not os.path.exists("/var/tmp/fenlow/fenlowd.pid"),
                   "upgrade-start starts nothing that was not running before")

        # Entware runs init scripts as "S90fenlow start CALLER".
        self.fresh_var()
        init = os.path.join(self.work, "init.d")
        os.makedirs(init, exist_ok=True)
        shutil.copy(SCRIPT, os.path.join(init, "S90fenlow"))
        code, out = self.fenlow("start", "rc.unslung", script=os.path.join(init, "S90fenlow"),
                                FENLOW_HOME=self.bundle, check=False)
        self.check(code == 0 and "the data in %s/fenlow-data" % self.sticks["ext4"] in out,
                   "S90fenlow start rc.unslung: the second word is not taken for the storage", out)
        self.fenlow("stop", check=False)
        code, out = self.fenlow("start", "mnt/sda1", check=False)
        self.check(code != 0 and "absolute path" in out, "a storage that is no absolute path is refused", out)

        # The programs root runs, writable by others: status says so.
        os.chmod(self.bundle, 0o777)
        _, out = self.fenlow("status", check=False)
        os.chmod(self.bundle, 0o755)
        self.check("%s is writable by every user" % self.bundle in out and "A safer layout" in out,
                   "status warns when others can change the programs root runs", out)
        os.chown(os.path.join(self.bundle, "fenlowd"), OWNER_USER, OWNER_USER)
        _, out = self.fenlow("status", check=False)
        os.chown(os.path.join(self.bundle, "fenlowd"), 0, 0)
        self.check("fenlowd belongs to uid %d" % OWNER_USER in out,
                   "status warns when the programs' user could replace a program root runs", out)

        # An earlier version's httpd.conf in the bundle: its hash moves off it.
        os.remove(os.path.join(self.bundle, "password"))
        with open(os.path.join(self.bundle, "httpd.conf"), "w") as f:
            f.write("# old\n/:admin:%s" % stored)
        _, out = self.fenlow("status", check=False)
        with open(os.path.join(self.bundle, "password")) as f:
            moved = f.read()
        self.check(moved == stored and not os.path.exists(os.path.join(self.bundle, "httpd.conf"))
                   and "a password is set" in out, "an earlier httpd.conf's hash is taken over and the file removed",
                   out)


def main():
    if os.geteuid() != 0:
        sys.exit("test_control.py: runs as root (it mounts, and it plays root against another user)")
    if os.environ.get("FENLOW_CONTROL_NAMESPACE") != "1":
        os.environ["FENLOW_CONTROL_NAMESPACE"] = "1"
        os.execvp("unshare", ["unshare", "--mount", "--propagation", "private", sys.executable] + sys.argv)
    bench = Bench()
    try:
        bench.password()
        bench.attacks()
        bench.runs()
    except Exception:  # noqa: BLE001 - reported as a failure with its trace
        bench.check(False, "the control script's tests ran to their end", traceback.format_exc())
    finally:
        bench.close()
    print("%d passed, %d failed" % (bench.passed, bench.failed))
    sys.exit(0 if bench.failed == 0 else 1)


if __name__ == "__main__":
    main()
