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
    installer -pkg /pkg.pkg -target / >/dev/null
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

# life_case "PERSONALITY CASE": one case of the life script under that launchd
# personality, in a sandbox of its own; its texts and what it said go to
# /out. Every check of the case holds, nothing of the test is left, and where
# a real Mac's texts are committed the case's lines are the same.
life_case() {
  local personality name
  read -r personality name <<<"$1"
  case_body() {  # case_body PERSONALITY CASE
    echo "$1" >/etc/qm-launchd/personality
    s=0
    # The ready-check's window shorter than a Mac's 30 s: the failing upgrade
    # waits all of it, and the version put back passes its own well within.
    QM_READY_WAIT=10 QM_LIFE_CHANGES_THIS_MACHINE=yes /opt/qm/host/life.sh --case "$2" --evidence /out/life \
      >/out/said 2>&1 || s=$?
    echo "$s" >/out/status
    kit_state "job absent" "processes: 0"
    # No folder where no package was ever installed.
    ls -A /var/db/receipts >/out/receipts 2>/dev/null || :
  }
  sandbox_case case_body "$personality" "$name"
  cat "$out/said"
  assert_equal 0 "$(cat "$out/status")" "life.sh --case $name"
  run ! grep -q FAILED "$out/life/texts.txt"
  assert_file_bytes "$(nothing_left)
" "$out/state"
  assert_file_bytes "" "$out/receipts"
  if [[ $name == quarantined-plist ]]; then
    local said='quarantined-plist: launchd has the job: no'
    ((personality >= 27)) ||
      said='quarantined-plist: skipped: launchd refuses quarantined property lists before macOS 27'
    grep -qx "$said" "$out/life/texts.txt"
  fi
  same_texts_as_a_mac "$personality" "$name"
}

# same_texts_as_a_mac PERSONALITY CASE: where a real Mac's texts of that
# launchd personality are committed (tests/host/texts/README.md), the case's
# lines in the sandbox are the same.
same_texts_as_a_mac() {
  local expected
  for expected in "$HARNESS/../host/texts/"*.txt; do
    [[ -e $expected ]] || continue
    [[ $(texts_personality "$expected") == "$1" ]] || continue
    diff <(grep "^$2: " "$expected") <(grep "^$2: " "$out/life/texts.txt")
  done
}

# texts_personality FILE: the launchd personality that a real Mac's texts
# file answers to, from the runner's label it is named by (macos-15-intel.txt):
# 27 from macOS 27 on, else 26, the rows of the table below.
texts_personality() {
  local major
  major=$(basename "$1" | sed -n 's/^macos-\([0-9]*\).*\.txt$/\1/p')
  if [[ -n $major ]] && ((major >= 27)); then echo 27; else echo 26; fi
}

# Every case as on macOS 26, the default; on macOS 27 the cases where
# quarantine changes what launchd does.
mapfile -t life_case_rows < <(
  for name in $("$HARNESS/../host/life.sh" --list); do echo "26 $name"; done
  printf '%s\n' "27 quarantined-executable" "27 quarantined-plist"
)
test_per_row "a case of the life script in a sandbox of its own, every check holding" life_case \
  "${life_case_rows[@]}"
