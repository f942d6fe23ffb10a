# shellcheck shell=bash
# Helpers for case scripts, loaded inside the sandbox. Results go to /out,
# which the test reads from outside.
set -euo pipefail

TOOL=/usr/local/bin/quellmark-daemon-setup
# shellcheck source=kit-paths.sh
. "$(dirname "${BASH_SOURCE[0]}")/kit-paths.sh"

# launchd_mode current|old [stdout|stderr]
launchd_mode() {
  printf '%s' "$1" >/etc/qm-launchd/mode
  [[ $# -lt 2 ]] || printf '%s' "$2" >/etc/qm-launchd/old-answer-stream
}
# With old launchd: when the daemon comes up (now, never, or the Nth call of ps).
daemon_comes_up() { printf '%s' "$1" >/etc/qm-launchd/start-after-probes; }
old_launchd_answers() { printf '%s' "$1" >/etc/qm-launchd/old-answer; }

# wrap_program PATH: logs each call of the real program to /out/calls.log.
wrap_program() {
  local real
  real=$(readlink -f "$1")
  [[ -e $real.qm-real ]] && return 0
  mv "$real" "$real.qm-real"
  install -m 0755 /opt/qm/harness/standins/wrapper "$real"
}
# prints_for_cases PROGRAM: whether PROGRAM is a stand-in that prints what a
# case sets itself (common.sh); any other program is wrapped to do so.
prints_for_cases() { grep -q '^standin_print ' "$(command -v "$1")" 2>/dev/null; }

# program_prints PROGRAM stdout|stderr BYTES: the program prints BYTES first.
program_prints() {
  prints_for_cases "$1" || wrap_program "$(command -v "$1")"
  printf '%s' "$3" >"/etc/qm-standins/${1##*/}.$2"
}
# program_hook PROGRAM SHELL-TEXT: the program runs SHELL-TEXT (sourced) first.
program_hook() {
  prints_for_cases "$1" || wrap_program "$(command -v "$1")"
  printf '%s\n' "$2" >"/etc/qm-standins/${1##*/}.hook"
}

# Text for a hook: the program waits until N of its calls are under way, so
# that N runs of the tool hold their capture files at once.
wait_for_calls() {
  printf '%s' "mkdir -p /var/run/qm-barrier; : >/var/run/qm-barrier/\$\$
    until [[ \$(ls /var/run/qm-barrier | wc -l) -ge $1 ]]; do sleep 0.05; done"
}

# installer ARGS...: the installer stand-in, handed the tests' settings (the
# QM_* variables of this shell, set around the call or exported) through its
# setting "environment", the one way they reach the package's scripts: like
# a Mac's, the stand-in gives them a fresh environment. `command installer`
# runs it as a Mac's Installer runs, without them.
installer() {
  local name
  mkdir -p /etc/qm-installer
  for name in $(compgen -e); do
    [[ $name != QM_* ]] || printf '%s=%s\n' "$name" "${!name}"
  done >/etc/qm-installer/environment
  command installer "$@"
}

# The installer kit's package and job.
PACKAGE_ID=com.quellmark.remoteservice
LABEL=com.quellmark.remoteservice

# make_package NAME VERSION [OPTION]...: the product archive NAME.pkg, made by
# packaging/build/build-pkg.sh --unsigned from the tool, the sample daemon, the
# sample property list and the sample ready-check, and NAME.in/, the inputs it
# was made from (QuellmarkRS, QuellmarkRS.plist, ready-check, version), for a
# case to compare with what runs. The daemon carries its version in its last
# bytes, so that versions differ on disk. Options, each an input of the build:
#   exits-at-once   the daemon is a program that exits as soon as it starts
#   crash-loops     the daemon is a program that exits 1 a second after it starts
#   never-ready     its ready-check never passes (the sample's passes when
#                   launchd's job has a live process)
#   ready-unless=FILE  its ready-check passes while FILE does not exist
#   ready-lingers   its ready-check starts a "sleep 300" of its own in the
#                   background and another in the foreground: it never
#                   passes, and leaves a process behind unless its group goes
#   quarantined     the daemon carries the quarantine attribute
#                   (--quarantine-daemon)
#   quarantined-plist  the property list carries it (--quarantine-plist)
#   label=LABEL     the property list's Label
#   setting=NAME=VALUE a --setting of the build (repeatable)
#   exit-timeout=N  the property list's ExitTimeOut (launchd's own default is
#                   5 s)
#   payload-extra   --payload-extra with the daemon's configuration rs.conf
#                   and conf.d/log.conf
#   extra=PATH[,PATH]... --payload-extra with these files (and their
#                   folders), each holding its path and the version
#   secret=PATH     --payload-extra with this file, mode 0600, holding an
#                   enrolment token
#   no-ready-check  no --ready-check
#   daemon-needs=RELEASE  the daemon is a Mach-O (x86_64) for macOS RELEASE
#                   and later, which never runs here, and the package says
#                   so (--minimum-macos RELEASE): its Distribution asks for
#                   RELEASE
#   kit=NAME        built by the kit NAME of kits.table (an earlier commit's
#                   packaging/, /opt/qm/kits/NAME) in place of today's; a
#                   kit this clone's history lacks fails the case, naming it
# Each distinct package is built once in a run (tests/e2e/run's QM_PACKAGES,
# shared by its sandboxes; a case run alone keeps its own) and copied from
# there: the same inputs give the same bytes (SOURCE_DATE_EPOCH).
make_package() {
  local name=$1 version=$2 key cache=/opt/qm/packages kit=/opt/qm/packaging option
  shift 2
  for option in "$@"; do
    [[ $option != kit=* ]] || kit=/opt/qm/kits/${option#kit=}
  done
  # Today's kit keeps its builder in build/, beside the Mac's side in mac/;
  # the earlier kits kept every file in one folder.
  local builder=$kit/build/build-pkg.sh
  [[ -x $builder ]] || builder=$kit/build-pkg.sh
  if [[ ! -x $builder ]]; then
    echo "make_package: no kit $kit: is its commit in this clone's history (tests/e2e/sandbox/kits.table)?" >&2
    return 1
  fi
  [[ -w $cache ]] || cache=/tmp/qm-packages
  mkdir -p "$cache"
  key=$({
    printf '%s\n' "$version" "$@"
    cksum "$TOOL" /opt/qm/bin/QuellmarkRS /opt/qm/harness/fixtures/ready-check
    (cd "$kit" && find . -type f -exec cksum {} + | LC_ALL=C sort -k3)
  } | sha1sum | cut -c1-16)
  (
    flock 9
    [[ -d $cache/$key ]] || build_package "$cache/$key.new" "$builder" "$version" "$@"
    [[ -d $cache/$key ]] || mv "$cache/$key.new" "$cache/$key"
  ) 9>"$cache/$key.lock"
  rm -rf "$name.in" "$name.pkg"
  cp -a "$cache/$key/in" "$name.in"
  cp "$cache/$key/QuellmarkRS-$version.pkg" "$name.pkg"
}
build_package() {
  local out=$1 builder=$2 version=$3 option exit_timeout='' label=$LABEL
  shift 3
  local args=(--unsigned --identifier "$PACKAGE_ID" --version "$version" --tool "$TOOL"
    --plist "$out/in/QuellmarkRS.plist" --daemon "$out/in/QuellmarkRS" --out "$out")
  # A kit from before build-pkg.sh checked Mach-O slices takes the sandbox's
  # Linux binaries as they are.
  ! grep -q -- '--sandbox)' "$builder" || args+=(--sandbox)
  local ready_check=yes path
  # The kit's settle window is 10 s by default, longer than launchd's restart
  # throttle; the cases set launchd's throttle shorter, and the packages'
  # window with it.
  [[ " $* " == *" setting=QM_POSTINSTALL_SETTLE="* ]] || args+=(--setting QM_POSTINSTALL_SETTLE=3)
  rm -rf "$out"
  mkdir -p "$out/in"
  cp /opt/qm/bin/QuellmarkRS "$out/in/QuellmarkRS"
  install -m 0755 /opt/qm/harness/fixtures/ready-check "$out/in/ready-check"
  for option in "$@"; do
    case $option in
      setting=*) args+=(--setting "${option#setting=}") ;;
      payload-extra)
        mkdir -p "$out/extra/conf.d"
        printf 'port=5938\n' >"$out/extra/rs.conf"
        printf 'log=info\n' >"$out/extra/conf.d/log.conf"
        args+=(--payload-extra "$out/extra")
        ;;
      extra=*)
        for path in $(tr , ' ' <<<"${option#extra=}"); do
          mkdir -p "$(dirname "$out/extra/$path")"
          printf '%s of version %s\n' "$path" "$version" >"$out/extra/$path"
        done
        args+=(--payload-extra "$out/extra")
        ;;
      secret=*)
        path=${option#secret=}
        mkdir -p "$(dirname "$out/extra/$path")"
        (umask 077 && printf 'token=enrolment-secret-of-%s\n' "$version" >"$out/extra/$path")
        args+=(--payload-extra "$out/extra")
        ;;
      no-ready-check) ready_check=no ;;
      daemon-needs=*)
        python3 -c 'import struct, sys
major, minor = (int(part) for part in sys.argv[2].split("."))
command = struct.pack("<IIIIII", 0x32, 24, 1, major << 16 | minor << 8, 0, 0)
header = struct.pack("<IiiIIIII", 0xfeedfacf, 0x01000007, 3, 2, 1, len(command), 0, 0)
open(sys.argv[1], "wb").write(header + command)' "$out/in/QuellmarkRS" "${option#daemon-needs=}"
        args+=(--minimum-macos "${option#daemon-needs=}")
        ;;
      exit-timeout=*) exit_timeout=${option#exit-timeout=} ;;
      label=*) label=${option#label=} ;;
      exits-at-once) printf '#!/bin/sh\nexit 0\n' >"$out/in/QuellmarkRS" ;;
      crash-loops) printf '#!/bin/sh\nsleep 1\nexit 1\n' >"$out/in/QuellmarkRS" ;;
      never-ready)
        printf '#!/bin/sh\necho "connecting to 127.0.0.1:5938"\necho "no answer" >&2\nexit 1\n' \
          >"$out/in/ready-check"
        ;;
      ready-lingers)
        printf '#!/bin/sh\nsleep 300 &\nsleep 300\n' >"$out/in/ready-check"
        ;;
      ready-unless=*) printf '#!/bin/sh\n[ ! -e %s ]\n' "${option#ready-unless=}" >"$out/in/ready-check" ;;
      quarantined) args+=(--quarantine-daemon) ;;
      quarantined-plist) args+=(--quarantine-plist) ;;
      kit=*) ;;
      *) echo "make_package: unknown option $option" >&2; return 1 ;;
    esac
  done
  if [[ $ready_check == yes ]]; then
    args+=(--ready-check "$out/in/ready-check")
  else
    rm "$out/in/ready-check"
  fi
  printf '# version %s\n' "$version" >>"$out/in/QuellmarkRS"
  chmod 0755 "$out/in/QuellmarkRS"
  printf '%s\n' "$version" >"$out/in/version"
  python3 -c 'import plistlib, sys
with open(sys.argv[1], "rb") as f:
    plist = plistlib.load(f)
plist["Label"] = sys.argv[3]
if sys.argv[4]:
    plist["ExitTimeOut"] = int(sys.argv[4])
with open(sys.argv[2], "wb") as f:
    plistlib.dump(plist, f)' /opt/qm/packaging/QuellmarkRS.plist.example "$out/in/QuellmarkRS.plist" \
    "$label" "$exit_timeout"
  SOURCE_DATE_EPOCH=1700000000 "$builder" "${args[@]}" >"$out.log" 2>&1 || {
    echo "make_package: build-pkg.sh failed:" >&2
    cat "$out.log" >&2
    return 1
  }
}

# lay_payload NAME: NAME.pkg's payload laid as the Installer lays it (the
# installer stand-in's reader), and nothing else: an installation cut before
# postinstall.
lay_payload() {
  local work
  work=$(mktemp -d)
  expand_payload "$1" "$work"
  cp -a --remove-destination "$work/payload/." /
  rm -rf "$work"
}

# expand_payload NAME FOLDER: NAME.pkg expanded into FOLDER/package, its
# payload laid in FOLDER/payload with the Bom's modes and owners.
expand_payload() {
  local info
  info=$(/opt/qm/harness/standins/flat_package.py expand "$1.pkg" "$2/package")
  mkdir "$2/payload"
  /opt/qm/harness/standins/flat_package.py lay "$2/package/$(sed -n 's/^component=//p' <<<"$info")" \
    "$2/payload"
}

# names_in FOLDER: the names FOLDER holds, in byte order, each followed by a
# space; nothing when there is no such folder.
names_in() {
  find "$1" -mindepth 1 -maxdepth 1 -printf '%f\n' 2>/dev/null | LC_ALL=C sort | tr '\n' ' '
}

# job_state: the job's state as launchd prints it (running, waiting, ...), or
# "absent" when launchd does not have it.
job_state() {
  if launchctl print "system/$LABEL" >/dev/null 2>&1; then
    launchctl print "system/$LABEL" | sed -n 's/^\tstate = //p'
  else
    echo absent
  fi
}

# process_count: how many of the daemon's processes live (zombies not
# counted).
process_count() { /usr/lib/qm-gnu/ps -C QuellmarkRS -o stat= | grep -cv '^Z' || true; }

# machine_facts: what the machine holds and what status says of it, read at
# once, a key=value line each, for the drivers that judge them (the cut
# points, the kit chaos): status's line and exit status; the daemon's files,
# the kit's, the kept versions' and the journal; the receipt; the job, its
# processes and which package's build it runs; the executable's quarantine;
# the label in launchd's database of disabled services; what the system's
# two folders hold.
machine_facts() {
  local line s=0
  line=$(QM_STATUS_WINDOW=1 /opt/qm/packaging/mac/status 2>&1) || s=$?
  echo "status=$line"
  echo "status_exit=$s"
  # Whether the process status names is one launchd started for the job:
  # facts read after status may find a crash-looping daemon already gone.
  local pid=${line##*, pid }
  pid=${pid%%[!0-9]*}
  if [[ -n $pid ]] && grep -q ": pid $pid started at " /var/log/qm/launchd.log 2>/dev/null; then
    echo "status_pid_started=yes"
  else
    echo "status_pid_started=no"
  fi
  echo "plist=$([[ -e $PLIST ]] && echo yes || echo no)"
  echo "executable=$([[ -e $HELPERS/QuellmarkRS ]] && echo yes || echo no)"
  echo "kit=$([[ -e $KIT ]] && echo yes || echo no)"
  echo "upgrade=$([[ -e $UPGRADE ]] && echo yes || echo no)"
  echo "journal=$([[ -e $UPGRADE/journal ]] && echo yes || echo no)"
  echo "receipt=$(pkgutil --pkg-info "$PACKAGE_ID" 2>/dev/null | sed -n 's/^version: //p')"
  echo "receipts=$(find /var/db/receipts -name '*.plist' 2>/dev/null | wc -l)"
  echo "job=$(job_state)"
  echo "processes=$(process_count)"
  echo "running=$(running_version)"
  echo "quarantined=$(xattr -p com.apple.quarantine "$HELPERS/QuellmarkRS" >/dev/null 2>&1 && echo yes || echo no)"
  launchctl print-disabled system | grep -Eq "\"$LABEL\" => (disabled|true)" &&
    echo disabled=yes || echo disabled=no
  echo "daemons=$(names_in /Library/LaunchDaemons)"
  echo "helpers=$(names_in /Library/PrivilegedHelperTools)"
}

# save_payload_trees: keeps the payload_tree of each package /pkgN.pkg made so
# far, for vendor_versions.
save_payload_trees() {
  local pkg
  mkdir -p /etc/qm-trees
  for pkg in /pkg[0-9].pkg; do payload_tree "${pkg%.pkg}" >"/etc/qm-trees/$(basename "${pkg%.pkg}")"; done
}

# vendor_versions: the versions whose package (of those save_payload_trees
# kept) lays exactly what the vendor's folder holds, joined by spaces.
vendor_versions() {
  local tree versions=
  vendor_tree >/etc/qm-trees/now
  for tree in /etc/qm-trees/pkg*; do
    ! cmp -s "$tree" /etc/qm-trees/now || versions="$versions $(cat "/${tree#/etc/qm-trees/}.in/version")"
  done
  echo "${versions# }"
}

# cut_facts NAME: for the cut points, /out/NAME.facts: what status says, then
# what the machine holds at once, as status saw it (machine_facts), and which
# versions' packages lay what the vendor's folder holds; then, once launchd
# lets no job go (a cut may leave a bootout under way), whether the job is
# still there: a job launchd was letting go may leave after status looked,
# never stay.
cut_facts() {
  {
    machine_facts
    echo "vendor_versions=$(vendor_versions)"
    settle_on launchd_settled
    launchctl print "system/$LABEL" >/dev/null 2>&1 && echo "job_later=loaded" ||
      echo "job_later=absent"
  } >"/out/$1.facts"
}

# world_facts NAME: for the kit chaos, /out/NAME.facts once launchd lets no
# job go: machine_facts, then --installcheck's answer and the line it
# answered by (a daemon that keeps restarting may read otherwise a moment
# later). After status, never before: a back-off over when status looked is
# over for --installcheck too.
world_facts() {
  settle_on launchd_settled
  {
    machine_facts
    local s=0 line
    line=$(QM_STATUS_WINDOW=1 /opt/qm/packaging/mac/status --installcheck 2>&1) || s=$?
    echo "installcheck=$s"
    echo "installcheck_line=$line"
  } >"/out/$1.facts"
}

# cut_after SECONDS MODE COMMAND: for the kit chaos, COMMAND in a process
# group of its own, as the Installer's, cut SECONDS later (unless it ended
# first): its group killed, and with MODE power, every process and a boot.
cut_after() {
  local seconds=$1 mode=$2 group
  shift 2
  # shellcheck disable=SC2016 # expanded by the group's own shell
  setsid bash -c 'echo $$ >/run/qm-move-group; . "$1"; set +e; '"$*" bash "${BASH_SOURCE[0]}" \
    </dev/null >/dev/null 2>&1 &
  local child=$!
  sleep "$seconds"
  group=$(cat /run/qm-move-group 2>/dev/null)
  [[ -z $group ]] || kill -KILL -- "-$group" 2>/dev/null
  wait "$child" 2>/dev/null
  if [[ $mode == power ]]; then reboot_mac; fi
}

# vendor_tree [ROOT]: every path under ROOT's vendor folder (default the
# sandbox's) but the kept versions', a line each: its path, mode and, for a
# file, its checksum.
vendor_tree() {
  (
    cd "${1:-}$VENDOR" 2>/dev/null || exit 0
    find . -path ./Upgrade -prune -o -print | LC_ALL=C sort | while IFS= read -r path; do
      if [[ -f $path ]]; then
        echo "$path $(stat -c %a "$path") $(cksum <"$path")"
      else
        echo "$path $(stat -c '%F %a' "$path")"
      fi
    done
  )
}

# payload_tree NAME: vendor_tree of what NAME.pkg's payload lays, alone.
payload_tree() {
  local work
  work=$(mktemp -d)
  expand_payload "$1" "$work"
  vendor_tree "$work/payload"
  rm -rf "$work"
}

# as_user USER COMMAND...: COMMAND run as the sandbox's USER (qmuser, a
# standard account; qmadmin, in the admin group), with its groups and its
# HOME, as a local user of the Mac runs it.
as_user() {
  local user=$1
  shift
  setpriv --reuid "$(id -u "$user")" --regid "$(id -g "$user")" --init-groups \
    env HOME="/Users/$user" USER="$user" LOGNAME="$user" "$@"
}

# as_on_a_mac COMMAND...: COMMAND with no QM_* variable in its environment,
# as a Mac's Installer runs package scripts.
as_on_a_mac() {
  local unset=() name
  for name in $(compgen -e); do [[ $name != QM_* ]] || unset+=(-u "$name"); done
  env "${unset[@]}" "$@"
}


# refuse_bootstraps_until_postinstall_says TEXT: launchd refuses every
# bootstrap after a bootout ("Bootstrap failed: 5", as a Mac may for a few
# seconds), until postinstall has written TEXT, however long the run took to
# get there. What postinstall says reaches the Installer log when it ends:
# this reads it as it runs.
refuse_bootstraps_until_postinstall_says() {
  echo 600 >/etc/qm-launchd/refuse-after-bootout
  (
    until cat /private/tmp/PKInstallSandbox.*/postinstall.out 2>/dev/null | grep -q -- "$1"; do
      sleep 0.1
    done
    rm /etc/qm-launchd/refuse-after-bootout
  ) &
}

# short_windows: launchd restarts a job after 0.3 s, so that a daemon that
# crash-loops is started a third time, and failed, within a second or two.
# The windows for a daemon to come up and for its ready-check to pass are
# bounds no busy machine reaches: a daemon that comes up is never failed for
# being slow.
short_windows() {
  echo 0.3 >/etc/qm-launchd/throttle
  export QM_POSTINSTALL_WAIT=60 QM_READY_WAIT=60
}

# runs_package NAME: whether the daemon's job runs the executable of the
# package NAME (make_package).
runs_package() { cmp -s "/proc/$(job_pid)/exe" "$1.in/QuellmarkRS"; }

# last_line_of SCRIPT: the last line the kit's SCRIPT wrote to the Installer
# log, as "SCRIPT: ...".
last_line_of() { install_log | grep "^$1: " | tail -n 1; }

# install_log: /var/log/install.log with each script's lines as "SCRIPT: line"
# (the log's date, host and process dropped), the Installer's own as they are.
install_log() {
  sed 's/^.* package_script_service\[[0-9]*\]: \.\/\([a-z]*\): /\1: /' /var/log/install.log
}

# status_of NAME [ARGS...]: the kit's status script, run from outside the kit
# as a fleet tool runs it, with a short settle window; its line and then its exit status go to /out/NAME.
status_of() {
  local name=$1 status=0
  shift
  QM_STATUS_WINDOW=1 /opt/qm/packaging/mac/status "$@" >"/out/$name" 2>&1 || status=$?
  echo "$status" >>"/out/$name"
}

# start_launchd [--boot]: launchd, with its socket ready. inside.sh starts the
# first; reboot_mac the next.
start_launchd() {
  mkdir -p /var/run/qm-launchd
  setsid /usr/bin/python3 /opt/qm/harness/standins/launchd.py "$@" </dev/null >/dev/null \
    2>>/var/log/qm/launchd.log &
  local pid=$!
  until [[ -S /var/run/qm-launchd/socket ]]; do
    kill -0 "$pid" 2>/dev/null || { echo "reboot: launchd did not start" >&2; return 1; }
    sleep 0.01
  done
}

# reboot_mac: the Mac restarts after a power loss. Every process but this
# shell ends at once (SIGKILL), /private/tmp and /var/run are emptied, and
# launchd starts again and loads /Library/LaunchDaemons (launchd.py's header
# says how). Files, receipts and the disabled database stay as the disk has
# them. Call it from the case's own shell, never from a subshell, which would
# be the one left.
reboot_mac() {
  # A process killed with SIGKILL runs no more; its remains are reaped by
  # the namespace's first process.
  kill -KILL -1 2>/dev/null || true
  sleep 0.2
  find /private/tmp -mindepth 1 -delete 2>/dev/null || true
  rm -rf /var/run/qm-launchd /var/run/qm-barrier
  start_launchd --boot
}

# Boots the daemon's job out and waits until launchd has let it go: bootout
# returns before, and a bootstrap meanwhile fails with 5.
boot_out_and_wait() {
  launchctl bootout "system/$LABEL"
  until_gone launchctl print "system/$LABEL"
}

# The waits below end on what they wait for, not after a guess at how long it
# takes, so that a loaded machine cannot fail a case; the sandbox's bound
# (sandbox/run) ends one that never comes, naming the step. Each look of a wait
# that asks launchctl starts a Python process, a tenth of a second of CPU:
# looks LOOK_PAUSE apart keep the cases that wait side by side from filling
# the cores with looks.
LOOK_PAUSE=0.5

# until_print PATTERN: waits until `launchctl print` of the daemon's job
# matches the basic regular expression PATTERN; its last output is in
# /out/print.
until_print() {
  until launchctl print "system/$LABEL" >/out/print 2>&1 || true; grep -q -- "$1" /out/print; do
    sleep "$LOOK_PAUSE"
  done
}

# until_gone COMMAND...: waits until COMMAND fails.
until_gone() {
  while "$@" >/dev/null 2>&1; do sleep "$LOOK_PAUSE"; done
}

# The pid launchd shows for the daemon's job, or nothing.
job_pid() {
  launchctl print "system/$LABEL" 2>/dev/null | sed -n 's/^[[:space:]]*pid = //p'
}

# A state that follows an asynchronous end is still changing when the command
# that began the end returns: killall and launchctl kill send a signal and
# return, a daemon sent SIGTERM runs on until the kernel next schedules it,
# launchd lets a job go only once its process has ended. So a read of such a
# state first waits for the state the case expects, for at most SETTLE_BOUND
# seconds of the clock (a bound no busy machine reaches, well inside the
# case's hang bound), then reads what is: a state that never comes fails the
# case's check with the state that was there, never a guess at a moment.
SETTLE_BOUND=120

# settle_on COMMAND...: waits until COMMAND succeeds, or SETTLE_BOUND has passed.
settle_on() {
  local until=$((SECONDS + SETTLE_BOUND))
  until "$@" >/dev/null 2>&1 || ((SECONDS >= until)); do sleep "$LOOK_PAUSE"; done
}

# holds_lines FILE LINE...: whether FILE holds each LINE, whole.
holds_lines() {
  local file=$1 line
  shift
  for line in "$@"; do grep -qxF -- "$line" "$file" || return 1; done
}

# settled_read READER LINE...: READER writes /out/state; with LINEs, it reads
# again until /out/state holds each LINE, or SETTLE_BOUND has passed. A LINE
# that never came goes to /out/.unsettled, which fails the case (lib.bash's
# run_case) whether or not its checks read that line: an expectation that
# does not hold is a fault of the case, and would cost every run the bound.
settled_read() {
  local reader=$1 line
  shift
  "$reader"
  (($# > 0)) || return 0
  # shellcheck disable=SC2317 # called through settle_on
  read_holds() { "$reader" && holds_lines /out/state "$@"; }
  settle_on read_holds "$@"
  for line in "$@"; do
    grep -qxF -- "$line" /out/state || printf '%s\n' "$line" >>/out/.unsettled
  done
}

# launchd_settled: whether launchd lets no job go (a bootout or an unload
# under way), so that its job table no longer changes by itself.
launchd_settled() { ! launchctl __leaving >/dev/null 2>&1; }

# running_version: the version of the package (a /pkg* of make_package)
# whose executable the daemon's job runs, apart from what the
# receipt says: "another program" (the install form's /src/QuellmarkRS, say),
# or "nothing" when the job has no process.
running_version() {
  local pid pkg
  pid=$(job_pid)
  if [[ -z $pid ]]; then echo nothing; return; fi
  for pkg in /pkg*.in/; do
    if [[ -e ${pkg}version ]] && cmp -s "/proc/$pid/exe" "${pkg}QuellmarkRS"; then
      cat "${pkg}version"
      return
    fi
  done
  echo "another program"
}

# Where the kit leaves the machine, a line each: the job, the daemon's
# processes, which package's executable runs, the files with owner and mode,
# the receipt. With LINEs, the
# state a case expects after an asynchronous end: kit_state waits for it
# (settled_read).
# It always waits first until launchd lets no job go, so that the job's line
# is launchd's last word.
#   kit_state [LINE...]
kit_state() {
  settle_on launchd_settled
  settled_read read_kit_state "$@"
}
read_kit_state() {
  {
    local job
    job=$(job_state)
    if [[ $job == absent ]]; then echo "job absent"; else echo "job loaded, $job"; fi
    echo "processes: $(process_count)"
    echo "running: $(running_version)"
    describe "$PLIST" "$HELPERS/QuellmarkRS" "$KIT"
    if [[ -e /var/db/receipts/$PACKAGE_ID.plist ]]; then
      echo "receipt $(sed -n 's/^PackageVersion=//p' "/var/db/receipts/$PACKAGE_ID.plist")"
    else
      echo "receipt absent"
    fi
  } >/out/state
}

# Sample sources to install from.
install_sources() {
  mkdir -p /src
  cp /opt/qm/harness/fixtures/QuellmarkRS.plist /src/QuellmarkRS.plist
  cp /opt/qm/bin/QuellmarkRS /src/QuellmarkRS
}

# run_tool ARGS...: the tool's standard output, standard error and exit status
# go to /out/stdout, /out/stderr and /out/status.
run_tool() {
  local status=0
  "$TOOL" "$@" >/out/stdout 2>/out/stderr || status=$?
  echo "$status" >/out/status
}

# as_foreground_job CMD... &: runs CMD in a process group of its own with
# SIGINT and SIGQUIT at their default actions, as a terminal's foreground job
# has them (a script's background job inherits them ignored). Meant for the
# background: it replaces its shell, so that $! is CMD's process.
as_foreground_job() {
  exec python3 -c 'import os, signal, sys
for s in (signal.SIGINT, signal.SIGQUIT): signal.signal(s, signal.SIG_DFL)
os.setsid()
os.execv(sys.argv[1], sys.argv[1:])' "$@"
}

# Whether a daemon process is alive: a zombie that launchd has not reaped yet
# (it looks every 50 ms) is not.
daemon_running() { /usr/lib/qm-gnu/ps -C QuellmarkRS -o stat= 2>/dev/null | grep -qv '^Z'; }

# A line per path: type, owner, mode; or "absent".
describe() {
  local path
  for path in "$@"; do
    if [[ -e $path || -L $path ]]; then
      stat -c '%n %F %U:%G %a' "$path"
    else
      echo "$path absent"
    fi
  done
}

# Where things stand after the tool: the files, the daemon, leftovers in /tmp.
# The daemon's state is the one the case expects: the tool's stop and removal
# end it by a signal, which it outlives for a moment (settled_read).
# "as-is" reads at once, where nothing was begun that ends or starts the
# daemon.
#   snapshot running|stopped|as-is
snapshot() {
  case ${1-} in
    running | stopped) settled_read read_snapshot "daemon $1" ;;
    as-is) read_snapshot ;;
    *) echo "snapshot: say which daemon state the case expects: running, stopped or as-is" >&2
       return 64 ;;
  esac
}
read_snapshot() {
  {
    describe "$PLIST" "$HELPERS" "$HELPERS/QuellmarkRS"
    if daemon_running; then echo "daemon running"; else echo "daemon stopped"; fi
    echo "temporary files: $(find /tmp/ -mindepth 1 -name 'QMTEMP*' | wc -l)"
  } >/out/state
}

# Puts the daemon's files in place without the tool and, with "running",
# starts the daemon: through launchctl when the property list is there.
#   install_by_hand plist|executable|both [running]
install_by_hand() {
  install_sources
  if [[ $1 == plist || $1 == both ]]; then
    cp /src/QuellmarkRS.plist "$PLIST"
  fi
  if [[ $1 == executable || $1 == both ]]; then
    mkdir -p "$HELPERS"
    cp /src/QuellmarkRS "$HELPERS/QuellmarkRS"
  fi
  [[ ${2-} == running ]] || return 0
  if [[ -e $PLIST ]]; then
    launchctl load "$PLIST" >/dev/null
  else
    setsid "$HELPERS/QuellmarkRS" -c /etc/rs.conf </dev/null >/dev/null 2>&1 &
    until daemon_running; do sleep 0.01; done
  fi
  : >/var/log/qm/calls.log
}

# The call log of the stand-ins and wrapped programs, one line per call.
calls() { cat /var/log/qm/calls.log 2>/dev/null || true; }
