#!/usr/bin/env bats
# shellcheck disable=SC2154,SC2317 # out, the case's /out, is set by sandbox_case (lib.bash),
# which runs the case_body functions in the sandbox
# A root tool among hostile local users and faults: capture files swapped
# under the running command, refused capture files, temporary folders that
# others can change, stop signals at every stage, a reader that goes away, a
# non-blocking output, descriptors left open by the caller.

load lib

setup() { require_sandbox; }

# A hook for a wrapped command: print "own" into the capture file, then put
# something else at its name, as whoever may rename entries in the folder could.
swap_hook() {
  # shellcheck disable=SC2016 # expanded by the hook's shell, in the sandbox
  printf '%s' 'echo own; f=$(readlink /proc/$$/fd/1); rm "$f"; '"$1"' "$f"'
}

# a capture file swapped while its command runs: the command's own output, nothing else read, the stranger left: one test per row
# what takes the capture file's place
capture_file_swapped_rows=(
  "ln -s /root/secret"
  "mkfifo"
  "ln -s /dev/zero"
)
capture_file_swapped() {
  local planting
  planting=$1
  echo "case: $planting"
  case_body() {  # case_body HOOK
    printf 'root-only secret bytes\n' >/root/secret; chmod 600 /root/secret
    program_hook killall "$1"
    run_tool KILL
    find /tmp/ -name 'QMTEMP*' -printf '%y\n' >/out/left
  }
  sandbox_case case_body "$(swap_hook "$planting")"
  assert_file_bytes "$(greeting KILL)
own
" "$out/stdout"
  assert_file_bytes "No matching processes were found
" "$out/stderr"
  assert_equal 0 "$(cat "$out/status")" "exit status"
  local kind=l
  [[ $planting == mkfifo ]] && kind=p
  assert_file_bytes "$kind
" "$out/left"
}
test_per_row "a capture file swapped while its command runs: the command's own output, nothing else read, the stranger left" capture_file_swapped "${capture_file_swapped_rows[@]}"

# a refused capture file runs nothing, in every form, and says why once per command: one test per row
cant="quellmark-daemon-setup: cannot create capture file /tmp/full"
# form | what the case prepares | lines after the greeting | refusals on stderr
refused_capture_runs_nothing_rows=(
  "KILL|-|1|1"
  "REMOVE|install_by_hand both running|3|3"
  "/src/QuellmarkRS.plist /src/QuellmarkRS|install_sources|$(($(installation_line_count) - 1))|6"
)
refused_capture_runs_nothing() {
  local form prepare lines refusals
  IFS='|' read -r form prepare lines refusals <<<"$1"
  echo "case: $form in a folder with no free inode"
  case_body() {  # case_body PREPARE FORM
    # shellcheck disable=SC2086 # the row's command and arguments
    [[ $1 == - ]] || $1
    mkdir /tmp/full && mount -t tmpfs -o size=1m,nr_inodes=8 qm-full /tmp/full
    i=0; while touch "/tmp/full/filler$i" 2>/dev/null; do i=$((i + 1)); done
    : >/var/log/qm/calls.log
    # shellcheck disable=SC2086 # the form's arguments
    TMPDIR=/tmp/full run_tool $2
    calls >/out/calls
    snapshot as-is  # nothing ran, nothing was signalled
  }
  sandbox_case case_body "$prepare" "$form"
  assert_equal "$((lines + 1))" "$(wc -l <"$out/stdout")" "lines"
  assert_equal "$refusals" "$(grep -c "^$cant/QMTEMP[0-9]*-1-1.txt: No space left on device\$" "$out/stderr")" \
    "refusals"
  assert_equal "$refusals" "$(wc -l <"$out/stderr")" "lines on standard error"
  assert_file_bytes "" "$out/calls"
  assert_equal 0 "$(cat "$out/status")" "exit status"
}
test_per_row "a refused capture file runs nothing, in every form, and says why once per command" refused_capture_runs_nothing "${refused_capture_runs_nothing_rows[@]}"

@test "the probe refused too: the wait sees no daemon and the load is refused as well" {
  case_body() {
    install_sources
    launchd_mode old stdout
    mkdir /tmp/full && mount -t tmpfs -o size=1m,nr_inodes=8 qm-full /tmp/full
    # While launchctl answers, the folder fills up, and a process of the
    # hook's holds launchctl's capture file open: the tool's removal of its
    # name frees no inode, so every probe after finds the folder full, on a
    # busy machine as on an idle one. The process holds the descriptor it
    # inherits at its fork, standard output, never one it would open by name
    # later: the tool may have removed the name by then.
    # shellcheck disable=SC2016 # the hook's text, expanded when launchctl runs
    program_hook launchctl 'i=0; while touch /tmp/full/filler$i 2>/dev/null; do i=$((i + 1)); done
      sleep 100000 </dev/null 2>/dev/null &'
    TMPDIR=/tmp/full run_tool /src/QuellmarkRS.plist /src/QuellmarkRS
    calls | grep -c '^ps ' >/out/ps-calls || true
  }
  sandbox_case case_body
  assert_equal 0 "$(cat "$out/ps-calls")" "probes run"
  # 11 probes and the load, each refused.
  assert_equal 12 "$(grep -c 'cannot create capture file' "$out/stderr")" "refusals"
  assert_equal "Waiting to see if we need to explicitly launch it
/bin/launchctl load /Library/LaunchDaemons/QuellmarkRS.plist
" "$(tail -n 3 "$out/stdout")
" "end of the account"
}

# temporary folders that others can change are passed over for /tmp, said once; safe ones stay silent: one test per row
# folder set up by the case | TEMP | the breach named, or - for a safe folder |
# the real folder the capture files land in (/tmp being a link to
# /private/tmp, as on a Mac, the folder rule names the real folders)
unsafe_folder_passed_over_rows=(
  "mkdir -m 700 /tmp/u && chown 65534 /tmp/u|/tmp/u|/private/tmp/u is owned by user 65534|/private/tmp/"
  "mkdir -m 777 /tmp/u|/tmp/u/|/private/tmp/u is writable by group or others and not sticky|/private/tmp/"
  "mkdir -m 770 /tmp/u|/tmp/u|/private/tmp/u is writable by group or others and not sticky|/private/tmp/"
  "mkdir -m 700 /tmp/u && chown 65534 /tmp/u && mkdir -m 700 /tmp/u/r && chown 0 /tmp/u/r|/tmp/u/r|/private/tmp/u is owned by user 65534|/private/tmp/"
  "mkdir -m 700 /tmp/s|/tmp/s|-|/private/tmp/s/"
  "mkdir -m 1777 /tmp/s|/tmp/s|-|/private/tmp/s/"
  "mkdir -m 700 /tmp/s && ln -s /tmp/s /tmp/l|/tmp/l|-|/private/tmp/s/"
)
unsafe_folder_passed_over() {
  local prepare temp breach folder
  IFS='|' read -r prepare temp breach folder <<<"$1"
  echo "case: $prepare; TEMP=$temp"
  case_body() {  # case_body PREPARE TEMP
    install_sources
    eval "$1"
    wrap_program /bin/chmod
    TEMP=$2 run_tool /src/QuellmarkRS.plist /src/QuellmarkRS
    calls | sed -n 's/^chmod .* >//p' >/out/target
    # Where a capture file can land: the temporary folders, each a file
    # system of its own apart from the root's.
    find /private/tmp /private/var/tmp -name 'QMTEMP*' >/out/left
  }
  sandbox_case case_body "$prepare" "$temp"
  installation_output >"$out/expected"
  assert_same_bytes "$out/expected" "$out/stdout"
  local said=
  if [[ $breach != - ]]; then
    said="quellmark-daemon-setup: not using temporary folder ${temp%/}/: $breach; using /tmp/ instead
"
  fi
  assert_file_bytes "$said" "$out/stderr"
  # chmod is the fourth command of the run.
  assert_equal "$folder$("$QM_CANDIDATES" 4 | tail -n 1)" "$(cat "$out/target")" "capture file"
  assert_file_bytes "" "$out/left"
}
test_per_row "temporary folders that others can change are passed over for /tmp, said once; safe ones stay silent" unsafe_folder_passed_over "${unsafe_folder_passed_over_rows[@]}"

@test "when /tmp itself is unsafe, every capture is refused and nothing runs" {
  case_body() {
    chmod 0777 /tmp
    wrap_program /usr/bin/killall
    run_tool KILL
    calls >/out/calls
  }
  sandbox_case case_body
  assert_file_bytes "$(greeting KILL)

" "$out/stdout"
  assert_file_bytes "quellmark-daemon-setup: not using temporary folder /tmp/: /private/tmp is writable by group or others and not sticky
quellmark-daemon-setup: cannot create capture file /tmp/$("$QM_CANDIDATES" 1): no safe temporary folder
" "$out/stderr"
  assert_file_bytes "" "$out/calls"
}

# a stop signal while a command runs: it finishes, nothing more runs, every line is out, the same signal ends the run: one test per row
# signal | sent to the tool alone or to its process group | status a shell
# sees | the daemon after: the unload runs to its end when the signal is the
# tool's alone, and dies with it when the group gets it
stop_signal_during_command_rows=(
  "TERM tool 143 stopped"
  "HUP tool 129 stopped"
  "INT group 130 running"
)
stop_signal_during_command() {
  local signal target status daemon
  read -r signal target status daemon <<<"$1"
  echo "case: SIG$signal to the $target during the unload"
  case_body() {  # case_body SIGNAL TARGET DAEMON
    ulimit -c 0
    install_by_hand both running
    wrap_program /bin/rm
    program_prints launchctl stdout $'unloading\n'
    # The unload waits in a builtin read, no child of its own: a signal to
    # the group ends it at once. A wait on a child (sleep in a loop) would
    # let it live on when the child happened to exit just as the signal came:
    # bash then takes the signal for the child's own and goes on.
    mkfifo /var/run/unload-release
    program_hook launchctl ': >/var/run/unload-started
      read -r _ </var/run/unload-release; echo unloaded'
    # shellcheck disable=SC2153 # TOOL: case-lib.sh's, tool: the process
    as_foreground_job "$TOOL" REMOVE >/out/stdout 2>/out/stderr &
    tool=$!
    until [[ -e /var/run/unload-started ]]; do sleep 0.01; done
    if [[ $2 == group ]]; then kill "-$1" -- "-$tool"; else kill "-$1" "$tool"; fi
    # Open both ends, so that the release needs no reader yet and is kept
    # until the tool ends, whether or not the unload is still there to read it.
    exec 7<>/var/run/unload-release
    printf 'go\n' >&7
    status=0; wait "$tool" || status=$?
    exec 7>&-
    echo "$status" >/out/status
    calls | grep -c '^rm ' >/out/rm-calls || true
    snapshot "$3"
  }
  sandbox_case case_body "$signal" "$target" "$daemon"
  assert_equal "$status" "$(cat "$out/status")" "status"
  assert_equal 0 "$(cat "$out/rm-calls")" "commands after the stop"
  assert_equal "temporary files: 0" "$(state 'temporary files')" "leftovers"
  assert_file_bytes "$(greeting REMOVE)
" "$out/stdout"
  assert_equal "/Library/LaunchDaemons/QuellmarkRS.plist regular file root:wheel 644" \
    "$(state /Library/LaunchDaemons/QuellmarkRS.plist)" "property list kept"
  assert_equal "daemon $daemon" "$(state daemon)" "the daemon"
}
test_per_row "a stop signal while a command runs: it finishes, nothing more runs, every line is out, the same signal ends the run" stop_signal_during_command "${stop_signal_during_command_rows[@]}"

# /bin/sh is bash, as on a Mac: when its command dies of SIGQUIT it exits 131
# itself instead of dying of it (it does die of SIGINT), and system() kept the
# tool from the signal. The quit key is then the command's alone.
# a stop signal kept from the tool while a command runs: the run goes on to its end: one test per row
# how the tool is started | how the signal is sent: SIGQUIT to the whole
# group (the command's alone, as above), and SIGHUP that the caller left ignored
# shellcheck disable=SC2016 # each row is run by the case's shell
stop_signal_kept_from_tool_rows=(
  'as_foreground_job "$TOOL" REMOVE|kill -QUIT -- -$tool'
  '(trap "" HUP; exec "$TOOL" REMOVE)|kill -HUP $tool'
)
stop_signal_kept_from_tool() {
  local start send
  IFS='|' read -r start send <<<"$1"
  echo "case: $start; $send"
  case_body() {  # case_body START SEND: shell text each, run as the row says
    ulimit -c 0
    install_by_hand both running
    program_hook launchctl ': >/var/run/unload-started
      until [[ -e /var/run/unload-release ]]; do sleep 0.01; done'
    # The row's start as the script's own job, so that $! is the tool.
    eval "$1 >/out/stdout 2>/out/stderr &"
    tool=$!
    until [[ -e /var/run/unload-started ]]; do sleep 0.01; done
    eval "$2"
    : >/var/run/unload-release
    status=0; wait "$tool" || status=$?
    echo "$status" >/out/status
    snapshot stopped
  }
  sandbox_case case_body "$start" "$send"
  assert_equal 0 "$(cat "$out/status")" "status"
  assert_equal "/Library/LaunchDaemons/QuellmarkRS.plist absent" \
    "$(state /Library/LaunchDaemons/QuellmarkRS.plist)" "property list removed"
}
test_per_row "a stop signal kept from the tool while a command runs: the run goes on to its end" stop_signal_kept_from_tool "${stop_signal_kept_from_tool_rows[@]}"

@test "a stop signal during the old-launchd wait cuts it short with the account written" {
  local signal
  for signal in TERM INT; do
    echo "case: SIG$signal during the wait"
    case_body() {  # case_body SIGNAL
      install_sources
      launchd_mode old stdout
      daemon_comes_up never
      program_hook ps ': >/var/run/probed'
      as_foreground_job "$TOOL" /src/QuellmarkRS.plist /src/QuellmarkRS >/out/stdout 2>/out/stderr &
      tool=$!
      until [[ -e /var/run/probed ]]; do sleep 0.01; done
      # In the pause after the probe, with no command running: while one
      # runs, system() keeps SIGINT from the tool by design.
      until [[ -z $(tr -d ' ' </proc/"$tool"/task/"$tool"/children) ]]; do sleep 0.005; done
      kill "-$1" "$tool"
      status=0; wait "$tool" || status=$?
      echo "$status" >/out/status
      snapshot stopped  # never started
    }
    sandbox_case case_body "$signal"
    local -A statuses=([TERM]=143 [INT]=130)
    assert_equal "${statuses[$signal]}" "$(cat "$out/status")" "status"
    # Cut short, not timed: a wait run to its end would have gone on to the
    # load and said so, however fast or slow the machine.
    assert_equal "Waiting to see if we need to explicitly launch it" "$(tail -n 1 "$out/stdout")" \
      "last line"
    assert_equal "temporary files: 0" "$(state 'temporary files')" "leftovers"
  done
}

@test "a reader that goes away in mid-removal cuts nothing short" {
  case_body() {
    install_by_hand both running
    program_hook launchctl 'head -c 200000 /dev/zero | tr "\0" u'
    set +o pipefail
    "$TOOL" REMOVE 2>/out/stderr | head -c 100 >/dev/null
    echo "${PIPESTATUS[0]}" >/out/status
    snapshot stopped
  }
  sandbox_case case_body
  assert_equal 0 "$(cat "$out/status")" "status"
  assert_file_bytes "/Library/LaunchDaemons/QuellmarkRS.plist absent
/Library/PrivilegedHelperTools directory root:wheel 755
/Library/PrivilegedHelperTools/QuellmarkRS absent
daemon stopped
temporary files: 0
" "$out/state"
}

@test "a slow non-blocking standard output gets every byte" {
  case_body() {
    program_hook killall 'head -c 200000 /dev/zero | tr "\0" k'
    python3 -c '
import fcntl, os, sys
fcntl.fcntl(1, fcntl.F_SETFL, fcntl.fcntl(1, fcntl.F_GETFL) | os.O_NONBLOCK)
os.execv(sys.argv[1], sys.argv[1:])' "$TOOL" KILL 2>/out/stderr | { sleep 1; cat; } >/out/stdout
  }
  sandbox_case case_body
  local expected
  expected=$( { greeting KILL; head -c 200000 /dev/zero | tr '\0' k; echo; } | sha256sum)
  assert_equal "$expected" "$(sha256sum <"$out/stdout")" "checksum"
}

@test "a descriptor the caller left open never reaches root's commands" {
  case_body() {
    program_hook killall 'ls /proc/$$/fd >/out/command-fds'
    exec 7>/tmp/inherited
    run_tool KILL
    exec 7>&-
  }
  sandbox_case case_body
  assert_file_bytes "0
1
2
255
" "$out/command-fds"
}
