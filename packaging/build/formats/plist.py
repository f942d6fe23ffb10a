"""A property list's values as PlistBuddy's "Print :KEY" prints them, for
build-pkg.sh's checks where there is no PlistBuddy."""

import plistlib
import sys


def plist_print(path, key):
    """Prints KEY ("A:B:0") of the property list PATH; 1, with PlistBuddy's
    message, when it is missing."""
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
