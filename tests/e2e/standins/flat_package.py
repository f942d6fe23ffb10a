#!/usr/bin/python3 -IS
"""What the installer stand-in reads of a flat package (a product archive),
for the sandbox only:

    flat_package.py expand PKG DIR
        checks the xar (its header, the SHA-1 of its TOC, the SHA-1 of every
        file's data, as the Installer does before it installs anything),
        expands it into DIR, and prints what the Distribution and the
        component's PackageInfo say, a line each: "component=NAME" (the
        folder the Distribution's pkg-ref names), "identifier=...",
        "version=...", "install-location=...", "script=./NAME" for each
        script PackageInfo names. Any fault: a line on standard error, exit 1.
    flat_package.py lay COMPONENT STAGE
        the component's Payload (COMPONENT is its expanded folder) expanded
        into STAGE by GNU cpio, then made what its Bom says: every path the
        Bom lists must be there, and takes the Bom's mode and owner; an
        AppleDouble "._NAME" entry becomes NAME's extended attributes (in
        Linux's "user." namespace, where the xattr stand-in keeps them) and
        is not laid. Prints nothing; a fault: a line, exit 1.

This reader shares nothing with the kit's writer (packaging/build/), and
imports none of it: the xar is read here, the Payload and Scripts are
expanded by GNU cpio, and the Bom is read by bom_reader.py beside this file,
written from the format's public descriptions.
"""

import hashlib
import os
import struct
import subprocess
import sys
import xml.etree.ElementTree as ET
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bom_reader  # noqa: E402


class Damaged(Exception):
    pass


def expand(package, into):
    with open(package, "rb") as f:
        data = f.read()
    if len(data) < 28 or data[:4] != b"xar!":
        raise Damaged("not a xar archive")
    header_size, _, toc_length, _, algorithm = struct.unpack(">HHQQI", data[4:28])
    if algorithm != 1:
        raise Damaged("a TOC checksum other than SHA-1 (%d)" % algorithm)
    packed = data[header_size:header_size + toc_length]
    try:
        toc = ET.fromstring(zlib.decompress(packed))
    except (zlib.error, ET.ParseError) as error:
        raise Damaged("an unreadable TOC: %s" % error)
    heap = header_size + toc_length
    checksum = toc.find("toc/checksum")
    offset, size = int(checksum.findtext("offset")), int(checksum.findtext("size"))
    if data[heap + offset:heap + offset + size] != hashlib.sha1(packed).digest():
        raise Damaged("the TOC's checksum does not match")

    def lay(element, folder):
        name = element.findtext("name")
        if not name or "/" in name or name in (".", ".."):
            raise Damaged("an entry named %r" % name)
        path = os.path.join(folder, name)
        if element.findtext("type") == "directory":
            os.makedirs(path, exist_ok=True)
            for child in element.findall("file"):
                lay(child, path)
            return
        stored = element.find("data")
        content = b""
        if stored is not None:
            start = heap + int(stored.findtext("offset"))
            content = data[start:start + int(stored.findtext("length"))]
            if len(content) != int(stored.findtext("length")):
                raise Damaged("%s: its data ends early" % name)
            style = stored.find("encoding").get("style")
            if hashlib.sha1(content).hexdigest() != stored.findtext("archived-checksum"):
                raise Damaged("%s: its checksum does not match" % name)
            if style == "application/x-gzip":
                content = zlib.decompress(content)
            elif style != "application/octet-stream":
                raise Damaged("%s: an encoding %s" % (name, style))
        with open(path, "wb") as f:
            f.write(content)

    os.makedirs(into, exist_ok=True)
    for element in toc.findall("toc/file"):
        lay(element, into)
    return describe(into)


def describe(into):
    try:
        distribution = ET.parse(os.path.join(into, "Distribution")).getroot()
    except (OSError, ET.ParseError) as error:
        raise Damaged("no readable Distribution: %s" % error)
    lines = []
    components = [ref.text.strip() for ref in distribution.iter("pkg-ref") if ref.text and ref.text.strip()]
    if len(components) != 1 or not components[0].startswith("#"):
        raise Damaged("the Distribution names %d component packages, not one" % len(components))
    component = components[0][1:]
    if not os.path.isdir(os.path.join(into, component)):
        raise Damaged("the Distribution's pkg-ref names %s, which the archive lacks" % component)
    lines.append("component=" + component)
    # The title the Installer prints, and the oldest macOS it installs on: an
    # os-version counts only inside allowed-os-versions (MAC-TEXTS.md 5.1.h).
    lines.append("title=" + " ".join((distribution.findtext("title") or "").split()))
    minimum = distribution.find("volume-check/allowed-os-versions/os-version")
    lines.append("os-minimum=" + (minimum.get("min", "") if minimum is not None else ""))
    try:
        info = ET.parse(os.path.join(into, component, "PackageInfo")).getroot()
    except (OSError, ET.ParseError) as error:
        raise Damaged("%s has no readable PackageInfo: %s" % (component, error))
    for name in ("identifier", "version", "install-location"):
        lines.append("%s=%s" % (name, info.get(name, "")))
    for script in info.findall("scripts/*"):
        lines.append("script=" + script.get("file", ""))
    for part in ("Bom", "Payload"):
        if not os.path.isfile(os.path.join(into, component, part)):
            raise Damaged("%s has no %s" % (component, part))
    return lines


def appledouble_attributes(data):
    """(name, value) of each extended attribute an AppleDouble file holds."""
    magic, _, _, count = struct.unpack(">II16sH", data[:26])
    if magic != 0x00051607:
        raise Damaged("an AppleDouble entry without its magic")
    for i in range(count):
        kind, offset, _ = struct.unpack(">III", data[26 + 12 * i:38 + 12 * i])
        if kind != 9:
            continue
        attr = offset + 34
        if data[attr:attr + 4] != b"ATTR":
            return []
        found, p = [], attr + 36
        for _ in range(struct.unpack(">H", data[attr + 34:attr + 36])[0]):
            at, length, _, name_length = struct.unpack(">IIHB", data[p:p + 11])
            name = data[p + 11:p + 11 + name_length].rstrip(b"\0").decode()
            found.append((name, data[at:at + length]))
            p += (11 + name_length + 3) & ~3
        return found
    return []


def lay(component, stage):
    with open(os.path.join(component, "Payload"), "rb") as f:
        archive = f.read()
    try:
        archive = zlib.decompress(archive, 16 + zlib.MAX_WBITS)
    except zlib.error as error:
        raise Damaged("its Payload: %s" % error)
    done = subprocess.run(["cpio", "-idm", "--quiet"], cwd=stage, input=archive, stderr=subprocess.PIPE)
    if done.returncode != 0:
        raise Damaged("its Payload: %s" % done.stderr.decode(errors="replace").strip())
    with open(os.path.join(component, "Bom"), "rb") as f:
        listed = bom_reader.listing(f.read())
    for path, _, _, _, _, _, _, _ in listed:
        folder, name = os.path.split(path)
        if not name.startswith("._"):
            continue
        double = os.path.join(stage, path)
        with open(double, "rb") as f:
            for attribute, value in appledouble_attributes(f.read()):
                os.setxattr(os.path.join(stage, folder, name[2:]), "user." + attribute, value)
        os.remove(double)
    for path, _, mode, uid, gid, _, _, _ in listed:
        if os.path.basename(path).startswith("._"):
            continue
        target = os.path.join(stage, path)
        if not os.path.lexists(target):
            raise Damaged("%s: in the Bom, not in the Payload" % path)
        os.lchown(target, uid, gid)
        os.chmod(target, mode & 0o7777)


def main(args):
    try:
        if len(args) == 3 and args[0] == "expand":
            for line in expand(args[1], args[2]):
                print(line)
        elif len(args) == 3 and args[0] == "lay":
            lay(args[1], args[2])
        else:
            sys.stderr.write("usage: flat_package.py expand PKG DIR | lay STAGE BOM\n")
            return 64
    except (Damaged, bom_reader.BadBom, IndexError, OSError, ValueError, struct.error, zlib.error,
            AttributeError, TypeError) as error:
        sys.stderr.write("%s\n" % error)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
