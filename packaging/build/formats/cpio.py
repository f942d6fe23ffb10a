"""The odc (POSIX.1 portable) cpio archive, gzip'd, that a flat package's
Payload and Scripts are."""

import gzip
import stat

from .tree import read_data

# An entry's header: magic, device, inode, mode, uid, gid, links, rdev,
# mtime, the name's length (with its NUL), the data's length; octal digits.
ODC_HEADER = b"070707%06o%06o%06o%06o%06o%06o%06o%011o%06o%011o"
TRAILER = b"TRAILER!!!\0"


def odc(entries, mtime):
    """The odc cpio archive of ENTRIES (tree.entries_of), every entry owned
    0:0 (root:wheel, as --ownership recommended lays it), every time MTIME;
    an AppleDouble entry is a plain 0644 file."""
    out = []
    for inode, entry in enumerate(entries, 1):
        relative, mode = entry[0], entry[1]
        data = read_data(entry)
        if entry[3]:
            mode = stat.S_IFREG | 0o644
        name = relative.encode() + b"\0"
        nlink = 2 if stat.S_ISDIR(mode) else 1
        out.append(ODC_HEADER % (0, inode, mode, 0, 0, nlink, 0, mtime, len(name), len(data)))
        out += [name, data]
    out.append(ODC_HEADER % (0, 0, 0, 0, 0, 1, 0, 0, len(TRAILER), 0) + TRAILER)
    return b"".join(out)


def payload(entries, mtime):
    """The gzip'd archive, its own header's time 0, so that the same tree
    gives the same bytes."""
    return gzip.compress(odc(entries, mtime), 9, mtime=0)
