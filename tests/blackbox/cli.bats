#!/usr/bin/env bats
# The built binary on the host, only in forms that run no command: the
# rejected command lines, and the stop form with every capture file name
# taken, which fails before anything runs.

bats_require_minimum_version 1.5.0
load ../lib/assert

setup() {
  : "${QM_TOOL:?set QM_TOOL to the built binary}"
  : "${QM_CANDIDATES:?set QM_CANDIDATES to the candidate_names helper}"
  out=$BATS_TEST_TMPDIR/stdout
  err=$BATS_TEST_TMPDIR/stderr
}

@test "rejected command lines: greeting, rejection, exit 0, nothing on standard error" {
  local -a cases=(
    ''                # no arguments at all
    'remove'
    'Remove'
    'REMOVE '
    ' KILL'
    '-h'
    '--help'
    'a b c'
    'x'
  )
  local args
  for args in "${cases[@]}"; do
    local -a argv=()
    [[ -n $args ]] && read -r -a argv <<<"$args"
    [[ $args == 'REMOVE ' ]] && argv=('REMOVE ')
    [[ $args == ' KILL' ]] && argv=(' KILL')
    local status=0
    "$QM_TOOL" "${argv[@]}" >"$out" 2>"$err" || status=$?
    assert_equal 0 "$status" "exit status for [$args]"
    assert_file_bytes "$(greeting "${argv[0]-}")
Incorrect parameters
" "$out"
    assert_file_bytes "" "$err"
  done
}

@test "the greeting shows argument 1 byte for byte" {
  local odd=$'\x01\tcarriage\rreturn \xff'
  "$QM_TOOL" "$odd" >"$out"
  assert_file_bytes "$(greeting "$odd")
Incorrect parameters
" "$out"
}

@test "standard output closed, into a pipe, or into a file: same exit, same bytes" {
  run --separate-stderr "$QM_TOOL" nope >&-
  assert_equal 0 "$status" "exit status with standard output closed"
  # shellcheck disable=SC2154 # stderr: set by bats' run --separate-stderr
  assert_equal "" "$stderr" "standard error with standard output closed"

  "$QM_TOOL" nope | cat >"$out"
  assert_file_bytes "$(greeting nope)
Incorrect parameters
" "$out"
}

take_every_candidate() {
  mkdir -p "$1"
  (cd "$1" && "$QM_CANDIDATES" --attempts 1000 | xargs touch)
}

@test "all 1000 capture file names taken: report on standard error, exit 217" {
  local temp=$BATS_TEST_TMPDIR/temp
  take_every_candidate "$temp"
  local status=0
  TEMP=$temp "$QM_TOOL" KILL >"$out" 2>"$err" || status=$?
  assert_equal 217 "$status" "exit status"
  # The greeting written before the failure reaches the file.
  assert_file_bytes "$(greeting KILL)
" "$out"

  # Read line by line, as bash 3.2 on a Mac can.
  local report=() line
  while IFS= read -r line; do report+=("$line"); done <"$err"
  [[ ${report[0]} =~ ^An\ unhandled\ exception\ occurred\ at\ \$([0-9A-F]{8}):$ ]] ||
    { echo "first line: ${report[0]}"; return 1; }
  local raised_at=${BASH_REMATCH[1]}
  assert_equal "Exception: No temp file name can be generated" "${report[1]}" "second line"
  assert_equal "  \$$raised_at" "${report[2]}" "third line"
  local last=$((${#report[@]} - 1))
  assert_equal "" "${report[last]}" "last line"
  local i
  for ((i = 3; i < last; i++)); do
    [[ ${report[i]} =~ ^\ \ \$[0-9A-F]{8}$ ]] || { echo "line $i: ${report[i]}"; return 1; }
  done
  # A call chain: where it was raised, through the runner and the stop, to the entry point.
  ((last >= 5)) || { cat "$err"; return 1; }
  [[ $(tail -c 1 "$err" | od -An -c) == *'\n'* ]]

  # The addresses are relative to the executable, so every run reports the same.
  TEMP=$temp "$QM_TOOL" KILL 2>"$err.again" >/dev/null || true
  cmp "$err" "$err.again"
  # Nothing was created or removed in the temporary directory.
  assert_equal 1000 "$(($(find "$temp" -type f | wc -l)))" "files in the temporary directory"
}

@test "the failure report survives a closed standard output" {
  local temp=$BATS_TEST_TMPDIR/temp
  take_every_candidate "$temp"
  local status=0
  TEMP=$temp "$QM_TOOL" KILL >&- 2>"$err" || status=$?
  assert_equal 217 "$status" "exit status"
  assert_equal "Exception: No temp file name can be generated" "$(sed -n 2p "$err")" "second line"
}
