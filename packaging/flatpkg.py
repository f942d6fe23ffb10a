#!/usr/bin/env python3
"""The parts of a macOS flat package that build-pkg.sh makes without Apple's
tools, on Linux or anywhere with Python 3 and the POSIX cksum:

    flatpkg.py payload ROOT OUT --mtime T [--xattr PATH NAME VALUE]...
        the gzip'd odc cpio archive of the tree ROOT ("Payload", "Scripts"):
        paths "./...", parents before children, names in byte order, every
        entry owned 0:0 (root:wheel, as --ownership recommended lays it),
        every time T. An extended attribute goes in an AppleDouble "._NAME"
        entry after its file, the form macOS archivers use.
    flatpkg.py bom ROOT OUT --mtime T [--xattr PATH NAME VALUE]...
        the bill of materials (BOMStore) of the same tree, as the Payload
        lays it.
    flatpkg.py lsbom BOM
        a line per path as Apple's lsbom prints them: PATH, mode in octal,
        uid/gid, then for a file its size and cksum CRC (for a link, its
        target too).
    flatpkg.py xar OUT DIR ENTRY... --time T
        the xar OUT of DIR's ENTRYs, in that order, as pkgbuild stores a
        package's parts: libarchive's bsdtar writes it (each file as it is,
        the Payload being compressed already, with its SHA-1; a SHA-1 of the
        TOC; every entry root:wheel), then it is made reproducible: the
        TOC's creation time and every entry's times become T, inode and
        device numbers the entry's id, the TOC's SHA-1 is written anew, and
        what libarchive 3.6 appends after the heap is cut off.
    flatpkg.py plist-print FILE KEY[:INDEX]...
        a value of a property list as PlistBuddy's "Print :KEY" prints it;
        exit 1 when it is missing.
    flatpkg.py package-info ROOT IDENTIFIER VERSION [SCRIPT]... --mtime T [--xattr ...]
        the component's PackageInfo, for the payload ROOT (with the same
        --xattr as its Payload) and the scripts named (preinstall,
        postinstall).
    flatpkg.py distribution ROOT IDENTIFIER VERSION COMPONENT --title T
            --architectures A --minimum M
        the product archive's Distribution, naming the component package
        COMPONENT (its folder in the archive), titled T, for the processors A
        ("arm64,x86_64") and macOS M or later, on the boot volume only.
    flatpkg.py macho FILE
        "ARCHITECTURE RELEASE" a line for each slice of the Mach-O FILE: the
        processor and the oldest macOS it runs on; exit 1 for a file that is
        no Mach-O made for macOS.
    flatpkg.py check-names ROOT [RESERVED]...
        exit 1, naming it, for a name under ROOT that is not printable UTF-8
        or that a Mac's disk, which ignores case, would lay on another name
        of its folder or, at the top, on one of RESERVED.

The Bom's layout follows the public descriptions of the BOMStore format and
what Apple-made Boms hold (tests/packaging/reference-packages): a 512-byte header; the
blocks; the block table and the named blocks BomInfo, Paths, HLIndex, VIndex
and Size64. A path's entry holds type, flags, mode, owner, mtime, size and
the cksum CRC; a Mach-O file's adds its slices (cputype, cpusubtype, size,
CRC), and an AppleDouble entry is a path only, with its file's mode. The
record of a thin (one-slice) Mach-O is inferred from the universal one's: no
Apple-made Bom here holds one.
"""

import gzip
import os
import re
import stat
import struct
import subprocess
import sys
import time
import zlib
from hashlib import sha1
from xml.sax.saxutils import escape, quoteattr


class Failure(Exception):
    pass


# --- the tree -----------------------------------------------------------------


def walk(root):
    """(relative path, absolute path, lstat) of ROOT and everything in it,
    parents first, names in byte order: "." first, then "./a", "./a/b"."""
    found = [(".", root, os.lstat(root))]

    def visit(relative, path):
        for name in sorted(os.listdir(path), key=os.fsencode):
            child, child_rel = os.path.join(path, name), relative + "/" + name
            info = os.lstat(child)
            if not (stat.S_ISREG(info.st_mode) or stat.S_ISDIR(info.st_mode)):
                raise Failure("%s: neither a file nor a folder" % child)
            found.append((child_rel, child, info))
            if stat.S_ISDIR(info.st_mode):
                visit(child_rel, child)

    visit(".", root)
    return found


def appledouble(attributes):
    """An AppleDouble file holding ATTRIBUTES (name, value bytes): a Finder
    info entry whose extended-attribute header ("ATTR") lists them, and an
    empty resource fork."""
    entries, offset = b"", 0
    names = [(name.encode() + b"\0", value) for name, value in attributes]
    table_size = sum((11 + len(name) + 3) & ~3 for name, _ in names)
    data_start = 120 + table_size
    data = b""
    for name, value in names:
        record = struct.pack(">IIHB", data_start + offset, len(value), 0, len(name)) + name
        entries += record + b"\0" * (-len(record) % 4)
        data += value
        offset += len(value)
    total = data_start + len(data)
    header = struct.pack(">II16sH", 0x00051607, 0x00020000, b"Mac OS X        ", 2)
    header += struct.pack(">III", 9, 50, total - 50) + struct.pack(">III", 2, total, 0)
    # The Finder info's 32 bytes, then 2 bytes that align the ATTR header.
    body = header + b"\0" * 34 + b"ATTR" + struct.pack(">IIII", 0, total, data_start, len(data))
    body += b"\0" * 12 + struct.pack(">HH", 0, len(names)) + entries + data
    assert len(body) == total
    return body


def entries_of(root, xattrs):
    """The archive's entries, (relative path, mode, the file's path or an
    AppleDouble entry's bytes, whether it is one), each file's AppleDouble
    entry right after it."""
    by_path = {}
    for path, name, value in xattrs:
        by_path.setdefault(os.path.normpath(path), []).append((name, value.encode()))
    listed = []
    for relative, path, info in walk(root):
        listed.append((relative, info.st_mode, path, False))
        attributes = by_path.pop(os.path.normpath(relative), None)
        if attributes:
            head, tail = relative.rsplit("/", 1)
            listed.append((head + "/._" + tail, info.st_mode, appledouble(attributes), True))
    if by_path:
        raise Failure("--xattr names no path of the tree: %s" % ", ".join(sorted(by_path)))
    return listed


def read_data(entry):
    relative, mode, source, is_double = entry
    if is_double:
        return source
    if stat.S_ISDIR(mode):
        return b""
    with open(source, "rb") as f:
        return f.read()


# --- the Payload --------------------------------------------------------------


def odc(entries, mtime):
    """The odc (POSIX.1 portable) cpio archive of ENTRIES."""
    out = []
    for inode, entry in enumerate(entries, 1):
        relative, mode = entry[0], entry[1]
        data = read_data(entry)
        if entry[3]:
            mode = stat.S_IFREG | 0o644
        name = relative.encode() + b"\0"
        nlink = 2 if stat.S_ISDIR(mode) else 1
        out.append(b"070707%06o%06o%06o%06o%06o%06o%06o%011o%06o%011o"
                   % (0, inode, mode, 0, 0, nlink, 0, mtime, len(name), len(data)))
        out += [name, data]
    out.append(b"070707%06o%06o%06o%06o%06o%06o%06o%011o%06o%011o"
               % (0, 0, 0, 0, 0, 1, 0, 0, 11, 0) + b"TRAILER!!!\0")
    return b"".join(out)


# --- the Bom ------------------------------------------------------------------


def cksum(data):
    """The POSIX cksum CRC of DATA, from the cksum program every POSIX system
    has (a loop in Python would take seconds for a sanitizer's build)."""
    done = subprocess.run(["cksum"], input=data, stdout=subprocess.PIPE, check=True)
    return int(done.stdout.split()[0])


def slices(data):
    """(cputype, cpusubtype, slice) of each architecture of a Mach-O file; []
    for any other file."""
    if data[:4] == b"\xca\xfe\xba\xbe" and len(data) >= 8:
        count = struct.unpack(">I", data[4:8])[0]
        # Java's class files share the magic; their version is never this small.
        if 0 < count < 32 and len(data) >= 8 + 20 * count:
            found = []
            for i in range(count):
                cpu, sub, offset, size, _ = struct.unpack(">iiIII", data[8 + 20 * i:28 + 20 * i])
                found.append((cpu & 0xffffffff, sub & 0xffffffff, data[offset:offset + size]))
            return found
    for magic, order in ((b"\xcf\xfa\xed\xfe", "<"), (b"\xce\xfa\xed\xfe", "<"),
                         (b"\xfe\xed\xfa\xcf", ">"), (b"\xfe\xed\xfa\xce", ">")):
        if data[:4] == magic and len(data) >= 12:
            cpu, sub = struct.unpack(order + "II", data[4:12])
            return [(cpu, sub, data)]
    return []


# The cputypes a Mac runs, by the names the Distribution's hostArchitectures
# uses (arm64e is an arm64 subtype).
ARCHITECTURES = {0x01000007: "x86_64", 0x0100000c: "arm64"}
LC_VERSION_MIN_MACOSX, LC_BUILD_VERSION, PLATFORM_MACOS = 0x24, 0x32, 1


def macho_slices(data):
    """(architecture, the macOS release it needs, as "11.0") of each slice of
    a Mach-O file made for macOS; raises Failure for anything else."""
    found = []
    for cpu, _, part in slices(data):
        if cpu not in ARCHITECTURES or part[:4] != b"\xcf\xfa\xed\xfe":
            raise Failure("a slice for cputype 0x%x, which no Mac of macOS 11 or later runs" % cpu)
        count, size = struct.unpack("<II", part[16:24])
        at, minimum = 32, None
        for _ in range(count):
            command, length = struct.unpack("<II", part[at:at + 8])
            if command == LC_BUILD_VERSION:
                platform, version = struct.unpack("<II", part[at + 8:at + 16])
                if platform != PLATFORM_MACOS:
                    raise Failure("a %s slice built for platform %d, not macOS" % (ARCHITECTURES[cpu], platform))
                minimum = version
            elif command == LC_VERSION_MIN_MACOSX:
                minimum = struct.unpack("<I", part[at + 8:at + 12])[0]
            if length < 8:
                raise Failure("a %s slice with a load command of %d bytes" % (ARCHITECTURES[cpu], length))
            at += length
        if at > 32 + size or minimum is None:
            raise Failure("a %s slice that names no macOS release" % ARCHITECTURES[cpu])
        found.append((ARCHITECTURES[cpu], "%d.%d" % (minimum >> 16, (minimum >> 8) & 0xff)))
    if not found:
        raise Failure("not a Mach-O file")
    return found


def release_key(release):
    return tuple(int(part) for part in release.split("."))


# --- the names of the payload ------------------------------------------------


def check_names(root, reserved):
    """Refuses a name under ROOT that a Mac's case-insensitive disk would lay
    on one of RESERVED (at the top) or on another name of the same folder,
    and a name that is not printable UTF-8."""
    import unicodedata

    taken = {name.casefold(): "the kit's own %s" % name for name in reserved}
    for folder, names, files in os.walk(root):
        seen = dict(taken) if folder == root else {}
        for name in sorted(names + files):
            relative = os.path.relpath(os.path.join(folder, name), root)
            try:
                text = os.fsencode(name).decode("utf-8")
            except UnicodeDecodeError:
                raise Failure("%r is not UTF-8" % relative) from None
            if any(unicodedata.category(c)[0] == "C" for c in text):
                raise Failure("%r holds a character that is not printable" % relative)
            folded = unicodedata.normalize("NFD", text).casefold()
            if folded in seen:
                raise Failure("%s lands on %s on a Mac's disk, which ignores case" % (relative, seen[folded]))
            seen[folded] = relative


# The Bom's records, each one layout for the writer and the reader alike.
# "BOMStore", version, blocks, the index's address and size, the variables'.
BOM_HEADER = struct.Struct(">8sIIIIII")
BOM_COUNT = struct.Struct(">I")  # how many entries follow (the index, the variables)
BOM_ADDRESS = struct.Struct(">II")  # an index entry: a block's address and length
BOM_VARIABLE = struct.Struct(">IB")  # a variable: its block, its name's length (the name follows)
BOM_TREE = struct.Struct(">4sIIIIB")  # "tree", version, root page, page size, paths, 0
BOM_PAGE = struct.Struct(">HHII")  # a page: leaf or index, entries, forward, backward
BOM_PAIR = struct.Struct(">II")  # a page's entry: two blocks; a path's key: its number and record
BOM_PARENT = struct.Struct(">I")  # a path's name block: its parent's number (the name follows)
# A path's entry ("PathInfo2"): type (1 file, 2 folder, 3 link), 1, flags,
# mode, uid, gid, mtime, size, 1, checksum; a link's target length and
# target follow it, a Mach-O's slices, then 8 bytes of 0.
BOM_PATH_INFO = struct.Struct(">BBHHIIIIBI")
BOM_SLICES = struct.Struct(">BI")  # 1, how many slices
BOM_SLICE = struct.Struct(">IIII")  # cputype, subtype, size, checksum


def path_record(entry, mtime, sizes):
    """A path's entry (the Bom's "PathInfo2"); counts its bytes in SIZES by
    cputype, as BomInfo wants them."""
    relative, mode, _, is_double = entry
    perm = stat.S_IMODE(mode) | stat.S_IFMT(mode)
    if is_double:
        return BOM_PATH_INFO.pack(1, 1, 0x0001, perm, 0, 0, 0, 0, 1, 0) + b"\0" * 8
    if stat.S_ISDIR(mode):
        return BOM_PATH_INFO.pack(2, 1, 0x000f, perm, 0, 0, mtime, 0, 1, 0) + b"\0" * 4
    data = read_data(entry)
    arches = slices(data)
    if not arches:
        sizes[0] = sizes.get(0, 0) + len(data)
        return BOM_PATH_INFO.pack(1, 1, 0x000f, perm, 0, 0, mtime, len(data), 1, cksum(data)) + b"\0" * 8
    flags = 0x200f if data[:4] == b"\xca\xfe\xba\xbe" else 0x100f
    record = BOM_PATH_INFO.pack(1, 1, flags, perm, 0, 0, mtime, len(data), 1, cksum(data))
    record += BOM_SLICES.pack(1, len(arches))
    for cpu, sub, part in arches:
        record += BOM_SLICE.pack(cpu, sub, len(part), cksum(part))
        sizes[cpu] = sizes.get(cpu, 0) + len(part)
    return record + b"\0" * 8


# One page of the Paths tree holds this many paths (its header, then a pair
# a path).
PATHS_PER_PAGE = (4096 - BOM_PAGE.size) // BOM_PAIR.size


def page(is_leaf, pairs, forward=0, backward=0):
    """A page of a Bom's tree: its header, then a (block, block) pair an
    entry, padded to 4096 bytes."""
    data = BOM_PAGE.pack(is_leaf, len(pairs), forward, backward)
    data += b"".join(BOM_PAIR.pack(a, b) for a, b in pairs)
    return data + b"\0" * (4096 - len(data))


def paths_tree(keyed, root, block, blocks):
    """The Paths tree of KEYED ((sort key, entry block, name block), sorted),
    its root page in the block ROOT. One leaf page holds PATHS_PER_PAGE paths;
    more make a chain of leaves, linked forward and backward, under an index
    page (one (leaf, the leaf's last name) pair a leaf; inferred from the
    public descriptions: no Apple-made Bom here has more than one leaf).
    Each leaf after the first is written twice, in two blocks in a row: npm's
    lsbom 1.0.1 follows a forward link one block too far, and the copy is the
    page it finds there; a reader that follows the link as written never
    meets the copy."""
    chunks = [keyed[i:i + PATHS_PER_PAGE] for i in range(0, len(keyed), PATHS_PER_PAGE)] or [[]]
    if len(chunks) == 1:
        blocks[root] = page(1, [(key, value) for _, key, value in chunks[0]])
        return
    if len(chunks) > PATHS_PER_PAGE:
        raise Failure("%d paths: more than one index page of the Bom's tree would hold" % len(keyed))
    leaves = []
    for number in range(len(chunks)):
        leaves.append(block(b""))
        if number:
            block(b"")
    for number, chunk in enumerate(chunks):
        forward = leaves[number + 1] if number + 1 < len(leaves) else 0
        backward = leaves[number - 1] if number else 0
        data = page(1, [(key, value) for _, key, value in chunk], forward, backward)
        blocks[leaves[number]] = data
        if number:
            blocks[leaves[number] + 1] = data
    blocks[root] = page(0, [(leaf, chunk[-1][2]) for leaf, chunk in zip(leaves, chunks)])


def bom(entries, mtime):
    blocks = [b""]

    def block(data):
        blocks.append(data)
        return len(blocks) - 1

    def tree(page_size, count=0, leaf=None):
        page = leaf if leaf is not None else BOM_PAGE.pack(1, 0, 0, 0)
        holder = block(b"")
        page_block = block(page + b"\0" * (page_size - len(page)))
        blocks[holder] = BOM_TREE.pack(b"tree", 1, page_block, page_size, count, 0)
        return holder

    info = block(b"")
    paths = block(b"")
    root = block(b"")
    hl_index = tree(4096)
    v_index = block(b"")
    blocks[v_index] = struct.pack(">IIIB", 1, tree(128), 0, 0)
    size64 = tree(4096)

    ids, keyed, sizes = {}, [], {}
    for number, entry in enumerate(entries, 1):
        relative = entry[0]
        parent, name = (0, ".") if relative == "." else (ids[relative.rsplit("/", 1)[0]], relative.rsplit("/", 1)[1])
        ids[relative] = number
        record = block(path_record(entry, mtime, sizes))
        file_block = block(BOM_PARENT.pack(parent) + name.encode() + b"\0")
        key = block(BOM_PAIR.pack(number, record))
        keyed.append(((parent, name.encode()), key, file_block))
    keyed.sort()
    paths_tree(keyed, root, block, blocks)
    blocks[paths] = BOM_TREE.pack(b"tree", 1, root, 4096, len(entries), 0)
    counted = sorted(sizes.items()) if sizes else [(0, 0)]
    blocks[info] = struct.pack(">III", 1, len(entries) + 1, len(counted)) + b"".join(
        struct.pack(">IIII", cpu, 0, size, 0) for cpu, size in counted)

    body, table = b"", []
    for data in blocks[1:]:
        table.append((512 + len(body), len(data)))
        body += data
    names = [(b"BomInfo", info), (b"Paths", paths), (b"HLIndex", hl_index),
             (b"VIndex", v_index), (b"Size64", size64)]
    variables = BOM_COUNT.pack(len(names)) + b"".join(
        BOM_VARIABLE.pack(index, len(name)) + name for name, index in names)
    index = BOM_COUNT.pack(len(blocks)) + BOM_ADDRESS.pack(0, 0)
    index += b"".join(BOM_ADDRESS.pack(address, length) for address, length in table)
    index += BOM_COUNT.pack(0)
    variables_at = 512 + len(body)
    index_at = variables_at + len(variables)
    header = BOM_HEADER.pack(b"BOMStore", 1, len(blocks) - 1, index_at, len(index), variables_at,
                             len(variables))
    return header + b"\0" * (512 - len(header)) + body + variables + index


def bom_records(data):
    """(path, its entry's bytes) of each path of a Bom, in the order of its
    Paths tree."""
    magic, _, _, index_at, _, variables_at, _ = BOM_HEADER.unpack_from(data)
    if magic != b"BOMStore":
        raise Failure("not a Bom (no BOMStore header)")
    count = BOM_COUNT.unpack_from(data, index_at)[0]
    table = [BOM_ADDRESS.unpack_from(data, index_at + BOM_COUNT.size + BOM_ADDRESS.size * i)
             for i in range(count)]

    def at(number):
        if not 0 < number < len(table):
            raise Failure("a Bom block %d that its table lacks" % number)
        address, length = table[number]
        if address + length > len(data):
            raise Failure("a Bom block %d past the end of the file" % number)
        return data[address:address + length]

    variables = {}
    p = variables_at + BOM_COUNT.size
    for _ in range(BOM_COUNT.unpack_from(data, variables_at)[0]):
        number, length = BOM_VARIABLE.unpack_from(data, p)
        p += BOM_VARIABLE.size
        variables[data[p:p + length].decode()] = number
        p += length
    if "Paths" not in variables:
        raise Failure("a Bom without Paths")
    magic, _, page, _, _, _ = BOM_TREE.unpack_from(at(variables["Paths"]))
    if magic != b"tree":
        raise Failure("a Bom whose Paths is no tree")
    node = at(page)
    while BOM_PAGE.unpack_from(node)[0] == 0:
        node = at(BOM_PAIR.unpack_from(node, BOM_PAGE.size)[0])
    names, found = {}, []
    while True:
        _, entries, forward, _ = BOM_PAGE.unpack_from(node)
        for i in range(entries):
            key, value = BOM_PAIR.unpack_from(node, BOM_PAGE.size + BOM_PAIR.size * i)
            number, record_block = BOM_PAIR.unpack_from(at(key))
            file_block = at(value)
            parent = BOM_PARENT.unpack_from(file_block)[0]
            name = file_block[BOM_PARENT.size:].split(b"\0", 1)[0].decode()
            names[number] = name if parent == 0 else names[parent] + "/" + name
            found.append((names[number], at(record_block)))
        if forward == 0:
            return found
        node = at(forward)


def read_bom(data):
    """(path, type, mode, uid, gid, size, crc, link target) of each path of a Bom,
    in the order of its Paths tree."""
    found = []
    for path, record in bom_records(data):
        kind, _, _, mode, uid, gid, _, size, _, crc = BOM_PATH_INFO.unpack_from(record)
        target = None
        if kind == 3:
            length = BOM_COUNT.unpack_from(record, BOM_PATH_INFO.size)[0]
            at = BOM_PATH_INFO.size + BOM_COUNT.size
            target = record[at:at + length].split(b"\0", 1)[0].decode()
        found.append((path, kind, mode, uid, gid, size, crc, target))
    return found


def lsbom_lines(data):
    lines = []
    for path, kind, mode, uid, gid, size, crc, target in read_bom(data):
        fields = [path, "%o" % mode, "%d/%d" % (uid, gid)]
        if kind == 1:
            fields += [str(size), str(crc)]
        elif kind == 3:
            fields += [str(size), str(crc), target]
        lines.append("\t".join(fields))
    return lines


# --- the xar ------------------------------------------------------------------


def write_xar(out, folder, entries, when):
    # -n: no recursion, so that the entries' order is the one given.
    subprocess.run(["bsdtar", "--format", "xar", "--options",
                    "xar:compression=none,xar:checksum=sha1,xar:toc-checksum=sha1",
                    "--uid", "0", "--gid", "0", "--uname", "root", "--gname", "wheel",
                    "-n", "-cf", os.path.abspath(out)] + entries, cwd=folder, check=True)
    settle_xar(out, when)


def settle_xar(path, when):
    with open(path, "rb") as f:
        data = f.read()
    magic, header_size, version, toc_length, toc_size, algorithm = struct.unpack(">4sHHQQI", data[:28])
    if magic != b"xar!" or algorithm != 1:
        raise Failure("%s: not a xar with a SHA-1 TOC checksum" % path)
    toc = zlib.decompress(data[header_size:header_size + toc_length]).decode()
    heap = data[header_size + toc_length:]
    # The TOC's checksum is rewritten where libarchive puts it: the heap's
    # first 20 bytes.
    if not re.search(r"<checksum style=\"sha1\">\s*<offset>0</offset>\s*<size>20</size>", toc):
        raise Failure("%s: its TOC's checksum is not the heap's first 20 bytes" % path)
    stamp = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(when))
    toc = re.sub(r"<creation-time>[^<]*</creation-time>", "<creation-time>%s</creation-time>" % stamp, toc)
    toc = re.sub(r"<(ctime|mtime|atime)>[^<]*</\1>", lambda m: "<%s>%sZ</%s>" % (m[1], stamp, m[1]), toc)

    def renumber(match):
        file_id = match[1]
        body = re.sub(r"<inode>[^<]*</inode>", "<inode>%s</inode>" % file_id, match[2], count=1)
        body = re.sub(r"<deviceno>[^<]*</deviceno>", "<deviceno>0</deviceno>", body, count=1)
        return '<file id="%s">%s' % (file_id, body)

    toc = re.sub(r'<file id="(\d+)">((?:(?!<file ).)*)', renumber, toc, flags=re.S)
    end = 20
    for match in re.finditer(r"<data>(.*?)</data>", toc, flags=re.S):
        offset = int(re.search(r"<offset>(\d+)</offset>", match[1])[1])
        length = int(re.search(r"<length>(\d+)</length>", match[1])[1])
        end = max(end, offset + length)
    if end > len(heap):
        raise Failure("%s: the TOC names data past the end of the heap" % path)
    packed = zlib.compress(toc.encode(), 9)
    out = struct.pack(">4sHHQQI", b"xar!", 28, version, len(packed), len(toc.encode()), 1)
    out += packed + sha1(packed).digest() + heap[20:end]
    with open(path, "wb") as f:
        f.write(out)


# --- the property list --------------------------------------------------------


def plist_print(path, key):
    import plistlib

    with open(path, "rb") as f:
        value = plistlib.load(f)
    for part in key.lstrip(":").split(":"):
        if isinstance(value, dict) and part in value:
            value = value[part]
        elif isinstance(value, list) and part.isdigit() and int(part) < len(value):
            value = value[int(part)]
        else:
            sys.stderr.write('Print: Entry, ":%s", Does Not Exist\n' % key.lstrip(":"))
            return 1
    # Data is printed as its bytes, whatever they are: they go out as they
    # came in.
    sys.stdout.buffer.write((buddy_form(value, "") + "\n").encode("utf-8", "surrogateescape"))
    return 0


def buddy_form(value, indent):
    """VALUE as PlistBuddy prints it: scalars bare, arrays and dictionaries
    as "Array {" or "Dict {" blocks indented by four spaces."""
    inner = indent + "    "
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, list):
        return "Array {\n%s%s}" % ("".join(inner + buddy_form(item, inner) + "\n" for item in value), indent)
    if isinstance(value, dict):
        return "Dict {\n%s%s}" % ("".join("%s%s = %s\n" % (inner, name, buddy_form(item, inner))
                                          for name, item in value.items()), indent)
    if isinstance(value, bytes):
        return value.decode("utf-8", "surrogateescape")
    return str(value)


# --- the XML ------------------------------------------------------------------


def package_info(identifier, version, files, kbytes, scripts):
    """PackageInfo, in the layout pkgbuild writes for a root-owned, not
    relocatable component installed at /."""
    lines = ['<?xml version="1.0" encoding="utf-8"?>',
             '<pkg-info overwrite-permissions="true" relocatable="false" identifier=%s '
             'postinstall-action="none" version=%s format-version="2" '
             'generator-version="quellmark build-pkg.sh" install-location="/" auth="root">'
             % (quoteattr(identifier), quoteattr(version)),
             '    <payload numberOfFiles="%d" installKBytes="%d"/>' % (files, kbytes),
             "    <bundle-version/>", "    <upgrade-bundle/>", "    <update-bundle/>",
             "    <atomic-update-bundle/>", "    <strict-identifier/>", "    <relocate/>"]
    if scripts:
        lines.append("    <scripts>")
        lines += ['        <%s file="./%s"/>' % (name, name) for name in scripts]
        lines.append("    </scripts>")
    else:
        lines.append("    <scripts/>")
    return "\n".join(lines + ["</pkg-info>", ""])


def distribution(identifier, version, component, kbytes, title, architectures, minimum):
    """Distribution, in the layout productbuild writes for one component
    package, with what a Mac's Installer checks before any script runs: the
    processors it runs on natively (ARCHITECTURES), the oldest macOS it
    installs on (MINIMUM) and the boot volume only."""
    ident, ver = quoteattr(identifier), quoteattr(version)
    return "\n".join([
        '<?xml version="1.0" encoding="utf-8"?>',
        '<installer-gui-script minSpecVersion="2">',
        "    <title>%s</title>" % escape(title),
        "    <pkg-ref id=%s>" % ident,
        "        <bundle-version/>",
        "    </pkg-ref>",
        '    <options customize="never" require-scripts="false" hostArchitectures=%s/>'
        % quoteattr(architectures),
        '    <domains enable_anywhere="false" enable_currentUserHome="false" enable_localSystem="true"/>',
        "    <volume-check>",
        "        <allowed-os-versions>",
        "            <os-version min=%s/>" % quoteattr(minimum),
        "        </allowed-os-versions>",
        "    </volume-check>",
        "    <choices-outline>",
        '        <line choice="default">',
        "            <line choice=%s/>" % ident,
        "        </line>",
        "    </choices-outline>",
        '    <choice id="default"/>',
        '    <choice id=%s visible="false">' % ident,
        "        <pkg-ref id=%s/>" % ident,
        "    </choice>",
        '    <pkg-ref id=%s version=%s onConclusion="none" installKBytes="%d">#%s</pkg-ref>'
        % (ident, ver, kbytes, escape(component)),
        "    <product id=%s version=%s/>" % (ident, ver),
        "</installer-gui-script>", ""])


def install_kbytes(root):
    """The kilobytes the payload ROOT takes in 4 KiB blocks, as PackageInfo
    and the Distribution state them."""
    found = walk(root)
    return 4 * sum((info.st_size + 4095) // 4096 for _, _, info in found if stat.S_ISREG(info.st_mode))


# --- the command line ---------------------------------------------------------


def parser():
    import argparse

    top = argparse.ArgumentParser(prog="flatpkg.py", description="The parts of a macOS flat package.")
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
    command("lsbom", "BOM")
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
    if command in ("payload", "bom"):
        entries = entries_of(given.ROOT, given.xattr)
        if command == "payload":
            write(given.OUT, gzip.compress(odc(entries, given.mtime), 9, mtime=0))
        else:
            write(given.OUT, bom(entries, given.mtime))
    elif command == "lsbom":
        with open(given.BOM, "rb") as f:
            for line in lsbom_lines(f.read()):
                print(line)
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
        sys.stderr.write("flatpkg.py: %s\n" % error)
        sys.exit(1)
