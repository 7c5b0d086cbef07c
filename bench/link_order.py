#!/usr/bin/env python3
"""Writes src/link_order.txt: the functions the panel runs for its status
page (empty and with 100 torrents of the pinned workload) and for an unknown
action, its own and the C library's, as callgrind sees them. The static panel
is linked with lld in that order (src/CMakeLists.txt), so that a request
touches a few neighbouring pages of the program. Run it again after changing
what the status page calls; a name that no longer exists is skipped by the
linker, a function missing from the list only costs a page.

Usage: bench/link_order.py
"""
import os
import re
import subprocess

import request_costs
from request_costs import ROOT, SCRATCH, ReplayDaemon

ORDER = os.path.join(ROOT, "src", "link_order.txt")


def functions(command, env, workdir):
    """The (mangled) names of every function a run of `command` executed."""
    out = os.path.join(SCRATCH, "callgrind.out")
    subprocess.run(["valgrind", "--tool=callgrind", "--demangle=no", "--callgrind-out-file=" + out] + command,
                   env=env, cwd=workdir, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=True)
    names = set()
    with open(out) as f:
        for line in f:
            match = re.match(r"c?fn=\(\d+\) (\S+)", line)
            if match:
                name = match.group(1).split("'")[0]  # callgrind marks recursion levels as name'2
                if not name.startswith("0x") and name != "(below":
                    names.add(name)
    return names


def main():
    subprocess.run([os.path.join(ROOT, "scripts", "install-deps"), "valgrind", "gcc"], check=True)
    panel = request_costs.build()
    helpers = request_costs.build_helpers()
    workdir = os.path.join(SCRATCH, "www")
    os.makedirs(workdir)
    subprocess.run(["cp", "-r", os.path.join(ROOT, "tmpl"), workdir], check=True)
    os.makedirs(request_costs.UPLOAD + "_completed")
    base = {"PATH": "/usr/bin:/bin", "SCRIPT_NAME": "/fenlowdcgi", "REQUEST_METHOD": "GET"}
    names = functions([panel], dict(base, QUERY_STRING="action=x"), workdir)
    for count in (0, 100):
        with ReplayDaemon(helpers["replay_daemon"], count):
            names |= functions([panel], base, workdir)
    with open(ORDER, "w") as f:
        f.write("".join(name + "\n" for name in sorted(names)))
    print(f"{ORDER}: {len(names)} functions")
    subprocess.run(["rm", "-rf", SCRATCH])


if __name__ == "__main__":
    main()
