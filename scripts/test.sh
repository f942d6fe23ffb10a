#!/usr/bin/env bash
# Builds the tool and runs every test and check, from a fresh clone:
#   1. the missing build and test packages (Debian, as root)
#   2. formatting (clang-format) and the shell scripts (shellcheck)
#   3. debug build: unit, black-box and end-to-end tests
#   4. AddressSanitizer + UndefinedBehaviorSanitizer build: the same tests
#   5. chaos runs: random worlds against the tool's invariants (sanitizer build),
#      and the fault points: each call failed, each stop signal and each
#      allocation in turn (sanitizer build)
#   6. static analysis: clang-tidy and cppcheck
#   7. the sources against libc++ with GNU extensions off (as on a Mac)
#   8. the hardened release build, installed into a scratch prefix
#   9. the fuzz target for line joining, for a bounded time
# The end-to-end tests need root and namespaces; they say why they skip where
# those are missing. QM_REQUIRE_SANDBOX=1 (as in CI) turns that skip into a failure.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

step() { printf '\n=== %s\n' "$*"; }

step "dependencies"
scripts/install-deps.sh

step "formatting"
scripts/check-format.sh

step "shell scripts (shellcheck)"
# Every shell script: those whose first line names a shell, and the sourced
# libraries, which name theirs in a shellcheck directive.
shell_scripts=()
while IFS= read -r file; do
  case $(head -n 1 "$file") in
    '#!'*sh* | '# shellcheck shell='*) shell_scripts+=("$file") ;;
  esac
done < <(git ls-files -co --exclude-standard -- 'scripts/*' .ci/run 'packaging/*' \
  'tests/e2e/sandbox/*' 'tests/e2e/standins/*' 'tests/e2e/*.bash' 'tests/lib/*.bash')
shellcheck -x "${shell_scripts[@]}"
echo "shellcheck: ${#shell_scripts[@]} scripts clean"

passed=0
for preset in dev asan; do
  step "build and test: $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset" | tee "build/$preset/ctest.log"
  total=$(sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\)$/\1/p' "build/$preset/ctest.log")
  passed=$((passed + total))
done

# in_sandbox_suite NAME COMMAND...: runs a suite that needs the sandbox with
# the sanitizer build's binaries, or says why it is skipped (a failure in CI).
# Failed allocations run the plain build: the sanitizer's allocator would come
# before the failing one.
in_sandbox_suite() {
  local name=$1
  shift
  if [[ $(uname -s) == Linux && $EUID -eq 0 ]] && unshare --mount --pid --fork true 2>/dev/null; then
    QM_TOOL=$PWD/build/asan/quellmark-daemon-setup QM_DAEMON=$PWD/build/asan/tests/e2e/QuellmarkRS \
      QM_CANDIDATES=$PWD/build/asan/tests/candidate_names \
      QM_SHIM=$PWD/build/asan/tests/e2e/libqm_mac_calls.so \
      QM_ALLOC_SHIM=$PWD/build/asan/tests/e2e/libqm_alloc_fail.so \
      QM_ALLOC_TOOL=$PWD/build/dev/quellmark-daemon-setup "$@"
    passed=$((passed + 1))
  elif [[ ${QM_REQUIRE_SANDBOX:-0} == 1 ]]; then
    echo "$name: the sandbox is required but needs Linux, root and namespaces" >&2
    exit 1
  else
    echo "$name: skipped, the sandbox needs Linux, root and namespaces"
  fi
}

step "chaos: random worlds of faults and hostile moves, on the sanitizer build"
# A fixed starting seed and count, so that every run tries the same worlds;
# the written-out regression worlds first.
in_sandbox_suite chaos tests/e2e/chaos/chaos.py --seed 1 --worlds "${QM_CHAOS_WORLDS:-15}" \
  --regressions tests/e2e/chaos/regressions.json

step "fault points: each call failed, each stop signal and each allocation, in turn"
# The fixed subset; tests/e2e/faults/points.py --full runs every point.
in_sandbox_suite faults tests/e2e/faults/points.py

step "static analysis"
scripts/static-analysis.sh build/dev

step "strict POSIX compile against libc++"
cmake --preset posix-strict >/dev/null
cmake --build --preset posix-strict

step "hardened release build, installed into a scratch prefix"
cmake --preset release >/dev/null
cmake --build --preset release
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install build/release --prefix "$prefix" >/dev/null
test -x "$prefix/bin/quellmark-daemon-setup"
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
version=$(sed -n 's/^project(quellmark-daemon-setup VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
strings build/release/quellmark-daemon-setup |
  grep "@(#)quellmark-daemon-setup ${version//./\\.}\$" >/dev/null ||
  { echo "no what(1) marker for version $version in the release build" >&2; exit 1; }
"$prefix/bin/quellmark-daemon-setup" | cmp - <(printf '%s\n' \
  'Configuring Quellmark Remote Service Daemon with parameter: ' 'Incorrect parameters')
if command -v groff >/dev/null; then
  # The manual page renders without a single warning.
  [[ -z $(groff -mdoc -ww -z "$prefix/share/man/man8/quellmark-daemon-setup.8" 2>&1) ]]
fi
echo "installed: bin/quellmark-daemon-setup, share/man/man8/quellmark-daemon-setup.8"

step "fuzzing line joining"
scripts/fuzz.sh "${QM_FUZZ_SECONDS:-60}"

step "all tests and checks passed"
echo "tests: $passed passed, 0 failed"
