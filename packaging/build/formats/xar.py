"""The xar container that a flat package is, written whole here: a header, a
zlib'd XML table of contents (TOC), then the heap: the TOC's SHA-1 first,
then each file's data, stored as it is (the Payload and Scripts are gzip'd
already), in the TOC's order. Every entry is root:wheel and every time the
one given, so that the same inputs give the same bytes. The TOC's elements,
their order and indentation are those of the packages pkgbuild and
libarchive write, which Installer, pkgutil, libarchive and 7-Zip read."""

import hashlib
import os
import stat
import struct
import time
import zlib
from xml.sax.saxutils import escape

# magic, the header's size, version, the packed TOC's size, the TOC's size,
# the TOC checksum's algorithm (1: SHA-1).
XAR_HEADER = struct.Struct(">4sHHQQI")
XAR_VERSION, CHECKSUM_SHA1 = 1, 1
TOC_CHECKSUM_SIZE = hashlib.sha1().digest_size


def write_xar(out, folder, names, when):
    """The xar OUT of FOLDER's entries NAMES ("a", "a/b"), in that order, a
    folder's entries nested in it; every time WHEN (seconds since 1970)."""
    stamp = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(when))
    tops, children, ids = [], {}, {}
    for number, name in enumerate(names, 1):
        ids[name] = number
        parent = os.path.dirname(name)
        (children.setdefault(parent, []) if parent else tops).append(name)
    heap = [b""]  # the TOC's checksum goes first, when the TOC is known
    offset = [TOC_CHECKSUM_SIZE]

    def entry(name, depth):
        path = os.path.join(folder, name)
        info = os.lstat(path)
        pad, inner = " " * depth, " " * (depth + 1)
        kind = "directory" if stat.S_ISDIR(info.st_mode) else "file"
        lines = ['%s<file id="%d">' % (pad, ids[name]),
                 "%s<name>%s</name>" % (inner, escape(os.path.basename(name))),
                 "%s<type>%s</type>" % (inner, kind),
                 "%s<inode>%d</inode>" % (inner, ids[name]),
                 "%s<deviceno>0</deviceno>" % inner,
                 "%s<mode>%04o</mode>" % (inner, stat.S_IMODE(info.st_mode)),
                 "%s<uid>0</uid>" % inner, "%s<user>root</user>" % inner,
                 "%s<gid>0</gid>" % inner, "%s<group>wheel</group>" % inner]
        lines += ["%s<%s>%sZ</%s>" % (inner, field, stamp, field) for field in ("ctime", "mtime", "atime")]
        if kind == "file":
            with open(path, "rb") as f:
                data = f.read()
            digest, at = hashlib.sha1(data).hexdigest(), "  " + pad
            lines += ["%s<data>" % inner,
                      "%s<length>%d</length>" % (at, len(data)),
                      "%s<offset>%d</offset>" % (at, offset[0]),
                      "%s<size>%d</size>" % (at, len(data)),
                      '%s<encoding style="application/octet-stream"/>' % at,
                      '%s<archived-checksum style="sha1">%s</archived-checksum>' % (at, digest),
                      '%s<extracted-checksum style="sha1">%s</extracted-checksum>' % (at, digest),
                      "%s</data>" % inner]
            heap.append(data)
            offset[0] += len(data)
        for child in children.get(name, []):
            lines += entry(child, depth + 1)
        return lines + ["%s</file>" % pad]

    toc = ['<?xml version="1.0" encoding="UTF-8"?>', "<xar>", " <toc>",
           "  <creation-time>%s</creation-time>" % stamp,
           '  <checksum style="sha1">', "   <offset>0</offset>",
           "   <size>%d</size>" % TOC_CHECKSUM_SIZE, "  </checksum>"]
    for name in tops:
        toc += entry(name, 2)
    text = ("\n".join(toc + [" </toc>", "</xar>"]) + "\n").encode()
    packed = zlib.compress(text, 9)
    heap[0] = hashlib.sha1(packed).digest()
    header = XAR_HEADER.pack(b"xar!", XAR_HEADER.size, XAR_VERSION, len(packed), len(text), CHECKSUM_SHA1)
    with open(out, "wb") as f:
        f.write(header + packed + b"".join(heap))
