#!/usr/bin/env bats
# shellcheck disable=SC2154,SC2317 # out, the case's /out, is set by sandbox_case (lib.bash),
# which runs the case_body functions in the sandbox
# The installer kit (packaging/) for real: the Installer's flow runs
# preinstall, lays the payload and runs postinstall, against the launchd
# stand-in. Each scenario checks the daemon's process, the files with owner and
# mode, launchd's job table and the receipt afterwards.

load lib

setup() { require_sandbox; }

# A date as the kit writes it.
DATE='[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} UTC'


@test "a fresh install: the job loaded, its process running, the files root's, the receipt kept" {
  case_body() {
    make_package /pkg 1.0
    status=0; installer -pkg /pkg.pkg -target / >/out/installer || status=$?
    echo "$status" >/out/status
    kit_state
    ls "$KIT" >/out/kit-files
    install_log >/out/install.log
    pkgutil --files "$PACKAGE_ID" >/out/receipt-files
  }
  sandbox_case case_body
  assert_equal 0 "$(cat "$out/status")" "installer status"
  assert_equal "installer: The install was successful." "$(tail -n 1 "$out/installer")" "installer"
  assert_file_bytes "$(installed_kit 1.0)
" "$out/state"
  assert_file_bytes "QuellmarkRS
QuellmarkRS.plist
checksums
daemon-label
kit-format
libkit.sh
manifest
package-id
quellmark-daemon-setup
ready-check
rollback
settings
status
uninstall
version
" "$out/kit-files"
  # The tool's own account reaches the Installer log unchanged.
  grep -qx "postinstall: Configuring Quellmark Remote Service Daemon with parameter: $KIT/QuellmarkRS.plist" \
    "$out/install.log"
  grep -q "^postinstall: the daemon system/com.quellmark.remoteservice runs as process [0-9]*$" \
    "$out/install.log"
  # The receipt's Bom is the package's: what the payload laid, and no more.
  assert_file_bytes "Library
Library/Application Support
Library/Application Support/Quellmark
$(sed 's|^|Library/Application Support/Quellmark/DaemonSetup/|; 1s|^\(.*\)/QuellmarkRS$|\1\n&|' "$out/kit-files")
" "$out/receipt-files"
}

@test "a damaged package installs nothing and says so: a byte of it flipped, its checksum no longer matches" {
  case_body() {
    make_package /pkg 1.0
    python3 -c 'import sys
data = bytearray(open(sys.argv[1], "rb").read())
data[-100] ^= 0xFF
open(sys.argv[2], "wb").write(bytes(data))' /pkg.pkg /damaged.pkg
    status=0; installer -pkg /damaged.pkg -target / >/out/stdout 2>/out/stderr || status=$?
    echo "$status" >/out/status
    kit_state
    ls /tmp >/out/tmp
  }
  sandbox_case case_body
  assert_equal 1 "$(cat "$out/status")" "installer status"
  assert_file_bytes "" "$out/stdout"
  assert_file_bytes "installer: Error - the package damaged.pkg is damaged and cannot be installed: Scripts: its checksum does not match
" "$out/stderr"
  assert_file_bytes "$(nothing_left)
" "$out/state"
  assert_file_bytes "" "$out/tmp"
}

@test "an upgrade from 1.0 to 2.0: 1.0 kept, root's alone, and stopped only then; 2.0's executable the one running, nothing of 1.0 left in place" {
  case_body() {
    make_package /pkg1 1.0
    make_package /pkg2 2.0
    installer -pkg /pkg1.pkg -target / >/dev/null
    old_pid=$(job_pid)
    status=0; installer -pkg /pkg2.pkg -target / >/out/installer || status=$?
    echo "$status" >/out/status
    new_pid=$(job_pid)
    [[ $new_pid != "$old_pid" ]] && echo "new process" >/out/pids
    cmp "/proc/$new_pid/exe" "/pkg2.in/QuellmarkRS" && echo "2.0 runs" >/out/running
    grep -c -- '-1.0\|version 1.0' "$HELPERS/QuellmarkRS" "$KIT/QuellmarkRS" >/out/old-bytes || true
    kit_state
    install_log >/out/install.log
    kept="$UPGRADE"
    describe "$kept" "$kept/previous" "$kept/journal" >/out/kept
    cmp "$kept/previous/QuellmarkRS" "/pkg1.in/QuellmarkRS" && cat "$kept/previous/version" >>/out/kept
  }
  sandbox_case case_body
  assert_equal 0 "$(cat "$out/status")" "installer status"
  assert_equal "new process" "$(cat "$out/pids")" "pids"
  assert_equal "2.0 runs" "$(cat "$out/running")" "running executable"
  assert_file_bytes "/Library/PrivilegedHelperTools/QuellmarkRS:0
$KIT/QuellmarkRS:0
" "$out/old-bytes"
  assert_file_bytes "$(installed_kit 2.0)
" "$out/state"
  grep -qx "preinstall: version 1.0 is kept for a rollback, and runs on until version 2.0 has been checked" \
    "$out/install.log"
  assert_file_bytes "$UPGRADE directory root:wheel 700
$UPGRADE/previous directory root:wheel 700
$UPGRADE/journal absent
1.0
" "$out/kept"
  # No refused bootstrap: the ground was clear. (mkdir
  # still finds the helper tools folder, which the removal leaves.)
  if grep -q "Bootstrap failed" "$out/install.log"; then
    cat "$out/install.log"
    return 1
  fi
}

@test "an upgrade that launchd refuses a bootstrap for a while after the old job went: postinstall bootstraps again, and says so" {
  case_body() {
    make_package /pkg1 1.0
    make_package /pkg2 2.0
    installer -pkg /pkg1.pkg -target / >/dev/null
    refuse_bootstraps_until_postinstall_says 'bootstrap again'
    status=0; QM_BOOTSTRAP_TRIES=1000 installer -pkg /pkg2.pkg -target / >/out/installer || status=$?
    echo "$status" >/out/status
    install_log >/out/install.log
    kit_state
  }
  sandbox_case case_body
  cat "$out/install.log"
  assert_equal 0 "$(cat "$out/status")" "installer status"
  assert_equal "installer: The upgrade was successful." "$(tail -n 1 "$out/installer")" "installer"
  grep -q "^postinstall: launchd has not loaded system/com.quellmark.remoteservice; bootstrap again in 2 s (2 of 1000)$" \
    "$out/install.log"
  assert_file_bytes "$(installed_kit 2.0)
" "$out/state"
}

@test "the same version again installs cleanly over itself" {
  case_body() {
    make_package /pkg 1.0
    installer -pkg /pkg.pkg -target / >/dev/null
    status=0; installer -pkg /pkg.pkg -target / >/out/installer || status=$?
    echo "$status" >/out/status
    kit_state
  }
  sandbox_case case_body
  assert_equal 0 "$(cat "$out/status")" "installer status"
  assert_file_bytes "$(installed_kit 1.0)
" "$out/state"
}

@test "the tool's install form twice without the kit: a fresh inode, the old daemon untouched, a restart runs the new code" {
  case_body() {
    install_sources
    run_tool /src/QuellmarkRS.plist /src/QuellmarkRS
    old_pid=$(job_pid)
    old_inode=$(stat -c %i "$HELPERS/QuellmarkRS")
    printf '# version 2\n' >>/src/QuellmarkRS
    run_tool /src/QuellmarkRS.plist /src/QuellmarkRS
    [[ $(job_pid) == "$old_pid" ]] && echo "same process" >/out/pids
    [[ $(stat -c %i "$HELPERS/QuellmarkRS") != "$old_inode" ]] && echo "fresh inode" >/out/inode
    # The documented way to run the new code: restart the job.
    launchctl kickstart -k "system/$LABEL"
    old_one_runs() { [[ $(job_pid) == "$old_pid" || -z $(job_pid) ]]; }
    until_gone old_one_runs
    new_pid=$(job_pid)
    [[ -n $new_pid && $new_pid != "$old_pid" ]] && cmp -s "/proc/$new_pid/exe" /src/QuellmarkRS &&
      echo "new code runs" >/out/restart
    grep -c 'Code Signature Invalid' /var/log/qm/launchd.log >/out/killed || true
    kit_state
  }
  sandbox_case case_body
  assert_equal 0 "$(cat "$out/status")" "exit status"
  installation_output >"$out/expected"
  assert_same_bytes "$out/expected" "$out/stdout"
  assert_file_bytes "mkdir: /Library/PrivilegedHelperTools: File exists
Bootstrap failed: 5: Input/output error
" "$out/stderr"
  assert_equal "same process" "$(cat "$out/pids")" "daemon"
  assert_equal "fresh inode" "$(cat "$out/inode")" "executable"
  assert_equal "new code runs" "$(cat "$out/restart")" "after kickstart -k"
  assert_equal 0 "$(cat "$out/killed")" "kills at start"
  assert_equal "job loaded, running" "$(state job)" "job"
}

@test "KILL on a KeepAlive job: launchd starts the daemon again" {
  case_body() {
    echo 0.3 >/etc/qm-launchd/throttle
    make_package /pkg 1.0
    installer -pkg /pkg.pkg -target / >/dev/null
    old_pid=$(job_pid)
    run_tool KILL
    back_as_new() { pid=$(job_pid); [[ -n $pid && $pid != "$old_pid" ]]; }
    until back_as_new; do sleep "$LOOK_PAUSE"; done
    echo "back as a new process" >/out/back
    kit_state "processes: 1"
  }
  sandbox_case case_body
  assert_file_bytes "$(greeting KILL)

" "$out/stdout"
  assert_equal "back as a new process" "$(cat "$out/back")" "daemon"
  assert_file_bytes "$(installed_kit 1.0)
" "$out/state"
}

@test "uninstall leaves nothing: no job, no process, no files, no receipt; the system's helpers folder stays" {
  case_body() {
    make_package /pkg 1.0
    installer -pkg /pkg.pkg -target / >/dev/null
    status=0; "$KIT/uninstall" >/out/uninstall 2>&1 || status=$?
    echo "$status" >/out/status
    kit_state "job absent" "processes: 0"
    ls -A "/Library/Application Support" "/Library" >/out/library
  }
  sandbox_case case_body
  assert_equal 0 "$(cat "$out/status")" "uninstall status"
  assert_file_bytes "$(nothing_left)
" "$out/state"
  grep -qx "Forgot package 'com.quellmark.remoteservice' on '/'." "$out/uninstall"
  assert_file_bytes "/Library:
Application Support
LaunchDaemons
PrivilegedHelperTools

/Library/Application Support:
" "$out/library"
}

# postinstall reports, and the Installer fails, when launchd refuses the property list or the daemon does not stay up: one test per row
# what goes wrong | package options | the line postinstall writes
postinstall_reports_rows=(
  "chmod leaves the property list group-writable|-|launchd does not have the job system/com.quellmark.remoteservice (it refused the property list or never loaded it); see the account above"
  "the daemon exits at once|exits-at-once|launchd has the job system/com.quellmark.remoteservice, but its process does not stay up (last exit code 0) (waited 2 s)"
)
postinstall_reports() {
  local what options line
  IFS='|' read -r what options line <<<"$1"
  echo "case: $what"
  case_body() {  # case_body WHAT OPTIONS
    local opts=()
    [[ $2 == - ]] || read -ra opts <<<"$2"
    make_package /pkg 1.0 "${opts[@]}"
    if [[ $1 == chmod* ]]; then
      wrap_program /bin/chmod
      program_hook chmod '[[ ! -e /Library/LaunchDaemons/QuellmarkRS.plist ]] || exec /bin/chmod.qm-real 664 /Library/LaunchDaemons/QuellmarkRS.plist'
    fi
    status=0; QM_POSTINSTALL_WAIT=2 installer -pkg /pkg.pkg -target / >/out/installer || status=$?
    echo "$status" >/out/status
    install_log >/out/install.log
  }
  sandbox_case case_body "$what" "$options"
  assert_equal 1 "$(cat "$out/status")" "installer status"
  grep -q "^installer: The install failed." "$out/installer"
  assert_equal "postinstall: $line" \
    "$(grep '^postinstall: ' "$out/install.log" | tail -n 1)" "reported"
  grep -q 'PKInstallErrorDomain Code=112' "$out/install.log"
}
test_per_row "postinstall reports, and the Installer fails, when launchd refuses the property list or the daemon does not stay up" postinstall_reports "${postinstall_reports_rows[@]}"

@test "removal when nothing is installed: one empty line, nothing changes" {
  case_body() {
    run_tool REMOVE
    kit_state
  }
  sandbox_case case_body
  assert_file_bytes "$(greeting REMOVE)

" "$out/stdout"
  assert_equal 0 "$(cat "$out/status")" "exit status"
  assert_file_bytes "$(nothing_left)
" "$out/state"
}

@test "a first install whose postinstall fails leaves no receipt; uninstall then leaves nothing and exits 0" {
  case_body() {
    echo 0.3 >/etc/qm-launchd/throttle
    make_package /pkg 1.0 exits-at-once
    status=0; QM_POSTINSTALL_WAIT=1 QM_POSTINSTALL_SETTLE=1 installer -pkg /pkg.pkg -target / >/dev/null ||
      status=$?
    echo "$status" >/out/installer-status
    pkgutil --pkgs >/out/receipts
    status_of failed
    status=0; "$KIT/uninstall" >/out/uninstall 2>&1 || status=$?
    echo "$status" >/out/uninstall-status
    kit_state "job absent" "processes: 0"
  }
  sandbox_case case_body
  assert_equal 1 "$(cat "$out/installer-status")" "installer status"
  assert_file_bytes "" "$out/receipts"
  # What the failed first install left, and the failed attempt.
  assert_status "$out/failed" "(respawning|not running): version 1\\.0 \\(no receipt\\), last exit code 0; version 1\\.0 failed at $DATE: launchd has the job system/com\\.quellmark\\.remoteservice, but its process does not stay up \\(last exit code 0\\) \\((waited 1 s|started [0-9]+ times)\\); not tried again before $DATE" 1
  assert_equal 0 "$(cat "$out/uninstall-status")" "uninstall status"
  run ! grep -q 'No receipt' "$out/uninstall"
  assert_file_bytes "$(nothing_left)
" "$out/state"
}

@test "an upgrade over a daemon slow to stop waits for it, within launchd's ExitTimeOut: nothing starts before the old process ended by itself" {
  case_body() {
    # The old daemon's stop is held open (stop-until) until the kit has been
    # seen waiting for it: three looks at launchd's job after its bootout,
    # the job still there. Only then is it let go, and a line says so in the
    # call log, where the new version's bootstrap must come after it. No
    # clock decides: launchd's ExitTimeOut is an hour.
    mkdir -p "$VENDOR"
    printf 'stop-until=/etc/qm-stop\n' >"$VENDOR/rs.conf"
    make_package /pkg1 1.0 exit-timeout=3600
    make_package /pkg2 2.0 exit-timeout=3600
    installer -pkg /pkg1.pkg -target / >/dev/null
    : >/var/log/qm/calls.log
    (
      until awk -v job="launchctl print system/$LABEL >/dev/null" '
        /^launchctl bootout / { out = 1; next }
        out && $0 == job { looks++ }
        END { exit looks < 3 }' /var/log/qm/calls.log; do
        sleep 0.1
      done
      echo "the case lets the old daemon's stop go" >>/var/log/qm/calls.log
      : >/etc/qm-stop
    ) &
    releaser=$!
    status=0; installer -pkg /pkg2.pkg -target / >/out/installer || status=$?
    echo "$status" >/out/status
    : >/etc/qm-stop
    kill "$releaser" 2>/dev/null || :
    wait "$releaser" 2>/dev/null || :
    grep -n -e '^the case lets' -e '^launchctl bootstrap ' /var/log/qm/calls.log | cut -d' ' -f1-2 >/out/order
    install_log >/out/install.log
    launchctl print "system/$LABEL" >/out/print
    rm "$VENDOR/rs.conf"
    kit_state
  }
  sandbox_case case_body
  assert_equal 0 "$(cat "$out/status")" "installer status" || { cat "$out/install.log"; return 1; }
  # The stop was let go before 2.0 was bootstrapped: the kit waited for it.
  assert_equal "the case,launchctl bootstrap" "$(cut -d: -f2 "$out/order" | paste -sd, -)" "the release, then the bootstrap"
  assert_file_bytes "$(installed_kit 2.0)
" "$out/state"
  # The old daemon ended by itself, not killed at the time-out.
  run ! grep -q 'terminating signal' "$out/print"
}

@test "a quarantined property list under macOS 27: refused, and named, through the kit and by the install form alone" {
  case_body() {
    echo 27 >/etc/qm-launchd/personality
    make_package /pkg 1.0 quarantined-plist
    status=0; QM_POSTINSTALL_WAIT=1 installer -pkg /pkg.pkg -target / >/dev/null || status=$?
    echo "$status" >/out/installer-status
    install_log | grep '^postinstall: ' | tail -n 1 >/out/said
    status_of kit-status
    "$KIT/uninstall" >/dev/null 2>&1
    install_sources
    xattr -w com.apple.quarantine "0083;00000000;Safari;" /src/QuellmarkRS.plist
    run_tool /src/QuellmarkRS.plist /src/QuellmarkRS
    s=0; launchctl print "system/$LABEL" >/dev/null 2>/out/print || s=$?
    echo "$s" >>/out/print
    xattr -p com.apple.quarantine "$PLIST" >/out/copied-attribute
  }
  sandbox_case case_body
  assert_equal 1 "$(cat "$out/installer-status")" "installer status"
  assert_file_bytes "postinstall: /Library/LaunchDaemons/QuellmarkRS.plist carries the com.apple.quarantine attribute, so launchd refuses to load it; remove it with: xattr -d com.apple.quarantine /Library/LaunchDaemons/QuellmarkRS.plist, then install again
" "$out/said"
  assert_file_bytes "partly installed: version 1.0 (no receipt), files in place but launchd has no job system/com.quellmark.remoteservice, /Library/LaunchDaemons/QuellmarkRS.plist quarantined
3
" "$out/kit-status"
  # The tool alone: its account unchanged, launchd's refusal on standard error
  # (mkdir's too: uninstall leaves the system's helpers folder).
  assert_equal 0 "$(cat "$out/status")" "exit status"
  installation_output >"$out/expected"
  assert_same_bytes "$out/expected" "$out/stdout"
  assert_file_bytes "mkdir: /Library/PrivilegedHelperTools: File exists
Bootstrap failed: 5: Input/output error
" "$out/stderr"
  assert_file_bytes 'Bad request.
Could not find service "com.quellmark.remoteservice" in domain for system
113
' "$out/print"
  assert_file_bytes "0083;00000000;Safari;
" "$out/copied-attribute"
}

@test "an uninstall whose REMOVE fails says so, removes nothing else, and finishes when run again" {
  case_body() {
    make_package /pkg 1.0
    installer -pkg /pkg.pkg -target / >/dev/null
    # The unload takes the first capture name of the tool's own folder,
    # which the kit made for it; once, every name of the next command is
    # taken there, so the tool fails (exit 217).
    # shellcheck disable=SC2016 # expanded by the hook's shell
    program_hook launchctl 'case ${TMPDIR:-} in /tmp/qm-kit.*)
      [[ -e /etc/qm-planted ]] || { : >/etc/qm-planted
        (cd "$TMPDIR" && /opt/qm/bin/candidate_names --skip 1 --attempts 1000 | xargs touch); } ;; esac'
    s=0; "$KIT/uninstall" >/out/uninstall 2>&1 || s=$?
    echo "$s" >>/out/uninstall
    ls -A "$KIT" >/out/kit-left
    pkgutil --pkg-info "$PACKAGE_ID" >/dev/null 2>&1 && echo "receipt kept" >/out/receipt
    s=0; "$KIT/uninstall" >/dev/null 2>&1 || s=$?
    echo "$s" >/out/again
    kit_state "job absent" "processes: 0"
  }
  sandbox_case case_body
  assert_equal 1 "$(tail -n 1 "$out/uninstall")" "uninstall status"
  grep -qx "uninstall: quellmark-daemon-setup REMOVE exited 217; nothing else was removed: run the uninstall again once that is mended" \
    "$out/uninstall" || { cat "$out/uninstall"; return 1; }
  grep -qx uninstall "$out/kit-left"
  assert_equal "receipt kept" "$(cat "$out/receipt")" "the receipt"
  assert_equal 0 "$(cat "$out/again")" "uninstall again"
  assert_file_bytes "$(nothing_left)
" "$out/state"
}

@test "an uninstall whose job outlives the wait: it stays, names the job, keeps the kit; status says partly installed while launchd has the job; again, it finishes" {
  case_body() {
    # The daemon's stop is held open until the case's checks are done, and
    # launchd waits that long for it: no clock decides what they see.
    mkdir -p "$VENDOR"
    printf 'stop-until=/etc/qm-stop\n' >"$VENDOR/rs.conf"
    make_package /pkg 1.0 exit-timeout=3600
    installer -pkg /pkg.pkg -target / >/dev/null
    s=0; QM_KIT_WAIT=1 "$KIT/uninstall" >/out/uninstall 2>&1 || s=$?
    echo "$s" >>/out/uninstall
    status_of during
    # Even with the kit's copy of the property list gone, the job is found.
    mv "$KIT/QuellmarkRS.plist" /kit-plist
    status_of during-without-plist
    mv /kit-plist "$KIT/QuellmarkRS.plist"
    describe "$KIT/uninstall" >/out/kept
    pkgutil --pkg-info "$PACKAGE_ID" | sed -n 's/^version: //p' >>/out/kept
    s=0; launchctl print "system/$LABEL" >/dev/null 2>&1 || s=$?
    echo "print $s" >>/out/kept
    : >/etc/qm-stop
    until_gone launchctl print "system/$LABEL"
    s=0; "$KIT/uninstall" >/out/again 2>&1 || s=$?
    echo "$s" >/out/again-status
    kit_state "job absent" "processes: 0"
  }
  sandbox_case case_body
  assert_equal "1" "$(tail -n 1 "$out/uninstall")" "uninstall status"
  grep -qx "uninstall: launchd still has the job system/com.quellmark.remoteservice after 1 s; nothing else was removed: run the uninstall again once that is mended" \
    "$out/uninstall" || { cat "$out/uninstall"; return 1; }
  local during='partly installed: version 1\.0, launchd has the job system/com\.quellmark\.remoteservice but /Library/LaunchDaemons/QuellmarkRS\.plist and /Library/PrivilegedHelperTools/QuellmarkRS is missing'
  assert_status "$out/during" "$during" 3
  assert_status "$out/during-without-plist" "$during" 3
  assert_file_bytes "$KIT/uninstall regular file root:wheel 755
1.0
print 0
" "$out/kept"
  assert_equal 0 "$(cat "$out/again-status")" "uninstall again" || cat "$out/again"
  assert_file_bytes "$(nothing_left)
" "$out/state"
}

@test "settings the package carries reach its scripts, and a variable set around the Installer does not, as on a Mac; a bad line is said and not used" {
  case_body() {
    make_package /pkg 1.0 never-ready setting=QM_READY_WAIT=2 setting=QM_POSTINSTALL_SETTLE=1
    s=0; QM_READY_WAIT=3 QM_BACKOFF=7 command installer -pkg /pkg.pkg -target / >/dev/null || s=$?
    echo "$s" >/out/from-package
    install_log | grep '^postinstall: ' >/out/said
    # A settings file no build makes (build-pkg.sh refuses both lines), as a
    # hand on the Mac could leave it.
    printf 'QM_NOT_A_SETTING=5\nQM_BACKOFF=soon\n' >/tmp/settings
    # shellcheck disable=SC2016 # the library's variables, in its shell
    as_on_a_mac sh -c 'qm_me=postinstall; QM_STATUS_LIBRARY=1 . /opt/qm/packaging/mac/status; . /opt/qm/packaging/mac/libkit.sh
      qm_load_settings /tmp/settings; echo "$qm_settings_used"' >/out/bad-lines 2>&1
  }
  sandbox_case case_body
  cat "$out/said"
  assert_equal 1 "$(cat "$out/from-package")" "installer status"
  # The package's values, and the defaults: never the 3 s nor the 7 s set
  # around the Installer.
  grep -qx 'postinstall: settings: QM_POSTINSTALL_WAIT=10, QM_POSTINSTALL_SETTLE=1 (package), QM_READY_WAIT=2 (package), QM_BOOTSTRAP_TRIES=5, QM_BACKOFF=3600, QM_BACKOFF_MAX=86400, QM_KIT_WAIT=ExitTimeOut + 10' "$out/said"
  grep -q 'its ready-check did not pass within 2 s$' "$out/said"
  assert_file_bytes "postinstall: QM_BACKOFF=soon (package) is not a whole number from 0 to 31536000: not used
postinstall: /tmp/settings: QM_NOT_A_SETTING is not a setting of the kit: not used
QM_POSTINSTALL_WAIT=10, QM_POSTINSTALL_SETTLE=10, QM_READY_WAIT=30, QM_BOOTSTRAP_TRIES=5, QM_BACKOFF=3600, QM_BACKOFF_MAX=86400, QM_KIT_WAIT=ExitTimeOut + 10
" "$out/bad-lines"
}

@test "nothing a ready-check started outlives its window: its whole process group is killed" {
  case_body() {
    make_package /pkg 1.0 ready-lingers setting=QM_READY_WAIT=2 setting=QM_POSTINSTALL_SETTLE=1
    s=0; installer -pkg /pkg.pkg -target / >/dev/null || s=$?
    echo "$s" >/out/installer
    install_log | grep -c 'its ready-check did not pass within 2 s' >/out/said || :
    { pgrep -f 'sleep 300' || :; } >/out/left
  }
  sandbox_case case_body
  assert_equal 1 "$(cat "$out/installer")" "installer status"
  assert_equal 1 "$(cat "$out/said")" "the failure said"
  assert_file_bytes "" "$out/left"
}

@test "files laid beside the kit (a configuration) install with the package and go with the uninstall, and nothing else of the vendor's folder" {
  case_body() {
    make_package /pkg 1.0 payload-extra
    installer -pkg /pkg.pkg -target / >/dev/null
    describe "$VENDOR/rs.conf" \
      "$VENDOR/conf.d/log.conf" >/out/laid
    # Someone else's file in the vendor's folder stays.
    printf 'x\n' >"$VENDOR/other.conf"
    s=0; "$KIT/uninstall" >/out/uninstall 2>&1 || s=$?
    echo "$s" >/out/uninstall-status
    ls -A "$VENDOR" >/out/left
  }
  sandbox_case case_body
  assert_file_bytes "$VENDOR/rs.conf regular file root:wheel 644
$VENDOR/conf.d/log.conf regular file root:wheel 644
" "$out/laid"
  assert_equal 0 "$(cat "$out/uninstall-status")" "uninstall" || cat "$out/uninstall"
  assert_file_bytes "other.conf
" "$out/left"
}

# build-pkg.sh's check of a property list is postinstall's: one test per row
# the property list, edited from the example | what both say (accepted, or
# the reason of the refusal)
plist_checked_alike_rows=(
  "as shipped|accepted"
  "Program=/Library/PrivilegedHelperTools/QuellmarkRS ProgramArguments0=/usr/bin/true|accepted"
  "Program=/usr/bin/true|runs /usr/bin/true, not /Library/PrivilegedHelperTools/QuellmarkRS"
  "ProgramArguments0=/opt/QuellmarkRS|runs /opt/QuellmarkRS, not /Library/PrivilegedHelperTools/QuellmarkRS"
  "Label=|does not parse, or has no Label"
  "not a property list|does not parse, or has no Label"
)
plist_checked_alike() {
  local edit said
  IFS='|' read -r edit said <<<"$1"
  case_body() {  # case_body EDIT
    python3 - "$1" /opt/qm/packaging/QuellmarkRS.plist.example /src.plist <<'PY'
import plistlib, sys
edit, source, target = sys.argv[1:]
if edit == "not a property list":
    open(target, "w").write("<plist><dict><key>Label</key>\n")
    sys.exit(0)
plist = plistlib.load(open(source, "rb"))
for change in edit.split() if edit != "as shipped" else []:
    key, _, value = change.partition("=")
    if key == "ProgramArguments0":
        plist["ProgramArguments"][0] = value
    elif value:
        plist[key] = value
    else:
        del plist[key]
plistlib.dump(plist, open(target, "wb"))
PY
    s=0; sh /opt/qm/packaging/build/build-pkg.sh --unsigned --sandbox --identifier "$PACKAGE_ID" --version 1.0 \
      --tool "$TOOL" --plist /src.plist --daemon /opt/qm/bin/QuellmarkRS --out /pkg-out \
      >/out/build 2>&1 || s=$?
    echo "$s" >>/out/build
    s=0; sh -c 'QM_STATUS_LIBRARY=1 . /opt/qm/packaging/mac/status; . /opt/qm/packaging/mac/libkit.sh; mkdir -p /check; cp /src.plist /check/QuellmarkRS.plist
      cp /opt/qm/bin/QuellmarkRS /check/QuellmarkRS
      qm_check_payload /check "$(qm_label /src.plist || echo '"$LABEL"')" && echo accepted || echo "$qm_failure"' \
      >/out/postinstall 2>&1 || s=$?
  }
  sandbox_case case_body "$edit"
  if [[ $said == accepted ]]; then
    assert_equal "built /pkg-out/QuellmarkRS-1.0.pkg" "$(head -n 1 "$out/build")" "build-pkg.sh"
    assert_equal 0 "$(tail -n 1 "$out/build")" "build-pkg.sh's status"
    assert_file_bytes "accepted
" "$out/postinstall"
  else
    assert_file_bytes "build-pkg.sh: --plist /src.plist: $said (build-pkg.sh --help)
64
" "$out/build"
    assert_file_bytes "/check/QuellmarkRS.plist $said
" "$out/postinstall"
  fi
}
test_per_row "build-pkg.sh refuses at build time the property lists postinstall refuses, and only those" plist_checked_alike "${plist_checked_alike_rows[@]}"

@test "a first install of a quarantined executable starts nothing and names the attribute; the next good package runs, without it" {
  case_body() {
    short_windows
    make_package /pkg1 1.0 quarantined
    make_package /pkg2 2.0
    s=0; installer -pkg /pkg1.pkg -target / >/dev/null 2>&1 || s=$?
    echo "$s" >/out/first
    last_line_of postinstall >>/out/first
    launchctl print "system/$LABEL" >/dev/null 2>&1 && echo "launchd has the job" >>/out/first
    s=0; installer -pkg /pkg2.pkg -target / >/dev/null 2>&1 || s=$?
    echo "$s" >/out/second
    status_of after
    xattr -p com.apple.quarantine "$HELPERS/QuellmarkRS" >/out/attribute 2>&1 || echo none >/out/attribute
  }
  sandbox_case case_body
  assert_file_bytes "1
postinstall: version 1.0 is not installed: $KIT/QuellmarkRS carries the com.apple.quarantine attribute, so launchd would refuse to run it
" "$out/first"
  assert_equal 0 "$(cat "$out/second")" "the second installer"
  assert_status "$out/after" 'running: version 2\.0, pid [0-9]+' 0
  assert_file_bytes "none
" "$out/attribute"
}

@test "a failed first install is named and backed off, and --installcheck asks for it again once the back-off is over" {
  case_body() {
    short_windows
    unset QM_READY_WAIT
    # A back-off of an hour, which no machine's slowness outlasts between
    # the two looks within it; its end is then brought to the past in the
    # record, as the hour passing would: no clock decides what they see.
    make_package /pkg 1.0 never-ready setting=QM_READY_WAIT=2 setting=QM_BACKOFF=3600
    s=0; installer -pkg /pkg.pkg -target / >/dev/null 2>&1 || s=$?
    echo "$s" >/out/installer
    status_of during
    status_of check-during --installcheck
    sed -i "s/^until=.*/until=$(($(date +%s) - 1))/" "$UPGRADE/failed"
    status_of check-after --installcheck
  }
  sandbox_case case_body
  assert_equal 1 "$(cat "$out/installer")" "installer status"
  assert_status "$out/during" "running: version 1\\.0 \\(no receipt\\), pid [0-9]+; version 1\\.0 failed at $DATE: its process runs, but its ready-check did not pass within 2 s; not tried again before $DATE" 0
  assert_equal 1 "$(tail -n 1 "$out/check-during")" "--installcheck in the back-off"
  assert_equal 0 "$(tail -n 1 "$out/check-after")" "--installcheck after it"
}
