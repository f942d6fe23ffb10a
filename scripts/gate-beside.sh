#!/usr/bin/env bash
# The gate on a busy machine, for whoever touches the harness: .ci/run from a
# clean clone of HEAD, pinned to two cores, with a neighbour on the same two
# cores for the whole run, RUNS times in a row. Prints one line a run (its
# result and time) and keeps each run's log.
#
#   scripts/gate-beside.sh [--cores LIST] [--neighbour e2e|cpu] [--neighbours N] [--runs N] [--work DIR]
#
#   --cores      taskset's core list for the gate and its neighbour (0,1)
#   --neighbour  e2e: another clean clone's end-to-end suite, `tests/e2e/run
#                -B build/dev --no-build kit` in a loop (its sandboxes compete
#                for the cores, the process table and the disk, as a second
#                checkout's tests would); cpu: a CPU-bound `sh -c 'while :;
#                do :; done'` (e2e)
#   --neighbours how many such neighbours, each a clone (an e2e one) of its
#                own, all on the same cores (1)
#   --runs       runs in a row (5)
#   --work       where the clones and logs go (a new folder under /var/tmp)
#
# Linux, root, namespaces, as the gate itself. Several of these side by side
# on other cores measure each other too: the figures in docs/testing.md say
# how they were taken. The neighbours are ended by their process group on
# every way out, never by name.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

cores=0,1 neighbour=e2e neighbours=1 runs=5 work=
while (($# > 0)); do
  case $1 in
    --cores) cores=$2; shift 2 ;;
    --neighbour) neighbour=$2; shift 2 ;;
    --neighbours) neighbours=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    *) echo "usage: scripts/gate-beside.sh [--cores LIST] [--neighbour e2e|cpu] [--neighbours N] [--runs N] [--work DIR]" >&2
       exit 64 ;;
  esac
done
case $neighbour in e2e | cpu) ;; *) echo "gate-beside: --neighbour e2e or cpu" >&2; exit 64 ;; esac
[[ $neighbours =~ ^[1-9][0-9]*$ ]] || { echo "gate-beside: --neighbours takes a whole number from 1" >&2; exit 64; }
[[ -n $work ]] || work=$(mktemp -d /var/tmp/qm-gate-beside.XXXXXX)
mkdir -p "$work"
source_tree=$PWD

neighbour_groups=()
end_neighbour() {
  local group
  for group in "${neighbour_groups[@]}"; do kill -- "-$group" 2>/dev/null || :; done
  neighbour_groups=()
}
trap end_neighbour EXIT

# The neighbours: each a clone of its own, built once, its suite run again
# and again.
start_neighbour() {
  local n folder
  set -m
  for ((n = 1; n <= neighbours; n++)); do
    if [[ $neighbour == cpu ]]; then
      taskset -c "$cores" sh -c 'while :; do :; done' &
    else
      folder=$work/neighbour-$n
      if [[ ! -x $folder/build/dev/quellmark-daemon-setup ]]; then
        rm -rf "$folder"
        git clone -q "$source_tree" "$folder"
        (cd "$folder" && scripts/install-deps.sh >/dev/null &&
          cmake --preset dev >/dev/null && cmake --build --preset dev >/dev/null)
      fi
      (cd "$folder" &&
        exec taskset -c "$cores" bash -c 'while :; do tests/e2e/run -B build/dev --no-build kit >/dev/null 2>&1; done') &
    fi
    neighbour_groups+=("$!")
  done
  set +m
}

passed=0
for ((run = 1; run <= runs; run++)); do
  clone=$work/run-$run
  rm -rf "$clone"
  git clone -q "$source_tree" "$clone"
  start_neighbour
  started=$SECONDS
  status=0
  (cd "$clone" && CI=true taskset -c "$cores" bash .ci/run </dev/null) >"$work/run-$run.log" 2>&1 ||
    status=$?
  seconds=$((SECONDS - started))
  end_neighbour
  if ((status == 0)); then
    passed=$((passed + 1))
    result="passed ($(grep -m 1 '^tests: ' "$work/run-$run.log"))"
  else
    result="FAILED (exit $status; see $work/run-$run.log)"
  fi
  printf 'run %d of %d, cores %s, beside %d %s: %s, %d s\n' "$run" "$runs" "$cores" "$neighbours" "$neighbour" "$result" "$seconds"
  # Each clone's build is large; a passed run's is not needed again.
  ((status != 0)) || rm -rf "$clone/build"
done
printf '%d of %d runs passed\n' "$passed" "$runs"
((passed == runs))
