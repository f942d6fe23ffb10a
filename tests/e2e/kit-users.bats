#!/usr/bin/env bats
# shellcheck disable=SC2154,SC2317 # out, the case's /out, is set by sandbox_case (lib.bash),
# which runs the case_body functions in the sandbox
# A local user against the kit, which runs as root on the same Mac: a
# standard account (qmuser) and an administrator's that never used sudo
# (qmadmin, in the admin group). Names squatted in /tmp, a temporary file
# swapped under an inherited TMPDIR the user owns, a file the packager made
# readable by its owner alone, a process that looks like the daemon. The
# tool's own guards against other users: other-users-and-signals.bats.

load lib

setup() { require_sandbox; }

# The kit's paths under squatted names: with every capture name of the
# tool's second command planted in /tmp, as links to a file of the user's,
# by an administrator's account (the admin group, no sudo), an upgrade
# through the Installer, the kit's rollback under sudo (which drops TMPDIR)
# and the uninstall as a fleet tool runs it (root, no TMPDIR) each run to
# their end, and nothing is written through a link.
@test "squatted capture names stop nothing: an upgrade, the kit's rollback under sudo and the uninstall as a fleet runs it each end as they should" {
  case_body() {
    short_windows
    make_package /pkg1 1.0
    make_package /pkg2 2.0
    installer -pkg /pkg1.pkg -target / >/dev/null
    # The user's bait, and a link to it at every name the tool's second
    # command would try (the first is left free).
    # shellcheck disable=SC2016 # expanded by the user's shell
    as_user qmadmin bash -c 'cd /tmp && : >"$HOME/bait" &&
      /opt/qm/bin/candidate_names --skip 1 --attempts 1000 | xargs -I{} ln -s "$HOME/bait" {}'
    find /tmp/ -maxdepth 1 -type l -user qmadmin | wc -l >/out/planted
    local s
    s=0; installer -pkg /pkg2.pkg -target / >/dev/null 2>&1 || s=$?
    echo "upgrade $s, running: $(running_version)" >/out/steps
    s=0
    # shellcheck disable=SC2024 # the case's own file, written as root
    sudo "$KIT/rollback" >/out/rollback 2>&1 || s=$?
    echo "rollback $s, running: $(running_version)" >>/out/steps
    status_of rolled-back
    s=0; env -u TMPDIR -u TEMP -u TMP "$KIT/uninstall" >/out/uninstall 2>&1 || s=$?
    echo "uninstall $s" >>/out/steps
    stat -c '%s bytes' /Users/qmadmin/bait >/out/bait
    find /tmp/ -maxdepth 1 -type l -user qmadmin -lname /Users/qmadmin/bait | wc -l >/out/links
    find /tmp/ -mindepth 1 -maxdepth 1 \( -name 'qm-kit.*' -o -name 'qm-ready.*' \) >/out/tmp-left
    kit_state
  }
  sandbox_case case_body
  assert_equal 1000 "$(cat "$out/planted")" "names planted"
  assert_file_bytes "upgrade 0, running: 2.0
rollback 0, running: 1.0
uninstall 0
" "$out/steps"
  assert_status "$out/rolled-back" "running: version 1\.0 \(the receipt says 2\.0\), pid [0-9]+" 0
  # Nothing written through a link, each one left as the user laid it, and
  # the kit's own folders gone.
  assert_equal "0 bytes" "$(cat "$out/bait")" "the user's bait"
  assert_equal 1000 "$(cat "$out/links")" "the planted links"
  assert_file_bytes "" "$out/tmp-left"
  assert_file_bytes "$(nothing_left)
" "$out/state"
}

@test "an inherited TMPDIR a standard user owns: the kit makes nothing there, so nothing is written through a file the user swaps" {
  case_body() {
    short_windows
    make_package /pkg1 1.0
    make_package /pkg2 2.0
    installer -pkg /pkg1.pkg -target / >/dev/null
    installer -pkg /pkg2.pkg -target / >/dev/null
    printf 'root-only bytes\n' >/etc/qm-victim
    # shellcheck disable=SC2016 # expanded by the user's shell
    as_user qmuser bash -c 'mkdir -m 700 "$HOME/tmp"'
    # The user swaps whatever appears in the folder for a link to a file of
    # root's, and notes its name, until told to stop.
    # shellcheck disable=SC2016 # expanded by the user's shell
    as_user qmuser bash -c 'setsid bash -c '\''
      while [[ ! -e $HOME/stop ]]; do
        for f in "$HOME"/tmp/*; do
          [[ -e $f && ! -L $f ]] || continue
          echo "${f##*/}" >>"$HOME/seen"; rm -rf "$f"; ln -s /etc/qm-victim "$f"
        done
        sleep 0.05
      done; : >"$HOME/stopped"'\'' </dev/null >/dev/null 2>&1 &'
    # sudo -E keeps the caller's TMPDIR, as su without - does.
    s=0
    # shellcheck disable=SC2024 # the case's own file, written as root
    TMPDIR=/Users/qmuser/tmp sudo -E "$KIT/rollback" >/out/run 2>&1 || s=$?
    echo "$s" >/out/status
    : >/Users/qmuser/stop
    until [[ -e /Users/qmuser/stopped ]]; do sleep 0.1; done
    cat /Users/qmuser/seen >/out/seen 2>/dev/null || :
    ls -A /Users/qmuser/tmp >/out/folder
    cat /etc/qm-victim >/out/victim
    echo "running: $(running_version)" >/out/running
  }
  sandbox_case case_body
  assert_equal 0 "$(cat "$out/status")" "the rollback"
  assert_equal "running: 1.0" "$(cat "$out/running")" "the daemon"
  assert_file_bytes "" "$out/seen"
  assert_file_bytes "" "$out/folder"
  assert_file_bytes "root-only bytes
" "$out/victim"
}

@test "a 0600 extra file stays readable by root alone: laid with its own mode, never a wider one" {
  case_body() {
    make_package /pkg 1.0 secret=enrol.conf
    installer -pkg /pkg.pkg -target / >/dev/null
    stat -c '%a %U:%G' "$VENDOR/enrol.conf" >/out/mode
    s=0; as_user qmuser cat "$VENDOR/enrol.conf" >/out/read 2>&1 || s=$?
    echo "$s" >/out/read-status
  }
  sandbox_case case_body
  assert_equal "600 root:wheel" "$(cat "$out/mode")" "the file's mode"
  assert_equal 1 "$(cat "$out/read-status")" "a standard user's read"
  grep -q 'Permission denied' "$out/read" || { cat "$out/read"; return 1; }
}

@test "a process that looks like the daemon fools neither status nor the health window: the kit trusts launchd's pid" {
  case_body() {
    short_windows
    make_package /pkg 1.0 exits-at-once
    cp /opt/qm/bin/QuellmarkRS /Users/qmuser/QuellmarkRS
    chown qmuser /Users/qmuser/QuellmarkRS
    as_user qmuser setsid /Users/qmuser/QuellmarkRS -c /Users/qmuser/rs.conf </dev/null >/dev/null 2>&1 &
    until pgrep -u qmuser -f 'QuellmarkRS -c' >/dev/null; do sleep 0.1; done
    status_of before
    s=0; installer -pkg /pkg.pkg -target / >/dev/null 2>&1 || s=$?
    echo "$s" >/out/installer
    status_of after
    pgrep -u qmuser -f 'QuellmarkRS -c' >/out/look-alike
    kill "$(cat /out/look-alike)"
  }
  sandbox_case case_body
  assert_status "$out/before" "not installed" 2
  assert_equal 1 "$(cat "$out/installer")" "the install of a daemon that exits at once"
  assert_status "$out/after" "(respawning|not running): version 1\.0 \(no receipt\), .*" 1
  [[ -s $out/look-alike ]]
}
