#!/usr/bin/env bats
# shellcheck disable=SC2154,SC2317 # out, the case's /out, is set by sandbox_case (lib.bash),
# which runs the case_body functions in the sandbox
# Where a Mac is harder than Linux: executables rewritten in place and their
# code signatures, quarantine, missing programs, jobs kept without their
# property list, the launchctl of each macOS release, sudo's and the
# Installer's environments, and a terminal that poll(2) cannot wait on. Each
# scenario checks the processes, files, launchd's job table and what was said.

load lib

setup() { require_sandbox; }


@test "the sandbox fails where a Mac fails: an executable rewritten in place is killed, and its KeepAlive job loops" {
  case_body() {
    echo 0.3 >/etc/qm-launchd/throttle
    make_package /pkg 1.0
    installer -pkg /pkg.pkg -target / >/dev/null
    # What the tool did before it replaced the file: cp onto the running
    # daemon's executable, which writes the same inode.
    cp "/pkg.in/QuellmarkRS" "$HELPERS/QuellmarkRS"
    until_print 'runs = [3-9]'
    kit_state
  }
  sandbox_case case_body
  grep -q 'last terminating signal = Killed: 9' "$out/print"
  (($(sed -n 's/^[[:space:]]*runs = //p' "$out/print") >= 3)) || { cat "$out/print"; return 1; }
  assert_equal "processes: 0" "$(state processes)" "processes"
}

@test "a reinstall over a running daemon, with the kit and with the tool alone, runs the new code with no crash loop" {
  case_body() {
    echo 0.3 >/etc/qm-launchd/throttle
    make_package /pkg1 1.0
    make_package /pkg2 2.0
    installer -pkg /pkg1.pkg -target / >/dev/null
    installer -pkg /pkg1.pkg -target / >/out/same 2>&1; echo $? >/out/same-status
    installer -pkg /pkg2.pkg -target / >/out/new 2>&1; echo $? >/out/new-status
    until pid=$(job_pid); [[ -n $pid ]]; do sleep "$LOOK_PAUSE"; done
    cmp -s "/proc/$pid/exe" "/pkg2.in/QuellmarkRS" && echo "2.0 runs" >/out/kit-running
    # By hand: REMOVE, wait until launchd has let the job go, install.
    "$TOOL" REMOVE >/dev/null 2>&1
    until_gone launchctl print "system/$LABEL"
    install_sources
    printf '# by hand\n' >>/src/QuellmarkRS
    cp "/pkg2.in/QuellmarkRS.plist" /src/QuellmarkRS.plist
    run_tool /src/QuellmarkRS.plist /src/QuellmarkRS
    until pid=$(job_pid); [[ -n $pid ]]; do sleep "$LOOK_PAUSE"; done
    cmp -s "/proc/$pid/exe" /src/QuellmarkRS && echo "by hand runs" >/out/hand-running
    launchctl print "system/$LABEL" >/out/print
  }
  sandbox_case case_body
  assert_equal 0 "$(cat "$out/same-status")" "same version again"
  assert_equal 0 "$(cat "$out/new-status")" "new version"
  assert_equal "2.0 runs" "$(cat "$out/kit-running")" "with the kit"
  assert_equal "by hand runs" "$(cat "$out/hand-running")" "by hand"
  # Only mkdir speaks: REMOVE leaves the helper tools folder.
  assert_file_bytes "mkdir: /Library/PrivilegedHelperTools: File exists
" "$out/stderr"
  grep -qx $'\truns = 1' "$out/print"
  run ! grep -q 'Killed' "$out/print"
}

@test "a quarantined daemon: the kit refuses it before anything starts, and status names it; launchd refuses it where the tool alone installs it" {
  case_body() {
    echo 0.3 >/etc/qm-launchd/throttle
    make_package /pkg 1.0 quarantined
    status=0; installer -pkg /pkg.pkg -target / >/dev/null || status=$?
    echo "$status" >/out/installer-status
    install_log | grep '^postinstall:' | grep -v '^postinstall: settings: ' >/out/said
    status_of status-line
    "$KIT/uninstall" >/dev/null 2>&1
    # The tool alone: BSD cp carries the attribute, and launchd refuses the
    # program at each start.
    install_sources
    xattr -w com.apple.quarantine "0083;00000000;Safari;" /src/QuellmarkRS
    run_tool /src/QuellmarkRS.plist /src/QuellmarkRS
    until_print 'last exit code = 78: EX_CONFIG'
    xattr -p com.apple.quarantine "$HELPERS/QuellmarkRS" >/out/attribute
    grep -c 'quarantined' /var/log/qm/launchd.log >/out/refusals || true
  }
  sandbox_case case_body
  assert_equal 1 "$(cat "$out/installer-status")" "installer status"
  assert_file_bytes "postinstall: version 1.0 is not installed: $KIT/QuellmarkRS carries the com.apple.quarantine attribute, so launchd would refuse to run it
" "$out/said"
  assert_file_bytes "partly installed: version 1.0 (no receipt), $KIT in place but not the daemon, $KIT/QuellmarkRS quarantined
3
" "$out/status-line"
  assert_equal 0 "$(cat "$out/status")" "the tool's exit status"
  assert_file_bytes "0083;00000000;Safari;
" "$out/attribute"
  (($(cat "$out/refusals") >= 1))
}

@test "a missing program bootstraps, then exits 78 and is started again: the tool's account is unchanged" {
  case_body() {
    echo 0.3 >/etc/qm-launchd/throttle
    install_sources
    cp /opt/qm/packaging/QuellmarkRS.plist.example /src/QuellmarkRS.plist
    run_tool /src/QuellmarkRS.plist /src/missing
    until_print 'runs = [2-9]'
  }
  sandbox_case case_body
  assert_equal 0 "$(cat "$out/status")" "exit status"
  assert_file_bytes "cp: /src/missing: No such file or directory
" "$out/stderr"
  grep -qx $'\tlast exit code = 78: EX_CONFIG' "$out/print"
  (($(sed -n 's/^[[:space:]]*runs = //p' "$out/print") >= 2)) || { cat "$out/print"; return 1; }
}

@test "a property list deleted under a loaded job: REMOVE kills by name, the job stays; uninstall boots it out" {
  case_body() {
    echo 0.3 >/etc/qm-launchd/throttle
    make_package /pkg 1.0
    installer -pkg /pkg.pkg -target / >/dev/null
    rm "$PLIST"
    run_tool REMOVE
    # launchd starts the job again once killall's SIGTERM has ended it, from
    # the program or, once rm has run, failing for the want of it.
    until_print 'runs = [2-9]'
    mv /out/print /out/print-after-remove
    status=0; "$KIT/uninstall" >/out/uninstall 2>&1 || status=$?
    echo "$status" >/out/uninstall-status
    kit_state "job absent" "processes: 0"
  }
  sandbox_case case_body
  # killall then rm: the property list is gone, so no unload.
  assert_file_bytes "$(greeting REMOVE)


" "$out/stdout"
  # launchd keeps the job: killall's SIGTERM ended its process, and it is
  # started again, at once or after the throttle (its program gone by then or
  # not: print's last end is the signal's or the refused start's).
  grep -qx 'system/com.quellmark.remoteservice = {' "$out/print-after-remove"
  grep -qx $'\tlast terminating signal = Terminated: 15\|\tlast exit code = 78: EX_CONFIG' \
    "$out/print-after-remove"
  assert_equal 0 "$(cat "$out/uninstall-status")" "uninstall"
  assert_equal "job absent" "$(state job)" "job"
  assert_equal "processes: 0" "$(state processes)" "processes"
}

# each launchctl: install and removal, and the fallback that never fires on a real one: one test per row
# personality | the daemon after the install | the installation's standard error |
# the removal's standard error
each_launchctl_rows=(
  "11|daemon running||"
  "10.15|daemon running||"
  "10.9|daemon stopped|usage: launchctl bootstrap [-s] -S <session-type>|launchctl: Error unloading: com.quellmark.remoteservice"
)
each_launchctl() {
  local personality job install_err remove_err
  IFS='|' read -r personality job install_err remove_err <<<"$1"
  echo "case: launchctl of macOS $personality"
  case_body() {  # case_body PERSONALITY
    echo "$1" >/etc/qm-launchd/personality
    install_sources
    cp /opt/qm/packaging/QuellmarkRS.plist.example /src/QuellmarkRS.plist
    run_tool /src/QuellmarkRS.plist /src/QuellmarkRS
    mv /out/stdout /out/install-stdout; mv /out/stderr /out/install-stderr
    if daemon_running; then echo "daemon running" >/out/job; else echo "daemon stopped" >/out/job; fi
    run_tool REMOVE
    snapshot stopped
  }
  sandbox_case case_body "$personality"
  installation_output >"$out/expected"
  assert_same_bytes "$out/expected" "$out/install-stdout"
  assert_file_bytes "$install_err${install_err:+
}" "$out/install-stderr"
  assert_equal "$job" "$(cat "$out/job")" "after the install"
  assert_file_bytes "$remove_err${remove_err:+
}" "$out/stderr"
  assert_file_bytes "$(greeting REMOVE)



" "$out/stdout"
  assert_equal "daemon stopped" "$(state daemon)" "after the removal"
}
test_per_row "each launchctl: install and removal, and the fallback that never fires on a real one" each_launchctl "${each_launchctl_rows[@]}"

@test "sudo drops the user's TMPDIR; sudo -E keeps it and the tool passes it over; under the Installer the kit gives the tool a folder of its own" {
  case_body() {
    user_temp=/var/folders/qm/qm5d8rq14hv0cq3y8ggnlpj40000gn/T/
    wrap_program /usr/bin/killall
    TMPDIR=$user_temp sudo "$TOOL" KILL >/dev/null 2>/out/sudo-stderr
    TMPDIR=$user_temp sudo -E "$TOOL" KILL >/dev/null 2>/out/sudo-e-stderr
    calls | sed 's/^killall QuellmarkRS >//' >/out/targets
    make_package /pkg 1.0
    : >/var/log/qm/calls.log
    wrap_program /bin/chmod
    installer -pkg /pkg.pkg -target / >/dev/null
    calls | sed -n 's/^chmod 644 .* >//p' >/out/installer-target
  }
  sandbox_case case_body
  assert_file_bytes "No matching processes were found
" "$out/sudo-stderr"
  # The tool's own line waits in its buffer; killall's is written at once.
  assert_file_bytes "No matching processes were found
quellmark-daemon-setup: not using temporary folder /var/folders/qm/qm5d8rq14hv0cq3y8ggnlpj40000gn/T/: /private/var/folders/qm/qm5d8rq14hv0cq3y8ggnlpj40000gn/T is owned by user 501; using /tmp/ instead
" "$out/sudo-e-stderr"
  assert_file_bytes "/private/tmp/$("$QM_CANDIDATES" 1)
/private/tmp/$("$QM_CANDIDATES" 1)
" "$out/targets"
  [[ $(cat "$out/installer-target") =~ ^/private/tmp/qm-kit\.[A-Za-z0-9]+/QMTEMP[0-9]+-1-1\.txt$ ]] ||
    { cat "$out/installer-target"; return 1; }
}

@test "a non-blocking terminal that poll cannot wait on: every line arrives, none lost" {
  case_body() {
    program_hook killall 'head -c 300000 /dev/zero | tr "\0" "x"'
    python3 - "$TOOL" <<'PY'
import fcntl, os, pty, sys, time
pid, master = pty.fork()
if pid == 0:
    fcntl.fcntl(1, fcntl.F_SETFL, fcntl.fcntl(1, fcntl.F_GETFL) | os.O_NONBLOCK)
    os.execv(sys.argv[1], [sys.argv[1], "KILL"])
got = b""
time.sleep(0.5)  # the terminal's buffer fills: the tool's writes meet EAGAIN
while True:
    try:
        data = os.read(master, 4096)
    except OSError:
        break
    if not data:
        break
    got += data
    time.sleep(0.001)
_, status = os.waitpid(pid, 0)
open("/out/terminal", "wb").write(got)
open("/out/status", "w").write("%d\n" % os.waitstatus_to_exitcode(status))
PY
  }
  sandbox_case case_body
  assert_equal 0 "$(cat "$out/status")" "exit status"
  # The terminal turns LF into CR LF; 300000 x's and the greeting all arrived.
  assert_equal 300000 "$(tr -cd x <"$out/terminal" | wc -c)" "bytes of the output line"
  grep -q "^Configuring Quellmark Remote Service Daemon with parameter: KILL" "$out/terminal"
}
