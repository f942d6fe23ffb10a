#!/usr/bin/env bats
# shellcheck disable=SC2154,SC2317 # out, the case's /out, is set by sandbox_case (lib.bash),
# which runs the case_body functions in the sandbox
# Hostile surroundings: broken output streams, odd temporary folders,
# arguments built to break the command line, huge and binary output, many
# runs at once. The commands must still run in order, each argument must stay
# one argument, and no capture file may stay behind.

load lib

setup() { require_sandbox; }

@test "standard output to /dev/full, to a pipe whose reader is gone, standard error closed" {
  case_body() {
    install_sources
    # The first write to the gone reader fails; the run goes on to its end.
    (
      set +e +o pipefail
      "$TOOL" /src/QuellmarkRS.plist /src/QuellmarkRS | true
      echo "${PIPESTATUS[0]}" >/out/pipe-status
    )
    snapshot running; mv /out/state /out/state-pipe
    "$TOOL" KILL >/dev/full 2>/out/full-stderr; echo $? >/out/full-status
    snapshot stopped; mv /out/state /out/state-full
    boot_out_and_wait  # so the next installation is fresh
    "$TOOL" /src/QuellmarkRS.plist /src/QuellmarkRS >/out/closed-stderr-stdout 2>&-
    echo $? >/out/closed-stderr-status
    snapshot running
  }
  sandbox_case case_body
  assert_equal 0 "$(cat "$out/pipe-status")" "status after the reader went away"
  assert_equal "daemon running" "$(state daemon "$out/state-pipe")" "daemon installed"
  assert_equal "temporary files: 0" "$(state 'temporary files' "$out/state-pipe")" "leftovers"

  assert_equal 0 "$(cat "$out/full-status")" "status with a full device"
  assert_file_bytes "" "$out/full-stderr"
  assert_equal "daemon stopped" "$(state daemon "$out/state-full")" "the stop ran"

  assert_equal 0 "$(cat "$out/closed-stderr-status")" "status with standard error closed"
  assert_equal "$(installation_line_count)" "$(wc -l <"$out/closed-stderr-stdout")" \
    "lines with standard error closed"
  assert_equal "daemon running" "$(state daemon)" "installed with standard error closed"
  assert_equal "temporary files: 0" "$(state 'temporary files')" "leftovers"
}

# temporary folders: refused ones give empty lines; long and odd ones work: one test per row
long=/tmp/$(printf 'd%.0s' {1..199})
long=$(printf "$long%.0s" {1..19})  # 19 levels of 200 bytes: about 3,800 bytes
# TEMP | made by the case | what the stop's output line must be
refused_or_odd_folder_rows=(
  "/tmp/missing|no|"
  "/tmp/read-only|no|"
  "/tmp/a-file|no|"
  "$long/x|yes|killall said this"
  "/tmp/a b'c\$d\`e\`\\|yes|killall said this"
)
refused_or_odd_folder() {
  local temp make line
  IFS='|' read -r temp make line <<<"$1"
  echo "case: TEMP=${temp:0:60}"
  case_body() {  # case_body TEMP MAKE
    mkdir /tmp/read-only && mount -t tmpfs -o ro qm-ro /tmp/read-only
    touch /tmp/a-file
    if [[ $2 == yes ]]; then mkdir -p "$1"; fi
    program_hook killall 'echo "killall said this"'
    TEMP=$1 run_tool KILL
    find /tmp/ -name 'QMTEMP*' >/out/leftovers
  }
  sandbox_case case_body "$temp" "$make"
  assert_file_bytes "$(greeting KILL)
$line
" "$out/stdout"
  assert_equal 0 "$(cat "$out/status")" "exit status"
  assert_file_bytes "" "$out/leftovers"
}
test_per_row "temporary folders: refused ones give empty lines; long and odd ones work" refused_or_odd_folder "${refused_or_odd_folder_rows[@]}"

# hostile arguments reach cp as exactly one argument each, and nothing else runs: one test per row
hostile_argument_rows=(
  $'/src/with\nnewline'
  "/src/\$(touch /tmp/pwned)\`touch /tmp/pwned\`;touch /tmp/pwned|touch /tmp/pwned&&x||y>z<w*?[a]{b,c}~#!%^ \t\"'\\"
  "-R"
  "--target-directory=/tmp/pwned"
  $'/src/bytes-\x80\x9f\xa0\xc3\xa9\xfe\xff'
  "/src/$(printf 'L%.0s' {1..100000})"
)
hostile_argument() {
  local argument
  argument=$1
  echo "case: $(printf '%q' "${argument:0:80}")"
  case_body() {  # case_body ARGUMENT
    wrap_program /bin/cp
    # shellcheck disable=SC2016 # expanded by the hook, in the wrapper
    program_hook cp 'printf "%s\n" "$argc" >>/out/cp-argument-counts'
    run_tool "$1" /src/exe
    ls /tmp >/out/tmp-listing
    calls | grep -c '^cp ' >/out/cp-calls || true
  }
  sandbox_case case_body "$argument"
  assert_file_bytes "2
2
" "$out/cp-argument-counts"
  assert_equal 2 "$(cat "$out/cp-calls")" "cp calls"
  assert_file_bytes "" "$out/tmp-listing"
  # The line written is the command line run, the argument quoted as one word.
  local quoted="'${argument//\'/\'\\\'\'}'"
  { greeting "$argument"; printf '/bin/cp %s /Library/LaunchDaemons/QuellmarkRS.plist\n' "$quoted"; } \
    >"$out/expected-start"
  head -c "$(stat -c %s "$out/expected-start")" "$out/stdout" >"$out/start"
  assert_same_bytes "$out/expected-start" "$out/start"
}
test_per_row "hostile arguments reach cp as exactly one argument each, and nothing else runs" hostile_argument "${hostile_argument_rows[@]}"

@test "100 MB of output without a line ending comes back whole" {
  case_body() {
    program_hook killall 'head -c 100000000 /dev/zero | tr "\0" "x"'
    run_tool KILL
    snapshot stopped
  }
  sandbox_case case_body
  local expected
  expected=$( { greeting KILL; head -c 100000000 /dev/zero | tr '\0' 'x'; echo; } | sha256sum)
  assert_equal "$expected" "$(sha256sum <"$out/stdout")" "checksum"
  assert_equal "temporary files: 0" "$(state 'temporary files')" "leftovers"
}

@test "eight stops at the same time: capture files of their own, every output complete" {
  case_body() {
    program_hook killall "$(wait_for_calls 8); printf 'line one\\nline two of %s\\n' \"\$\$\""
    for i in 1 2 3 4 5 6 7 8; do "$TOOL" KILL >/out/run$i 2>/dev/null & done
    wait
    calls | sed 's/^killall QuellmarkRS >//' | sort -u | wc -l >/out/distinct-targets
    find /tmp/ -mindepth 1 >/out/leftovers
  }
  sandbox_case case_body
  assert_equal 8 "$(cat "$out/distinct-targets")" "distinct capture files"
  assert_file_bytes "" "$out/leftovers"
  local i CR=$'\r'
  for i in 1 2 3 4 5 6 7 8; do
    [[ $(sed -n 2p "$out/run$i") =~ ^line\ one${CR}line\ two\ of\ [0-9]+$ ]] ||
      { od -c "$out/run$i" | head; return 1; }
  done
}
