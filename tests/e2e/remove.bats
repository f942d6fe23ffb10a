#!/usr/bin/env bats
# shellcheck disable=SC2154,SC2317 # out, the case's /out, is set by sandbox_case (lib.bash),
# which runs the case_body functions in the sandbox
# The REMOVE and KILL forms, for real: launchctl stand-in, the real killall
# and rm, the daemon's process and files.

load lib

setup() { require_sandbox; }

NO_PROCESS=$'No matching processes were found\n'

# removal in its four states: one line per command, daemon and files gone: one test per row
# installed | lines written | whether killall finds no process to complain about
removal_in_state_rows=(
  "none 1 complains"
  "both 3 -"
  "executable 2 -"
  "plist 2 -"
)
removal_in_state() {
  local state lines complains stderr
  read -r state lines complains <<<"$1"
  stderr=
  [[ $complains == complains ]] && stderr=$NO_PROCESS
  echo "case: $state installed"
  case_body() {  # case_body STATE
    if [[ $1 != none ]]; then install_by_hand "$1" running; fi
    run_tool REMOVE
    snapshot stopped
  }
  sandbox_case case_body "$state"
  local expected
  expected="$(greeting REMOVE)"$'\n'
  for ((i = 0; i < lines; i++)); do expected+=$'\n'; done
  assert_file_bytes "$expected" "$out/stdout"
  assert_file_bytes "$stderr" "$out/stderr"
  assert_equal 0 "$(cat "$out/status")" "exit status"
  local helpers="/Library/PrivilegedHelperTools absent"
  [[ $state == both || $state == executable ]] &&
    helpers="/Library/PrivilegedHelperTools directory root:wheel 755"
  assert_file_bytes "/Library/LaunchDaemons/QuellmarkRS.plist absent
$helpers
/Library/PrivilegedHelperTools/QuellmarkRS absent
daemon stopped
temporary files: 0
" "$out/state"
}
test_per_row "removal in its four states: one line per command, daemon and files gone" removal_in_state "${removal_in_state_rows[@]}"

@test "a dangling link as property list counts as absent; a directory as executable as present" {
  case_body() {
    install_by_hand executable running
    # shellcheck disable=SC2153 # HELPERS: case-lib.sh's, not this file's helpers
    rm "$HELPERS/QuellmarkRS"
    mkdir "$HELPERS/QuellmarkRS"
    ln -s /nowhere "$PLIST"
    # Keep a daemon process of the same name running, started by hand.
    setsid /src/QuellmarkRS -c /x </dev/null >/dev/null 2>&1 &
    until daemon_running; do sleep 0.01; done
    program_hook killall 'echo "killall ran"'
    program_hook rm 'echo "rm ran"'
    run_tool REMOVE
    snapshot stopped
    calls >/out/calls
  }
  sandbox_case case_body
  assert_file_bytes "$(greeting REMOVE)
killall ran
rm ran
" "$out/stdout"
  assert_file_bytes "rm: /Library/PrivilegedHelperTools/QuellmarkRS: is a directory
" "$out/stderr"
  assert_file_bytes "/Library/LaunchDaemons/QuellmarkRS.plist symbolic link root:wheel 777
/Library/PrivilegedHelperTools directory root:wheel 755
/Library/PrivilegedHelperTools/QuellmarkRS directory root:wheel 755
daemon stopped
temporary files: 0
" "$out/state"
  # The unload never ran: the link's target is missing.
  if grep -q '^launchctl' "$out/calls"; then
    cat "$out/calls"
    return 1
  fi
}

@test "the stop kills the daemon by name and touches no file" {
  case_body() {
    install_by_hand both running
    run_tool KILL extra words ignored
    snapshot stopped
  }
  sandbox_case case_body
  assert_file_bytes "$(greeting KILL)

" "$out/stdout"
  assert_file_bytes "" "$out/stderr"
  assert_file_bytes "$(installed_state stopped)
" "$out/state"
}

@test "a failure in the middle of a removal: earlier lines kept, later steps not run, exit 217" {
  case_body() {
    install_by_hand both running
    program_prints launchctl stdout $'unloaded\n'
    # The unload takes the first name; every name of the second call is taken.
    (cd /tmp && /opt/qm/bin/candidate_names --skip 1 --attempts 1000 | xargs touch)
    run_tool REMOVE
    rm -f /tmp/QMTEMP*
    snapshot stopped
  }
  sandbox_case case_body
  assert_file_bytes "$(greeting REMOVE)
unloaded
" "$out/stdout"
  assert_equal 217 "$(cat "$out/status")" "exit status"
  assert_equal "Exception: No temp file name can be generated" "$(sed -n 2p "$out/stderr")" "report"
  assert_file_bytes "$(installed_state stopped)
" "$out/state"
}
