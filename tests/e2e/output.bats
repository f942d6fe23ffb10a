#!/usr/bin/env bats
# shellcheck disable=SC2154,SC2317 # out, the case's /out, is set by sandbox_case (lib.bash),
# which runs the case_body functions in the sandbox
# Where the tool's own output goes, and what commands may print.

load lib

setup() { require_sandbox; }

@test "standard output into a file, into a pipe, or closed: same lines, the work done all the same" {
  case_body() {
    install_sources
    "$TOOL" /src/QuellmarkRS.plist /src/QuellmarkRS >/out/to-file 2>>/out/stderr
    "$TOOL" KILL >>/out/to-file 2>>/out/stderr
    boot_out_and_wait  # so the next installation is fresh
    "$TOOL" /src/QuellmarkRS.plist /src/QuellmarkRS 2>>/out/stderr | cat >/out/to-pipe
    "$TOOL" KILL 2>>/out/stderr | cat >>/out/to-pipe
    boot_out_and_wait
    status=0
    "$TOOL" /src/QuellmarkRS.plist /src/QuellmarkRS >&- 2>>/out/stderr || status=$?
    echo "$status" >/out/closed-status
    snapshot running
  }
  sandbox_case case_body
  cmp "$out/to-file" "$out/to-pipe"
  # Each file holds an installation and a stop: greeting and one empty line.
  assert_equal $(($(installation_line_count) + 2)) "$(wc -l <"$out/to-file")" "lines"
  # Only mkdir speaks, on standard error, when the folder is there already.
  local exists="mkdir: /Library/PrivilegedHelperTools: File exists"
  assert_file_bytes "$exists
$exists
" "$out/stderr"
  assert_equal 0 "$(cat "$out/closed-status")" "exit status with standard output closed"
  assert_equal "daemon running" "$(state daemon)" "daemon after the run with output closed"
}

@test "lines reach a terminal one by one, a file in one block at the end" {
  case_body() {
    install_sources
    mkdir -p "$HELPERS"  # so that mkdir, the first command, complains on standard error
    "$TOOL" /src/QuellmarkRS.plist /src/QuellmarkRS >/out/file 2>&1
    script -qec "$TOOL /src/QuellmarkRS.plist /src/QuellmarkRS" /dev/null >/out/terminal
  }
  sandbox_case case_body
  local complaint="mkdir: /Library/PrivilegedHelperTools: File exists"
  # On a terminal the greeting is out before mkdir runs; in a file it waits in the buffer.
  assert_equal "$complaint" "$(sed -n 1p "$out/file")" "first line in a file"
  assert_equal "$(greeting /src/QuellmarkRS.plist)" "$(sed -n 2p "$out/file")" "second line in a file"
  assert_equal "$(greeting /src/QuellmarkRS.plist)"$'\r' "$(sed -n 1p "$out/terminal")" "first line on a terminal"
  assert_equal "$complaint"$'\r' "$(sed -n 2p "$out/terminal")" "second line on a terminal"
}

# joined PRINTED JOINED: what a command prints (printf's format) comes back
# as the line JOINED (printf's format).
joined() {
  case_body() {  # case_body PRINTED
    program_hook killall "printf '$1'"
    run_tool KILL
  }
  sandbox_case case_body "$1"
  # shellcheck disable=SC2059 # the row's escapes are the bytes expected
  { greeting KILL; printf "$2"; echo; } >"$out/expected"
  assert_same_bytes "$out/expected" "$out/stdout"
}
rows="what a command prints comes back joined:"
bats_test_function --description "$rows CR LF" -- joined 'a\r\nb\r\n' 'a\rb'
bats_test_function --description "$rows a bare CR" -- joined 'a\rb' 'a\rb'
bats_test_function --description "$rows empty lines" -- joined '\n\na\n\nb\n\n' 'a\r\rb\r'
bats_test_function --description "$rows LF CR" -- joined 'a\n\rb' 'a\r\rb'
bats_test_function --description "$rows NUL and byte 26" -- joined 'x\0y\032z\n\0\n' 'x\0y\032z\r\0'
bats_test_function --description "$rows bytes above 127 and a tab" -- joined '\377\200 \t' '\377\200 \t'

@test "what a command prints comes back joined: two lines of 1000 bytes" {
  local line
  line=$(printf 'L%.0s' {1..1000})
  case_body() {  # case_body LINE
    program_hook killall "printf '%s\n' $1 $1"
    run_tool KILL
  }
  sandbox_case case_body "$line"
  { greeting KILL; printf '%s\r%s\n' "$line" "$line"; } >"$out/expected"
  assert_same_bytes "$out/expected" "$out/stdout"
}

@test "10 MB of output comes back whole, byte for byte" {
  case_body() {
    program_hook killall 'yes 0123456789 | head -c 10000000'
    run_tool KILL
    snapshot stopped
  }
  sandbox_case case_body
  local expected
  expected=$( { greeting KILL; yes 0123456789 | head -c 10000000 | tr '\n' '\r'; echo; } | sha256sum)
  assert_equal "$expected" "$(sha256sum <"$out/stdout")" "checksum"
  assert_equal "temporary files: 0" "$(state 'temporary files')" "leftovers"
}
