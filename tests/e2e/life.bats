#!/usr/bin/env bats
# shellcheck disable=SC2154,SC2317 # out, the case's /out, is set by sandbox_case (lib.bash),
# which runs the case_body functions in the sandbox
# The life script (tests/host/life.sh), which proves the tool and the kit on a
# real Mac, run in the sandbox against the stand-ins: every change to it runs
# here, and the texts of real Macs (tests/host/texts/) hold the stand-ins to
# what a Mac prints.

load lib

setup() { require_sandbox; }

@test "the life script refuses to run outside the sandbox, without its opt-in, and as a user" {
  run "$HARNESS/../host/life.sh"
  assert_equal 77 "$status" "on Linux outside the sandbox"
  [[ $output == *"only inside the test sandbox"* ]]
  case_body() {
    s=0; /opt/qm/host/life.sh 2>/out/no-opt-in || s=$?; echo "$s" >>/out/no-opt-in
    s=0; su -s /bin/sh nobody -c 'QM_LIFE_CHANGES_THIS_MACHINE=yes /opt/qm/host/life.sh' 2>/out/user || s=$?
    echo "$s" >>/out/user
    make_package /pkg 1.0
    installer -pkg /pkg -target / >/dev/null
    s=0; QM_LIFE_CHANGES_THIS_MACHINE=yes /opt/qm/host/life.sh 2>/out/installed || s=$?
    echo "$s" >>/out/installed
    kit_state
  }
  sandbox_case case_body
  assert_file_bytes "life.sh: it installs and removes a system daemon and kills processes by name; on a throw-away Mac only, set QM_LIFE_CHANGES_THIS_MACHINE=yes
77
" "$out/no-opt-in"
  assert_file_bytes "life.sh: run it as root (sudo): it installs a system daemon
77
" "$out/user"
  assert_file_bytes "life.sh: Quellmark Remote Service is installed here; the life script would replace it
77
" "$out/installed"
  # Refused before it touched anything.
  assert_equal "job loaded, running" "$(state job)" "job"
}

# life_in_sandbox PERSONALITY: the whole life under that launchd personality;
# its texts and what it said go to /out.
life_in_sandbox() {
  case_body() {  # case_body PERSONALITY
    echo "$1" >/etc/qm-launchd/personality
    s=0; QM_LIFE_CHANGES_THIS_MACHINE=yes /opt/qm/host/life.sh --evidence /out/life >/out/said 2>&1 || s=$?
    echo "$s" >/out/status
    kit_state
    ls -A /var/db/receipts >/out/receipts
  }
  sandbox_case case_body "$1"
  cat "$out/said"
  assert_equal 0 "$(cat "$out/status")" "life.sh"
  run ! grep -q FAILED "$out/life/texts.txt"
  # It leaves nothing of its test behind.
  assert_file_bytes "$(nothing_left)
" "$out/state"
  assert_file_bytes "" "$out/receipts"
}

# same_texts_as_a_mac RELEASE...: where a real Mac's texts of those releases
# are committed, the sandbox's must be the same, line for line but the first.
same_texts_as_a_mac() {
  local release expected
  for release in "$@"; do
    expected=$HARNESS/../host/texts/macos-$release.txt
    [[ -e $expected ]] || continue
    diff <(tail -n +2 "$expected") <(tail -n +2 "$out/life/texts.txt")
  done
}

@test "a daemon's whole life as on macOS 11 to 26: every check of the life script holds" {
  life_in_sandbox 11
  grep -qx 'quarantined-plist: skipped: launchd refuses quarantined property lists from macOS 27; this is 11' \
    "$out/life/texts.txt"
  same_texts_as_a_mac 15 26
}

@test "a daemon's whole life as on macOS 27: a quarantined property list is refused" {
  life_in_sandbox 27
  grep -qx 'quarantined-plist: launchd has the job: no' "$out/life/texts.txt"
  same_texts_as_a_mac 27
}
