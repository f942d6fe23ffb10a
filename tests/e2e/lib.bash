# shellcheck shell=bash
# Shared by the end-to-end suites.
bats_require_minimum_version 1.5.0
load ../lib/assert
load ../lib/rows

HARNESS=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# The tool's and the kit's paths, as the sandbox's cases spell them.
# shellcheck source=sandbox/kit-paths.sh
. "$HARNESS/sandbox/kit-paths.sh"

# Skips the suite, saying why, where the sandbox cannot run; fails instead when
# QM_REQUIRE_SANDBOX=1 (CI), so a broken sandbox never passes as skipped.
require_sandbox() {
  local why=
  if [[ $(uname -s) != Linux ]]; then
    why="the sandbox needs Linux namespaces"
  elif [[ $EUID -ne 0 ]]; then
    why="the sandbox needs root for mount and PID namespaces"
  elif ! unshare --mount --pid --fork true 2>/dev/null; then
    why="unshare --mount --pid is not permitted here"
  elif ! command -v killall >/dev/null || ! command -v pgrep >/dev/null; then
    why="killall (psmisc) and pgrep (procps) are needed"
  fi
  if [[ -z $why ]]; then return 0; fi
  if [[ ${QM_REQUIRE_SANDBOX:-0} == 1 ]]; then
    echo "sandbox required but unavailable: $why" >&2
    return 1
  fi
  skip "$why"
}

# sandbox_case FUNCTION [ARG...]: runs FUNCTION with ARGs in a fresh sandbox,
# as bash with case-lib.sh loaded; its /out is $out. The case body is a
# function of the suite, so that shellcheck reads it; what it needs from the
# test comes as arguments.
# sandbox_case < script: the same for a script built as text.
# A failed case's folder (the script, its /out, the sandbox's /var/log) is
# copied under $QM_EVIDENCE (the build folder's e2e-failures/), kept after
# bats has removed its own, and its path printed.
sandbox_case() { run_case "" "$@"; }

# sandbox_case_with HELPER FUNCTION [ARG...]: sandbox_case, with the suite's
# function HELPER defined in the sandbox too.
sandbox_case_with() { run_case "$@"; }

run_case() {
  local helper=$1
  shift
  local case_dir=$BATS_TEST_TMPDIR/case$((++QM_CASE_NUMBER))
  out=$case_dir/out
  local status=0
  if (($# > 0)); then
    # shellcheck disable=SC2086 # no helper, or one name
    { declare -f $helper "$1"; printf '%q ' "$@"; echo; } | "$HARNESS/sandbox/run" "$case_dir" ||
      status=$?
  else
    "$HARNESS/sandbox/run" "$case_dir" || status=$?
  fi
  if ((status != 0)); then
    echo "case failed with status $status; its evidence: $(keep_evidence "$case_dir")"
    return "$status"
  fi
  # A state the case waited for (case-lib.sh's settled_read) that never came.
  if [[ -s $out/.unsettled ]]; then
    echo "the state the case expected never came: $(paste -sd ';' "$out/.unsettled"); its evidence: $(keep_evidence "$case_dir")"
    return 1
  fi
}

# keep_evidence CASE_DIR: copies the case's folder under $QM_EVIDENCE, or
# leaves it where it is without one; prints where it is.
keep_evidence() {
  if [[ -z ${QM_EVIDENCE:-} ]]; then
    echo "$1 (removed after the run; run it through tests/e2e/run to keep it)"
    return
  fi
  local suite name kept
  suite=$(basename "$BATS_TEST_FILENAME" .bats)
  name=$(printf '%s' "$BATS_TEST_DESCRIPTION" | tr -c 'A-Za-z0-9._-' '-' | cut -c 1-60)
  kept=$QM_EVIDENCE/$suite/$BATS_TEST_NUMBER-$name/$(basename "$1")
  rm -rf "$kept"
  mkdir -p "$kept"
  cp -a "$1/." "$kept/"
  rmdir "$kept/mnt/root" "$kept/mnt/layer" "$kept/mnt" 2>/dev/null || true
  echo "$kept"
}
QM_CASE_NUMBER=0

# assert_status FILE PATTERN EXIT: a file of status_of (case-lib.sh): a line
# that matches the extended regular expression PATTERN whole, then EXIT.
assert_status() {
  local line='' status=''
  { IFS= read -r line; IFS= read -r status; } <"$1" || true
  if [[ ! $line =~ ^$2$ || $status != "$3" ]]; then
    echo "status said: $line [exit $status]; expected /$2/ [exit $3]"
    return 1
  fi
}

# install_lines PLIST-WORD EXECUTABLE-WORD: the installation's lines up to the
# bootstrap command, when no command prints anything.
install_lines() {
  printf '%s\n' "/bin/cp $1 /Library/LaunchDaemons/QuellmarkRS.plist" "" \
    "/usr/sbin/chown root:wheel /Library/LaunchDaemons/QuellmarkRS.plist" "" \
    "/bin/chmod 644 /Library/LaunchDaemons/QuellmarkRS.plist" "" \
    "/bin/cp $2 /Library/PrivilegedHelperTools" "" "" \
    "/bin/launchctl bootstrap system /Library/LaunchDaemons/QuellmarkRS.plist"
}

# The whole standard output of an installation from /src on current launchd
# when no command prints anything; its line count is what other suites expect.
installation_output() {
  greeting /src/QuellmarkRS.plist
  install_lines "'/src/QuellmarkRS.plist'" "'/src/QuellmarkRS'"
  echo
}
installation_line_count() { installation_output | wc -l; }

# The state (case-lib.sh kit_state) of an installed kit, at version $1.
installed_kit() {
  printf '%s\n' "job loaded, running" "processes: 1" "running: $1" \
    "/Library/LaunchDaemons/QuellmarkRS.plist regular file root:wheel 644" \
    "/Library/PrivilegedHelperTools/QuellmarkRS regular file root:wheel 755" \
    "/Library/Application Support/Quellmark/DaemonSetup directory root:wheel 700" "receipt $1"
}

# The state (case-lib.sh kit_state) once the kit has left nothing.
nothing_left() {
  printf '%s\n' "job absent" "processes: 0" "running: nothing" \
    "/Library/LaunchDaemons/QuellmarkRS.plist absent" \
    "/Library/PrivilegedHelperTools/QuellmarkRS absent" \
    "/Library/Application Support/Quellmark/DaemonSetup absent" "receipt absent"
}

# state NAME [FILE]: the line of a snapshot (case-lib.sh) that starts with NAME,
# such as "daemon" or "temporary files", read by name rather than position.
state() { grep -m 1 "^$1" "${2:-$out/state}" || true; }

# The snapshot (case-lib.sh) of a full installation: both files in place, no
# capture file left; the daemon "running" or "stopped".
installed_state() {
  printf '%s\n' "/Library/LaunchDaemons/QuellmarkRS.plist regular file root:wheel 644" \
    "/Library/PrivilegedHelperTools directory root:wheel 755" \
    "/Library/PrivilegedHelperTools/QuellmarkRS regular file root:wheel 755" \
    "daemon $1" "temporary files: 0"
}

# Where the call log sees the capture file of the tool's Nth command (/tmp
# resolved, as the log reads it), when each takes its
# first candidate.
capture_file() {
  printf '/private/tmp/%s' "$("$QM_CANDIDATES" "$1" | tail -n 1)"
}
