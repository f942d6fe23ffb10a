#!/usr/bin/env python3
"""The parts of a macOS flat package that build-pkg.sh makes without Apple's
tools, on Linux or anywhere with Python 3 and the POSIX cksum; the formats
are the modules of formats/ beside this file:

    pkgparts.py payload ROOT OUT --mtime T [--xattr PATH NAME VALUE]...
        the gzip'd odc cpio archive of the tree ROOT ("Payload", "Scripts"):
        paths "./...", parents before children, names in byte order, every
        entry owned 0:0, every time T. An extended attribute goes in an
        AppleDouble "._NAME" entry after its file, the form macOS archivers
        use.
    pkgparts.py bom ROOT OUT --mtime T [--xattr PATH NAME VALUE]...
        the bill of materials of the same tree, as the Payload lays it.
    pkgparts.py xar OUT DIR ENTRY... --time T
        the xar OUT of DIR's ENTRYs, in that order, as pkgbuild stores a
        package's parts, every time T.
    pkgparts.py plist-print FILE KEY[:INDEX]...
        a value of a property list as PlistBuddy's "Print :KEY" prints it;
        exit 1 when it is missing.
    pkgparts.py package-info ROOT IDENTIFIER VERSION [SCRIPT]... --mtime T [--xattr ...]
        the component's PackageInfo, for the payload ROOT (with the same
        --xattr as its Payload) and the scripts named (preinstall,
        postinstall).
    pkgparts.py distribution ROOT IDENTIFIER VERSION COMPONENT --title T
            --architectures A --minimum M
        the product archive's Distribution, naming the component package
        COMPONENT (its folder in the archive), titled T, for the processors A
        ("arm64,x86_64") and macOS M or later, on the boot volume only.
    pkgparts.py macho FILE
        "ARCHITECTURE RELEASE" a line for each slice of the Mach-O FILE: the
        processor and the oldest macOS it runs on; exit 1 for a file that is
        no Mach-O made for macOS.
    pkgparts.py check-names ROOT [RESERVED]...
        exit 1, naming it, for a name under ROOT that is not printable UTF-8
        or that a Mac's disk, which ignores case, would lay on another name
        of its folder or, at the top, on one of RESERVED.

Any fault: "pkgparts.py: WHAT" on standard error, exit 1.
"""

import argparse
import os
import struct
import subprocess
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from formats import Failure  # noqa: E402
from formats.bom import bom  # noqa: E402
from formats.cpio import payload  # noqa: E402
from formats.distribution import distribution  # noqa: E402
from formats.macho import macho_slices  # noqa: E402
from formats.package_info import package_info  # noqa: E402
from formats.plist import plist_print  # noqa: E402
from formats.tree import check_names, entries_of, install_kbytes  # noqa: E402
from formats.xar import write_xar  # noqa: E402


def parser():
    top = argparse.ArgumentParser(prog="pkgparts.py", description="The parts of a macOS flat package.")
    commands = top.add_subparsers(dest="command", required=True, metavar="COMMAND")

    def command(name, *words, xattrs=False, **options):
        sub = commands.add_parser(name)
        for word in words:
            sub.add_argument(word)
        for option, kind in options.items():
            sub.add_argument("--" + option.replace("_", "-"), required=True, type=kind)
        if xattrs:
            sub.add_argument("--xattr", nargs=3, action="append", default=[],
                             metavar=("PATH", "NAME", "VALUE"))
        return sub

    command("payload", "ROOT", "OUT", xattrs=True, mtime=int)
    command("bom", "ROOT", "OUT", xattrs=True, mtime=int)
    xar = command("xar", "OUT", "DIR", time=int)
    xar.add_argument("ENTRY", nargs="+")
    command("plist-print", "FILE", "KEY")
    info = command("package-info", "ROOT", "IDENTIFIER", "VERSION", xattrs=True, mtime=int)
    info.add_argument("SCRIPT", nargs="*")
    command("distribution", "ROOT", "IDENTIFIER", "VERSION", "COMPONENT", title=str,
            architectures=str, minimum=str)
    command("macho", "FILE")
    names = command("check-names", "ROOT")
    names.add_argument("RESERVED", nargs="*")
    return top


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def main(args):
    given = parser().parse_args(args)
    command = given.command
    if command == "payload":
        write(given.OUT, payload(entries_of(given.ROOT, given.xattr), given.mtime))
    elif command == "bom":
        write(given.OUT, bom(entries_of(given.ROOT, given.xattr), given.mtime))
    elif command == "xar":
        write_xar(given.OUT, given.DIR, given.ENTRY, given.time)
    elif command == "plist-print":
        return plist_print(given.FILE, given.KEY)
    elif command == "package-info":
        files = len(entries_of(given.ROOT, given.xattr))
        sys.stdout.write(package_info(given.IDENTIFIER, given.VERSION, files, install_kbytes(given.ROOT),
                                      given.SCRIPT))
    elif command == "distribution":
        sys.stdout.write(distribution(given.IDENTIFIER, given.VERSION, given.COMPONENT,
                                      install_kbytes(given.ROOT), given.title, given.architectures,
                                      given.minimum))
    elif command == "macho":
        with open(given.FILE, "rb") as f:
            for architecture, release in macho_slices(f.read()):
                print(architecture, release)
    elif command == "check-names":
        check_names(given.ROOT, given.RESERVED)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except (Failure, OSError, ValueError, KeyError, struct.error, zlib.error,
            subprocess.CalledProcessError) as error:
        sys.stderr.write("pkgparts.py: %s\n" % error)
        sys.exit(1)
