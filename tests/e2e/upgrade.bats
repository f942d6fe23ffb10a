#!/usr/bin/env bats
# shellcheck disable=SC2154,SC2317 # out, the case's /out, is set by sandbox_case (lib.bash),
# which runs the case_body functions in the sandbox
# An upgrade never leaves the Mac without its daemon: the new version's files
# are checked before the old daemon stops, the old version is kept, and the
# new one watched for the health window and rolled back when it fails. The
# back-off, the kit's rollback and what is never trusted: rollback.bats.

load lib

setup() { require_sandbox; }

JOB=system/com.quellmark.remoteservice
# A date as the kit writes it.
DATE='[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} UTC'

# A new version that fails its health window: the installer exits 1, and
# version 1.0 runs again, its files, receipt, kit and status agreeing.
# what goes wrong | package option | the reason, as a regular expression
failing_rows=(
  "it crash-loops|crash-loops|launchd has the job $JOB, but its process does not stay up \(last exit code 1\) \(started [0-9]+ times\)"
  "it exits at once|exits-at-once|launchd has the job $JOB, but its process does not stay up \(last exit code 0\) \(started [0-9]+ times\)"
  "its ready-check never passes|never-ready|its process runs, but its ready-check did not pass within 10 s"
  "launchd refuses its bootstrap|-|launchd does not have the job $JOB \(it refused the property list or never loaded it\); see the account above"
)
fails_and_rolls_back() {
  local what option reason
  IFS='|' read -r what option reason <<<"$1"
  echo "case: $what"
  case_body() {  # case_body OPTION
    short_windows
    make_package /pkg1 1.0
    if [[ $1 == - ]]; then make_package /pkg2 2.0; else make_package /pkg2 2.0 "$1"; fi
    installer -pkg /pkg1.pkg -target / >/dev/null
    # Long enough for 1.0's own check to pass when it is put back.
    [[ $1 != never-ready ]] || export QM_READY_WAIT=10
    if [[ $1 == - ]]; then
      refuse_bootstraps_until_postinstall_says 'rolling back'
      export QM_BOOTSTRAP_TRIES=1
    fi
    status=0; installer -pkg /pkg2.pkg -target / >/out/installer || status=$?
    echo "$status" >/out/status
    last_line_of postinstall >/out/said
    install_log | grep '^postinstall: ready-check: ' >/out/ready-said || :
    runs_package /pkg1 && echo "1.0 runs" >/out/running
    cmp -s "$KIT/QuellmarkRS" "/pkg1.in/QuellmarkRS" && echo "the kit holds 1.0" >/out/kit
    status_of after
    kit_state
  }
  sandbox_case case_body "$option"
  assert_equal 1 "$(cat "$out/status")" "installer status"
  grep -q "^installer: The upgrade failed. (The Installer encountered an error" "$out/installer"
  [[ $(cat "$out/said") =~ ^postinstall:\ version\ 2\.0\ failed:\ $reason\;\ version\ 1\.0\ runs\ again,\ as\ process\ [0-9]+\;\ 2\.0\ is\ not\ tried\ again\ before\ $DATE$ ]] ||
    { cat "$out/said"; return 1; }
  assert_equal "1.0 runs" "$(cat "$out/running")" "the daemon"
  assert_equal "the kit holds 1.0" "$(cat "$out/kit")" "the kit's files"
  # What a ready-check that never passed last said is in the Installer log.
  local ready_said=
  [[ $option != never-ready ]] || ready_said="postinstall: ready-check: connecting to 127.0.0.1:5938
postinstall: ready-check: no answer
"
  assert_file_bytes "$ready_said" "$out/ready-said"
  assert_status "$out/after" "running: version 1\.0, pid [0-9]+; version 2\.0 failed at $DATE: $reason; not tried again before $DATE" 0
  assert_file_bytes "$(installed_kit 1.0)
" "$out/state"
}
test_per_row "a new version that fails its health window is rolled back: the installer exits 1, and 1.0 runs again" \
  fails_and_rolls_back "${failing_rows[@]}"

# New files that launchd would refuse are refused before anything stops: the
# same process of 1.0 runs before and after.
# what is wrong | how the case makes it so | the reason postinstall gives
refused_rows=(
  "a quarantined executable|make_package /pkg2 2.0 quarantined|$KIT/QuellmarkRS carries the com.apple.quarantine attribute, so launchd would refuse to run it"
  "a disabled label|make_package /pkg2 2.0; launchctl disable $JOB|launchd has the label $JOB disabled, so it would refuse the job; enable it with: launchctl enable $JOB"
  "another job's Label|make_package /pkg2 2.0 label=com.example.other|$KIT/QuellmarkRS.plist is the job com.example.other, not com.quellmark.remoteservice"
  "a quarantined property list on macOS 27|echo 27 >/etc/qm-launchd/personality; make_package /pkg2 2.0 quarantined-plist|$KIT/QuellmarkRS.plist carries the com.apple.quarantine attribute, so launchd would refuse to load it"
)
checked_before_the_stop() {
  local what make reason
  IFS='|' read -r what make reason <<<"$1"
  echo "case: $what"
  case_body() {  # case_body MAKE
    short_windows
    make_package /pkg1 1.0
    installer -pkg /pkg1.pkg -target / >/dev/null
    before=$(job_pid)
    eval "$1"
    status=0; installer -pkg /pkg2.pkg -target / >/out/installer || status=$?
    echo "$status" >/out/status
    last_line_of postinstall >/out/said
    [[ $(job_pid) == "$before" ]] && echo "the same process" >/out/pid
    launchctl print "system/$LABEL" | sed -n 's/^[[:space:]]*runs = //p' >/out/runs
    status_of after
    kit_state
  }
  sandbox_case case_body "$make"
  assert_equal 1 "$(cat "$out/status")" "installer status"
  assert_file_bytes "postinstall: version 2.0 is not installed: $reason; version 1.0 runs on, never stopped
" "$out/said"
  assert_equal "the same process" "$(cat "$out/pid")" "1.0's daemon"
  assert_equal 1 "$(cat "$out/runs")" "starts of the job"
  assert_status "$out/after" "running: version 1\.0, pid [0-9]+" 0
  assert_file_bytes "$(installed_kit 1.0)
" "$out/state"
}
test_per_row "new files that launchd would refuse are refused before anything stops" \
  checked_before_the_stop "${refused_rows[@]}"

# What one version laid (a ready-check, settings, configuration files) and
# the next one lacks goes with the upgrade: after it the vendor's folder holds
# exactly what the new version's payload lays, and the uninstall leaves
# nothing of it. One test per row: what the pair is | version and options of
# the first | of the second.
version_pair_rows=(
  "from a ready-check, settings and configuration to none of them|1.0 ready-unless=/run/second setting=QM_READY_WAIT=20 extra=rs.conf,conf.d/log.conf|2.0 no-ready-check"
  "from none of them to all of them|1.0 no-ready-check|2.0 setting=QM_BACKOFF=60 extra=rs.conf,conf.d/log.conf"
  "a downgrade to other configuration files|2.0 extra=a.conf,sub/b.conf|1.0 extra=c.conf no-ready-check"
  "over a version that never came up|1.0 exits-at-once setting=QM_BACKOFF=60 extra=old/old.conf|2.0 extra=new.conf"
)
the_second_version_alone() {
  local what first second
  IFS='|' read -r what first second <<<"$1"
  echo "case: $what"
  case_body() {  # case_body FIRST SECOND
    short_windows
    # shellcheck disable=SC2086 # a version and its options, split on purpose
    make_package /pkg1 $1
    # shellcheck disable=SC2086
    make_package /pkg2 $2
    installer -pkg /pkg1.pkg -target / >/dev/null || :
    # The first version's ready-check, left behind, would fail from now on.
    touch /run/second
    s=0; installer -pkg /pkg2.pkg -target / >/out/installer || s=$?
    echo "$s" >/out/installer-status
    status_of after
    payload_tree /pkg2 >/out/expected
    vendor_tree >/out/vendor
    s=0; "$KIT/uninstall" >/out/uninstall 2>&1 || s=$?
    echo "$s" >>/out/uninstall
    ls -A "/Library/Application Support" >/out/left
  }
  sandbox_case case_body "$first" "$second"
  assert_equal 0 "$(cat "$out/installer-status")" "installer status" || cat "$out/installer"
  local running="^running: version ${second%% *}, pid [0-9]+\$"
  [[ $(head -n 1 "$out/after") =~ $running && $(tail -n 1 "$out/after") == 0 ]] ||
    { cat "$out/after"; return 1; }
  assert_same_bytes "$out/expected" "$out/vendor"
  assert_equal 0 "$(tail -n 1 "$out/uninstall")" "uninstall" || cat "$out/uninstall"
  assert_file_bytes "" "$out/left"
}
test_per_row "the second version runs with exactly what it laid" the_second_version_alone "${version_pair_rows[@]}"

@test "a rollback brings the kept version back whole: its ready-check, settings and configuration" {
  case_body() {
    short_windows
    make_package /pkg1 1.0 setting=QM_BACKOFF=60 extra=rs.conf,conf.d/log.conf
    make_package /pkg2 2.0 never-ready no-ready-check extra=rs.conf,new.conf
    make_package /pkg3 3.0 never-ready extra=rs.conf,new.conf
    installer -pkg /pkg1.pkg -target / >/dev/null
    # An administrator's edit survives in the kept version.
    printf 'port=1\n' >>"$VENDOR/rs.conf"
    vendor_tree >/out/before
    export QM_READY_WAIT=3
    s=0; installer -pkg /pkg3.pkg -target / >/out/installer || s=$?
    echo "$s" >/out/installer-status
    vendor_tree >/out/after
    runs_package /pkg1 && echo "1.0 runs" >/out/running
  }
  sandbox_case case_body
  assert_equal 1 "$(cat "$out/installer-status")" "installer status"
  assert_equal "1.0 runs" "$(cat "$out/running")" "the daemon"
  assert_same_bytes "$out/before" "$out/after"
}

@test "the kit's rollback brings the kept version back whole, and then the uninstall removes what either laid" {
  case_body() {
    short_windows
    make_package /pkg1 1.0 extra=rs.conf,conf.d/log.conf
    make_package /pkg2 2.0 no-ready-check setting=QM_BACKOFF=60 extra=rs.conf,new.conf
    installer -pkg /pkg1.pkg -target / >/dev/null
    payload_tree /pkg1 >/out/expected
    installer -pkg /pkg2.pkg -target / >/dev/null
    s=0; "$KIT/rollback" >/out/rollback 2>&1 || s=$?
    echo "$s" >>/out/rollback
    vendor_tree >/out/vendor
    runs_package /pkg1 && echo "1.0 runs" >/out/running
    ls -A "$UPGRADE" >/out/kept
    s=0; "$KIT/uninstall" >/out/uninstall 2>&1 || s=$?
    echo "$s" >>/out/uninstall
    ls -A "/Library/Application Support" >/out/left
  }
  sandbox_case case_body
  assert_equal 0 "$(tail -n 1 "$out/rollback")" "rollback" || cat "$out/rollback"
  assert_equal "1.0 runs" "$(cat "$out/running")" "the daemon"
  assert_same_bytes "$out/expected" "$out/vendor"
  assert_file_bytes "previous
rolled-back
" "$out/kept"
  assert_equal 0 "$(tail -n 1 "$out/uninstall")" "uninstall" || cat "$out/uninstall"
  assert_file_bytes "" "$out/left"
}

@test "a version that comes up over one that did not run ends the last failure's record" {
  case_body() {
    short_windows
    make_package /pkg1 1.0
    unset QM_READY_WAIT
    make_package /pkg2 2.0 never-ready setting=QM_READY_WAIT=2
    make_package /pkg3 3.0
    installer -pkg /pkg1.pkg -target / >/dev/null
    installer -pkg /pkg2.pkg -target / >/dev/null 2>&1 || :
    # An administrator stops 1.0; then 3.0 arrives.
    launchctl bootout "system/$LABEL"
    until_gone launchctl print "system/$LABEL"
    s=0; installer -pkg /pkg3.pkg -target / >/dev/null 2>&1 || s=$?
    echo "$s" >/out/installer
    status_of after
  }
  sandbox_case case_body
  assert_equal 0 "$(cat "$out/installer")" "installer status"
  assert_status "$out/after" 'running: version 3\.0, pid [0-9]+' 0
}

@test "a version launchd keeps restarting is not kept for a rollback: the upgrade removes it first" {
  case_body() {
    short_windows
    make_package /pkg1 1.0 crash-loops
    make_package /pkg2 2.0
    installer -pkg /pkg1.pkg -target / >/dev/null 2>&1 || :
    s=0; installer -pkg /pkg2.pkg -target / >/dev/null 2>&1 || s=$?
    echo "$s" >/out/installer
    install_log | grep '^preinstall: ' >/out/said || :
    status_of after
  }
  sandbox_case case_body
  assert_equal 0 "$(cat "$out/installer")" "installer status"
  run ! grep -q 'is kept for a rollback' "$out/said"
  grep -qx 'preinstall: an earlier version is installed; removing it first' "$out/said"
  assert_status "$out/after" 'running: version 2\.0, pid [0-9]+' 0
}

@test "the next run of a package after a cut mends the Mac, even where the version the cut left cannot come back" {
  case_body() {
    short_windows
    make_package /pkg1 1.0 ready-unless=/run/broken setting=QM_READY_WAIT=3
    make_package /pkg2 2.0 setting=QM_READY_WAIT=3
    unset QM_READY_WAIT
    installer -pkg /pkg1.pkg -target / >/dev/null
    # An upgrade to 2.0 cut while it replaced 1.0: 1.0 kept, the journal at
    # its switch, 2.0's files laid; then 1.0 can no longer pass its check.
    # shellcheck disable=SC2016 # the library's own variables
    sh -c 'qm_me=preinstall; QM_STATUS_LIBRARY=1 . /opt/qm/packaging/mac/status; . /opt/qm/packaging/mac/libkit.sh
      qm_keep_installed 1.0 && qm_journal switching 1.0 2.0 kept'
    lay_payload /pkg2
    touch /run/broken
    s=0; installer -pkg /pkg2.pkg -target / >/dev/null 2>&1 || s=$?
    echo "$s" >/out/installer
    install_log | grep '^preinstall: ' >/out/said || :
    status_of after
  }
  sandbox_case case_body
  assert_equal 0 "$(cat "$out/installer")" "installer status" || cat "$out/said"
  grep -q '^preinstall: putting version 1.0 back failed: .*; version 2.0 is installed in its place$' "$out/said"
  assert_status "$out/after" 'running: version 2\.0, pid [0-9]+' 0
}

@test "checksums that are not root's alone know no edit: an upgrade keeps no version by them, and the uninstall says so before it removes what the version laid" {
  case_body() {
    short_windows
    make_package /pkg1 1.0 extra=rs.conf
    make_package /pkg2 1.1 extra=rs.conf.default
    installer -pkg /pkg1.pkg -target / >/dev/null
    printf 'port=7000\n' >>"$VENDOR/rs.conf"
    chmod g+w "$KIT/checksums"
    s=0; installer -pkg /pkg2.pkg -target / >/dev/null || s=$?
    echo "$s" >/out/upgrade
    runs_package /pkg1 && echo "1.0 runs" >/out/runs
    s=0; "$KIT/uninstall" >/out/uninstall 2>&1 || s=$?
    echo "$s" >>/out/uninstall
  }
  sandbox_case case_body
  # The kept version would carry the checksums as they are: no way back, so
  # nothing is stopped.
  assert_equal 1 "$(cat "$out/upgrade")" "the upgrade"
  assert_equal "1.0 runs" "$(cat "$out/runs")" "the version in place"
  grep -E "^uninstall: ($KIT/checksums|kept|removed) |^[0-9]+$" "$out/uninstall" >"$out/uninstall-said"
  assert_file_bytes "uninstall: $KIT/checksums is not root's alone: no administrator's edit of what that version laid is known
uninstall: removed $VENDOR/rs.conf, which version 1.0 laid
0
" "$out/uninstall-said"
}

@test "an administrator's edit is never lost: a file the new version no longer ships is kept, one it lays anew is saved beside it, the uninstall keeps the edit; each said" {
  case_body() {
    short_windows
    make_package /pkg1 1.0 extra=rs.conf,keep.conf
    make_package /pkg2 1.1 extra=rs.conf.default,keep.conf
    installer -pkg /pkg1.pkg -target / >/dev/null
    printf 'port=7000\n' >>"$VENDOR/rs.conf"
    printf 'log=debug\n' >>"$VENDOR/keep.conf"
    s=0; installer -pkg /pkg2.pkg -target / >/dev/null || s=$?
    echo "$s" >/out/upgrade
    install_log | grep -E '^(pre|post)install: (kept|saved|removed) ' >/out/said || :
    (cd "$VENDOR" && for f in rs.conf keep.conf keep.conf.edited-1.0; do printf '%s: ' "$f"; paste -sd';' "$f"; done) >/out/files
    s=0; "$KIT/uninstall" >/out/uninstall 2>&1 || s=$?
    echo "$s" >>/out/uninstall
    find "$VENDOR" | LC_ALL=C sort >/out/left
  }
  sandbox_case case_body
  assert_equal 0 "$(cat "$out/upgrade")" "the upgrade"
  assert_file_bytes "preinstall: saved $VENDOR/keep.conf as $VENDOR/keep.conf.edited-1.0: edited since version 1.0 laid it, and laid anew now
postinstall: kept $VENDOR/rs.conf: edited since version 1.0 laid it
" "$out/said"
  assert_file_bytes "rs.conf: rs.conf of version 1.0;port=7000
keep.conf: keep.conf of version 1.1
keep.conf.edited-1.0: keep.conf of version 1.0;log=debug
" "$out/files"
  grep -E '^uninstall: |^[0-9]+$' "$out/uninstall" >"$out/uninstall-said"
  assert_file_bytes "uninstall: removed $VENDOR/keep.conf, which version 1.1 laid
uninstall: removed $VENDOR/rs.conf.default, which version 1.1 laid
uninstall: kept $VENDOR/rs.conf: edited since version 1.0 laid it
0
" "$out/uninstall-said"
  assert_file_bytes "$VENDOR
$VENDOR/keep.conf.edited-1.0
$VENDOR/rs.conf
" "$out/left"
}
