#!/usr/bin/env bats
# shellcheck disable=SC2154,SC2317 # out, the case's /out, is set by sandbox_case (lib.bash),
# which runs the case_body functions in the sandbox
# The capture files, seen from the commands' side: which names they get,
# where they live, that they never stay behind, and runs side by side.

load lib

setup() { require_sandbox; }

@test "capture file names follow the run's random sequence, one per command" {
  case_body() {
    install_by_hand both running
    wrap_program /bin/rm
    run_tool REMOVE
    calls | sed 's/^\(rm\|launchctl\) .* >/\1 >/' >/out/calls
  }
  sandbox_case case_body
  assert_file_bytes "launchctl >$(capture_file 1)
rm >$(capture_file 2)
rm >$(capture_file 3)
" "$out/calls"
}

@test "a taken first name, even a dangling link, is passed over and left alone" {
  case_body() {
    first=/tmp/$(/opt/qm/bin/candidate_names 1)
    ln -s /nowhere/at/all "$first"
    wrap_program /usr/bin/killall
    run_tool KILL
    calls >/out/calls
    stat -c '%F %N' "$first" >/out/link
    ls /tmp >/out/tmp-listing
  }
  sandbox_case case_body
  assert_file_bytes "killall QuellmarkRS >/private/tmp/$("$QM_CANDIDATES" --attempts 2 | tail -n 1)
" "$out/calls"
  local first
  first=$("$QM_CANDIDATES" 1)
  assert_file_bytes "symbolic link '/tmp/$first' -> '/nowhere/at/all'
" "$out/link"
  assert_file_bytes "$first
" "$out/tmp-listing"
}

# chooses TEMP TMP TMPDIR DIRECTORY: with those set ("-" for unset), the
# capture file lands in DIRECTORY and nothing is left there.
odd="/tmp/it's a \$dir \`x\` "
chooses() {
  local temp=$1 tmp=$2 tmpdir=$3 directory=$4
  local assignments=()
  [[ $temp == - ]] || assignments+=("TEMP=$temp")
  [[ $tmp == - ]] || assignments+=("TMP=$tmp")
  [[ $tmpdir == - ]] || assignments+=("TMPDIR=$tmpdir")
  case_body() {  # case_body ODD-FOLDER ASSIGNMENT...
    # shellcheck disable=SC1003 # a folder whose name ends in a backslash
    mkdir -p /tmp/a /tmp/b /tmp/c '/tmp/w\' "$1"
    shift
    wrap_program /usr/bin/killall
    env -u TEMP -u TMP -u TMPDIR "$@" "$TOOL" KILL >/out/stdout
    calls | sed 's/^killall QuellmarkRS >//' >/out/target
    find /tmp/ -mindepth 1 -name 'QMTEMP*' >/out/leftovers
  }
  sandbox_case case_body "$odd" "${assignments[@]}"
  # The call log sees the path with /tmp resolved, /tmp being a link.
  assert_file_bytes "${directory/#\/tmp\///private/tmp/}$("$QM_CANDIDATES" 1)
" "$out/target"
  assert_file_bytes "" "$out/leftovers"
}
rows="TEMP, TMP and TMPDIR choose the directory and are left empty:"
bats_test_function --description "$rows TEMP first" -- chooses /tmp/a /tmp/b /tmp/c /tmp/a/
bats_test_function --description "$rows an empty TEMP is skipped" -- chooses "" /tmp/b /tmp/c /tmp/b/
bats_test_function --description "$rows TMPDIR alone, its slash kept" -- chooses - - /tmp/c/ /tmp/c/
# shellcheck disable=SC1003 # a folder whose name ends in a backslash
bats_test_function --description "$rows a folder ending in a backslash" -- chooses - - '/tmp/w\' '/tmp/w\/'
bats_test_function --description "$rows a folder with quotes, dollar, backquotes and a space" -- \
  chooses "$odd" - - "$odd/"
bats_test_function --description "$rows none set: /tmp/" -- chooses - - - /tmp/

@test "a missing temporary directory: the tool says so, the command does not run, the line is empty" {
  case_body() {
    wrap_program /usr/bin/killall
    TMPDIR=/tmp/missing run_tool KILL
    calls >/out/calls
  }
  sandbox_case case_body
  assert_file_bytes "$(greeting KILL)

" "$out/stdout"
  assert_equal 0 "$(cat "$out/status")" "exit status"
  assert_file_bytes "quellmark-daemon-setup: cannot create capture file /tmp/missing/$("$QM_CANDIDATES" 1): No such file or directory
" "$out/stderr"
  assert_file_bytes "" "$out/calls"
}

@test "two runs at the same time each get capture files of their own" {
  case_body() {
    # Each kill holds its capture file until both are under way.
    program_hook killall "$(wait_for_calls 2); echo \"output of \$\$\""
    "$TOOL" KILL >/out/run1 2>/dev/null &
    "$TOOL" KILL >/out/run2 2>/dev/null &
    wait
    calls | sed 's/^killall QuellmarkRS >//' | sort >/out/targets
    find /tmp/ -mindepth 1 -name 'QMTEMP*' >/out/leftovers
  }
  sandbox_case case_body
  # The same sequence in both runs: one takes the first name, the other finds
  # it taken and goes on to the second draw, attempt 2.
  assert_file_bytes "$(printf '/private/tmp/%s\n' "$("$QM_CANDIDATES" 1)" \
    "$("$QM_CANDIDATES" --attempts 2 | tail -n 1)" | sort)
" "$out/targets"
  local run
  for run in "$out/run1" "$out/run2"; do
    [[ $(sed -n 2p "$run") =~ ^output\ of\ [0-9]+$ ]] || { cat "$run"; return 1; }
    assert_equal 2 "$(wc -l <"$run")" "lines of $run"
  done
  assert_file_bytes "" "$out/leftovers"
}
