#!/usr/bin/env bats
# shellcheck disable=SC2030,SC2031 # each test's variables are its own
# packaging/build/build-pkg.sh's checks of its inputs, made before it writes
# anything: what it would put into a package that no Mac could run or that
# the kit could not use is refused with one line naming the argument, exit
# 64, and nothing in --out; and what the Distribution then declares.

bats_require_minimum_version 1.5.0
load ../lib/assert
load ../lib/rows

top=$BATS_TEST_DIRNAME/../..
BUILD_PKG=$top/packaging/build/build-pkg.sh
EXAMPLE=$top/packaging/QuellmarkRS.plist.example

# macho FILE ARCH:RELEASE...: a Mach-O executable for macOS with a slice for
# each ARCH (x86_64, arm64), each needing RELEASE ("11.0"), universal when
# there are two.
macho() {
  python3 - "$@" <<'PY'
import struct, sys
cpus = {"x86_64": (0x01000007, 3), "arm64": (0x0100000c, 0)}
def thin(arch, release):
    major, minor = (int(part) for part in release.split("."))
    command = struct.pack("<IIIIII", 0x32, 24, 1, major << 16 | minor << 8, 0, 0)
    cpu, sub = cpus[arch]
    return struct.pack("<IiiIIIII", 0xfeedfacf, cpu, sub, 2, 1, len(command), 0, 0) + command + b"code" * 64
out, slices = sys.argv[1], [s.split(":") for s in sys.argv[2:]]
if len(slices) == 1:
    data = thin(*slices[0])
else:
    header, body, offset = struct.pack(">II", 0xcafebabe, len(slices)), b"", 4096
    for arch, release in slices:
        part = thin(arch, release)
        header += struct.pack(">iiIII", *cpus[arch], offset + len(body), len(part), 12)
        body += part + b"\0" * (-len(part) % 4096)
    data = header + b"\0" * (offset - len(header)) + body
open(out, "wb").write(data)
PY
  chmod 0755 "$1"
}

setup() {
  command -v bsdtar >/dev/null || skip "no bsdtar (scripts/install-deps.sh)"
  in=$BATS_TEST_TMPDIR/in
  mkdir -p "$in/extra"
  macho "$in/tool" x86_64:11.0 arm64:11.0
  macho "$in/daemon" x86_64:11.0 arm64:11.0
  printf 'port=5938\n' >"$in/extra/rs.conf"
}

# build_pkg ARG...: build-pkg.sh with the inputs above, then ARGs, which
# override them.
build_pkg() {
  SOURCE_DATE_EPOCH=1700000000 sh "$BUILD_PKG" --unsigned --identifier com.quellmark.remoteservice \
    --version 1.0 --tool "$in/tool" --plist "$EXAMPLE" --daemon "$in/daemon" \
    --out "$BATS_TEST_TMPDIR/out" "$@"
}

# The refusals. One test per row: what is wrong | how the inputs are made so
# (shell text, run in the test's folder) | the arguments | the line said,
# after "build-pkg.sh: " and before " (build-pkg.sh --help)".
refusal_rows=(
  "a Linux program as the tool|:|--tool /bin/sh|--tool /bin/sh: not a Mach-O file; a Mac runs only a Mach-O for macOS (a package for the test sandbox: --sandbox)"
  "a thin tool|macho thin x86_64:11.0|--tool thin|--tool thin: not universal: its slices are x86_64, where arm64 and x86_64 are both needed"
  "a tool for a later macOS|macho late x86_64:12.0 arm64:11.0|--tool late|--tool late: built for macOS 12.0 and later, where 11.0 is needed"
  "a Linux program as the daemon|:|--daemon /bin/sh|--daemon /bin/sh: not a Mach-O file; a Mac runs only a Mach-O for macOS (a package for the test sandbox: --sandbox)"
  "a beta version|:|--version 2.1.0b3|--version 2.1.0b3: not whole numbers joined by dots, such as 2.1.0"
  "a version with a v|:|--version v2.1|--version v2.1: not whole numbers joined by dots, such as 2.1.0"
  "a version with a slash|:|--version 1/2|--version 1/2: not whole numbers joined by dots, such as 2.1.0"
  "a version with an empty part|:|--version 1..2|--version 1..2: not whole numbers joined by dots, such as 2.1.0"
  "a version with a newline|:|--version \$'1.0\\n2'|--version 1.0?2: not whole numbers joined by dots, such as 2.1.0"
  "an empty version|:|--version ''|--version: missing"
  "a version part of ten digits|:|--version 1.1234567890|--version 1.1234567890: a part of more than 9 digits"
  "the kit's folder in another case|mkdir extra/daemonsetup|--payload-extra extra|--payload-extra extra: daemonsetup lands on the kit's own DaemonSetup on a Mac's disk, which ignores case"
  "the kept versions' folder in capitals|mkdir extra/UPGRADE|--payload-extra extra|--payload-extra extra: UPGRADE lands on the kit's own Upgrade on a Mac's disk, which ignores case"
  "two names one on a Mac|printf x >extra/RS.conf|--payload-extra extra|--payload-extra extra: rs.conf lands on RS.conf on a Mac's disk, which ignores case"
  "a name with a control character|printf x >\"extra/a\$(printf '\\001')b\"|--payload-extra extra|--payload-extra extra: 'a\\x01b' holds a character that is not printable"
  "a wait past its bound|:|--setting QM_READY_WAIT=99999999999999999999|--setting QM_READY_WAIT=99999999999999999999: QM_READY_WAIT is not a whole number from 1 to 3600"
  "a wait of nothing|:|--setting QM_READY_WAIT=0|--setting QM_READY_WAIT=0: QM_READY_WAIT is not a whole number from 1 to 3600"
  "a value not a number|:|--setting QM_READY_WAIT=2m|--setting QM_READY_WAIT=2m: QM_READY_WAIT is not a whole number from 1 to 3600"
  "a setting given twice|:|--setting QM_BACKOFF=60 --setting QM_BACKOFF=70|--setting QM_BACKOFF=70: QM_BACKOFF is given twice"
  "no setting of the kit|:|--setting PATH=/tmp|--setting PATH=/tmp: PATH is no setting of the kit; the settings are: QM_POSTINSTALL_WAIT QM_POSTINSTALL_SETTLE QM_READY_WAIT QM_BOOTSTRAP_TRIES QM_BACKOFF QM_BACKOFF_MAX QM_KIT_WAIT"
  "a setting without a value|:|--setting QM_READY_WAIT|--setting QM_READY_WAIT: not NAME=VALUE"
  "a Label with a slash|plutil_label a/b|--plist list|--plist list: its Label is not letters, digits, '.', '-' and '_' alone"
  "a Label with a newline|plutil_label \$'a\\nb'|--plist list|--plist list: its Label is not letters, digits, '.', '-' and '_' alone"
  "--out a file|:|--out /etc/hostname|--out /etc/hostname: not a folder"
  "an AppleDouble file among the extra files|printf x >extra/._rs.conf|--payload-extra extra|--payload-extra extra: extra/._rs.conf is a file macOS leaves on shared volumes (._NAME, .DS_Store), not one the daemon needs: remove it"
  "a Finder's .DS_Store among the extra files|mkdir extra/d; printf x >extra/d/.DS_Store|--payload-extra extra|--payload-extra extra: extra/d/.DS_Store is a file macOS leaves on shared volumes (._NAME, .DS_Store), not one the daemon needs: remove it"
  "an identifier with a slash and a quote|:|--identifier 'com/quell\"mark'|--identifier com/quell\"mark: not reverse-DNS: letters, digits and '-' in parts joined by dots, such as com.quellmark.remoteservice"
  "an identifier with a space|:|--identifier 'com.quellmark remote'|--identifier com.quellmark remote: not reverse-DNS: letters, digits and '-' in parts joined by dots, such as com.quellmark.remoteservice"
  "an identifier with an empty part|:|--identifier com.quellmark.remoteservice.|--identifier com.quellmark.remoteservice.: not reverse-DNS: letters, digits and '-' in parts joined by dots, such as com.quellmark.remoteservice"
  "KeepAlive false|plist_key KeepAlive False|--plist list|--plist list: its KeepAlive is not the boolean true"
  "RunAtLoad the string yes|plist_key RunAtLoad \"'yes'\"|--plist list|--plist list: its RunAtLoad is not the boolean true"
  "the tool as the daemon|macho marked x86_64:11.0 arm64:11.0; printf '@(#)quellmark-daemon-setup 1.0.0' >>marked|--daemon marked|--daemon marked: is quellmark-daemon-setup itself, not the daemon"
  "a daemon for a later macOS than declared|macho late x86_64:13.0 arm64:11.0|--daemon late|--daemon late: built for macOS 13.0 and later, where the package declares 11.0 (--minimum-macos 13.0 declares it)"
  "a minimum older than the tool's|:|--minimum-macos 10.15|--minimum-macos 10.15: older than macOS 11.0, the oldest the tool runs on"
  "a minimum that is no release|:|--minimum-macos thirteen|--minimum-macos thirteen: not a macOS release, such as 13.0"
  "an option it does not know|:|--versoin 1.0|--versoin: not an option of build-pkg.sh"
)
# plutil_label LABEL: list, the example property list with another Label.
plutil_label() {
  python3 -c 'import plistlib, sys
plist = plistlib.load(open(sys.argv[1], "rb")); plist["Label"] = sys.argv[2]
plistlib.dump(plist, open("list", "wb"))' "$EXAMPLE" "$1"
}
# plist_key KEY PYTHON-VALUE: list, the example property list with KEY set.
plist_key() {
  python3 -c 'import ast, plistlib, sys
plist = plistlib.load(open(sys.argv[1], "rb")); plist[sys.argv[2]] = ast.literal_eval(sys.argv[3])
plistlib.dump(plist, open("list", "wb"))' "$EXAMPLE" "$1" "$2"
}
refuses() {
  local what prepare arguments said
  IFS='|' read -r what prepare arguments said <<<"$1"
  cd "$in" || return 1
  eval "$prepare"
  eval "run build_pkg $arguments"
  assert_equal 64 "$status" "exit status ($what): $output"
  assert_equal "build-pkg.sh: $said (build-pkg.sh --help)" "$output" "what it says"
  [[ ! -e $BATS_TEST_TMPDIR/out ]] || { echo "it wrote $(ls -A "$BATS_TEST_TMPDIR/out")"; return 1; }
}
test_per_row "build-pkg.sh refuses, in one line, before it writes anything" refuses "${refusal_rows[@]}"

# distribution: the Distribution of the product archive built into out.
distribution() { bsdtar -xOf "$BATS_TEST_TMPDIR/out/QuellmarkRS-1.0.pkg" Distribution; }

@test "every setting of the kit within its bounds is taken, and the Distribution declares the title, both processors, macOS 11.0 and the boot volume" {
  run build_pkg --setting QM_POSTINSTALL_WAIT=60 --setting QM_POSTINSTALL_SETTLE=5 \
    --setting QM_READY_WAIT=120 --setting QM_BOOTSTRAP_TRIES=10 --setting QM_BACKOFF=0 \
    --setting QM_BACKOFF_MAX=86400 --setting QM_KIT_WAIT=45
  assert_equal 0 "$status" "build-pkg.sh: $output"
  distribution >"$BATS_TEST_TMPDIR/d"
  grep -qx '    <title>Quellmark Remote Service</title>' "$BATS_TEST_TMPDIR/d"
  grep -q 'hostArchitectures="arm64,x86_64"' "$BATS_TEST_TMPDIR/d"
  grep -qx '    <domains enable_anywhere="false" enable_currentUserHome="false" enable_localSystem="true"/>' \
    "$BATS_TEST_TMPDIR/d"
  [[ $(xmllint --xpath 'string(//volume-check/allowed-os-versions/os-version/@min)' "$BATS_TEST_TMPDIR/d") == 11.0 ]]
}

# What the daemon's slices make the Distribution declare. One test per row:
# the daemon's slices | --title | hostArchitectures | the oldest macOS.
declared_rows=(
  "x86_64:11.0|-|x86_64|11.0"
  "arm64:11.0|-|arm64|11.0"
  "arm64:11.0 x86_64:13.0|Quellmark & Co <Beta>|arm64,x86_64|13.0"
  "arm64:11.0 x86_64:11.0|-|arm64,x86_64|12.0"
)
declares() {
  local slices title architectures minimum
  IFS='|' read -r slices title architectures minimum <<<"$1"
  # shellcheck disable=SC2086 # the slices, split on purpose
  macho "$in/thin" $slices
  local given=(--daemon "$in/thin")
  [[ $minimum == 11.0 ]] || given+=(--minimum-macos "$minimum")
  if [[ $title == - ]]; then
    run build_pkg "${given[@]}"
    title='Quellmark Remote Service'
  else
    run build_pkg "${given[@]}" --title "$title"
  fi
  assert_equal 0 "$status" "build-pkg.sh: $output"
  # What it declares, said as it is built.
  assert_equal "it declares processors $architectures, macOS $minimum and later" \
    "$(grep '^it declares ' <<<"$output")" "what it says it declares"
  distribution >"$BATS_TEST_TMPDIR/d"
  assert_equal "$architectures" "$(xmllint --xpath 'string(//options/@hostArchitectures)' "$BATS_TEST_TMPDIR/d")" "hostArchitectures"
  assert_equal "$minimum" "$(xmllint --xpath 'string(//allowed-os-versions/os-version/@min)' "$BATS_TEST_TMPDIR/d")" "the oldest macOS"
  assert_equal "$title" "$(xmllint --xpath 'string(/installer-gui-script/title)' "$BATS_TEST_TMPDIR/d")" "title"
}
test_per_row "the Distribution declares what the daemon runs on" declares "${declared_rows[@]}"

@test "--sandbox takes Linux programs, for the test sandbox alone, and only with --unsigned" {
  run build_pkg --sandbox --tool /bin/sh --daemon /bin/sh
  assert_equal 0 "$status" "build-pkg.sh --sandbox: $output"
  run sh "$BUILD_PKG" --sandbox --identifier x --version 1.0 --tool /bin/sh --plist "$EXAMPLE" \
    --daemon /bin/sh --out "$BATS_TEST_TMPDIR/out2" --app-identity a --installer-identity b
  assert_equal 64 "$status" "without --unsigned: $output"
  assert_equal "build-pkg.sh: --sandbox: with --unsigned only (build-pkg.sh --help)" "$output" "what it says"
}

@test "--help prints the usage on standard output, exit 0" {
  run sh "$BUILD_PKG" --help
  assert_equal 0 "$status" "exit status"
  [[ ${lines[0]} == "Builds the installer package of the Quellmark Remote Service daemon: a" ]] || { echo "$output"; return 1; }
}

@test "extra files keep the modes the packager gave them, never a wider one, each mode said as it is laid" {
  mkdir -m 0750 "$in/extra/conf.d"
  printf 'token=secret\n' >"$in/extra/enrol.conf"
  printf 'log=info\n' >"$in/extra/conf.d/log.conf"
  printf '#!/bin/sh\n' >"$in/extra/hook"
  chmod 0600 "$in/extra/enrol.conf"
  chmod 0666 "$in/extra/conf.d/log.conf"
  chmod 4775 "$in/extra/hook"
  run build_pkg --payload-extra "$in/extra"
  assert_equal 0 "$status" "build-pkg.sh: $output"
  local vendor="/Library/Application Support/Quellmark"
  assert_equal "build-pkg.sh: lays $vendor/conf.d, mode 750
build-pkg.sh: lays $vendor/conf.d/log.conf, mode 644
build-pkg.sh: lays $vendor/enrol.conf, mode 600
build-pkg.sh: lays $vendor/hook, mode 755
build-pkg.sh: lays $vendor/rs.conf, mode 644" "$(grep '^build-pkg.sh: lays ' <<<"$output")" "what it says"
  # The Payload's own modes, as libarchive reads them.
  bsdtar -xOf "$BATS_TEST_TMPDIR/out/QuellmarkRS-1.0-component.pkg" Payload |
    bsdtar -tvf - | awk '/Quellmark\/(conf.d|enrol.conf|hook|rs.conf)/ { path = $0; sub(/.*Quellmark\//, "", path); print $1, path }' >"$BATS_TEST_TMPDIR/modes"
  assert_file_bytes "drwxr-x--- conf.d
-rw-r--r-- conf.d/log.conf
-rw------- enrol.conf
-rwxr-xr-x hook
-rw-r--r-- rs.conf
" "$BATS_TEST_TMPDIR/modes"
}
