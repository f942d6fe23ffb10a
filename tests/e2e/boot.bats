#!/usr/bin/env bats
# shellcheck disable=SC2154,SC2317 # out, the case's /out, is set by sandbox_case (lib.bash),
# which runs the case_body functions in the sandbox
# The next boot: what a Mac holds after an installation cut short, and what
# launchd does with it when it starts again (case-lib.sh's reboot_mac).

load lib

setup() { require_sandbox; }

@test "a property list whose program never arrived is loaded at the next boot and loops; status names it, the next install mends it" {
  case_body() {
    echo 1 >/etc/qm-launchd/throttle
    make_package /pkg 1.0
    # An installation cut between the tool's two copies: the payload laid, the
    # property list installed, its program never copied, no receipt.
    lay_payload /pkg
    cp "$KIT/QuellmarkRS.plist" "$PLIST"
    : >/tmp/before-the-boot
    reboot_mac
    ls -A /tmp >/out/tmp-after-boot
    until_print 'last exit code = 78'
    status_of after-boot
    status_of check --installcheck
    s=0; installer -pkg /pkg.pkg -target / >/dev/null || s=$?
    echo "$s" >/out/installer
    status_of mended
    kit_state
  }
  sandbox_case case_body
  assert_file_bytes "" "$out/tmp-after-boot"
  assert_status "$out/after-boot" 'partly installed: version 1\.0 \(no receipt\), launchd has the job system/com\.quellmark\.remoteservice but /Library/PrivilegedHelperTools/QuellmarkRS is missing' 3
  assert_status "$out/check" '.*' 0
  assert_equal 0 "$(cat "$out/installer")" "the next install"
  assert_status "$out/mended" 'running: version 1\.0, pid [0-9]+' 0
  assert_file_bytes "$(installed_kit 1.0)
" "$out/state"
}

@test "the next boot starts an installed daemon again, and leaves a disabled label and a badly owned property list unloaded" {
  case_body() {
    make_package /pkg 1.0
    installer -pkg /pkg.pkg -target / >/dev/null
    old_pid=$(job_pid)
    reboot_mac
    until_print 'state = running'
    [[ $(job_pid) != "$old_pid" ]] && echo "a new process" >/out/restarted
    status_of booted
    launchctl disable "system/$LABEL"
    reboot_mac
    status_of disabled
    launchctl enable "system/$LABEL"
    chmod 0664 "$PLIST"
    reboot_mac
    launchctl print "system/$LABEL" >/dev/null 2>&1 && echo loaded >/out/bad-mode || echo refused >/out/bad-mode
  }
  sandbox_case case_body
  assert_equal "a new process" "$(cat "$out/restarted")" "after the boot"
  assert_status "$out/booted" 'running: version 1\.0, pid [0-9]+' 0
  assert_status "$out/disabled" 'disabled: version 1\.0, .*' 5
  assert_equal refused "$(cat "$out/bad-mode")" "a group-writable property list"
}

@test "an installation cut after the Installer laid its payload: status says partly installed and asks for the install; uninstall leaves nothing" {
  case_body() {
    make_package /pkg 1.0
    # The Installer killed before postinstall: the payload laid, no receipt.
    lay_payload /pkg
    status_of cut
    status_of check --installcheck
    s=0; "$KIT/uninstall" >/out/uninstall 2>&1 || s=$?
    echo "$s" >/out/uninstall-status
    status_of after
    kit_state "job absent" "processes: 0"
  }
  sandbox_case case_body
  assert_status "$out/cut" 'partly installed: version 1\.0 \(no receipt\), /Library/Application Support/Quellmark/DaemonSetup in place but not the daemon' 3
  assert_status "$out/check" '.*' 0
  assert_equal 0 "$(cat "$out/uninstall-status")" "uninstall" || cat "$out/uninstall"
  assert_status "$out/after" 'not installed' 2
  assert_equal "$KIT absent" \
    "$(state "$KIT")" "kit"
}

@test "an uninstall cut while it deleted its own folder: its scripts go last, and running it again finishes" {
  case_body() {
    make_package /pkg 1.0
    installer -pkg /pkg.pkg -target / >/dev/null
    # What uninstall had done when it was cut: the daemon removed, the receipt
    # forgotten, its folder emptied but for its scripts (the tool gone first).
    "$TOOL" REMOVE >/dev/null 2>&1
    boot_out_and_wait 2>/dev/null || true
    pkgutil --forget "$PACKAGE_ID" >/dev/null
    find "$KIT" -mindepth 1 ! -name uninstall ! -name status ! -name libkit.sh -delete
    ls -A "$KIT" >/out/left-by-the-cut
    status_of cut
    s=0; "$KIT/uninstall" >/out/uninstall 2>&1 || s=$?
    echo "$s" >/out/uninstall-status
    status_of after
    kit_state "job absent" "processes: 0"
  }
  sandbox_case case_body
  assert_file_bytes "libkit.sh
status
uninstall
" "$out/left-by-the-cut"
  assert_status "$out/cut" 'partly installed: version unknown, .* in place but not the daemon' 3
  assert_equal 0 "$(cat "$out/uninstall-status")" "uninstall again" || cat "$out/uninstall"
  assert_status "$out/after" 'not installed' 2
  assert_file_bytes "$(nothing_left)
" "$out/state"
}
