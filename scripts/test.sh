#!/usr/bin/env bash
# Builds the tool and runs every test and check, from a fresh clone. Steps:
#   deps      the missing build and test packages (Debian, as root)
#   format    clang-format over the C and C++ sources
#   lint      shellcheck, pyflakes and actionlint (scripts/lint.sh)
#   dev       debug build: unit and black-box tests (not in the whole run:
#             the sanitizer and clang builds run the same tests from the
#             same sources; the sandbox step builds its tool, a build
#             without sanitizers, and static analysis reads its compile
#             commands)
#   asan      AddressSanitizer + UndefinedBehaviorSanitizer build: unit and
#             black-box tests
#   clang     the tool, the tests and the test support built with clang, the
#             sigset functions made macros as a Mac's headers make them:
#             unit and black-box tests
#   sandbox   on the sanitizer build, side by side: the end-to-end suites,
#             the chaos worlds, the fixed subsets of fault points and of cut
#             points, the kit chaos's regression and fixed worlds, and the
#             mutation table's gate subset
#   static    clang-tidy and cppcheck
#   posix     the sources against libc++ with GNU extensions off (as on a Mac)
#   release   the hardened release build, installed into a scratch prefix
#   plain     the build a user or a packager makes, with no preset: gcc
#             Release and clang MinSizeRel (warnings as errors here only),
#             the tests that need no sandbox, and the install into DESTDIR
#   macos     the tool built for macOS (arm64 and x86_64, Apple's headers),
#             joined into a universal binary and checked, and the unit
#             tests built for arm64 (scripts/build-macos.sh)
#   fuzz      the fuzz target for line joining, for a bounded time
#   bench     one round of every benchmark, no goal judged
#             (scripts/bench.sh --smoke), so that none rots unseen
#
#   scripts/test.sh            every step but dev: the others in this order, each
#                              side-by-side step started as soon as what it
#                              needs is there (START_AFTER): the macOS build
#                              after the lint, the sandbox, the longest,
#                              after the sanitizer build, static analysis and
#                              the fuzz run after the release build
#   scripts/test.sh STEP...    only those steps, in the order given (a step
#                              needs the builds of the steps before it:
#                              "dev asan sandbox")
#   scripts/test.sh --list     the steps
#
# The sandbox needs Linux, root and namespaces; it says why it skips where
# those are missing. QM_REQUIRE_SANDBOX=1 (as in CI) turns that skip, and
# the package tests' where a reader of packages is missing, into a failure. Each step's time is printed at the end.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

STEPS=(deps format lint dev asan clang sandbox static posix release plain macos fuzz bench)
SIDE_BY_SIDE=(sandbox static plain macos fuzz bench)
declare -A START_AFTER=([macos]=lint [sandbox]=asan [static]=release [plain]=release [fuzz]=release
  [bench]=release)
ONLY_WHEN_NAMED=(dev)
if [[ ${1:-} == --list ]]; then
  printf '%s\n' "${STEPS[@]}"
  exit 0
fi
selected=("$@")
((${#selected[@]} > 0)) || selected=("${STEPS[@]}")
for name in "${selected[@]}"; do
  [[ " ${STEPS[*]} " == *" $name "* ]] || { echo "test.sh: no step $name (--list)" >&2; exit 64; }
done

# Each step adds the tests it passed to this file: steps side by side run in
# subshells of their own.
mkdir -p build
counts=build/test-counts
: >"$counts"
passed() { echo "$1" >>"$counts"; }

step_deps() { scripts/install-deps.sh; }
step_format() { scripts/check-format.sh; }
step_lint() { scripts/lint.sh; }

# build_and_test PRESET [CTEST-OPTION...]
build_and_test() {
  local preset=$1 total
  shift
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset" "$@" | tee "build/$preset/ctest.log"
  total=$(sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\)$/\1/p' "build/$preset/ctest.log")
  passed "$total"
}
step_dev() { build_and_test dev -LE e2e; }
step_asan() { build_and_test asan -LE e2e; }
# The package tests (label packaging) use no build of the tool: the
# sanitizer build's run is theirs.
step_clang() { build_and_test clang -LE 'e2e|packaging'; }

sandbox_available() {
  [[ $(uname -s) == Linux && $EUID -eq 0 ]] && unshare --mount --pid --fork true 2>/dev/null
}

# The end-to-end suites, the chaos worlds and the fault points mostly wait
# on daemons, launchd's throttle and the Installer's settle windows, so they
# run side by side, each with its own sandboxes; their outputs are shown in
# turn, whole.
step_sandbox() {
  if ! sandbox_available; then
    if [[ ${QM_REQUIRE_SANDBOX:-0} == 1 ]]; then
      echo "sandbox: required, but it needs Linux, root and namespaces" >&2
      return 1
    fi
    echo "sandbox: skipped, it needs Linux, root and namespaces"
    return 0
  fi
  # Configured once only: static analysis may be reading the dev build's
  # compile commands side by side.
  local preset
  for preset in dev asan; do
    [[ -f build/$preset/CMakeCache.txt ]] || cmake --preset "$preset" >/dev/null
  done
  cmake --build --preset dev --target quellmark-daemon-setup
  cmake --build --preset asan
  local logs=build/asan/sandbox-logs status=0
  mkdir -p "$logs"
  # One folder of built packages for every suite of the step: each distinct
  # package is built once (case-lib.sh's make_package).
  rm -rf build/asan/packages
  mkdir -p build/asan/packages
  export QM_PACKAGES=$PWD/build/asan/packages
  # A fixed starting seed and count, so that every run tries the same worlds,
  # the written-out regression worlds first; the fixed subset of fault points
  # (tests/e2e/faults/points.py --full runs them all).
  local -A pids
  ctest --preset asan -L e2e -j 4 >"$logs/e2e.log" 2>&1 &
  pids[e2e]=$!
  tests/e2e/run -B build/asan chaos --seed 1 --worlds "${QM_CHAOS_WORLDS:-8}" \
    --regressions tests/e2e/chaos/regressions.json >"$logs/chaos.log" 2>&1 &
  pids[chaos]=$!
  tests/e2e/run -B build/asan faults -j 2 >"$logs/faults.log" 2>&1 &
  pids[faults]=$!
  # The fixed subset of cut points (tests/e2e/cuts/cuts.py --full runs them all).
  tests/e2e/run -B build/asan cuts -j 3 >"$logs/cuts.log" 2>&1 &
  pids[cuts]=$!
  # Random package lives: the regression worlds, then a fixed starting seed
  # and count (by hand: tests/e2e/run kit-chaos --seed 1000 --worlds 1000 -j 24).
  tests/e2e/run -B build/asan kit-chaos --seed 1 --worlds "${QM_KIT_CHAOS_WORLDS:-2}" \
    --regressions tests/e2e/chaos/kit-regressions.json >"$logs/kit-chaos.log" 2>&1 &
  pids[kit-chaos]=$!
  # The mutation table's gate subset (tests/e2e/run mutants runs it all).
  tests/e2e/run -B build/asan --no-build mutants --gate -j 2 >"$logs/mutants.log" 2>&1 &
  pids[mutants]=$!
  local name
  for name in e2e chaos faults cuts kit-chaos mutants; do
    if wait "${pids[$name]}"; then
      echo "--- $name: passed"
    else
      echo "--- $name: FAILED"
      status=1
    fi
    cat "$logs/$name.log"
  done
  local total
  total=$(sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\)$/\1/p' "$logs/e2e.log")
  passed "$((${total:-0} + 5))"
  return "$status"
}

# The dev build's compile commands (configuring writes them, and the
# generated headers): in the whole run the sandbox step has configured it.
step_static() {
  [[ -f build/dev/CMakeCache.txt ]] || cmake --preset dev >/dev/null
  scripts/static-analysis.sh build/dev
}

step_posix() {
  cmake --preset posix-strict >/dev/null
  cmake --build --preset posix-strict
}

step_release() {
  cmake --preset release >/dev/null
  cmake --build --preset release
  local prefix
  prefix=$(mktemp -d)
  # shellcheck disable=SC2064 # the folder of this call
  trap "rm -rf '$prefix'" RETURN
  cmake --install build/release --prefix "$prefix" >/dev/null
  test -x "$prefix/sbin/quellmark-daemon-setup"
  if [[ $(uname -s) == Linux ]]; then
    # PIE and full RELRO, as a tool run as root should be built.
    [[ $(readelf -d build/release/quellmark-daemon-setup) == *BIND_NOW* ]]
    [[ $(readelf -h build/release/quellmark-daemon-setup) == *'DYN (Position-Independent'* ]]
    [[ $(readelf -lW build/release/quellmark-daemon-setup) == *GNU_RELRO* ]]
  fi
  test -s "$prefix/share/man/man8/quellmark-daemon-setup.8"
  # The what(1) marker carries the project's one version number. Like what(1),
  # look for "@(#)" anywhere up to the string's end: the linker may place bytes
  # without a terminator just before it. No grep -q: strings, cut short by the
  # early exit, would fail the pipeline.
  local version
  version=$(sed -n 's/^project(quellmark-daemon-setup VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
  strings build/release/quellmark-daemon-setup |
    grep "@(#)quellmark-daemon-setup ${version//./\\.}\$" >/dev/null ||
    { echo "no what(1) marker for version $version in the release build" >&2; return 1; }
  "$prefix/sbin/quellmark-daemon-setup" | cmp - <(printf '%s\n' \
    'Configuring Quellmark Remote Service Daemon with parameter: ' 'Incorrect parameters')
  if command -v groff >/dev/null; then
    # The manual page renders without a single warning.
    [[ -z $(groff -mdoc -ww -z "$prefix/share/man/man8/quellmark-daemon-setup.8" 2>&1) ]]
  fi
  echo "installed: sbin/quellmark-daemon-setup, share/man/man8/quellmark-daemon-setup.8"
}

# plain_build COMPILER BUILD-TYPE: configured, built, tested and installed as
# the README tells a packager, with CMake's own default generator; only
# CMAKE_COMPILE_WARNING_AS_ERROR is the gate's, so that a warning of a build
# type no preset uses (gcc's -O2 ones) fails here first.
plain_build() {
  local cc=$1 cxx type=$2 dir=build/plain-$1-$2
  case $cc in gcc) cxx=g++ ;; clang) cxx=clang++ ;; esac
  CC=$cc CXX=$cxx cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE="$type" \
    -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
  cmake --build "$dir" -j "$(nproc)" >/dev/null
  ctest --test-dir "$dir" -LE 'e2e|packaging' -j "$(nproc)" --output-on-failure | grep 'tests passed' 
  rm -rf "$dir/staged"
  DESTDIR=$PWD/$dir/staged cmake --install "$dir" >/dev/null
  test -x "$dir/staged/usr/local/sbin/quellmark-daemon-setup"
  test -s "$dir/staged/usr/local/share/man/man8/quellmark-daemon-setup.8"
  echo "$cc $type: built, tests passed, installed to sbin and man8"
}
step_plain() {
  plain_build gcc Release
  plain_build clang MinSizeRel
}

step_macos() { scripts/build-macos.sh; }

step_fuzz() { scripts/fuzz.sh "${QM_FUZZ_SECONDS:-30}"; }
step_bench() {
  if ! sandbox_available; then
    [[ ${QM_REQUIRE_SANDBOX:-0} != 1 ]] || { echo "bench: the sandbox is required" >&2; return 1; }
    echo "bench: skipped, its sandbox parts need Linux, root and namespaces"
    return 0
  fi
  scripts/bench.sh --smoke
}

times=()
run_step() {
  local name=$1 started=$SECONDS
  printf '\n=== %s\n' "$name"
  "step_$name"
  times+=("$(printf '%-8s %4d s' "$name" $((SECONDS - started)))")
}

# start_beside STEP: the step in the background, into its own log, in a
# process group of its own (ended with the script); finish_beside shows each
# whole in turn, with its own time.
logs=build/steps
declare -A beside_pids beside_started
beside=()
start_beside() {
  mkdir -p "$logs"
  beside_started[$1]=$SECONDS
  set -m
  (
    "step_$1"
    echo "$((SECONDS - ${beside_started[$1]}))" >"$logs/$1.seconds"
  ) >"$logs/$1.log" 2>&1 &
  set +m
  beside_pids[$1]=$!
  beside+=("$1")
}
end_beside() {
  local pid
  for pid in "${beside_pids[@]}"; do kill -- "-$pid" 2>/dev/null || :; done
}
trap end_beside EXIT
finish_beside() {
  local name status=0
  for name in "${beside[@]}"; do
    printf '\n=== %s (side by side with the others of: %s)\n' "$name" "${beside[*]}"
    if ! wait "${beside_pids[$name]}"; then
      status=1
    fi
    unset "beside_pids[$name]"
    cat "$logs/$name.log"
    times+=("$(printf '%-8s %4s s (side by side)' "$name" "$(cat "$logs/$name.seconds" 2>/dev/null || echo '?')")")
  done
  ((status == 0)) || { echo "test.sh: a step side by side failed; see above" >&2; return 1; }
}

if [[ $# -eq 0 ]]; then
  # The whole is bound by the two cores: a step beside the builds fills the
  # moments they leave a core idle (configuring, linking, the tests that run
  # one at a time), and the sandbox, which sets the end, starts first.
  for name in "${STEPS[@]}"; do
    [[ " ${SIDE_BY_SIDE[*]} ${ONLY_WHEN_NAMED[*]} " != *" $name "* ]] || continue
    run_step "$name"
    for beside_step in "${SIDE_BY_SIDE[@]}"; do
      [[ ${START_AFTER[$beside_step]} != "$name" ]] || start_beside "$beside_step"
    done
  done
  finish_beside
else
  for name in "${selected[@]}"; do run_step "$name"; done
fi

printf '\n=== all selected steps passed\n'
printf '%s\n' "${times[@]}"
printf 'total    %4d s\n' "$SECONDS"
echo "tests: $(awk '{ n += $1 } END { print n + 0 }' "$counts") passed, 0 failed"
