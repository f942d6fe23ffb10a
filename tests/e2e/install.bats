#!/usr/bin/env bats
# shellcheck disable=SC2154,SC2317 # out, the case's /out, is set by sandbox_case (lib.bash),
# which runs the case_body functions in the sandbox
# The two-argument form, for real: files copied, owner and mode set, the
# daemon started by the launchctl stand-in, on current and old launchd.

load lib

setup() { require_sandbox; }

LOAD='/bin/launchctl load /Library/LaunchDaemons/QuellmarkRS.plist'
OLD_ANSWER=$'launchctl: unknown subcommand "bootstrap"\rusage: launchctl <subcommand> [arguments]'

@test "current launchd: eleven lines, files in place with owner and mode, daemon running" {
  case_body() {
    install_sources
    chmod 600 /src/QuellmarkRS.plist
    chown 65534:65534 /src/QuellmarkRS.plist
    launchd_mode current
    run_tool /src/QuellmarkRS.plist /src/QuellmarkRS
    snapshot running
    stat -c '%u:%g %a %F' "$PLIST" >/out/plist-stat
    cmp /src/QuellmarkRS.plist "$PLIST"
    cmp /src/QuellmarkRS "$HELPERS/QuellmarkRS"
    calls >/out/calls
  }
  sandbox_case case_body
  installation_output >"$out/expected"
  assert_same_bytes "$out/expected" "$out/stdout"
  assert_file_bytes "" "$out/stderr"
  assert_equal 0 "$(cat "$out/status")" "exit status"
  assert_equal "0:0 644 regular file" "$(cat "$out/plist-stat")" "property list"
  assert_file_bytes "$(installed_state running)
" "$out/state"
  # The bootstrap is the run's sixth command, so it writes the sixth capture file.
  assert_equal "launchctl bootstrap system /Library/LaunchDaemons/QuellmarkRS.plist >$(capture_file 6)" \
    "$(cat "$out/calls")" "launchctl calls"
}

@test "arguments with blanks, quotes, \$(...), backticks and newlines reach cp as one argument each" {
  case_body() {
    install_sources
    dir=$'/src/a dir/it\'s $(touch /tmp/pwned) `touch /tmp/pwned2`'
    mkdir -p "$dir"
    cp /src/QuellmarkRS.plist "$dir/p"$'\n'"list"
    cp /src/QuellmarkRS "$dir/-exe"$'\n'
    run_tool "$dir/p"$'\n'"list" "$dir/-exe"$'\n'
    cmp /src/QuellmarkRS.plist "$PLIST"
    cmp /src/QuellmarkRS "$HELPERS/-exe"$'\n'
    ls /tmp >/out/tmp-listing
  }
  sandbox_case case_body
  local dir=$'/src/a dir/it\'\\\'\'s $(touch /tmp/pwned) `touch /tmp/pwned2`'
  assert_file_bytes "$(greeting "/src/a dir/it's \$(touch /tmp/pwned) \`touch /tmp/pwned2\`/p
list")
$(install_lines "'$dir/p
list'" "'$dir/-exe
'")

" "$out/stdout"
  assert_file_bytes "" "$out/tmp-listing"
}

@test "under a loose file mask, nothing installed is writable by others" {
  case_body() {
    install_sources
    chmod 777 /src/QuellmarkRS
    umask 000
    run_tool /src/QuellmarkRS.plist /src/QuellmarkRS
    stat -c '%a' "$HELPERS" "$HELPERS/QuellmarkRS" >/out/modes
  }
  sandbox_case case_body
  assert_file_bytes "755
755
" "$out/modes"
}

# old launchd: the wait and the load, by where the answer goes and when the daemon comes up: one test per row
# stream | daemon comes up | lines after the bootstrap output | ps calls | load calls
old_launchd_wait_and_load_rows=(
  "stderr|never|-|0|0"
  "stdout|now|Waiting to see if we need to explicitly launch it
Daemon is running!|1|0"
  "stdout|6|Waiting to see if we need to explicitly launch it
Daemon is running!|6|0"
  "stdout|never|Waiting to see if we need to explicitly launch it
$LOAD
|11|1"
)
old_launchd_wait_and_load() {
  local stream comes_up tail ps_calls loads
  IFS='|' read -r -d '' stream comes_up tail ps_calls loads <<<"$1" || true
  loads=${loads%$'\n'}
  local daemon=running
  [[ $stream == stderr ]] && daemon=stopped
  case_body() {  # case_body STREAM COMES-UP DAEMON
    install_sources
    launchd_mode old "$1"
    daemon_comes_up "$2"
    run_tool /src/QuellmarkRS.plist /src/QuellmarkRS
    snapshot "$3"
    calls | grep -c '^ps -A' >/out/ps-calls || true
    calls | grep -c '^launchctl load ' >/out/loads || true
  }
  sandbox_case case_body "$stream" "$comes_up" "$daemon"
  local answer_line=$OLD_ANSWER expected_stderr=
  if [[ $stream == stderr ]]; then
    answer_line=
    expected_stderr=${OLD_ANSWER//$'\r'/$'\n'}$'\n'
  fi
  local expected
  expected="$(greeting /src/QuellmarkRS.plist)
$(install_lines "'/src/QuellmarkRS.plist'" "'/src/QuellmarkRS'")
$answer_line
"
  [[ $tail == - ]] || expected+="$tail"$'\n'
  echo "case: answer on $stream, daemon comes up: $comes_up"
  assert_file_bytes "$expected" "$out/stdout"
  assert_file_bytes "$expected_stderr" "$out/stderr"
  assert_equal "$ps_calls" "$(cat "$out/ps-calls")" "probes"
  assert_equal "$loads" "$(cat "$out/loads")" "loads"
  assert_equal "daemon $daemon" "$(state daemon)" "daemon"
  assert_equal "temporary files: 0" "$(state 'temporary files')" "leftovers"
}
test_per_row "old launchd: the wait and the load, by where the answer goes and when the daemon comes up" old_launchd_wait_and_load "${old_launchd_wait_and_load_rows[@]}"

@test "old launchd's texts count only as written: capitals do not start the wait" {
  case_body() {
    install_sources
    launchd_mode old stdout
    old_launchd_answers $'Unknown subcommand\nUsage: launchctl <subcommand>'
    run_tool /src/QuellmarkRS.plist /src/QuellmarkRS
  }
  sandbox_case case_body
  { greeting /src/QuellmarkRS.plist; install_lines "'/src/QuellmarkRS.plist'" "'/src/QuellmarkRS'"
    printf '%s\r%s\n' "Unknown subcommand" "Usage: launchctl <subcommand>"; } >"$out/expected"
  assert_same_bytes "$out/expected" "$out/stdout"
}
