#!/usr/bin/env bats
# shellcheck disable=SC2030,SC2031 # each test's variables are its own; the fault
# table's helpers read the row's (pkg, x, c), which bash scopes dynamically
# The package build-pkg.sh's own writer makes where macOS is not, read by
# readers of their own (check-package.sh): libarchive and 7-Zip on the xar,
# GNU cpio on the Payload and Scripts, xmllint on the XML, the tests' own Bom
# reader and npm's lsbom on the Bom, none of which shares code with the
# writer; the Bom's tree held to the layout of the writers whose Boms Macs
# install; and its Bom's records against one that Apple's tools made.

bats_require_minimum_version 1.5.0
load ../lib/assert
load ../lib/rows

here=$BATS_TEST_DIRNAME
top=$here/../..
PKGPARTS=$top/packaging/build/pkgparts.py
BOM_READER=$top/tests/e2e/standins/bom_reader.py
REFERENCE=$here/reference-packages

# An executable laid out as a universal Mach-O (two slices, x86_64 and
# arm64): the Bom records its slices.
universal_daemon() {
  python3 - "$1" <<'PY'
import struct, sys
slices = [(0x01000007, 3, b"\xcf\xfa\xed\xfe" + b"x86" * 300), (0x0100000c, 0, b"\xcf\xfa\xed\xfe" + b"arm" * 400)]
header = struct.pack(">II", 0xcafebabe, len(slices))
offset, body = 4096, b""
for cpu, sub, data in slices:
    header += struct.pack(">iiIII", cpu, sub, offset + len(body), len(data), 12)
    body += data + b"\0" * (-len(data) % 4096)
with open(sys.argv[1], "wb") as f:
    f.write(header + b"\0" * (offset - len(header)) + body)
PY
  chmod 0755 "$1"
}

# build OUT [OPTION...]: the packages of version 1.0, into OUT.
build() {
  local out=$1
  shift
  SOURCE_DATE_EPOCH=1700000000 sh "$top/packaging/build/build-pkg.sh" --unsigned --sandbox \
    --identifier com.quellmark.remoteservice --version 1.0 --tool "$BATS_TEST_TMPDIR/tool" \
    --plist "$top/packaging/QuellmarkRS.plist.example" --daemon "$BATS_TEST_TMPDIR/daemon" \
    --ready-check "$top/tests/e2e/fixtures/ready-check" --out "$out" "$@"
}

# many_files DIR N: DIR/conf.d holding N small files.
many_files() {
  local i
  mkdir -p "$1/conf.d"
  for ((i = 0; i < $2; i++)); do printf '%s\n' "$i" >"$1/conf.d/$i.conf"; done
}

setup() {
  [[ $(uname -s) != Darwin ]] || skip "on a Mac, tests/host/compare-packages.sh compares the writers"
  local reader missing=''
  for reader in bsdtar 7zz cpio xmllint node; do
    command -v "$reader" >/dev/null || missing="$missing $reader"
  done
  [[ -e $top/build/tools/node_modules/lsbom/cli.js ]] || missing="$missing lsbom"
  if [[ -n $missing ]]; then
    # CI wants every reader: a skip there is a failure.
    [[ ${QM_REQUIRE_SANDBOX:-0} != 1 ]] || { echo "missing:$missing (scripts/install-deps.sh)"; return 1; }
    skip "missing:$missing (scripts/install-deps.sh)"
  fi
  printf '#!/bin/sh\nexit 0\n' >"$BATS_TEST_TMPDIR/tool"
  chmod 0755 "$BATS_TEST_TMPDIR/tool"
  universal_daemon "$BATS_TEST_TMPDIR/daemon"
}

@test "on Linux build-pkg.sh writes the component package and the product archive; the readers agree on both builds, which are the same bytes under one SOURCE_DATE_EPOCH" {
  run build "$BATS_TEST_TMPDIR/a"
  assert_equal 0 "$status" "build-pkg.sh: $output"
  [[ ${lines[0]} == "built $BATS_TEST_TMPDIR/a/QuellmarkRS-1.0.pkg" ]]
  [[ ${lines[1]} == "it declares processors arm64,x86_64, macOS 11.0 and later" ]]
  [[ ${lines[2]} == "unsigned, by the kit's own writer: for tests, or sign it on a Mac: productsign "* ]]
  run build "$BATS_TEST_TMPDIR/b" --quarantine-daemon
  assert_equal 0 "$status" "build-pkg.sh --quarantine-daemon: $output"
  build "$BATS_TEST_TMPDIR/c" >/dev/null 2>&1
  cmp "$BATS_TEST_TMPDIR/a/QuellmarkRS-1.0.pkg" "$BATS_TEST_TMPDIR/c/QuellmarkRS-1.0.pkg"
  cmp "$BATS_TEST_TMPDIR/a/QuellmarkRS-1.0-component.pkg" "$BATS_TEST_TMPDIR/c/QuellmarkRS-1.0-component.pkg"
  local pkg
  for pkg in a/QuellmarkRS-1.0.pkg a/QuellmarkRS-1.0-component.pkg b/QuellmarkRS-1.0.pkg; do
    if [[ $pkg == *component* ]]; then
      # A component package alone: its parts at the top, no Distribution.
      assert_equal "Bom
PackageInfo
Payload
Scripts" "$(bsdtar -tf "$BATS_TEST_TMPDIR/$pkg" | sort)" "component entries"
    else
      run "$here/check-package.sh" "$BATS_TEST_TMPDIR/$pkg"
      assert_equal "$BATS_TEST_TMPDIR/$pkg: agreed" "$output" "readers"
    fi
  done
  mkdir "$BATS_TEST_TMPDIR/x" "$BATS_TEST_TMPDIR/alone"
  bsdtar -xf "$BATS_TEST_TMPDIR/b/QuellmarkRS-1.0.pkg" -C "$BATS_TEST_TMPDIR/x"
  local c=$BATS_TEST_TMPDIR/x/QuellmarkRS-component.pkg kit="./Library/Application Support/Quellmark/DaemonSetup"
  # The component package alone holds the parts the product archive holds.
  bsdtar -xf "$BATS_TEST_TMPDIR/b/QuellmarkRS-1.0-component.pkg" -C "$BATS_TEST_TMPDIR/alone"
  local part
  for part in Bom PackageInfo Payload Scripts; do cmp "$BATS_TEST_TMPDIR/alone/$part" "$c/$part"; done
  # Every entry root:wheel, the kit's folder 0700, the slices of the
  # universal daemon in its record, the quarantine in an AppleDouble entry.
  run python3 "$BOM_READER" lsbom "$c/Bom"
  [[ $output == *"$kit	40700	0/0"* && $output == *"$kit/._QuellmarkRS	100755	0/0	0	0"* ]] || {
    echo "$output"
    return 1
  }
  [[ $(printf '%s\n' "${lines[@]}" | cut -f3 | sort -u) == 0/0 ]]
  # The universal daemon's entry: flags 0x200f, its two slices, each with
  # its cputype, cpusubtype, size and cksum CRC, as Apple's Boms hold them.
  python3 - "$top/tests/e2e/standins" "$c/Bom" "$BATS_TEST_TMPDIR/daemon" <<'PY'
import struct, subprocess, sys
sys.path.insert(0, sys.argv[1])
import bom_reader
records = dict(bom_reader.paths(bom_reader.Bom(open(sys.argv[2], "rb").read())))
record = records["./Library/Application Support/Quellmark/DaemonSetup/QuellmarkRS"]
data = open(sys.argv[3], "rb").read()
def crc(part):
    return int(subprocess.run(["cksum"], input=part, capture_output=True).stdout.split()[0])
assert record[2:4] == b"\x20\x0f", record.hex()
assert record[27:32] == b"\x01\x00\x00\x00\x02", record.hex()
slices = [struct.unpack(">IIII", record[32 + 16 * i:48 + 16 * i]) for i in range(2)]
expected = []
for i in range(2):
    cpu, sub, offset, size, _ = struct.unpack(">IIIII", data[8 + 20 * i:28 + 20 * i])
    expected.append((cpu, sub, size, crc(data[offset:offset + size])))
assert slices == expected, (slices, expected)
assert record[64:] == b"\0" * 8 and len(record) == 72, record.hex()
PY
  bsdtar -tvf "$BATS_TEST_TMPDIR/b/QuellmarkRS-1.0.pkg" | awk '{ print $3, $4 }' | sort -u | grep -qx 'root wheel'
  grep -q 'hostArchitectures="arm64,x86_64"' "$BATS_TEST_TMPDIR/x/Distribution"
  grep -q '<choices-outline>' "$BATS_TEST_TMPDIR/x/Distribution"
}

@test "a payload of 2,000 configuration files: the Bom's tree spans leaves as Macs read them, no page twice, and both readers list every path as the Payload holds it" {
  many_files "$BATS_TEST_TMPDIR/extra" 2000
  run build "$BATS_TEST_TMPDIR/a" --payload-extra "$BATS_TEST_TMPDIR/extra"
  assert_equal 0 "$status" "build-pkg.sh: $output"
  run "$here/check-package.sh" "$BATS_TEST_TMPDIR/a/QuellmarkRS-1.0.pkg"
  assert_equal "$BATS_TEST_TMPDIR/a/QuellmarkRS-1.0.pkg: agreed" "$output" "readers"
  mkdir "$BATS_TEST_TMPDIR/x"
  bsdtar -xf "$BATS_TEST_TMPDIR/a/QuellmarkRS-1.0.pkg" -C "$BATS_TEST_TMPDIR/x"
  local bom=$BATS_TEST_TMPDIR/x/QuellmarkRS-component.pkg/Bom
  assert_equal 2000 "$(python3 "$BOM_READER" lsbom "$bom" | grep -c '/conf\.d/[0-9]*\.conf')" "the tests' reader's conf.d files"
  # The leaves: at most 256 paths each, as mkbom lays them, under one index
  # page whose keys name each leaf's last path; and no leaf written twice,
  # which npm's lsbom, uncorrected, would need to find its way (it follows
  # a forward link one block too far).
  python3 - "$top/tests/e2e/standins" "$bom" <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
import bom_reader
leaves = bom_reader.leaves(bom_reader.Bom(open(sys.argv[2], "rb").read()))
sizes = [len(entries) for _, entries in leaves]
assert len(leaves) > 1 and max(sizes) == 256 and sum(sizes) > 2000, sizes
PY
  local uncorrected
  uncorrected=$(node "$top/build/tools/node_modules/lsbom/cli.js" "$bom" | grep -c '/conf\.d/[0-9]*\.conf' || true)
  ((uncorrected < 2000)) || { echo "npm lsbom, uncorrected, listed all $uncorrected: a leaf written twice?"; return 1; }
}

@test "the Bom of the tree an Apple-made package lays is Apple's, record for record, but for owners and times" {
  # Sample.pkg's payload, laid out again with its modes, and its Bom by the
  # kit's writer: every path's entry, the paths' order, BomInfo and the
  # trees are the bytes Apple's writer made (owner and time masked: the kit
  # writes root:wheel and one time; and a folder's size, which is its size
  # on the Mac's disk, where the kit writes 0).
  mkdir -p "$BATS_TEST_TMPDIR/x" "$BATS_TEST_TMPDIR/root"
  bsdtar -xf "$REFERENCE/Sample.pkg" -C "$BATS_TEST_TMPDIR/x"
  (cd "$BATS_TEST_TMPDIR/root" && gzip -dc "$BATS_TEST_TMPDIR/x/base.pkg/Payload" | cpio -idm --quiet)
  python3 "$PKGPARTS" bom "$BATS_TEST_TMPDIR/root" "$BATS_TEST_TMPDIR/Bom" --mtime 0
  python3 - "$top/tests/e2e/standins" "$REFERENCE/sample-pkg.bom" "$BATS_TEST_TMPDIR/Bom" <<'PY'
import struct, sys
sys.path.insert(0, sys.argv[1])
import bom_reader
apple, ours = (open(path, "rb").read() for path in sys.argv[2:])
def masked(data):
    return [(path, record[:6] + (record[18:22] if record[0] != 2 else b"") + record[22:])
            for path, record in bom_reader.paths(bom_reader.Bom(data))]
assert masked(apple) == masked(ours), (masked(apple), masked(ours))
def named(data, name):
    _, _, index_at, _, variables_at, _ = struct.unpack(">IIIIII", data[8:32])
    p, found = variables_at + 4, {}
    for _ in range(struct.unpack(">I", data[variables_at:variables_at + 4])[0]):
        number, length = struct.unpack(">IB", data[p:p + 5])
        found[data[p + 5:p + 5 + length]] = number
        p += 5 + length
    address, length = struct.unpack(">II", data[index_at + 4 + 8 * found[name]:index_at + 12 + 8 * found[name]])
    return data[address:address + length]
for name in (b"BomInfo", b"HLIndex", b"VIndex", b"Size64"):
    assert named(apple, name) == named(ours, name), name
assert named(apple, b"Paths")[:4] + named(apple, b"Paths")[12:] == named(ours, b"Paths")[:4] + named(ours, b"Paths")[12:]
PY
}

# repack DIR OUT: DIR's parts as a product archive again, every checksum
# right, as build-pkg.sh packs them.
repack() {
  python3 "$PKGPARTS" xar "$2" "$1" Distribution QuellmarkRS-component.pkg \
    QuellmarkRS-component.pkg/Bom QuellmarkRS-component.pkg/PackageInfo \
    QuellmarkRS-component.pkg/Payload QuellmarkRS-component.pkg/Scripts --time 1700000000
}

# What each fault does to a built package, and what the reader that must
# catch it says:
# fault | the change | the start of the reader's line
fault_rows=(
  "a flipped byte in the Payload|flip_payload_byte|7-Zip: the test of"
  "a pkg-ref naming no component|sed -i 's,#QuellmarkRS-component.pkg<,#QuellmarkRS-other.pkg<,' \$x/Distribution|xmllint: the Distribution's pkg-ref names \"#QuellmarkRS-other.pkg\", no component folder of the archive"
  "a script PackageInfo names that Scripts lacks|sed -i 's,./postinstall,./postflight,' \$c/PackageInfo|GNU cpio: PackageInfo names the script ./postflight, which Scripts lacks"
  "a Bom mode that differs from the Payload's|bom_with_mode 0700 QuellmarkRS.plist|the tests' Bom reader: the Bom differs from the Payload"
  "the Bom's index keys zeroed|bom_tree_fault keys|the tests' Bom reader: the index's key for the leaf in block"
  "the Bom's backward links dropped|bom_tree_fault backward|the tests' Bom reader: the leaf in block"
  "a forward link of the Bom one block off|bom_tree_fault forward|the tests' Bom reader: the leaf in block"
  "a leaf of the Bom written twice|bom_tree_fault twice|the tests' Bom reader: the leaf in block"
)
# bom_tree_fault keys|backward|forward|twice: the Bom's tree of many paths (the
# row's package has 600 more) broken as named; "twice" writes the second leaf
# again in a block the tree does not reach, as a writer suiting npm's lsbom
# did.
bom_tree_fault() {
  python3 - "$top/tests/e2e/standins" "$c/Bom" "$1" <<'PY'
import struct, sys
sys.path.insert(0, sys.argv[1])
import bom_reader
path, fault = sys.argv[2], sys.argv[3]
data = bytearray(open(path, "rb").read())
bom = bom_reader.Bom(bytes(data))
leaves = [number for number, _ in bom_reader.leaves(bom)]
root = struct.unpack_from(">I", bom.named("Paths"), 8)[0]
def at(number):
    return bom.table[number][0]
if fault == "keys":
    for i in range(len(leaves)):
        struct.pack_into(">I", data, at(root) + 16 + 8 * i, 0)
elif fault == "backward":
    for number in leaves:
        struct.pack_into(">I", data, at(number) + 8, 0)
elif fault == "forward":
    forward = struct.unpack_from(">I", data, at(leaves[0]) + 4)[0]
    struct.pack_into(">I", data, at(leaves[0]) + 4, forward + 1)
elif fault == "twice":
    # The second leaf's bytes again, in a block of their own before the
    # block table, which grows by that block.
    address, length = bom.table[leaves[1]]
    table_at, table_size = struct.unpack_from(">II", data, 16)
    count = struct.unpack_from(">I", data, table_at)[0]
    table = struct.pack(">I", count + 1) + data[table_at + 4:table_at + 4 + 8 * count]
    table += struct.pack(">II", table_at, length) + data[table_at + 4 + 8 * count:]
    data = data[:table_at] + data[address:address + length] + table
    struct.pack_into(">II", data, 16, table_at + length, table_size + 8)
open(path, "wb").write(bytes(data))
PY
}
flip_payload_byte() {
  python3 - "$pkg" <<'PY'
import re, struct, sys, zlib
path = sys.argv[1]
data = bytearray(open(path, "rb").read())
size, toc_length = struct.unpack(">H", data[4:6])[0], struct.unpack(">Q", data[8:16])[0]
toc = zlib.decompress(bytes(data[size:size + toc_length])).decode()
entry = re.search(r"<data>(?:(?!</data>).)*?<offset>(\d+)</offset>(?:(?!<data>).)*?<name>Payload</name>", toc, re.S)
where = size + toc_length + int(entry[1]) + 100
data[where] ^= 0xFF
open(path, "wb").write(bytes(data))
PY
}
bom_with_mode() {
  mkdir "$BATS_TEST_TMPDIR/root"
  (cd "$BATS_TEST_TMPDIR/root" && gzip -dc "$c/Payload" | cpio -idm --quiet)
  chmod "$1" "$BATS_TEST_TMPDIR/root/Library/Application Support/Quellmark/DaemonSetup/$2"
  python3 "$PKGPARTS" bom "$BATS_TEST_TMPDIR/root" "$c/Bom" --mtime 1700000000
}
caught_by_its_reader() {
  local what change said
  local pkg x c
  IFS='|' read -r what change said <<<"$1"
  if [[ $change == bom_tree_fault* ]]; then
    many_files "$BATS_TEST_TMPDIR/extra" 600
    build "$BATS_TEST_TMPDIR/out" --payload-extra "$BATS_TEST_TMPDIR/extra" >/dev/null 2>&1
  else
    build "$BATS_TEST_TMPDIR/out" >/dev/null 2>&1
  fi
  pkg=$BATS_TEST_TMPDIR/out/QuellmarkRS-1.0.pkg
  x=$BATS_TEST_TMPDIR/x c=$BATS_TEST_TMPDIR/x/QuellmarkRS-component.pkg
  if [[ $change != flip_payload_byte ]]; then
    mkdir "$x"
    bsdtar -xf "$pkg" -C "$x"
    eval "$change"
    pkg=$BATS_TEST_TMPDIR/faulty.pkg
    repack "$x" "$pkg"
  else
    flip_payload_byte
  fi
  run "$here/check-package.sh" "$pkg"
  assert_equal 1 "$status" "$what: check-package.sh's status ($output)"
  [[ $output == "$said"* ]] || { echo "$what: $output"; return 1; }
}
test_per_row "a fault of the package is caught by the reader that must catch it" caught_by_its_reader \
  "${fault_rows[@]}"
