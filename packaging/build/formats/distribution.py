"""The product archive's Distribution."""

from xml.sax.saxutils import escape, quoteattr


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
