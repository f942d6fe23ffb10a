"""Mach-O files: the slices of a thin or universal binary, and the processor
and oldest macOS release of each."""

import struct

from . import Failure

FAT_MAGIC = b"\xca\xfe\xba\xbe"
FAT_HEADER = struct.Struct(">I")  # after the magic: how many slices
FAT_ARCH = struct.Struct(">iiIII")  # cputype, cpusubtype, offset, size, alignment
MH_MAGIC_64 = b"\xcf\xfa\xed\xfe"
# The 64-bit header after the magic: cputype, cpusubtype, filetype, the load
# commands' count and size, flags, reserved.
MACH_HEADER_64 = struct.Struct("<IIIIIII")
LOAD_COMMAND = struct.Struct("<II")  # command, its length
LC_VERSION_MIN_MACOSX, LC_BUILD_VERSION, PLATFORM_MACOS = 0x24, 0x32, 1

# The cputypes a Mac runs, by the names the Distribution's hostArchitectures
# uses (arm64e is an arm64 subtype).
ARCHITECTURES = {0x01000007: "x86_64", 0x0100000c: "arm64"}


def slices(data):
    """(cputype, cpusubtype, slice) of each architecture of a Mach-O file; []
    for any other file."""
    if data[:4] == FAT_MAGIC and len(data) >= 8:
        count = FAT_HEADER.unpack_from(data, 4)[0]
        # Java's class files share the magic; their version is never this small.
        if 0 < count < 32 and len(data) >= 8 + FAT_ARCH.size * count:
            found = []
            for i in range(count):
                cpu, sub, offset, size, _ = FAT_ARCH.unpack_from(data, 8 + FAT_ARCH.size * i)
                found.append((cpu & 0xffffffff, sub & 0xffffffff, data[offset:offset + size]))
            return found
    for magic, order in ((b"\xcf\xfa\xed\xfe", "<"), (b"\xce\xfa\xed\xfe", "<"),
                         (b"\xfe\xed\xfa\xcf", ">"), (b"\xfe\xed\xfa\xce", ">")):
        if data[:4] == magic and len(data) >= 12:
            cpu, sub = struct.unpack(order + "II", data[4:12])
            return [(cpu, sub, data)]
    return []


def is_universal(data):
    return data[:4] == FAT_MAGIC


def macho_slices(data):
    """(architecture, the macOS release it needs, as "11.0") of each slice of
    a Mach-O file made for macOS; raises Failure for anything else."""
    found = []
    for cpu, _, part in slices(data):
        if cpu not in ARCHITECTURES or part[:4] != MH_MAGIC_64:
            raise Failure("a slice for cputype 0x%x, which no Mac of macOS 11 or later runs" % cpu)
        count, size = MACH_HEADER_64.unpack_from(part, 4)[3:5]
        at, minimum = 4 + MACH_HEADER_64.size, None
        for _ in range(count):
            command, length = LOAD_COMMAND.unpack_from(part, at)
            if command == LC_BUILD_VERSION:
                platform, version = struct.unpack_from("<II", part, at + LOAD_COMMAND.size)
                if platform != PLATFORM_MACOS:
                    raise Failure("a %s slice built for platform %d, not macOS" % (ARCHITECTURES[cpu], platform))
                minimum = version
            elif command == LC_VERSION_MIN_MACOSX:
                minimum = struct.unpack_from("<I", part, at + LOAD_COMMAND.size)[0]
            if length < LOAD_COMMAND.size:
                raise Failure("a %s slice with a load command of %d bytes" % (ARCHITECTURES[cpu], length))
            at += length
        if at > 4 + MACH_HEADER_64.size + size or minimum is None:
            raise Failure("a %s slice that names no macOS release" % ARCHITECTURES[cpu])
        found.append((ARCHITECTURES[cpu], "%d.%d" % (minimum >> 16, (minimum >> 8) & 0xff)))
    if not found:
        raise Failure("not a Mach-O file")
    return found
