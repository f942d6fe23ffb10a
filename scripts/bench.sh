#!/usr/bin/env bash
# The benchmarks. Every figure is a ratio of two measurements taken
# alternately, round by round, in this run: the median of the per-round
# ratios, with their minimum, against its goal. Not part of the test gate.
#   1. capture of 1, 10 and 100 MB and the tool's own CPU per command, against
#      the floor of the same design; peak memory (bench/capture_bench)
#   2. start-up: a run with no arguments against a C++ program that does no
#      work, linked as the tool is (bench/startup_floor: the tool's own
#      start-up work), and against /bin/true (the C++ runtime's loading too)
#   3. a whole installation and a whole removal against a plain sh script
#      doing the same commands, inside the sandbox (Linux, root)
#   4. the service gap of an upgrade through the kit, inside the sandbox: a
#      successful one against the old daemon's own stop time, a failed one
#      (rolled back) against the health window
# The last line counts the goals met and missed.
#   scripts/bench.sh           the benchmarks, by hand
#   scripts/bench.sh --smoke   one round of every part, no goal judged: the
#                              test command runs it so that no part rots
#                              unseen; exit 1 when a part fails to run
set -euo pipefail
smoke=no rounds=9 gap_rounds=5
if [[ ${1:-} == --smoke ]]; then
  smoke=yes rounds=1 gap_rounds=1
elif [[ $# -gt 0 ]]; then
  echo "usage: scripts/bench.sh [--smoke]" >&2
  exit 64
fi
cd "$(dirname "${BASH_SOURCE[0]}")/.."
[[ $smoke == yes ]] || scripts/install-deps.sh
cmake --preset bench >/dev/null
cmake --build --preset bench >/dev/null
# The sandbox's build: the dev build's, or in the test command the sanitizer
# build it has made already (side by side with its sandbox step, which
# builds nothing more there).
if [[ $smoke == yes && -x build/asan/quellmark-daemon-setup ]]; then
  sandbox_build=(-B build/asan --no-build)
else
  cmake --preset dev >/dev/null
  cmake --build --preset dev --target QuellmarkRS candidate_names >/dev/null
  sandbox_build=(-B build/dev)
fi
results=$(mktemp)
work=$(mktemp -d)
trap 'rm -rf "$results" "$work"' EXIT

if [[ $smoke == yes ]]; then
  build/bench/bench/capture_bench --smoke | tee -a "$results"
else
  build/bench/bench/capture_bench | tee -a "$results"
fi

# figure WHAT GOAL RATIO...: the median and minimum of the per-round ratios.
figure() {
  local what=$1 goal=$2
  shift 2
  if [[ $# -eq 0 || -z ${1:-} ]]; then
    printf '%-52s no figure: MISSED\n' "$what" | tee -a "$results"
    return 0
  fi
  printf '%s\n' "$@" | sort -g | awk -v what="$what" -v goal="$goal" '
    { r[NR] = $1 }
    END {
      m = (NR % 2) ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2
      printf "%-52s median %6.3f  min %6.3f  goal <= %.2f  %s\n", what, m, r[1], goal,
        (smoke == "yes" ? "(smoke: not judged)" : m <= goal ? "met" : "MISSED") }' smoke="$smoke" |
    tee -a "$results"
}
now() { date +%s%N; }

tool=$PWD/build/bench/quellmark-daemon-setup
floor=$PWD/build/bench/bench/startup_floor
echo
echo "Start-up: 100 runs with no arguments, against 100 runs of a C++ program that does"
echo "no work, linked alike, and 100 of /bin/true, alternately"
ratios=() true_ratios=()
for ((round = 0; round < rounds; round++)); do
  s=$(now); for ((i = 0; i < 100; i++)); do "$tool" >/dev/null; done; t=$(($(now) - s))
  s=$(now); for ((i = 0; i < 100; i++)); do "$floor" >/dev/null; done; f=$(($(now) - s))
  s=$(now); for ((i = 0; i < 100; i++)); do /bin/true >/dev/null; done; b=$(($(now) - s))
  ratios+=("$(awk -v a="$t" -v b="$f" 'BEGIN { print a / b }')")
  true_ratios+=("$(awk -v a="$t" -v b="$b" 'BEGIN { print a / b }')")
done
figure "  tool / C++ program doing nothing" 1.25 "${ratios[@]}"
figure "  tool / true" 2.5 "${true_ratios[@]}"

# in_sandbox TITLE FOLDER: prints TITLE, then runs the case script on
# standard input in a fresh sandbox whose /out is FOLDER/out; where there is
# no sandbox, says so and fails.
in_sandbox() {
  echo
  echo "$1"
  if [[ $(uname -s) != Linux || $EUID -ne 0 ]]; then
    echo "  skipped: the sandbox needs Linux and root"
    return 1
  fi
  # The rounds, then the case.
  { printf 'QM_BENCH_ROUNDS=%s QM_BENCH_GAP_ROUNDS=%s\n' "$rounds" "$gap_rounds"; cat; } |
    tests/e2e/run "${sandbox_build[@]}" --tool "$tool" exec tests/e2e/sandbox/run "$2" ||
    { echo "  the sandbox's run failed: MISSED" | tee -a "$results"; return 1; }
}

if in_sandbox "A whole installation and a whole removal against the same commands as a sh script, in the sandbox" \
  "$work/bench" <<'CASE'
    install_sources
    now() { date +%s%N; }
    # The same commands, each handed to its own sh as the tool hands it, its
    # output through a file that the script reads with its own builtins, as
    # the tool reads its capture file itself:
    # a cat and an rm per command would time two more programs (rm is a
    # stand-in in the sandbox) that the tool never runs, which made the tool
    # look twice as fast as the same commands.
    sh_install() {
      sh -c 'c() { sh -c "$* >/tmp/o.txt"; while IFS= read -r l || [ -n "$l" ]; do printf "%s\\n" "$l"; done </tmp/o.txt; }
        c /bin/mkdir /Library/PrivilegedHelperTools >/dev/null
        echo "/bin/cp /src/QuellmarkRS.plist"; c /bin/cp /src/QuellmarkRS.plist /Library/LaunchDaemons/QuellmarkRS.plist
        echo chown; c /usr/sbin/chown root:wheel /Library/LaunchDaemons/QuellmarkRS.plist
        echo chmod; c /bin/chmod 644 /Library/LaunchDaemons/QuellmarkRS.plist
        echo cp; c /bin/cp /src/QuellmarkRS /Library/PrivilegedHelperTools
        echo; echo bootstrap; c /bin/launchctl bootstrap system /Library/LaunchDaemons/QuellmarkRS.plist
        /usr/lib/qm-gnu/rm -f /tmp/o.txt'
    }
    sh_remove() {
      sh -c 'c() { sh -c "$* >/tmp/o.txt"; while IFS= read -r l || [ -n "$l" ]; do printf "%s\\n" "$l"; done </tmp/o.txt; }
        if [ -e /Library/LaunchDaemons/QuellmarkRS.plist ]; then c /bin/launchctl unload /Library/LaunchDaemons/QuellmarkRS.plist
        else c /usr/bin/killall QuellmarkRS; fi
        [ -e /Library/PrivilegedHelperTools/QuellmarkRS ] && c /bin/rm /Library/PrivilegedHelperTools/QuellmarkRS
        [ -e /Library/LaunchDaemons/QuellmarkRS.plist ] && c /bin/rm /Library/LaunchDaemons/QuellmarkRS.plist
        /usr/lib/qm-gnu/rm -f /tmp/o.txt'
    }
    # Each timed run starts from the same settled state, as launchd reports
    # it: bootout and unload return before the job is gone, and a bootstrap
    # that meets the old job fails at once, which would time a run that did
    # less. Each path's end is recorded, to show that both did the same.
    settle_absent() { until ! launchctl print "system/$LABEL" >/dev/null 2>&1; do sleep 0.05; done; }
    settle_running() { until [[ -n $(job_pid) ]]; do sleep 0.05; done; }
    ended() {  # ended NAME: the files, the job and the daemon's processes
      { describe "$PLIST" "$HELPERS/QuellmarkRS"
        echo "job $(job_state)"
        echo "processes: $(process_count)"
      } >>"/out/ended-$1"
    }
    : >/out/install; : >/out/remove
    for ((round = 0; round < QM_BENCH_ROUNDS; round++)); do
      settle_absent
      s=$(now); "$TOOL" /src/QuellmarkRS.plist /src/QuellmarkRS >/dev/null 2>&1; ti=$(($(now) - s))
      ended tool-install
      settle_running
      s=$(now); "$TOOL" REMOVE >/dev/null 2>&1; tr=$(($(now) - s))
      settle_absent; ended tool-remove
      s=$(now); sh_install >/dev/null 2>&1; si=$(($(now) - s))
      ended sh-install
      settle_running
      s=$(now); sh_remove >/dev/null 2>&1; sr=$(($(now) - s))
      settle_absent; ended sh-remove
      echo "$ti $si" >>/out/install; echo "$tr $sr" >>/out/remove
    done
CASE
then
  # The tool and the script run the same commands, so the two take the same
  # time up to the noise of these two cores, which runs to about 2 %: a goal
  # of 1.00 sat on the noise and was met or missed by chance.
  # Both paths must have ended alike, round by round, for the ratios to mean
  # what their lines say.
  for form in install remove; do
    if cmp -s "$work/bench/out/ended-tool-$form" "$work/bench/out/ended-sh-$form"; then
      echo "  $form: the tool and the sh script ended alike in every round ($(sort -u \
        "$work/bench/out/ended-tool-$form" | paste -sd ';' -))"
    else
      echo "  $form: the tool and the sh script ended differently, so the ratio below means nothing: MISSED" |
        tee -a "$results"
      diff "$work/bench/out/ended-tool-$form" "$work/bench/out/ended-sh-$form" | head -n 6
    fi
  done
  mapfile -t ratios < <(awk '{ print $1 / $2 }' "$work/bench/out/install")
  figure "  installation: tool / sh script" 1.02 "${ratios[@]}"
  mapfile -t ratios < <(awk '{ print $1 / $2 }' "$work/bench/out/remove")
  figure "  removal: tool / sh script" 1.02 "${ratios[@]}"
fi

if in_sandbox "The service gap of an upgrade through the kit, as launchd records the processes, in the sandbox" \
  "$work/gap" <<'CASE'
    # The health window: 10 s to come up (the kit's default), 3 s settled
    # (case-lib.sh), 2 s for the ready-check; a daemon that takes 2 s to stop
    # after SIGTERM.
    echo 0.3 >/etc/qm-launchd/throttle
    export QM_POSTINSTALL_WAIT=10 QM_READY_WAIT=2
    echo 15 >/out/window
    mkdir -p "$VENDOR"
    printf 'stop-seconds=2\n' >"$VENDOR/rs.conf"
    make_package /pkg1 1.0; make_package /pkg2 2.0; make_package /pkg3 3.0 crash-loops
    log=/var/log/qm/launchd.log
    # times FROM: the launchd log's lines after line FROM, as "what pid time".
    times() { tail -n +"$(($1 + 1))" "$log" | sed -n 's/^[^:]*: pid \([0-9]*\) \(started\|sent SIGTERM\|ended\) at \([0-9.]*\)$/\2 \1 \3/p'; }
    # gap FROM: the old process's stop time (SIGTERM to its end), and the
    # gap from its end to the last start, the daemon that runs now.
    gap() {
      times "$1" | awk '
        $1 == "sent" && !old { old = $3; asked = $4 }
        $1 == "ended" && $2 == old && !gone { gone = $3 }
        $1 == "started" { last = $3 }
        END { printf "%.3f %.3f\n", gone - asked, last - gone }'
    }
    : >/out/ok; : >/out/failed
    for ((round = 0; round < QM_BENCH_GAP_ROUNDS; round++)); do
      installer -pkg /pkg1.pkg -target / >/dev/null 2>&1
      from=$(wc -l <"$log")
      installer -pkg /pkg2.pkg -target / >/dev/null 2>&1 && gap "$from" >>/out/ok
      from=$(wc -l <"$log")
      installer -pkg /pkg3.pkg -target / >/dev/null 2>&1 || gap "$from" >>/out/failed
      "$KIT/rollback" --clear-backoff >/dev/null
      "$KIT/uninstall" >/dev/null 2>&1
    done
CASE
then
  window=$(cat "$work/gap/out/window")
  awk '{ printf "  successful: the old daemon stopped in %.2f s; then %.2f s until the new one started\n", $1, $2 }' \
    "$work/gap/out/ok"
  awk -v w="$window" '{ printf "  failed: the old daemon stopped in %.2f s; then %.2f s until it started again (window %d s)\n", $1, $2, w }' \
    "$work/gap/out/failed"
  # Goals: the outage of a successful upgrade (stop and gap) within the old
  # daemon's own stop time and 2 s; a failed one's gap within the health
  # window and 2 s.
  mapfile -t ratios < <(awk '{ print ($1 + $2) / ($1 + 2) }' "$work/gap/out/ok")
  figure "  successful upgrade: outage / (stop time + 2 s)" 1 "${ratios[@]}"
  mapfile -t ratios < <(awk -v w="$window" '{ print $2 / (w + 2) }' "$work/gap/out/failed")
  figure "  failed upgrade: gap / (health window + 2 s)" 1 "${ratios[@]}"
fi

echo
met=$(grep -c ' met$' "$results" || true)
missed=$(grep -c ' MISSED$' "$results" || true)
if [[ $smoke == yes ]]; then
  # Every part printed its figures, or said why not.
  figures=$(grep -c '(smoke: not judged)$' "$results" || true)
  echo "smoke: $figures figures, $missed parts failed"
  [[ $missed -eq 0 ]]
else
  echo "$met goals met, $missed missed"
fi
