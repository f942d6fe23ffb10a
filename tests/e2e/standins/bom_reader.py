#!/usr/bin/python3 -IS
"""A reader of Boms (BOMStore files) that shares nothing with the kit's
writer, written from the public descriptions of the format (the
bill-of-materials notes behind bomutils, Apple's lsbom(8)) and checked
against an Apple-made Bom (tests/packaging/reference-packages). The
installer stand-in lays a Payload by it, pkgutil's stand-in lists a receipt
by it, and the package tests hold the writer to it:

    bom_reader.py lsbom BOM
        a line per path as Apple's lsbom prints them: PATH, mode in octal,
        uid/gid, then for a file its size and cksum CRC (for a link, its
        target too). Any fault of the Bom: a line on standard error, exit 1.

It reads the Paths tree as a Mac's reader may: down from its root through
the index page, and along the leaves' forward links; and it refuses a tree
where the two disagree, so that a Bom only one kind of reader can walk is
no Bom here. Checked on the way: every block is in the file; a leaf's
backward link is the leaf before it; an index entry's key is the name of
its leaf's last path; no leaf is met twice, and none of the
Paths tree's size lies outside it; the tree's count of paths is
the count listed; every parent is listed before its children.
"""

import struct
import sys


class BadBom(Exception):
    pass


def u32(data, at):
    if at + 4 > len(data):
        raise BadBom("a field at %d past the end" % at)
    return struct.unpack_from(">I", data, at)[0]


def u16(data, at):
    if at + 2 > len(data):
        raise BadBom("a field at %d past the end" % at)
    return struct.unpack_from(">H", data, at)[0]


class Bom:
    def __init__(self, data):
        if data[:8] != b"BOMStore":
            raise BadBom("not a Bom: no BOMStore at its start")
        self.data = data
        table_at, names_at = u32(data, 16), u32(data, 24)
        self.table = [(u32(data, table_at + 4 + 8 * i), u32(data, table_at + 8 + 8 * i))
                      for i in range(u32(data, table_at))]
        self.names, at = {}, names_at + 4
        for _ in range(u32(data, names_at)):
            number, length = u32(data, at), data[at + 4]
            self.names[data[at + 5:at + 5 + length].decode("ascii", "replace")] = number
            at += 5 + length

    def block(self, number):
        if number <= 0 or number >= len(self.table):
            raise BadBom("block %d is not in the block table" % number)
        address, length = self.table[number]
        if address + length > len(self.data):
            raise BadBom("block %d runs past the end of the file" % number)
        return self.data[address:address + length]

    def named(self, name):
        if name not in self.names:
            raise BadBom("no %s in the Bom" % name)
        return self.block(self.names[name])


def page(bom, number):
    """(is a leaf, [(first, second)], forward, backward) of the tree page in
    block NUMBER."""
    data = bom.block(number)
    count = u16(data, 2)
    return (u16(data, 0) == 1, [(u32(data, 12 + 8 * i), u32(data, 16 + 8 * i)) for i in range(count)],
            u32(data, 4), u32(data, 8))


def leaves(bom):
    """The Paths tree's leaf pages, in order, after the checks of the
    module's header: [(block, [(key block, name block)])]."""
    tree = bom.named("Paths")
    if tree[:4] != b"tree":
        raise BadBom("its Paths is no tree")
    root, expected = u32(tree, 8), u32(tree, 16)
    is_leaf, entries, _, _ = page(bom, root)
    if is_leaf:
        down = [(root, entries)]
    else:
        down = []
        for child, key in entries:
            child_is_leaf, child_entries, _, _ = page(bom, child)
            if not child_is_leaf:
                raise BadBom("an index page below the index page (block %d)" % child)
            if not child_entries or key != child_entries[-1][1]:
                raise BadBom("the index's key for the leaf in block %d is %d, not the name of its last path" %
                             (child, key))
            down.append((child, child_entries))
    along, seen, number, before = [], set(), down[0][0], 0
    while number:
        if number in seen:
            raise BadBom("the leaf in block %d is met twice along the forward links" % number)
        seen.add(number)
        is_leaf, entries, forward, backward = page(bom, number)
        if not is_leaf:
            raise BadBom("a forward link to block %d, which is no leaf" % number)
        if backward != before:
            raise BadBom("the leaf in block %d links back to block %d, not %d" % (number, backward, before))
        along.append((number, entries))
        before, number = number, forward
    if [leaf for leaf, _ in along] != [leaf for leaf, _ in down]:
        raise BadBom("the forward links walk the leaves %s, the index names %s" %
                     ([leaf for leaf, _ in along], [leaf for leaf, _ in down]))
    # A leaf of paths that the tree does not reach is a page written twice
    # or left over: a reader that strays (one block too far) would meet it.
    page_size = u32(tree, 12)
    for number in range(1, len(bom.table)):
        address, length = bom.table[number]
        if (length == page_size and number not in seen and u16(bom.data, address) == 1
                and u16(bom.data, address + 2) > 0 and number != root):
            raise BadBom("the leaf in block %d is not in the Paths tree" % number)
    listed = sum(len(entries) for _, entries in along)
    if listed != expected:
        raise BadBom("the Paths tree says %d paths and holds %d" % (expected, listed))
    return along


def paths(bom):
    """(path, its entry's bytes) of every path, in the tree's order."""
    found, names = [], {0: None}
    for _, entries in leaves(bom):
        for key, name_block in entries:
            key_data, name_data = bom.block(key), bom.block(name_block)
            number, entry = u32(key_data, 0), bom.block(u32(key_data, 4))
            parent = u32(name_data, 0)
            if parent not in names:
                raise BadBom("path %d's parent %d is not listed before it" % (number, parent))
            name = name_data[4:].split(b"\0", 1)[0].decode("utf-8", "surrogateescape")
            names[number] = name if names[parent] is None else names[parent] + "/" + name
            found.append((names[number], entry))
    return found


def listing(data):
    """(path, type, mode, uid, gid, size, crc, link target) of every path."""
    bom, found = Bom(data), []
    for path, entry in paths(bom):
        kind, mode = entry[0], u16(entry, 4)
        uid, gid, size, crc = u32(entry, 6), u32(entry, 10), u32(entry, 18), u32(entry, 23)
        target = None
        if kind == 3:
            length = u32(entry, 27)
            target = entry[31:31 + length].split(b"\0", 1)[0].decode("utf-8", "surrogateescape")
        found.append((path, kind, mode, uid, gid, size, crc, target))
    return found


def lsbom_lines(data):
    lines = []
    for path, kind, mode, uid, gid, size, crc, target in listing(data):
        fields = [path, "%o" % mode, "%d/%d" % (uid, gid)]
        if kind == 1:
            fields += [str(size), str(crc)]
        elif kind == 3:
            fields += [str(size), str(crc), target]
        lines.append("\t".join(fields))
    return lines


def main(args):
    if len(args) != 2 or args[0] != "lsbom":
        sys.stderr.write("usage: bom_reader.py lsbom BOM\n")
        return 64
    try:
        with open(args[1], "rb") as f:
            lines = lsbom_lines(f.read())
    except (BadBom, OSError, IndexError) as error:
        sys.stderr.write("bom_reader.py: %s: %s\n" % (args[1], error))
        return 1
    sys.stdout.buffer.write("".join(line + "\n" for line in lines).encode("utf-8", "surrogateescape"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
