#!/bin/sh
# A daemon's whole life on the machine this runs on, checked against what the
# README promises: the tool's forms, then the kit's package installed,
# upgraded, checked and removed, and the ways a Mac refuses a daemon. It runs
# the same on a real Mac (a CI runner, a throw-away VM) and inside the test
# sandbox; only the test package and the test daemon are built differently.
#
#   sudo QM_LIFE_CHANGES_THIS_MACHINE=yes tests/host/life.sh [OPTION]...
#     --tool PATH       the tool to install with (a Mac: the release build;
#                       default build/macos-release/quellmark-daemon-setup)
#     --evidence DIR    where the texts file and the outputs go
#                       (default build/life-evidence)
#     --case NAME       only this case (repeatable); --list names them
#
# It installs and removes a system daemon and kills processes by name, so it
# refuses to run unless it is root, on a Mac or inside the sandbox, with
# QM_LIFE_CHANGES_THIS_MACHINE=yes, and with nothing of Quellmark Remote
# Service installed; it removes its job, files and receipt on every way out.
# Exit status: 0 when every check held, 1 when one failed, 64 for bad usage,
# 77 when it refuses to run.
#
# The texts file holds, per case, every launchctl, installer and pkgutil
# command the case ran, with its exit status and what it printed (pids, times,
# package names and the work folder replaced by names), and what each check
# saw: the same case on a real Mac and in the sandbox gives the same lines
# where the stand-ins imitate the Mac well.
set -u
PATH=/usr/bin:/bin:/usr/sbin:/sbin:/usr/libexec
export PATH

top=$(CDPATH='' cd -- "$(dirname -- "$0")/../.." && pwd) || exit 1
LABEL=com.quellmark.remoteservice
PACKAGE_ID=com.quellmark.remoteservice
PLIST=/Library/LaunchDaemons/QuellmarkRS.plist
EXECUTABLE=/Library/PrivilegedHelperTools/QuellmarkRS
KIT="/Library/Application Support/Quellmark/DaemonSetup"
CASES="install-form kill remove-then-install package-life failing-upgrade
quarantined-executable rewritten-in-place plist-mode-666 disabled-label quarantined-plist"

refuse() {
  printf 'life.sh: %s\n' "$*" >&2
  exit 77
}
usage() {
  sed -n '8,14p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 64
}

tool='' evidence='' only=''
while [ $# -gt 0 ]; do
  case $1 in
    --tool) [ $# -ge 2 ] || usage; tool=$2; shift ;;
    --evidence) [ $# -ge 2 ] || usage; evidence=$2; shift ;;
    --case) [ $# -ge 2 ] || usage; only="$only $2"; shift ;;
    --list) printf '%s\n' "$CASES" | tr -s ' ' '\n'; exit 0 ;;
    *) usage ;;
  esac
  shift
done

# --- The host: a Mac, or the sandbox; nothing else -------------------------

case $(uname -s) in
  Darwin) host=mac ;;
  Linux)
    if [ -f /opt/qm/harness/sandbox/case-lib.sh ] && [ -d /etc/qm-launchd ]; then
      host=sandbox
    else
      refuse "on Linux it runs only inside the test sandbox (tests/e2e/run life), never on the machine itself"
    fi
    ;;
  *) refuse "it runs only on a Mac or inside the test sandbox" ;;
esac
[ "$(id -u)" -eq 0 ] || refuse "run it as root (sudo): it installs a system daemon"
[ "${QM_LIFE_CHANGES_THIS_MACHINE:-}" = yes ] ||
  refuse "it installs and removes a system daemon and kills processes by name; on a throw-away Mac only, set QM_LIFE_CHANGES_THIS_MACHINE=yes"
if [ -e "$PLIST" ] || [ -e "$EXECUTABLE" ] || [ -e "$KIT" ] ||
  launchctl print "system/$LABEL" >/dev/null 2>&1 ||
  pkgutil --pkg-info "$PACKAGE_ID" >/dev/null 2>&1; then
  refuse "Quellmark Remote Service is installed here; the life script would replace it"
fi

if [ "$host" = mac ]; then
  tool=${tool:-$top/build/macos-release/quellmark-daemon-setup}
  evidence=${evidence:-$top/build/life-evidence}
  packaging=$top/packaging
  fixtures=$top/tests/e2e/fixtures
  release=$(sw_vers -productVersion)
  # libarchive's bsdtar, for build-pkg.sh's own writer (ci-mac.sh tools).
  for dir in /opt/homebrew/opt/libarchive/bin /usr/local/opt/libarchive/bin; do
    if [ -d "$dir" ]; then PATH=$dir:$PATH; fi
  done
else
  tool=${tool:-/usr/local/bin/quellmark-daemon-setup}
  evidence=${evidence:-/out/life-evidence}
  packaging=/opt/qm/packaging
  fixtures=/opt/qm/harness/fixtures
  release=$(cat /etc/qm-launchd/personality 2>/dev/null || printf '11')
fi
status_script=$packaging/mac/status
sample_plist=$packaging/QuellmarkRS.plist.example
[ -x "$tool" ] || refuse "no tool at $tool (--tool)"
mkdir -p "$evidence" || exit 1
texts=$evidence/texts.txt
: >"$texts"
work=$(mktemp -d "${TMPDIR:-/tmp}/qm-life.XXXXXX") || exit 1

# build_test_daemon: the path of a daemon executable that runs on this host.
# A Mac's is built from the sample's source and signed ad hoc, as every arm64
# binary must be.
build_test_daemon() {
  if [ "$host" = mac ]; then
    cc -O2 -o "$work/QuellmarkRS" "$top/tests/e2e/fixtures/quellmark_rs.c" &&
      codesign --force --sign - "$work/QuellmarkRS" >/dev/null 2>&1 &&
      printf '%s\n' "$work/QuellmarkRS"
  else
    printf '%s\n' /opt/qm/bin/QuellmarkRS
  fi
}

# build_second_daemon: the path of a second test daemon whose code differs
# from the first's, for an in-place rewrite that a Mac's kernel must notice.
build_second_daemon() {
  if [ "$host" = mac ]; then
    cc -O2 -DQM_DAEMON_VARIANT=2 -o "$work/QuellmarkRS-2" "$top/tests/e2e/fixtures/quellmark_rs.c" &&
      codesign --force --sign - "$work/QuellmarkRS-2" >/dev/null 2>&1 &&
      printf '%s\n' "$work/QuellmarkRS-2"
  else
    cp /opt/qm/bin/QuellmarkRS "$work/QuellmarkRS-2" &&
      printf '\n# variant 2\n' >>"$work/QuellmarkRS-2" &&
      printf '%s\n' "$work/QuellmarkRS-2"
  fi
}

# build_test_package VERSION [quarantined|never-ready]: the path of a package
# of the kit at VERSION, to give to installer -pkg, with the sample daemon's
# ready-check; with "never-ready" a ready-check that never passes; with
# "quarantined" its daemon carries the quarantine attribute. Made by
# build-pkg.sh's own writer, on a Mac as in the sandbox: the package a Linux
# CI makes (tests/host/compare-packages.sh compares it with pkgbuild's).
build_test_package() {
  package_dir=$work/pkg-$1${2:+-$2}
  quarantine='' ready=$fixtures/ready-check
  [ "${2:-}" != quarantined ] || quarantine=--quarantine-daemon
  if [ "${2:-}" = never-ready ]; then
    ready=$work/never-ready
    printf '#!/bin/sh\nexit 1\n' >"$ready"
    chmod 0755 "$ready"
  fi
  # The sandbox's tool and daemon are Linux programs, which only a package
  # for the sandbox may carry.
  sandbox=''
  [ "$host" != sandbox ] || sandbox=--sandbox
  # The kit's settings this script's environment sets (sudo QM_READY_WAIT=10
  # life.sh ...) go into the package: the Installer gives its scripts none of
  # its environment.
  settings=''
  # shellcheck disable=SC2016 # expanded by the inner shell
  for name in $(sh -c '. "$1" && qm_setting_names' sh "$packaging/mac/libkit.sh"); do
    eval "value=\${$name:-}"
    [ -z "$value" ] || settings="$settings --setting $name=$value"
  done
  # shellcheck disable=SC2086 # the options, when there are any
  "$packaging/build/build-pkg.sh" --unsigned --writer own $sandbox $quarantine $settings --identifier "$PACKAGE_ID" \
    --version "$1" --tool "$tool" --plist "$sample_plist" --ready-check "$ready" \
    --daemon "$daemon" --out "$package_dir" >/dev/null 2>"$work/build.err" || {
    cat "$work/build.err" >&2
    return 1
  }
  printf '%s\n' "$package_dir/QuellmarkRS-$1.pkg"
}

# --- What the cases share ------------------------------------------------

failures=0
current=

# record WHAT: a line of the texts file, under the current case.
record() {
  printf '%s: %s\n' "$current" "$*" | sed -e "s|/private$work|WORK|g" -e "s|$work|WORK|g" >>"$texts"
}

# check DESCRIPTION COMMAND...: a promise of the README; records whether it
# held, and returns whether it did.
check() {
  check_what=$1
  shift
  if "$@"; then
    record "held: $check_what"
  else
    record "FAILED: $check_what"
    printf 'life.sh: %s: FAILED: %s\n' "$current" "$check_what" >&2
    failures=$((failures + 1))
    return 1
  fi
}

# projection COMMAND...: filters one stream of COMMAND's output to what the
# texts compare: a modern print is long and varies from run to run, so only
# the keys the sandbox's launchd models; of print-disabled only our label
# (Apple's own are listed too); of installer only its last line.
projection() {
  case "$1 ${2:-}" in
    'launchctl print')
      grep -E "^$(printf '\t')(path|type|state|program|domain|exit timeout|runs|successive crashes|pid|last exit code|last terminating signal|job state) = " ;;
    'launchctl print-disabled') grep -F "\"$LABEL\"" ;;
    'installer -pkg') tail -n 1 ;;
    *) cat ;;
  esac
}

# seen COMMAND...: runs a launchctl, installer or pkgutil command, records it,
# its exit status and what it printed (its projection; pids as PID, times as
# TIME), and leaves its status in $seen_status and its whole standard output
# in $work/seen.out.
seen() {
  "$@" >"$work/seen.out" 2>"$work/seen.err"
  seen_status=$?
  record "\$ $*"
  record "exit $seen_status"
  for stream in out err; do
    projected=$work/seen.$stream
    [ "$stream" = err ] || { projection "$@" <"$work/seen.out" >"$work/seen.projected"; projected=$work/seen.projected; }
    sed -e 's/\(pid = \)[0-9]*/\1PID/' -e 's/\(install-time: \)[0-9]*/\1TIME/' \
      -e 's/the package “[^”]*”/the package “PACKAGE”/' \
      -e 's/^[0-9][0-9-]* [0-9:+]* [^ ]* \([a-z_]*\)\[[0-9]*\]/DATE HOST \1[PID]/' \
      "$projected" | while IFS= read -r line; do record "std$stream: $line"; done
  done
}

equals() { [ "$1" = "$2" ]; }
differs() { [ "$1" != "$2" ]; }
at_least() { [ "$1" -ge "$2" ] 2>/dev/null; }

# job_field KEY: a top-level field of launchctl print, or nothing.
job_field() {
  launchctl print "system/$LABEL" 2>/dev/null | sed -n "s/^$(printf '\t')$1 = //p" | head -n 1
}
job_loaded() { launchctl print "system/$LABEL" >/dev/null 2>&1; }
job_gone() { ! job_loaded; }
job_running() { [ -n "$(job_field pid)" ]; }
no_file() { [ ! -e "$1" ]; }

# wait_for SECONDS COMMAND...: until COMMAND holds, for SECONDS of the clock;
# a look a second, as the kit's own waits look.
wait_for() {
  wait_until=$(($(date +%s) + $1))
  shift
  until "$@"; do
    [ "$(date +%s)" -lt "$wait_until" ] || return 1
    sleep 1
  done
}

# owner_and_mode PATH: "-rw-r--r-- root:wheel", the same command on both hosts.
owner_and_mode() {
  # shellcheck disable=SC2012 # ls -l is the one listing both hosts share
  ls -ld "$1" | awk '{ print substr($1, 1, 10), $3 ":" $4 }'
}

# daemon_pids: what pgrep finds of the daemon's process.
daemon_pids() { pgrep -x QuellmarkRS | tr '\n' ' ' | sed 's/ $//'; }

# status_of: the status script's line and exit status, as a fleet tool runs it.
status_of() {
  status_line=$(QM_STATUS_WINDOW=2 "$status_script" 2>&1)
  status_exit=$?
  record "status: $(printf '%s' "$status_line" | sed -e 's/pid [0-9]*/pid PID/' \
    -e 's/[0-9]*-[0-9]*-[0-9]* [0-9]*:[0-9]*:[0-9]* UTC/DATE/g') [exit $status_exit]"
}

# install_log_tail SCRIPT: the last line the Installer logged for a script.
install_log_tail() {
  grep "\./$1: $1: " /var/log/install.log 2>/dev/null | tail -n 1 | sed "s/^.*\.\/$1: //"
}

# Back to nothing of ours: the job, the files, the receipt, the disabled label.
clean_slate() {
  launchctl enable "system/$LABEL" >/dev/null 2>&1
  launchctl bootout "system/$LABEL" >/dev/null 2>&1
  wait_for 40 job_gone
  rm -f "$PLIST" "$EXECUTABLE"
  rm -rf "$KIT" "/Library/Application Support/Quellmark/Upgrade"
  rmdir "/Library/Application Support/Quellmark" 2>/dev/null
  pkgutil --forget "$PACKAGE_ID" >/dev/null 2>&1
  return 0
}
trap 'clean_slate; rm -rf "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# install_form: the tool's install form from the test daemon.
install_form() {
  cp "$sample_plist" "$work/QuellmarkRS.plist"
  chmod 0644 "$work/QuellmarkRS.plist"
  "$tool" "$work/QuellmarkRS.plist" "$daemon" >"$work/tool.out" 2>"$work/tool.err"
  tool_status=$?
  while IFS= read -r line; do record "tool stderr: $line"; done <"$work/tool.err"
}

# --- The cases: each guards a claim of the README --------------------------

case_install_form() {
  install_form
  check "the install form exits 0" equals "$tool_status" 0
  check "the property list is root:wheel 644" \
    equals "$(owner_and_mode "$PLIST")" "-rw-r--r-- root:wheel"
  wait_for 15 job_running
  seen launchctl print "system/$LABEL"
  check "launchctl print shows the job running" \
    equals "$(sed -n "s/^$(printf '\t')state = //p" "$work/seen.out")" running
  check "with the pid that pgrep finds" equals "$(job_field pid)" "$(daemon_pids)"
}

restarted_once() { equals "$(job_field runs)" "$((runs + 1))" && job_running; }

case_kill() {
  install_form
  wait_for 15 job_running
  runs=$(job_field runs)
  "$tool" KILL >/dev/null 2>&1
  check "launchd starts the daemon again after KILL, runs one higher" wait_for 20 restarted_once
  seen launchctl print "system/$LABEL"
}

case_remove_then_install() {
  install_form
  wait_for 15 job_running
  "$tool" REMOVE >/dev/null 2>&1
  check "REMOVE deletes the property list" no_file "$PLIST"
  check "REMOVE deletes the executable" no_file "$EXECUTABLE"
  if job_loaded; then record "the job is still loaded just after REMOVE"; fi
  install_form
  record "an immediate install exits $tool_status"
  "$tool" REMOVE >/dev/null 2>&1
  check "the job is gone within 30 s of REMOVE" wait_for 30 job_gone
}

# install_package_at PACKAGE VERSION: installer, status and pkgutil agree.
install_package_at() {
  seen installer -pkg "$1" -target /
  check "installer exits 0 for $2" equals "$seen_status" 0
  status_of
  check "status exits 0 after $2" equals "$status_exit" 0
  seen pkgutil --pkg-info "$PACKAGE_ID"
  check "pkgutil says $2" grep -qx "version: $2" "$work/seen.out"
}

case_package_life() {
  if ! one=$(build_test_package 1.0) || ! two=$(build_test_package 2.0); then
    check "the test packages build" false
    return
  fi
  install_package_at "$one" 1.0
  first=$(job_field pid)
  install_package_at "$two" 2.0
  check "the upgrade runs a new process" differs "$(job_field pid)" "$first"
  for file in "$PLIST" "$EXECUTABLE"; do
    check "no extended attributes on $file" equals "$(xattr "$file")" ""
  done
  "$KIT/uninstall" >"$work/uninstall.out" 2>&1
  check "uninstall exits 0" equals "$?" 0
  status_of
  check "status exits 2 after uninstall" equals "$status_exit" 2
  seen pkgutil --pkg-info "$PACKAGE_ID"
  check "pkgutil knows nothing of the package" differs "$seen_status" 0
}

# A version that fails its health window (its ready-check never passes) is
# rolled back: the installer exits 1, and 1.0 runs again under its receipt.
case_failing_upgrade() {
  if ! one=$(build_test_package 1.0) || ! bad=$(build_test_package 2.0 never-ready); then
    check "the test packages build" false
    return
  fi
  install_package_at "$one" 1.0
  seen installer -pkg "$bad" -target /
  check "installer exits 1 for a version that fails its health window" equals "$seen_status" 1
  record "postinstall said: $(install_log_tail postinstall | sed -e 's/process [0-9]*/process PID/' \
    -e 's/[0-9]*-[0-9]*-[0-9]* [0-9]*:[0-9]*:[0-9]* UTC/DATE/g')"
  status_of
  check "status says 1.0 runs again and names 2.0's failure" \
    expr "$status_line" : 'running: version 1\.0, pid [0-9]*; version 2\.0 failed at ' >/dev/null
  seen pkgutil --pkg-info "$PACKAGE_ID"
  check "pkgutil still says 1.0" grep -qx "version: 1.0" "$work/seen.out"
}

# payload_quarantined VERSION: the test package of VERSION, built with the
# quarantined daemon, carries the attribute in its payload.
payload_quarantined() {
  expanded=$work/expanded-$1
  rm -rf "$expanded"
  if [ "$host" = mac ]; then
    pkgutil --expand-full "$work/pkg-$1-quarantined/QuellmarkRS-$1-component.pkg" "$expanded" \
      >/dev/null 2>&1 || return 1
    xattr -p com.apple.quarantine "$expanded/Payload$KIT/QuellmarkRS" >/dev/null 2>&1
  else
    # As the installer stand-in reads it: the xar, then the Payload by its Bom.
    /opt/qm/harness/standins/flat_package.py expand "$work/pkg-$1-quarantined/QuellmarkRS-$1.pkg" \
      "$expanded" >/dev/null &&
      mkdir "$expanded/payload" &&
      /opt/qm/harness/standins/flat_package.py lay "$expanded/QuellmarkRS-component.pkg" \
        "$expanded/payload" &&
      xattr -p com.apple.quarantine "$expanded/payload$KIT/QuellmarkRS" >/dev/null 2>&1
  fi
}

case_quarantined_executable() {
  package=$(build_test_package 1.0 quarantined) || {
    check "the test package builds" false
    return
  }
  # Judge the kit only on a payload that kept the attribute.
  check "the test package's payload carries the quarantine attribute" payload_quarantined 1.0 ||
    return
  seen installer -pkg "$package" -target /
  status_of
  record "postinstall said: $(install_log_tail postinstall)"
  record "status said: $(printf '%s' "$status_line" | sed 's/pid [0-9]*/pid PID/')"
  # Whether the Installer lays a payload's extended attributes, and so what
  # launchd meets, no public source says: recorded; the kit's own promise,
  # once the installed executable carries the attribute, is checked.
  if xattr -p com.apple.quarantine "$KIT/QuellmarkRS" >/dev/null 2>&1; then
    record "the Installer laid the executable with the attribute"
    check "installer exits 1" equals "$seen_status" 1
    check "status names the attribute" expr "$status_line" : '.*quarantined' >/dev/null
  else
    record "the Installer laid the executable without the attribute; installer exit $seen_status"
  fi
}

killed_at_start() { expr "$(job_field 'last terminating signal')" : 'Killed: 9' >/dev/null; }

case_rewritten_in_place() {
  second=$(build_second_daemon) || {
    check "the second test daemon builds" false
    return
  }
  install_form
  wait_for 15 job_running
  # In place: cp onto the installed executable writes the same inode, with
  # code that differs. SIGTERM, not kickstart -k (SIGKILL), stops the old
  # process, so that only the kernel's code-signing kill gives Killed: 9.
  cp "$second" "$EXECUTABLE"
  seen launchctl kill SIGTERM "system/$LABEL"
  if wait_for 25 killed_at_start; then
    record "launchd: last terminating signal = Killed: 9"
  else
    record "launchd: no kill at start ($(uname -m)); last terminating signal = $(job_field 'last terminating signal')"
    if [ "$(uname -m)" != x86_64 ]; then check "an in-place rewrite is killed at start" false; fi
  fi
  seen launchctl print "system/$LABEL"
}

case_plist_mode_666() {
  cp "$sample_plist" "$PLIST"
  chmod 0666 "$PLIST"
  seen launchctl bootstrap system "$PLIST"
  check "bootstrap refuses a property list of mode 666" differs "$seen_status" 0
  check "launchd has no job" job_gone
}

case_disabled_label() {
  package=$(build_test_package 1.0) || {
    check "the test package builds" false
    return
  }
  seen launchctl disable "system/$LABEL"
  seen installer -pkg "$package" -target /
  check "installer exits 1 for a disabled label" equals "$seen_status" 1
  record "postinstall said: $(install_log_tail postinstall)"
  status_of
  check "status says disabled" equals "$status_exit" 5
  seen launchctl print-disabled system
}

case_quarantined_plist() {
  major=${release%%.*}
  if [ "$major" -lt 27 ] 2>/dev/null; then
    record "skipped: launchd refuses quarantined property lists before macOS 27"
    return
  fi
  cp "$sample_plist" "$work/QuellmarkRS.plist"
  chmod 0644 "$work/QuellmarkRS.plist"
  xattr -w com.apple.quarantine "0083;00000000;Safari;" "$work/QuellmarkRS.plist"
  "$tool" "$work/QuellmarkRS.plist" "$daemon" >/dev/null 2>"$work/tool.err"
  while IFS= read -r line; do record "tool stderr: $line"; done <"$work/tool.err"
  seen launchctl print "system/$LABEL"
  record "launchd has the job: $(job_loaded && printf yes || printf no)"
}

# --- The run ------------------------------------------------------------

daemon=$(build_test_daemon) || refuse "cannot build the test daemon"
# The release, the architecture and the tool's path stay out of the texts,
# which compare alike across runners of a label; the log says them.
printf 'life.sh: %s host, release %s, %s, tool %s\n' "$host" "$release" "$(uname -m)" "$tool"
printf 'life: %s host\n' "$host" >>"$texts"
for name in $CASES; do
  case " $only " in
    '  ' | *" $name "*) ;;
    *) continue ;;
  esac
  current=$name
  clean_slate
  printf 'life.sh: %s\n' "$name"
  "case_$(printf '%s' "$name" | tr - _)"
done
current=end
clean_slate
check "nothing of the test is left" no_file "$PLIST"
printf 'life.sh: %d checks failed; texts in %s\n' "$failures" "$texts"
[ "$failures" -eq 0 ]
