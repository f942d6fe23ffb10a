#!/usr/bin/env bash
# The benchmarks, each figure a ratio measured side by side in one run, with
# its goal. Not part of the test gate.
#   1. capture cost, scaling, peak memory and own CPU share (bench/capture_bench)
#   2. start-up: a run with no arguments against /bin/true
#   3. a whole run of the stop form against the same work as a plain sh script,
#      inside the sandbox (Linux, root), since the stop kills processes by name
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
scripts/install-deps.sh
cmake --preset bench >/dev/null
cmake --build --preset bench >/dev/null
cmake --preset dev >/dev/null
cmake --build --preset dev --target QuellmarkRS candidate_names >/dev/null

build/bench/bench/capture_bench

figure() {  # figure WHAT RATIO GOAL
  awk -v what="$1" -v r="$2" -v goal="$3" 'BEGIN {
    printf "%-58s %9.3f  goal <= %.2f  %s\n", what, r, goal, (r <= goal ? "met" : "MISSED") }'
}
best_of() {  # best_of ROUNDS COMMAND...: the best wall time of ROUNDS runs of a loop
  local rounds=$1 best=
  shift
  for ((r = 0; r < rounds; r++)); do
    local start end
    start=$(date +%s%N)
    "$@"
    end=$(date +%s%N)
    local t=$((end - start))
    [[ -z $best || $t -lt $best ]] && best=$t
  done
  echo "$best"
}

tool=$PWD/build/bench/quellmark-daemon-setup
loop_tool() { for ((i = 0; i < 300; i++)); do "$tool" >/dev/null; done; }
loop_true() { for ((i = 0; i < 300; i++)); do /bin/true >/dev/null; done; }
tool_ns=$(best_of 5 loop_tool)
true_ns=$(best_of 5 loop_true)
echo
echo "Start-up: 300 runs with no arguments against 300 runs of /bin/true"
figure "  tool / true" "$(awk -v a="$tool_ns" -v b="$true_ns" 'BEGIN { print a / b }')" 2

echo
echo "The stop form against the same work as a plain sh script, 200 runs each, in the sandbox"
if [[ $(uname -s) != Linux || $EUID -ne 0 ]]; then
  echo "  skipped: the sandbox needs Linux and root"
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
QM_TOOL=$tool QM_DAEMON=$PWD/build/dev/tests/e2e/QuellmarkRS \
  QM_CANDIDATES=$PWD/build/dev/tests/candidate_names \
  tests/e2e/sandbox/run "$work/bench" <<'CASE'
  loop_tool() { for ((i = 0; i < 200; i++)); do "$TOOL" KILL >/dev/null 2>&1; done; }
  loop_sh() {
    for ((i = 0; i < 200; i++)); do
      sh -c '/usr/bin/killall QuellmarkRS >/tmp/out.txt; cat /tmp/out.txt; rm /tmp/out.txt' >/dev/null 2>&1
    done
  }
  best() {
    local b= s e
    for r in 1 2 3 4 5; do s=$(date +%s%N); "$1"; e=$(date +%s%N); (( b == 0 || e - s < b )) && b=$((e - s)); done
    echo "$b"
  }
  b=0; tool_ns=$(best loop_tool); b=0; sh_ns=$(best loop_sh)
  echo "$tool_ns $sh_ns" >/out/times
CASE
read -r tool_ns sh_ns <"$work/bench/out/times"
figure "  tool KILL / sh script" "$(awk -v a="$tool_ns" -v b="$sh_ns" 'BEGIN { print a / b }')" 1.1
