#!/usr/bin/env bats
# packaging/build-pkg.sh's refusals at build time: what it would put into a
# package that the kit could not use.

bats_require_minimum_version 1.5.0
load ../lib/assert

BUILD_PKG="$BATS_TEST_DIRNAME/../../packaging/build-pkg.sh"

# build_pkg ARG...: build-pkg.sh with the required options and ARGs.
build_pkg() {
  sh "$BUILD_PKG" --unsigned --identifier com.quellmark.remoteservice --version 1.0 \
    --tool /nowhere/tool --plist /nowhere/plist --daemon /nowhere/daemon \
    --out "$BATS_TEST_TMPDIR/out" "$@"
}

@test "a setting that names no setting of the kit, or whose value is not a whole number, is refused with the reason" {
  local -a cases=(
    "QM_READY_WAIT=2m|--setting QM_READY_WAIT=2m: the value is not a whole number"
    "QM_READY_WAIT=|--setting QM_READY_WAIT=: the value is not a whole number"
    "QM_READY_WAIT=-1|--setting QM_READY_WAIT=-1: the value is not a whole number"
    "QM_READY_WAIT|--setting QM_READY_WAIT: NAME=VALUE"
    "QM_STATUS_WINDOW=2|--setting QM_STATUS_WINDOW=2: QM_STATUS_WINDOW is not a setting of the kit; the settings are: QM_POSTINSTALL_WAIT QM_POSTINSTALL_SETTLE QM_READY_WAIT QM_BOOTSTRAP_TRIES QM_BACKOFF QM_BACKOFF_MAX QM_KIT_WAIT"
    'PATH=/tmp|--setting PATH=/tmp: PATH is not a setting of the kit; the settings are: QM_POSTINSTALL_WAIT QM_POSTINSTALL_SETTLE QM_READY_WAIT QM_BOOTSTRAP_TRIES QM_BACKOFF QM_BACKOFF_MAX QM_KIT_WAIT'
  )
  local row setting said
  for row in "${cases[@]}"; do
    IFS='|' read -r setting said <<<"$row"
    run build_pkg --setting QM_BACKOFF=60 --setting "$setting"
    [[ $status -eq 1 && $output == "build-pkg.sh: $said" ]] ||
      { echo "--setting $setting: exit $status: $output"; return 1; }
  done
}

@test "every setting of the kit, a whole number each, is taken" {
  run build_pkg --setting QM_POSTINSTALL_WAIT=60 --setting QM_POSTINSTALL_SETTLE=5 \
    --setting QM_READY_WAIT=120 --setting QM_BOOTSTRAP_TRIES=10 --setting QM_BACKOFF=0 \
    --setting QM_BACKOFF_MAX=86400 --setting QM_KIT_WAIT=45
  # Past the settings, it stops at the property list, which is missing.
  [[ $status -eq 1 && $output == "build-pkg.sh: /nowhere/plist: no such file" ]] ||
    { echo "exit $status: $output"; return 1; }
}
