#!/usr/bin/env bash
# Reads a product archive with readers of its own, and says the first place
# where they disagree with one another or with what the package says of
# itself. None of them shares code with build-pkg.sh's writer
# (packaging/build/):
#
#   tests/packaging/check-package.sh PKG
#
#   - the xar: libarchive's and 7-Zip's listings agree, and 7-Zip's test of
#     every file's checksum passes;
#   - the XML: xmllint parses the Distribution and PackageInfo; the
#     Distribution's pkg-ref names a component folder of the archive;
#     every script PackageInfo names is in the Scripts archive (GNU cpio);
#   - the Payload: GNU cpio expands it; every path, type, mode, owner and
#     size of it is what the Bom says, read by the tests' own Bom reader
#     (tests/e2e/standins/bom_reader.py, which also checks the tree's
#     links, index keys and count) and by npm's lsbom alike; PackageInfo's
#     numberOfFiles is the Bom's count.
# npm's lsbom 1.0.1 follows a leaf's forward link one block too far
# (`paths.forward++` in its index.js), where a Mac's reader and the two
# independent writers take the link as the next leaf's block: it runs here
# from a copy without that line, so that the writer is held to the format,
# not to the reader's slip; a lsbom whose code no longer has the line is a
# failure, to be looked at.
# Prints "PKG: agreed" and exits 0, or "READER: what it found" and exits 1.
# Linux, GNU tools; the readers are scripts/install-deps.sh's.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
lsbom_module=$here/build/tools/node_modules/lsbom
pkg=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fault() {
  printf '%s\n' "$*"
  exit 1
}
cp -R "$lsbom_module" "$work/lsbom"
grep -q '^ *paths\.forward++$' "$work/lsbom/index.js" ||
  fault "npm lsbom: its index.js has no longer the off-by-one this check takes out; look again"
sed -i '/^ *paths\.forward++$/d' "$work/lsbom/index.js"

# The xar.
bsdtar -tf "$pkg" | sort >"$work/libarchive" || fault "libarchive: cannot list $pkg"
# 7-Zip lists the archive itself first, and the TOC as "[TOC].xml".
7zz l -slt "$pkg" | sed -n 's/^Path = //p' | tail -n +2 | grep -vxF '[TOC].xml' | sort >"$work/7zip" ||
  fault "7-Zip: cannot list $pkg"
cmp -s "$work/libarchive" "$work/7zip" ||
  fault "7-Zip: lists other entries than libarchive: $(diff "$work/libarchive" "$work/7zip" | tr '\n' ' ')"
7zz t "$pkg" >"$work/7zip-test" 2>&1 ||
  fault "7-Zip: the test of $pkg fails: $(grep -iE 'error|crc' "$work/7zip-test" | head -n 3 | tr '\n' ' ')"
mkdir "$work/x"
bsdtar -xf "$pkg" -C "$work/x" || fault "libarchive: cannot expand $pkg"

# The XML.
xmllint --noout "$work/x/Distribution" 2>"$work/xml" || fault "xmllint: Distribution: $(head -n 1 "$work/xml")"
ref=$(xmllint --xpath 'string(//pkg-ref[normalize-space(text()) != ""])' "$work/x/Distribution")
component=${ref#\#}
if [[ $ref != "#"* || -z $component ]] || ! grep -qxF -- "$component" "$work/libarchive"; then
  fault "xmllint: the Distribution's pkg-ref names \"$ref\", no component folder of the archive"
fi
c=$work/x/$component
xmllint --noout "$c/PackageInfo" 2>"$work/xml" || fault "xmllint: PackageInfo: $(head -n 1 "$work/xml")"
: >"$work/scripts"
if [[ -e $c/Scripts ]]; then
  gzip -dc "$c/Scripts" | cpio -it --quiet >"$work/scripts" 2>/dev/null || fault "GNU cpio: cannot read Scripts"
fi
for script in $(xmllint --xpath '//scripts/*/@file' "$c/PackageInfo" 2>/dev/null | sed 's/ *file="\([^"]*\)"/\1 /g'); do
  grep -qxF -- "$script" "$work/scripts" || fault "GNU cpio: PackageInfo names the script $script, which Scripts lacks"
done

# The Payload against the Bom.
mkdir "$work/payload"
(cd "$work/payload" && gzip -dc "$c/Payload" | cpio -idm --quiet) 2>"$work/cpio" ||
  fault "GNU cpio: cannot expand the Payload: $(head -n 1 "$work/cpio")"
# An AppleDouble "._NAME" entry (a file's extended attributes) is a path only
# in a Bom: its path is compared, not its mode or size.
(cd "$work/payload" && find . -printf '%p %y %m %U/%G %s\n' |
  sed -e 's/ d \([0-7]*\) \([0-9]*\/[0-9]*\) [0-9]*$/ d \1 \2/' -e 's|^\(.*/\._[^ /]*\) .*|\1|' |
  sort) >"$work/from-cpio"
# lsbom's lines as "path type mode uid/gid [size]": mode and type apart.
from_lsbom() {
  awk -F '\t' '$1 ~ /\/\._[^\/]*$/ { print $1; next } {
    mode = 0; for (i = 1; i <= length($2); i++) mode = mode * 8 + substr($2, i, 1)
    type = int(mode / 4096) == 4 ? "d" : "f"
    printf "%s %s %o %s", $1, type, mode % 4096, $3
    if (type == "f") printf " %s", $4
    printf "\n"
  }' | sort
}
python3 "$here/tests/e2e/standins/bom_reader.py" lsbom "$c/Bom" >"$work/own-lines" 2>"$work/own-error" ||
  fault "the tests' Bom reader: $(sed 's/^bom_reader\.py: [^:]*: //' "$work/own-error")"
from_lsbom <"$work/own-lines" >"$work/from-own"
NODE_PATH=$here/build/tools/node_modules node "$work/lsbom/cli.js" "$c/Bom" | from_lsbom >"$work/from-npm" || fault "npm lsbom: cannot read the Bom"
for reader in own npm; do
  cmp -s "$work/from-cpio" "$work/from-$reader" || {
    name="the tests' Bom reader"
    [[ $reader == own ]] || name="npm lsbom"
    fault "$name: the Bom differs from the Payload: $(diff "$work/from-cpio" "$work/from-$reader" | grep '^[<>]' | head -n 4 | tr '\n' ' ')"
  }
done
files=$(xmllint --xpath 'string(//payload/@numberOfFiles)' "$c/PackageInfo")
[[ $files == "$(wc -l <"$work/from-own")" ]] ||
  fault "xmllint: PackageInfo's numberOfFiles is $files, the Bom lists $(wc -l <"$work/from-own")"
printf '%s: agreed\n' "$pkg"
