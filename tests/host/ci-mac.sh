#!/bin/sh
# shellcheck disable=SC2024 # sudo reads root's logs; the runner's user writes the evidence
# The macOS job's steps, one per call, so that the workflow holds no logic:
#   tests/host/ci-mac.sh describe|tools|build|life|evidence
# Runs on a hosted macOS runner: a throw-away Mac with passwordless sudo.
set -eu
cd "$(dirname "$0")/../.."
evidence=build/life-evidence

case ${1:-} in
  describe)
    sw_vers
    uname -m
    csrutil status || :
    sudo -n true
    printf 'sudo: passwordless\n'
    ;;
  tools)
    brew install cmake ninja googletest bats-core
    ;;
  build)
    cmake --preset macos-release
    cmake --build --preset macos-release
    lipo -info build/macos-release/quellmark-daemon-setup
    otool -l build/macos-release/quellmark-daemon-setup | grep -A4 -E 'LC_BUILD_VERSION|LC_VERSION_MIN_MACOSX'
    cmake --preset macos-dev
    cmake --build --preset macos-dev
    ctest --preset macos-dev
    ;;
  life)
    mkdir -p "$evidence"
    date -u '+%Y-%m-%dT%H:%M:%SZ' >"$evidence/started"
    sudo env QM_LIFE_CHANGES_THIS_MACHINE=yes tests/host/life.sh \
      --tool "$PWD/build/macos-release/quellmark-daemon-setup" --evidence "$PWD/$evidence"
    ;;
  evidence)
    mkdir -p "$evidence"
    since=$(cat "$evidence/started" 2>/dev/null || date -u -v-1H '+%Y-%m-%dT%H:%M:%SZ')
    sudo tail -n 400 /var/log/install.log >"$evidence/install.log" 2>&1 || :
    sudo log show --style syslog --start "$(printf '%s' "$since" | tr T ' ' | tr -d Z)" \
      --predicate 'process == "launchd" AND eventMessage CONTAINS "quellmark"' \
      >"$evidence/launchd.log" 2>&1 || :
    sudo sfltool dumpbtm >"$evidence/dumpbtm.txt" 2>&1 || :
    sudo launchctl print-disabled system >"$evidence/print-disabled.txt" 2>&1 || :
    sw_vers >"$evidence/sw_vers.txt"
    sudo chown -R "$(id -u)" "$evidence"
    ;;
  *)
    printf 'usage: ci-mac.sh describe|tools|build|life|evidence\n' >&2
    exit 64
    ;;
esac
