"""The formats of a macOS flat package, one module each, for build-pkg.sh's
own writer (pkgparts.py beside this folder is its command line):

    tree          the payload's tree: its walk, its names, AppleDouble entries
    cpio          the odc cpio archive of the Payload and the Scripts
    bom           the bill of materials (BOMStore): records, writer, reader
    xar           the xar container of the component and the product archive
    macho         Mach-O slices and the macOS release each needs
    plist         a property list's values as PlistBuddy prints them
    package_info  the component's PackageInfo
    distribution  the product archive's Distribution

Each format's layouts stand beside its writer. Only the standard library and
the POSIX cksum are used.
"""


class Failure(Exception):
    """An input the format cannot hold, or a file that is not the format."""
