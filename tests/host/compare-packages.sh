#!/bin/sh
# On a Mac: builds the test package both ways from the same inputs (pkgbuild
# and productbuild, and build-pkg.sh's own writer, the one a Linux CI runs)
# and compares what the Mac's own tools read of them: lsbom of both Boms,
# pkgutil --payload-files of both component packages, their PackageInfo and
# both Distributions, laid out by xmllint --format. Only the writer's name
# (PackageInfo's generator-version) is left out: every time in both is
# SOURCE_DATE_EPOCH's. The parts and the differences go to
# EVIDENCE/packages/; exit 0 when the two agree, 1 when they differ.
#
#   tests/host/compare-packages.sh --tool TOOL --evidence DIR
#
# It builds and reads only: it installs nothing.
set -eu
PATH=/usr/bin:/bin:/usr/sbin:/sbin:/usr/libexec
# libarchive's bsdtar, for the own writer (ci-mac.sh tools installs it).
for dir in /opt/homebrew/opt/libarchive/bin /usr/local/opt/libarchive/bin; do
  if [ -d "$dir" ]; then PATH=$dir:$PATH; fi
done
export PATH
top=$(CDPATH='' cd -- "$(dirname -- "$0")/../.." && pwd)
tool='' evidence=''
while [ $# -ge 2 ]; do
  case $1 in
    --tool) tool=$2 ;;
    --evidence) evidence=$2 ;;
    *) break ;;
  esac
  shift 2
done
if [ $# -ne 0 ] || [ -z "$tool" ] || [ -z "$evidence" ]; then
  sed -n '11p' "$0" | sed 's/^# *//' >&2
  exit 64
fi
[ "$(uname -s)" = Darwin ] || { printf 'compare-packages.sh: a Mac only\n' >&2; exit 77; }
out=$evidence/packages
rm -rf "$out"
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cc -O2 -o "$work/QuellmarkRS" "$top/tests/e2e/fixtures/quellmark_rs.c"
codesign --force --sign - "$work/QuellmarkRS" >/dev/null 2>&1
for writer in apple own; do
  set -- --unsigned
  [ "$writer" = apple ] || set -- "$@" --writer own
  SOURCE_DATE_EPOCH=1700000000 "$top/packaging/build/build-pkg.sh" "$@" \
    --identifier com.quellmark.remoteservice --version 1.0 --tool "$tool" \
    --plist "$top/packaging/QuellmarkRS.plist.example" --daemon "$work/QuellmarkRS" \
    --ready-check "$top/tests/e2e/fixtures/ready-check" --out "$work/$writer" >"$out/build-$writer.txt" 2>&1
  pkgutil --expand "$work/$writer/QuellmarkRS-1.0.pkg" "$work/$writer/expanded"
  component=$work/$writer/expanded/QuellmarkRS-component.pkg
  lsbom "$component/Bom" >"$out/$writer-lsbom.txt"
  pkgutil --payload-files "$work/$writer/QuellmarkRS-component.pkg" >"$out/$writer-payload-files.txt"
  sed 's/ generator-version="[^"]*"//' "$component/PackageInfo" | xmllint --format - >"$out/$writer-PackageInfo.xml"
  xmllint --format "$work/$writer/expanded/Distribution" >"$out/$writer-Distribution.xml"
done
status=0
for part in lsbom.txt payload-files.txt PackageInfo.xml Distribution.xml; do
  if diff -u "$out/apple-$part" "$out/own-$part" >"$out/differences-$part"; then
    rm "$out/differences-$part"
    printf 'compare-packages.sh: %s: the same\n' "$part"
  else
    printf 'compare-packages.sh: %s: differs (%s)\n' "$part" "$out/differences-$part"
    status=1
  fi
done
exit "$status"
