"""The payload's tree as the Payload and the Bom list it: its entries in
order, the AppleDouble entries that carry extended attributes, the names a
Mac's disk can lay, and the install size."""

import os
import stat
import struct
import unicodedata

from . import Failure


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


# An AppleDouble file: magic, version, 16 bytes of filler, entry count; an
# entry: its id, offset and length.
APPLEDOUBLE_HEADER = struct.Struct(">II16sH")
APPLEDOUBLE_ENTRY = struct.Struct(">III")
# The extended attributes' header after the Finder info ("ATTR", debug tag,
# total size, data start, data length, 12 reserved bytes, flags, count) and
# an attribute's record (offset, length, flags, name length; the name follows,
# then padding to 4 bytes).
APPLEDOUBLE_ATTR = struct.Struct(">4sIIII")
APPLEDOUBLE_ATTR_COUNT = struct.Struct(">HH")
APPLEDOUBLE_RECORD = struct.Struct(">IIHB")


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
        record = APPLEDOUBLE_RECORD.pack(data_start + offset, len(value), 0, len(name)) + name
        entries += record + b"\0" * (-len(record) % 4)
        data += value
        offset += len(value)
    total = data_start + len(data)
    header = APPLEDOUBLE_HEADER.pack(0x00051607, 0x00020000, b"Mac OS X        ", 2)
    header += APPLEDOUBLE_ENTRY.pack(9, 50, total - 50) + APPLEDOUBLE_ENTRY.pack(2, total, 0)
    # The Finder info's 32 bytes, then 2 bytes that align the ATTR header.
    body = header + b"\0" * 34 + APPLEDOUBLE_ATTR.pack(b"ATTR", 0, total, data_start, len(data))
    body += b"\0" * 12 + APPLEDOUBLE_ATTR_COUNT.pack(0, len(names)) + entries + data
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
    """An entry's bytes: a file's content, an AppleDouble entry's own, or
    nothing for a folder."""
    _, mode, source, is_double = entry
    if is_double:
        return source
    if stat.S_ISDIR(mode):
        return b""
    with open(source, "rb") as f:
        return f.read()


def check_names(root, reserved):
    """Refuses a name under ROOT that a Mac's case-insensitive disk would lay
    on one of RESERVED (at the top) or on another name of the same folder,
    and a name that is not printable UTF-8."""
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


def install_kbytes(root):
    """The kilobytes the payload ROOT takes in 4 KiB blocks, as PackageInfo
    and the Distribution state them."""
    return 4 * sum((info.st_size + 4095) // 4096 for _, _, info in walk(root) if stat.S_ISREG(info.st_mode))
