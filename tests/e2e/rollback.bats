#!/usr/bin/env bats
# shellcheck disable=SC2154,SC2317 # out, the case's /out, is set by sandbox_case (lib.bash),
# which runs the case_body functions in the sandbox
# After a failed upgrade, and by hand: a failed version backed off, a
# downgrade, the kit's rollback to the kept version, both versions failing,
# and a kept version or journal that is not to be trusted. The upgrade's own
# checks and rollback: upgrade.bats.

load lib

setup() { require_sandbox; }

JOB=system/com.quellmark.remoteservice
# A date as the kit writes it.
DATE='[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} UTC'

@test "a failed version is backed off: offered again it stops nothing; an administrator can end the back-off, which doubles, up to its bound, when the version fails again; another version goes at once" {
  case_body() {
    short_windows
    # A bound the factor stays below once and passes the next time: 100 s,
    # 200 s, then 250 s where doubling would give 400 s.
    export QM_BACKOFF=100 QM_BACKOFF_MAX=250
    make_package /pkg1 1.0
    make_package /pkg2 2.0 crash-loops
    make_package /pkg3 3.0
    installer -pkg /pkg1.pkg -target / >/dev/null
    installer -pkg /pkg2.pkg -target / >/dev/null || true
    echo $(($(sed -n 's/^until=//p' "$UPGRADE/failed") - $(sed -n 's/^at=//p' "$UPGRADE/failed"))) >/out/first-backoff
    before=$(job_pid)
    s=0; installer -pkg /pkg2.pkg -target / >/dev/null || s=$?
    echo "$s" >/out/again
    last_line_of preinstall >/out/refused
    [[ $(job_pid) == "$before" ]] && echo "the same process" >/out/pid
    status_of installcheck --installcheck --want 2.0
    "$KIT/rollback" --clear-backoff >/out/cleared 2>&1
    status_of installcheck-cleared --installcheck --want 2.0
    installer -pkg /pkg2.pkg -target / >/dev/null || true
    echo $(($(sed -n 's/^until=//p' "$UPGRADE/failed") - $(sed -n 's/^at=//p' "$UPGRADE/failed"))) >/out/second-backoff
    sed -n 's/^count=//p' "$UPGRADE/failed" >>/out/second-backoff
    "$KIT/rollback" --clear-backoff >/dev/null 2>&1
    installer -pkg /pkg2.pkg -target / >/dev/null || true
    echo $(($(sed -n 's/^until=//p' "$UPGRADE/failed") - $(sed -n 's/^at=//p' "$UPGRADE/failed"))) >/out/third-backoff
    sed -n 's/^count=//p' "$UPGRADE/failed" >>/out/third-backoff
    s=0; installer -pkg /pkg3.pkg -target / >/dev/null || s=$?
    echo "$s" >/out/other
    status_of after
  }
  sandbox_case case_body
  assert_equal 100 "$(cat "$out/first-backoff")" "the first back-off"
  assert_equal 1 "$(cat "$out/again")" "the same version again"
  [[ $(cat "$out/refused") =~ ^preinstall:\ version\ 2\.0\ failed\ its\ health\ window\ 1\ time\(s\),\ the\ last\ at\ $DATE:\ .*\;\ it\ is\ not\ tried\ again\ before\ $DATE\ \(nothing\ was\ stopped\;\ to\ try\ it\ now:\ sudo\ \"$KIT/rollback\"\ --clear-backoff\)$ ]] ||
    { cat "$out/refused"; return 1; }
  assert_equal "the same process" "$(cat "$out/pid")" "1.0's daemon"
  assert_status "$out/installcheck" "running: version 1\.0, pid [0-9]+; version 2\.0 failed at $DATE: .*; not tried again before $DATE" 1
  assert_file_bytes "rollback: the back-off of version 2.0 is over: it is tried at once
" "$out/cleared"
  assert_equal 0 "$(tail -n 1 "$out/installcheck-cleared")" "installcheck once cleared"
  assert_file_bytes $'200\n2\n' "$out/second-backoff"
  assert_file_bytes $'250\n3\n' "$out/third-backoff"
  assert_equal 0 "$(cat "$out/other")" "another version"
  assert_status "$out/after" "running: version 3\.0, pid [0-9]+" 0
}

@test "a downgrade installs and says so; rollback puts the kept version back, once; uninstall leaves nothing of either" {
  case_body() {
    short_windows
    make_package /pkg1 1.0
    make_package /pkg2 2.0
    installer -pkg /pkg2.pkg -target / >/dev/null
    s=0; installer -pkg /pkg1.pkg -target / >/dev/null || s=$?
    echo "$s" >/out/downgrade
    install_log | grep '^preinstall: ' >/out/downgrade-said
    runs_package /pkg1 && echo "1.0 runs" >/out/downgraded
    s=0; "$KIT/rollback" >/out/rollback 2>&1 || s=$?
    echo "$s" >/out/rollback-status
    runs_package /pkg2 && echo "2.0 runs" >/out/rolled-back
    status_of after-rollback
    # Put back on purpose: no fleet asks for the receipt's older version,
    # nor for the newer files the Installer never recorded.
    status_of want-receipt --installcheck --want 1.0
    status_of installcheck --installcheck
    s=0; "$KIT/rollback" >/out/rollback-again 2>&1 || s=$?
    echo "$s" >>/out/rollback-again
    "$KIT/uninstall" >/dev/null 2>&1
    kit_state "job absent" "processes: 0"
    ls -A "/Library/Application Support" >/out/left
  }
  sandbox_case case_body
  assert_equal 0 "$(cat "$out/downgrade")" "installer status of the downgrade"
  assert_file_bytes "preinstall: downgrading from version 2.0 to version 1.0
preinstall: version 2.0 is kept for a rollback, and runs on until version 1.0 has been checked
" "$out/downgrade-said"
  assert_equal "1.0 runs" "$(cat "$out/downgraded")" "after the downgrade"
  assert_equal 0 "$(cat "$out/rollback-status")" "rollback status"
  [[ $(tail -n 1 "$out/rollback") =~ ^rollback:\ version\ 2\.0\ runs\ again,\ as\ process\ [0-9]+,\ in\ place\ of\ version\ 1\.0$ ]] ||
    { cat "$out/rollback"; return 1; }
  assert_equal "2.0 runs" "$(cat "$out/rolled-back")" "after the rollback"
  assert_status "$out/after-rollback" "running: version 2\.0 \(the receipt says 1\.0\), pid [0-9]+" 0
  assert_status "$out/want-receipt" "running: version 2\.0 \(the receipt says 1\.0\), pid [0-9]+" 1
  assert_status "$out/installcheck" "running: version 2\.0 \(the receipt says 1\.0\), pid [0-9]+" 1
  assert_file_bytes "rollback: version 2.0, the kept one, is the version in place; nothing was stopped
1
" "$out/rollback-again"
  assert_file_bytes "$(nothing_left)
" "$out/state"
  assert_file_bytes "" "$out/left"
}

@test "when the kept version fails too, every file stays and the last line says both failed" {
  case_body() {
    short_windows
    export QM_READY_WAIT=10
    # 1.0 comes up, and is kept; put back, its ready-check no longer passes.
    make_package /pkg1 1.0 ready-unless=/etc/qm-1.0-unready
    make_package /pkg2 2.0 crash-loops
    installer -pkg /pkg1.pkg -target / >/dev/null
    touch /etc/qm-1.0-unready
    s=0; installer -pkg /pkg2.pkg -target / >/dev/null || s=$?
    echo "$s" >/out/status
    last_line_of postinstall >/out/said
    status_of after
    describe "$PLIST" "$HELPERS/QuellmarkRS" >/out/files
  }
  sandbox_case case_body
  assert_equal 1 "$(cat "$out/status")" "installer status"
  local down="launchd has the job $JOB, but its process does not stay up \(last exit code 1\) \(started [0-9]+ times\)"
  [[ $(cat "$out/said") =~ ^postinstall:\ version\ 2\.0\ failed:\ $down\;\ version\ 1\.0,\ put\ back,\ failed\ too:\ its\ process\ runs,\ but\ its\ ready-check\ did\ not\ pass\ within\ 10\ s\;\ every\ file\ is\ left\ in\ place\ for\ an\ administrator$ ]] ||
    { cat "$out/said"; return 1; }
  # The daemon runs; the kit's own check is what failed, which status does not run.
  assert_status "$out/after" "running: version 1\.0, pid [0-9]+; version 2\.0 failed at $DATE: $down; not tried again before $DATE" 0
  assert_file_bytes "/Library/LaunchDaemons/QuellmarkRS.plist regular file root:wheel 644
/Library/PrivilegedHelperTools/QuellmarkRS regular file root:wheel 755
" "$out/files"
}

# A kept version or journal that is not whole and root's alone is never
# trusted: said, and the step refused or taken from scratch.
# what is wrong | how the case makes it so | the line | the exit status
untrusted_rows=(
  "the kept executable is not root's|chown 501 \"\$UPGRADE/previous/QuellmarkRS\"|rollback|rollback: no earlier version is kept whole in $UPGRADE/previous; nothing was stopped|1"
  "the kept folder is open to all|chmod 0755 \"\$UPGRADE/previous\"|rollback|rollback: no earlier version is kept whole in $UPGRADE/previous; nothing was stopped|1"
  "the kept executable is cut short|truncate -s 100 \"\$UPGRADE/previous/QuellmarkRS\"|rollback|rollback: no earlier version is kept whole in $UPGRADE/previous; nothing was stopped|1"
  "a journal not root's|printf 'step=switching\\nfrom=1.0\\nto=2.0\\nsource=kept\\nreason=\\nend\\n' >\"\$UPGRADE/journal\"; chown 501 \"\$UPGRADE/journal\"|upgrade|preinstall: $UPGRADE/journal is incomplete or not root's alone: not following it|0"
  "a journal cut short|printf 'step=switching\\nfrom=1.0\\n' >\"\$UPGRADE/journal\"|upgrade|preinstall: $UPGRADE/journal is incomplete or not root's alone: not following it|0"
)
never_trusted() {
  local what spoil action line status
  IFS='|' read -r what spoil action line status <<<"$1"
  echo "case: $what"
  case_body() {  # case_body SPOIL ACTION
    short_windows
    make_package /pkg1 1.0
    make_package /pkg2 2.0
    installer -pkg /pkg1.pkg -target / >/dev/null
    installer -pkg /pkg2.pkg -target / >/dev/null
    before=$(job_pid)
    eval "$1"
    s=0
    if [[ $2 == rollback ]]; then
      "$KIT/rollback" >/out/said 2>&1 || s=$?
      [[ $(job_pid) == "$before" ]] && echo "the same process" >/out/pid
    else
      installer -pkg /pkg2.pkg -target / >/dev/null || s=$?
      install_log | grep '^preinstall: .*journal' >/out/said
      echo "the same process" >/out/pid
    fi
    echo "$s" >/out/status
    status_of after
  }
  sandbox_case case_body "$spoil" "$action"
  assert_file_bytes "$line
" "$out/said"
  assert_equal "$status" "$(cat "$out/status")" "exit status"
  assert_equal "the same process" "$(cat "$out/pid")" "2.0's daemon"
  assert_status "$out/after" "running: version 2\.0, pid [0-9]+" 0
}
test_per_row "a kept version or journal that is not whole and root's alone is never trusted" \
  never_trusted "${untrusted_rows[@]}"
