"""The component package's PackageInfo."""

from xml.sax.saxutils import quoteattr


def package_info(identifier, version, files, kbytes, scripts):
    """PackageInfo, in the layout pkgbuild writes for a root-owned, not
    relocatable component installed at /: FILES paths taking KBYTES, and
    the scripts named (preinstall, postinstall)."""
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
