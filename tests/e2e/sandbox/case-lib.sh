# shellcheck shell=bash
# Helpers for case scripts, loaded inside the sandbox. Results go to /out,
# which the test reads from outside.
set -euo pipefail

TOOL=/usr/local/bin/quellmark-daemon-setup
PLIST=/Library/LaunchDaemons/QuellmarkRS.plist
HELPERS=/Library/PrivilegedHelperTools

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

# The kit's settle window is 10 s by default, longer than launchd's restart
# throttle; the cases set launchd's throttle shorter, and the window with it.
export QM_POSTINSTALL_SETTLE=${QM_POSTINSTALL_SETTLE:-3}

# The installer kit (packaging/), as a package would lay it down.
KIT="/Library/Application Support/Quellmark/DaemonSetup"
PACKAGE_ID=com.quellmark.remoteservice
LABEL=com.quellmark.remoteservice

# make_package DIR VERSION [OPTION]...: an expanded package for the installer
# stand-in, built from the tool, the sample daemon, the sample property list
# and packaging/, laid out as build-pkg.sh lays a real one. The daemon carries
# its version in its last bytes, so that versions differ on disk. Options:
#   no-keep-alive   the property list has no KeepAlive
#   exits-at-once   the daemon is a program that exits as soon as it starts
#   crash-loops     the daemon is a program that exits 1 a second after it starts
#   never-ready     its ready-check never passes (the sample's passes when
#                   launchd's job has a live process)
#   quarantined     the daemon carries the quarantine attribute
#   quarantined-plist  the property list carries it
#   setting=NAME=VALUE a line of the package's settings, as build-pkg.sh
#                   --setting writes it (repeatable)
#   exit-timeout=N  the property list's ExitTimeOut (launchd's own default is
#                   5 s)
#   payload-extra   the daemon's configuration rs.conf beside the kit's folder,
#                   and its list in the folder, as build-pkg.sh --payload-extra
#                   lays them
make_package() {
  local dir=$1 version=$2 keep_alive=True exits=no quarantined=no quarantined_plist=no
  local ready=/opt/qm/harness/fixtures/ready-check option settings=() extra=no exit_timeout=
  shift 2
  for option in "$@"; do
    case $option in
      setting=*) settings+=("${option#setting=}") ;;
      payload-extra) extra=yes ;;
      exit-timeout=*) exit_timeout=${option#exit-timeout=} ;;
      no-keep-alive) keep_alive=False ;;
      exits-at-once) exits=yes ;;
      crash-loops) exits=later ;;
      never-ready) ready=never ;;
      quarantined) quarantined=yes ;;
      quarantined-plist) quarantined_plist=yes ;;
      *) echo "make_package: unknown option $option" >&2; return 1 ;;
    esac
  done
  local kit=$dir/Payload$KIT
  mkdir -p "$kit" "$dir/Scripts"
  printf 'identifier=%s\nversion=%s\n' "$PACKAGE_ID" "$version" >"$dir/PackageInfo"
  install -m 0755 "$TOOL" "$kit/quellmark-daemon-setup"
  install -m 0755 /opt/qm/packaging/uninstall /opt/qm/packaging/status \
    /opt/qm/packaging/rollback "$kit/"
  if [[ $ready == never ]]; then
    printf '#!/bin/sh\necho "connecting to 127.0.0.1:5938"\necho "no answer" >&2\nexit 1\n' >"$kit/ready-check"
    chmod 0755 "$kit/ready-check"
  else
    install -m 0755 "$ready" "$kit/ready-check"
  fi
  printf '%s\n' "$PACKAGE_ID" >"$kit/package-id"
  printf '%s\n' "$LABEL" >"$kit/daemon-label"
  printf '%s\n' "$version" >"$kit/version"
  if [[ $exits == yes ]]; then
    printf '#!/bin/sh\nexit 0\n' >"$kit/QuellmarkRS"
  elif [[ $exits == later ]]; then
    printf '#!/bin/sh\nsleep 1\nexit 1\n' >"$kit/QuellmarkRS"
  else
    cp /opt/qm/bin/QuellmarkRS "$kit/QuellmarkRS"
  fi
  printf '# version %s\n' "$version" >>"$kit/QuellmarkRS"
  chmod 0755 "$kit/QuellmarkRS"
  [[ $quarantined == no ]] || xattr -w com.apple.quarantine "0083;00000000;Safari;" "$kit/QuellmarkRS"
  python3 -c 'import plistlib, sys
with open(sys.argv[1], "rb") as f:
    plist = plistlib.load(f)
plist["KeepAlive"] = sys.argv[3] == "True"
if sys.argv[4]:
    plist["ExitTimeOut"] = int(sys.argv[4])
with open(sys.argv[2], "wb") as f:
    plistlib.dump(plist, f)' /opt/qm/packaging/QuellmarkRS.plist.example "$kit/QuellmarkRS.plist" "$keep_alive" \
    "$exit_timeout"
  chmod 0644 "$kit/QuellmarkRS.plist"
  [[ $quarantined_plist == no ]] ||
    xattr -w com.apple.quarantine "0083;00000000;Safari;" "$kit/QuellmarkRS.plist"
  chmod 0700 "$kit"
  install -m 0755 /opt/qm/packaging/preinstall /opt/qm/packaging/postinstall "$dir/Scripts/"
  install -m 0755 /opt/qm/packaging/status "$dir/Scripts/status"
  printf '%s\n' "$LABEL" >"$dir/Scripts/daemon-label"
  printf '%s\n' "$version" >"$dir/Scripts/version"
  install -m 0755 "$TOOL" "$dir/Scripts/quellmark-daemon-setup"
  if [[ $extra == yes ]]; then
    mkdir -p "$dir/Payload/Library/Application Support/Quellmark/conf.d"
    printf 'port=5938\n' >"$dir/Payload/Library/Application Support/Quellmark/rs.conf"
    printf 'log=info\n' >"$dir/Payload/Library/Application Support/Quellmark/conf.d/log.conf"
    chmod 0644 "$dir/Payload/Library/Application Support/Quellmark/rs.conf" \
      "$dir/Payload/Library/Application Support/Quellmark/conf.d/log.conf"
    printf '%s\n' "/Library/Application Support/Quellmark/conf.d/log.conf" \
      "/Library/Application Support/Quellmark/rs.conf" >"$kit/payload-extra"
  fi
  if ((${#settings[@]} > 0)); then
    printf '%s\n' "${settings[@]}" >"$kit/settings"
    chmod 0644 "$kit/settings"
    cp -p "$kit/settings" "$dir/Scripts/settings"
  fi
}

# as_on_a_mac COMMAND...: COMMAND with no QM_* variable in its environment,
# as a Mac's Installer runs package scripts (the installer stand-in passes
# the tests' QM_* through).
as_on_a_mac() {
  local unset=() name
  for name in $(compgen -e); do [[ $name != QM_* ]] || unset+=(-u "$name"); done
  env "${unset[@]}" "$@"
}

# Where the kit keeps the version an upgrade replaced, and its journal.
# shellcheck disable=SC2034 # for the cases
UPGRADE="/Library/Application Support/Quellmark/Upgrade"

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

# runs_package DIR: whether the daemon's job runs the executable of the
# package in DIR.
runs_package() { cmp -s "/proc/$(job_pid)/exe" "$1/Payload$KIT/QuellmarkRS"; }

# plist_set FILE Label|ProgramArguments VALUE: a property list edited as a
# vendor's mistake would: another Label, or another program to run.
plist_set() {
  python3 -c 'import plistlib, sys
with open(sys.argv[1], "rb") as f: p = plistlib.load(f)
p[sys.argv[2]] = sys.argv[3] if sys.argv[2] == "Label" else [sys.argv[3], "-c", "x"]
with open(sys.argv[1], "wb") as f: plistlib.dump(p, f)' "$@"
}

# last_line_of SCRIPT: the last line the kit's SCRIPT wrote to the Installer
# log, as "SCRIPT: ...".
last_line_of() { install_log | grep "^$1: $1: " | tail -n 1 | sed "s/^$1: //"; }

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
  QM_STATUS_WINDOW=1 /opt/qm/packaging/status "$@" >"/out/$name" 2>&1 || status=$?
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

# running_version: the version of the package (a /pkg* folder of
# make_package) whose executable the daemon's job runs, apart from what the
# receipt says: "another program" (the install form's /src/QuellmarkRS, say),
# or "nothing" when the job has no process.
running_version() {
  local pid pkg
  pid=$(job_pid)
  if [[ -z $pid ]]; then echo nothing; return; fi
  for pkg in /pkg*/; do
    if [[ -e ${pkg}PackageInfo ]] && cmp -s "/proc/$pid/exe" "${pkg}Payload$KIT/QuellmarkRS"; then
      sed -n 's/^version=//p' "${pkg}PackageInfo"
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
    if launchctl print "system/$LABEL" >/dev/null 2>&1; then
      echo "job loaded, $(launchctl print "system/$LABEL" | sed -n 's/^[[:space:]]*state = //p')"
    else
      echo "job absent"
    fi
    echo "processes: $(/usr/lib/qm-gnu/ps -C QuellmarkRS -o stat= | grep -cv '^Z' || true)"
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
