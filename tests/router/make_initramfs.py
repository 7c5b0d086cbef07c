#!/usr/bin/env python3
"""Writes the emulated router's initramfs: BusyBox as its whole userland, the
kernel modules the board needs (network card, USB and disk, FAT and ext4)
with the modules they depend on, and the router's /init.

Usage: make_initramfs.py KERNEL_TREE BUSYBOX INIT OUT.cpio.gz

KERNEL_TREE is the kernel package unpacked with dpkg -x. The host needs no
kmod or cpio: dependencies come from each module's own .modinfo and the
archive is written here (cpio "newc")."""
import glob
import gzip
import os
import sys

# In load order; dependencies go before whoever needs them.
WANTED = ["pcnet32", "uhci_hcd", "ehci_pci", "usb_storage", "ata_piix",
          "crc32c_generic", "ext4", "nls_cp437", "nls_iso8859_1", "nls_utf8", "nls_ascii", "vfat"]


def module_index(tree):
    found = {}
    for path in glob.glob(os.path.join(tree, "lib/modules/*/kernel/**/*.ko"), recursive=True):
        found[os.path.basename(path)[:-3].replace("-", "_")] = path
    if not found:
        sys.exit("make_initramfs: no kernel modules under " + tree)
    return found


def depends(path):
    with open(path, "rb") as f:
        for field in f.read().split(b"\0"):
            if field.startswith(b"depends="):
                return [d.replace("-", "_") for d in field[8:].decode().split(",") if d]
    return []


def load_order(index):
    order = []

    def visit(name, depth):
        if depth > 32:
            sys.exit("make_initramfs: module dependencies nest too deep at " + name)
        if name in order:
            return
        for dep in depends(index[name]):
            visit(dep, depth + 1)
        order.append(name)

    for name in WANTED:
        visit(name, 0)
    return order


class Cpio:
    def __init__(self, out):
        self.out = out
        self.ino = 1

    def entry(self, name, mode, data=b""):
        name_bytes = name.encode() + b"\0"
        header = "070701" + "".join("%08X" % v for v in (
            self.ino, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(name_bytes), 0))
        self.ino += 1
        self.out.write(header.encode() + name_bytes)
        self.out.write(b"\0" * (-(110 + len(name_bytes)) % 4))
        self.out.write(data)
        self.out.write(b"\0" * (-len(data) % 4))

    def folder(self, name):
        self.entry(name, 0o040755)

    def file(self, name, data, mode=0o644):
        self.entry(name, 0o100000 | mode, data)

    def link(self, name, target):
        self.entry(name, 0o120777, target.encode())

    def end(self):
        self.entry("TRAILER!!!", 0)


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    tree, busybox, init, out = sys.argv[1:]
    index = module_index(tree)
    order = load_order(index)
    with open(busybox, "rb") as f:
        busybox_bytes = f.read()
    with open(init, "rb") as f:
        init_bytes = f.read()
    with gzip.open(out + ".part", "wb", compresslevel=6) as f:
        archive = Cpio(f)
        for folder in ("bin", "sbin", "usr", "usr/bin", "usr/sbin", "dev", "proc", "sys", "etc",
                       "mnt", "tmp", "var", "root", "modules"):
            archive.folder(folder)
        archive.file("bin/busybox", busybox_bytes, 0o755)
        archive.link("bin/sh", "busybox")
        archive.file("init", init_bytes, 0o755)
        for number, name in enumerate(order):
            with open(index[name], "rb") as m:
                archive.file("modules/%02d-%s.ko" % (number, name), m.read())
        archive.end()
    os.replace(out + ".part", out)
    print("initramfs: %s (modules: %s)" % (out, " ".join(order)))


main()
