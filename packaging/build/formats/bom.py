"""The bill of materials (BOMStore) of a component package: what the
Installer lays, and what pkgutil --files lists after it.

The layout follows the public descriptions of the BOMStore format and what
Apple-made Boms hold (tests/packaging/reference-packages): a 512-byte
header; the blocks; the named blocks BomInfo, Paths, HLIndex, VIndex and
Size64; the block table. A path's entry holds type, flags, mode, owner,
mtime, size and the cksum CRC; a Mach-O file's adds its slices (cputype,
cpusubtype, size, CRC), and an AppleDouble entry is a path only, with its
file's mode. The record of a thin (one-slice) Mach-O is inferred from the
universal one's: no Apple-made Bom here holds one.

The Paths tree of more paths than one leaf holds is laid as bomutils'
mkbom lays it (mkbom.cpp, write_bom): leaves of at most LEAF_PATHS paths in
a chain, each one's forward link the next leaf's block and its backward
link the one before's, each page in one block only; above them one index
page, a pair a leaf: the leaf's block, then the block of its last path's
name. The apple-bom crate's builder links its leaves forward the same way,
and real Macs install both writers' Boms.
"""

import stat
import struct
import subprocess

from . import Failure
from .macho import is_universal, slices
from .tree import read_data

# "BOMStore", version, blocks, the block table's address and size, the
# named blocks' address and size.
BOM_HEADER = struct.Struct(">8sIIIIII")
BOM_HEADER_SIZE = 512
BOM_COUNT = struct.Struct(">I")  # how many entries follow (the block table, the names)
BOM_ADDRESS = struct.Struct(">II")  # a block table's entry: a block's address and length
BOM_VARIABLE = struct.Struct(">IB")  # a named block: its block, its name's length (the name follows)
BOM_TREE = struct.Struct(">4sIIIIB")  # "tree", version, root page, page size, paths, 0
BOM_PAGE = struct.Struct(">HHII")  # a page: leaf (1) or index (0), entries, forward, backward
BOM_PAIR = struct.Struct(">II")  # a page's entry: two blocks; a path's key: its number and record
BOM_PARENT = struct.Struct(">I")  # a path's name block: its parent's number (the name follows)
# BomInfo: version, paths (with the root), entries; an entry a cputype: its
# cputype, 0, the bytes of that cputype, 0.
BOM_INFO = struct.Struct(">III")
BOM_INFO_ENTRY = struct.Struct(">IIII")
# VIndex: 1, the block of its tree, 0, 0.
BOM_VINDEX = struct.Struct(">IIIB")
# A path's entry ("PathInfo2"): type (1 file, 2 folder, 3 link), 1, flags,
# mode, uid, gid, mtime, size, 1, checksum; a Mach-O's slices follow it,
# then 8 bytes of 0 (4 for a folder).
BOM_PATH_INFO = struct.Struct(">BBHHIIIIBI")
BOM_SLICES = struct.Struct(">BI")  # 1, how many slices
BOM_SLICE = struct.Struct(">IIII")  # cputype, subtype, size, checksum
PAGE_SIZE = 4096
# mkbom's leaves hold 256 paths; a 4096-byte page would hold 510.
LEAF_PATHS = 256
FLAGS_PLAIN, FLAGS_FOLDER_OR_FILE, FLAGS_THIN, FLAGS_UNIVERSAL = 0x0001, 0x000f, 0x100f, 0x200f
TYPE_FILE, TYPE_FOLDER = 1, 2


def cksum(data):
    """The POSIX cksum CRC of DATA, from the cksum program every POSIX system
    has (a loop in Python would take seconds for a sanitizer's build)."""
    done = subprocess.run(["cksum"], input=data, stdout=subprocess.PIPE, check=True)
    return int(done.stdout.split()[0])


def path_record(entry, mtime, sizes):
    """A path's entry (the Bom's "PathInfo2"); counts its bytes in SIZES by
    cputype, as BomInfo wants them."""
    _, mode, _, is_double = entry
    perm = stat.S_IMODE(mode) | stat.S_IFMT(mode)
    if is_double:
        return BOM_PATH_INFO.pack(TYPE_FILE, 1, FLAGS_PLAIN, perm, 0, 0, 0, 0, 1, 0) + b"\0" * 8
    if stat.S_ISDIR(mode):
        return BOM_PATH_INFO.pack(TYPE_FOLDER, 1, FLAGS_FOLDER_OR_FILE, perm, 0, 0, mtime, 0, 1, 0) + b"\0" * 4
    data = read_data(entry)
    arches = slices(data)
    if not arches:
        sizes[0] = sizes.get(0, 0) + len(data)
        return BOM_PATH_INFO.pack(TYPE_FILE, 1, FLAGS_FOLDER_OR_FILE, perm, 0, 0, mtime, len(data), 1,
                                  cksum(data)) + b"\0" * 8
    flags = FLAGS_UNIVERSAL if is_universal(data) else FLAGS_THIN
    record = BOM_PATH_INFO.pack(TYPE_FILE, 1, flags, perm, 0, 0, mtime, len(data), 1, cksum(data))
    record += BOM_SLICES.pack(1, len(arches))
    for cpu, sub, part in arches:
        record += BOM_SLICE.pack(cpu, sub, len(part), cksum(part))
        sizes[cpu] = sizes.get(cpu, 0) + len(part)
    return record + b"\0" * 8


def page(is_leaf, pairs, forward=0, backward=0):
    """A page of a Bom's tree: its header, then a (block, block) pair an
    entry, padded to PAGE_SIZE bytes."""
    data = BOM_PAGE.pack(is_leaf, len(pairs), forward, backward)
    data += b"".join(BOM_PAIR.pack(a, b) for a, b in pairs)
    return data + b"\0" * (PAGE_SIZE - len(data))


INDEX_LEAVES = (PAGE_SIZE - BOM_PAGE.size) // BOM_PAIR.size


def paths_tree(keyed, root, block, blocks):
    """The Paths tree of KEYED ((sort key, key block, name block), sorted),
    its root page in the block ROOT: one leaf, or a chain of leaves under
    an index page (the module's header says how they are linked)."""
    chunks = [keyed[i:i + LEAF_PATHS] for i in range(0, len(keyed), LEAF_PATHS)] or [[]]
    if len(chunks) == 1:
        blocks[root] = page(1, [(key, name) for _, key, name in chunks[0]])
        return
    if len(chunks) > INDEX_LEAVES:
        raise Failure("%d paths: more than one index page of the Bom's tree would hold" % len(keyed))
    leaves = [block(b"") for _ in chunks]
    for number, chunk in enumerate(chunks):
        forward = leaves[number + 1] if number + 1 < len(leaves) else 0
        backward = leaves[number - 1] if number else 0
        blocks[leaves[number]] = page(1, [(key, name) for _, key, name in chunk], forward, backward)
    blocks[root] = page(0, [(leaf, chunk[-1][2]) for leaf, chunk in zip(leaves, chunks)])


def bom(entries, mtime):
    """The Bom of ENTRIES (tree.entries_of), as the Payload lays them."""
    blocks = [b""]

    def block(data):
        blocks.append(data)
        return len(blocks) - 1

    def tree(page_size, count=0):
        holder = block(b"")
        empty = BOM_PAGE.pack(1, 0, 0, 0)
        page_block = block(empty + b"\0" * (page_size - len(empty)))
        blocks[holder] = BOM_TREE.pack(b"tree", 1, page_block, page_size, count, 0)
        return holder

    info = block(b"")
    paths = block(b"")
    root = block(b"")
    hl_index = tree(PAGE_SIZE)
    v_index = block(b"")
    blocks[v_index] = BOM_VINDEX.pack(1, tree(128), 0, 0)
    size64 = tree(PAGE_SIZE)

    ids, keyed, sizes = {}, [], {}
    for number, entry in enumerate(entries, 1):
        relative = entry[0]
        if relative == ".":
            parent, name = 0, "."
        else:
            head, name = relative.rsplit("/", 1)
            parent = ids[head]
        ids[relative] = number
        record = block(path_record(entry, mtime, sizes))
        name_block = block(BOM_PARENT.pack(parent) + name.encode() + b"\0")
        key = block(BOM_PAIR.pack(number, record))
        keyed.append(((parent, name.encode()), key, name_block))
    keyed.sort()
    paths_tree(keyed, root, block, blocks)
    blocks[paths] = BOM_TREE.pack(b"tree", 1, root, PAGE_SIZE, len(entries), 0)
    counted = sorted(sizes.items()) if sizes else [(0, 0)]
    blocks[info] = BOM_INFO.pack(1, len(entries) + 1, len(counted)) + b"".join(
        BOM_INFO_ENTRY.pack(cpu, 0, size, 0) for cpu, size in counted)

    body, table = b"", []
    for data in blocks[1:]:
        table.append((BOM_HEADER_SIZE + len(body), len(data)))
        body += data
    names = [(b"BomInfo", info), (b"Paths", paths), (b"HLIndex", hl_index),
             (b"VIndex", v_index), (b"Size64", size64)]
    variables = BOM_COUNT.pack(len(names)) + b"".join(
        BOM_VARIABLE.pack(index, len(name)) + name for name, index in names)
    index = BOM_COUNT.pack(len(blocks)) + BOM_ADDRESS.pack(0, 0)
    index += b"".join(BOM_ADDRESS.pack(address, length) for address, length in table)
    index += BOM_COUNT.pack(0)  # the free list, empty
    variables_at = BOM_HEADER_SIZE + len(body)
    index_at = variables_at + len(variables)
    header = BOM_HEADER.pack(b"BOMStore", 1, len(blocks) - 1, index_at, len(index), variables_at,
                             len(variables))
    return header + b"\0" * (BOM_HEADER_SIZE - len(header)) + body + variables + index
