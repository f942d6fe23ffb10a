#!/bin/sh
# shellcheck disable=SC2024 # sudo reads root's logs; the runner's user writes the evidence
# The macOS job's steps, one per call, so that the workflow holds no logic:
#   tests/host/ci-mac.sh describe|tools|release|packages|life|tests|evidence
# Runs on a hosted macOS runner: a throw-away Mac with passwordless sudo.
# QM_RUNNER_LABEL (the matrix's runner label) names the texts file.
set -eu
cd "$(dirname "$0")/../.."
evidence=build/life-evidence
label=${QM_RUNNER_LABEL:-macos}

case ${1:-} in
  describe)
    sw_vers
    uname -m
    csrutil status || :
    spctl --status || :
    sudo -n true
    printf 'sudo: passwordless\n'
    ;;
  tools)
    # libarchive: the bsdtar of build-pkg.sh's own writer (keg-only).
    brew install cmake ninja googletest bats-core libarchive
    ;;
  release)
    cmake --preset macos-release
    cmake --build --preset macos-release
    lipo -info build/macos-release/quellmark-daemon-setup
    otool -l build/macos-release/quellmark-daemon-setup | grep -A4 -E 'LC_BUILD_VERSION|LC_VERSION_MIN_MACOSX'
    ;;
  packages)
    # The package built by pkgbuild and by the own writer (the Linux CI's)
    # from the same inputs; the life run installs the own writer's.
    mkdir -p "$evidence"
    tests/host/compare-packages.sh --tool "$PWD/build/macos-release/quellmark-daemon-setup" \
      --evidence "$PWD/$evidence"
    ;;
  life)
    mkdir -p "$evidence"
    date -u '+%Y-%m-%dT%H:%M:%SZ' >"$evidence/started"
    status=0
    sudo env QM_LIFE_CHANGES_THIS_MACHINE=yes tests/host/life.sh \
      --tool "$PWD/build/macos-release/quellmark-daemon-setup" --evidence "$PWD/$evidence" || status=$?
    # Named for the runner's label, ready to commit as tests/host/texts/$label.txt.
    sudo cp "$evidence/texts.txt" "$evidence/$label.txt" 2>/dev/null || :
    exit "$status"
    ;;
  tests)
    mkdir -p "$evidence"
    cmake --preset macos-dev
    cmake --build --preset macos-dev
    status=0
    ctest --preset macos-dev --output-log "$PWD/$evidence/ctest.log" || status=$?
    exit "$status"
    ;;
  evidence)
    mkdir -p "$evidence"
    since=$(cat "$evidence/started" 2>/dev/null || date -u -v-1H '+%Y-%m-%dT%H:%M:%SZ')
    sudo tail -n 400 /var/log/install.log >"$evidence/install.log" 2>&1 || :
    # launchd, and what kills, refuses or lists a daemon besides it: the
    # kernel and amfid (code signing), syspolicyd (quarantine, Gatekeeper),
    # backgroundtaskmanagementd (Login Items), installd (PackageKit).
    sudo log show --style syslog --start "$(printf '%s' "$since" | tr T ' ' | tr -d Z)" \
      --predicate '(process == "launchd" OR process == "kernel" OR process == "amfid" OR process == "syspolicyd" OR process == "backgroundtaskmanagementd" OR process == "installd") AND (eventMessage CONTAINS[c] "quellmark")' \
      >"$evidence/system.log" 2>&1 || :
    sudo sfltool dumpbtm >"$evidence/dumpbtm.txt" 2>&1 || :
    sudo launchctl print-disabled system >"$evidence/print-disabled.txt" 2>&1 || :
    sw_vers >"$evidence/sw_vers.txt"
    uname -m >>"$evidence/sw_vers.txt"
    csrutil status >"$evidence/csrutil.txt" 2>&1 || :
    spctl --status >"$evidence/spctl.txt" 2>&1 || :
    sudo chown -R "$(id -u)" "$evidence"
    ;;
  *)
    printf 'usage: ci-mac.sh describe|tools|release|packages|life|tests|evidence\n' >&2
    exit 64
    ;;
esac
