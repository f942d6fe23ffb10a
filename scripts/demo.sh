#!/usr/bin/env bash
# Shows the installer kit doing its job for real, on Linux, inside the
# throw-away macOS stand-in sandbox of the end-to-end tests (nothing on this
# machine changes): a package's whole life with the Installer's flow and the
# launchd stand-in. Install 1.0, upgrade to 2.0, stop the daemon and watch
# launchd bring it back, uninstall. Needs root.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

if [[ $(uname -s) != Linux || $EUID -ne 0 ]]; then
  echo "demo: runs on Linux as root (it needs mount and PID namespaces)" >&2
  exit 1
fi
echo "Building the tool and the sandbox's helpers (quietly)..."
scripts/install-deps.sh
cmake --preset dev >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# tests/e2e/run builds what the sandbox binds and sets its variables.
tests/e2e/run -B build/dev exec tests/e2e/sandbox/run "$work/demo" <<'CASE'
set +e
heading() { printf '\n== %s\n' "$*"; }
show() {
  printf '$ %s\n' "$*"
  "$@" 2>&1
  local status=$?
  printf '[exit status %d]\n' "$status"
  return "$status"
}
report() {  # report [LINE...]: kit_state's expected lines
  kit_state "$@"
  sed 's/^/  | /' /out/state
  # What a fleet tool asks: the kit's status script, run from outside the kit.
  local line status=0
  line=$(QM_STATUS_WINDOW=1 /opt/qm/packaging/mac/status) || status=$?
  printf '  status: %s [exit status %d]\n' "$line" "$status"
}
checks=()
check() {  # check NAME CONDITION...
  local name=$1
  shift
  if "$@"; then checks+=("$name: held"); else checks+=("$name: FAILED"); fi
}
echo 0.5 >/etc/qm-launchd/throttle
make_package /pkg-1.0 1.0
make_package /pkg-2.0 2.0
echo "Packages /pkg-1.0.pkg and /pkg-2.0.pkg: product archives made by packaging/build/build-pkg.sh --unsigned, by its own writer (as a Linux CI makes them)."

heading "1. Install 1.0. Look for: the tool's account in the Installer log, the job loaded and running 1.0."
show installer -pkg /pkg-1.0.pkg -target /
install_log | sed -n 's/^postinstall: /  log | /p'
report
check "install" test "$(running_version)" = 1.0
: >/var/log/install.log

heading "2. Upgrade to 2.0. Look for: preinstall keeping 1.0, which runs on while 2.0 is checked; postinstall then replacing 1.0 with 2.0 and watching it come up; status saying 2.0 runs."
old_pid=$(job_pid)
show installer -pkg /pkg-2.0.pkg -target /
install_log | sed -n -e 's/^preinstall: /  log | /p' -e 's/^postinstall: /  log | /p'
report
check "upgrade" test "$(running_version)" = 2.0 -a "$(job_pid)" != "$old_pid"

heading "3. Stop with KILL. Look for: the process killed by name, then launchd (KeepAlive) starting a new one."
old_pid=$(job_pid)
show quellmark-daemon-setup KILL
back_as_new() { pid=$(job_pid); [[ -n $pid && $pid != "$old_pid" ]]; }
settle_on back_as_new
echo "  process $old_pid killed; launchd started process ${pid:-none}"
report
check "daemon comes back" test -n "$pid" -a "$pid" != "$old_pid"

heading "4. Uninstall. Look for: no job, no process, no files, no receipt."
show "$KIT/uninstall"
report "job absent" "processes: 0"
check "uninstall" cmp -s /out/state <(printf '%s\n' "job absent" "processes: 0" "running: nothing" \
  "$PLIST absent" "$HELPERS/QuellmarkRS absent" "$KIT absent" "receipt absent")

echo
if [[ ${checks[*]} != *FAILED* ]]; then
  echo "RESULT: every check held ($(IFS=';'; echo "${checks[*]}" | sed 's/;/, /g'))"
else
  echo "RESULT: FAILED ($(IFS=';'; echo "${checks[*]}" | sed 's/;/, /g'))"
  exit 1
fi
CASE
