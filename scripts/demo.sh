#!/usr/bin/env bash
# Shows the tool doing its job for real, on Linux, inside the throw-away
# macOS stand-in sandbox of the end-to-end tests (nothing on this machine
# changes): install on current launchd, stop, install on old launchd with the
# wait, removal. Builds the tool first if needed. Needs root.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

if [[ $(uname -s) != Linux || $EUID -ne 0 ]]; then
  echo "demo: runs on Linux as root (it needs mount and PID namespaces)" >&2
  exit 1
fi
scripts/install-deps.sh
cmake --preset dev >/dev/null
cmake --build --preset dev --target quellmark-daemon-setup QuellmarkRS candidate_names >/dev/null

export QM_TOOL=$PWD/build/dev/quellmark-daemon-setup
export QM_DAEMON=$PWD/build/dev/tests/e2e/QuellmarkRS
export QM_CANDIDATES=$PWD/build/dev/tests/candidate_names
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

tests/e2e/sandbox/run "$work/demo" <<'CASE'
show() {
  printf '\n$ %s\n' "$*"
  "$@" 2>&1
}
report() {
  if daemon_running; then echo "  [daemon process: running]"; else echo "  [daemon process: not running]"; fi
  describe "$PLIST" "$HELPERS/QuellmarkRS" | sed 's/^/  [/; s/$/]/'
}
install_and_report() {
  show quellmark-daemon-setup /src/QuellmarkRS.plist /src/QuellmarkRS
  report
  if daemon_running; then ran=$((ran + 1)); fi
}
install_sources
ran=0
cleaned=0

echo "# 1. Installation on current launchd"
launchd_mode current
install_and_report

echo
echo "# 2. Stop"
show quellmark-daemon-setup KILL
report

echo
echo "# 3. Installation on old launchd: bootstrap is unknown, so the tool waits"
echo "#    for the daemon (here it comes up only when the tool loads it)"
launchd_mode old stdout
daemon_comes_up never
install_and_report

echo
echo "# 4. Removal"
show quellmark-daemon-setup REMOVE
report
if ! daemon_running && [[ ! -e $PLIST && ! -e $HELPERS/QuellmarkRS ]]; then cleaned=1; fi

echo
if ((ran == 2 && cleaned == 1)); then
  echo "RESULT: the daemon ran after both installations, and the removal stopped it and deleted its files."
else
  echo "RESULT: FAILED (daemon ran after $ran of 2 installations; cleaned up: $cleaned)"
  exit 1
fi
CASE
