#!/usr/bin/env python3
"""Writes src/link_order.txt and src/link_order_mips.txt: the functions the
panel runs for its status page (empty and with 100 torrents of the pinned
workload) and for an unknown action, its own and the C library's, on the host
as callgrind sees them and on 32-bit MIPS (the device) in the order
qemu-mipsel first runs them. The static panel is linked with lld in that
order (src/CMakeLists.txt), so that a request touches a few neighbouring
pages of the program. Run it again after changing what the status page
calls; a name that no longer exists is skipped by the linker, a function
missing from the list only costs a page.

Usage: bench/link_order.py
"""
import bisect
import os
import re
import subprocess

import request_costs
from request_costs import ROOT, SCRATCH, ReplayDaemon

ORDER = os.path.join(ROOT, "src", "link_order.txt")
DEVICE_ORDER = os.path.join(ROOT, "src", "link_order_mips.txt")
DEVICE_BUILD = os.path.join(ROOT, "build-bench-mipsel")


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


def device_panel():
    """The panel for the device, its paths in the scratch folder, its symbols kept."""
    subprocess.run(["cmake", "-S", ROOT, "-B", DEVICE_BUILD, "-DCMAKE_BUILD_TYPE=MinSizeRel",
                    "-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(ROOT, "cmake", "toolchain-mipsel-linux-gnu.cmake"),
                    "-DCMAKE_EXE_LINKER_FLAGS_MINSIZEREL=", "-DFENLOW_TESTS=OFF", "-DFENLOW_SIM=OFF",
                    "-DFENLOW_DAEMON=OFF", "-DFENLOW_SOCKET_PATH=" + request_costs.SOCKET,
                    "-DFENLOW_UPLOAD_DIR=" + request_costs.UPLOAD,
                    "-DFENLOW_COMPLETED_DIR=" + request_costs.UPLOAD + "_completed/",
                    "-DFENLOW_DELETION_LOG=" + os.path.join(SCRATCH, "Deleted.txt")],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", DEVICE_BUILD, "-j2", "--target", "fenlowdcgi"], check=True,
                   stdout=subprocess.DEVNULL)
    return os.path.join(DEVICE_BUILD, "fenlowdcgi")


def device_functions(panel, env, workdir, order):
    """Appends to `order` the functions a run of the device's panel executes
    under qemu-mipsel, in the order each first runs."""
    symbols = []
    listing = subprocess.run(["mipsel-linux-gnu-nm", "-n", panel], capture_output=True, text=True, check=True)
    for line in listing.stdout.splitlines():
        parts = line.split(" ", 2)
        if len(parts) == 3 and parts[0] and parts[1] in "tTwW":
            symbols.append((int(parts[0], 16), parts[2]))
    starts = [address for address, _ in symbols]
    trace = os.path.join(SCRATCH, "qemu.log")
    subprocess.run(["qemu-mipsel", "-d", "exec,nochain", "-D", trace, panel], env=env, cwd=workdir,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, check=True)
    known = set(order)
    with open(trace) as f:
        for line in f:
            match = re.search(r"\[[0-9a-f]+/([0-9a-f]+)/", line)
            if not match:
                continue
            index = bisect.bisect_right(starts, int(match.group(1), 16)) - 1
            if index >= 0 and symbols[index][1] not in known:
                known.add(symbols[index][1])
                order.append(symbols[index][1])


def main():
    subprocess.run([os.path.join(ROOT, "scripts", "install-deps"), "valgrind", "gcc", "g++-mipsel-linux-gnu",
                    "qemu-user"], check=True)
    panel = request_costs.build()
    device = device_panel()
    helpers = request_costs.build_helpers()
    workdir = os.path.join(SCRATCH, "www")
    os.makedirs(workdir)
    subprocess.run(["cp", "-r", os.path.join(ROOT, "tmpl"), workdir], check=True)
    os.makedirs(request_costs.UPLOAD + "_completed")
    base = {"PATH": "/usr/bin:/bin", "SCRIPT_NAME": "/fenlowdcgi", "REQUEST_METHOD": "GET"}
    names, device_order = set(), []
    for count in (0, 100):
        with ReplayDaemon(helpers["replay_daemon"], count):
            names |= functions([panel], base, workdir)
            device_functions(device, base, workdir, device_order)
    unknown = dict(base, QUERY_STRING="action=x")
    names |= functions([panel], unknown, workdir)
    device_functions(device, unknown, workdir, device_order)
    with open(ORDER, "w") as f:
        f.write("".join(name + "\n" for name in sorted(names)))
    print(f"{ORDER}: {len(names)} functions")
    with open(DEVICE_ORDER, "w") as f:
        f.write("".join(name + "\n" for name in device_order))
    print(f"{DEVICE_ORDER}: {len(device_order)} functions")
    subprocess.run(["rm", "-rf", SCRATCH])


if __name__ == "__main__":
    main()
