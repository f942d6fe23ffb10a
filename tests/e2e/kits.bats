#!/usr/bin/env bats
# shellcheck disable=SC2154,SC2317 # out, the case's /out, is set by sandbox_case (lib.bash),
# which runs the case_body functions in the sandbox
# Kits that differ: packages built by the kits of earlier commits
# (sandbox/kits.table, from the clone's own history) and by today's, on one
# Mac, in both directions. After each path, the version that should run runs,
# status names it, every script in the kit's folder runs, and the uninstall
# leaves nothing of the vendor's folder.
#
# The gate runs the rows of the kit before manifests that once deleted the
# kit, and the release's hotfix over today's; QM_KITS_MATRIX=full runs every
# kit with every path (tests/e2e/run kits, README's complete sets).

load lib

setup() { require_sandbox; }

# A date as the kit writes it.
DATE='[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} UTC'

# The paths between an earlier kit's package and today's, each two
# versions laying the same configuration file:
# path | what the second package does | the version then running | status's line
paths=(
  "upgrade|1.1 by today's kit over the earlier kit's 1.0|1.1|running: version 1\.1, pid [0-9]+"
  "failed-upgrade|1.1 by today's kit, whose daemon exits at once, over the earlier kit's 1.0|1.0|running: version 1\.0, pid [0-9]+; version 1\.1 failed at $DATE: .*; not tried again before $DATE"
  "rollback|1.1 by today's kit over the earlier kit's 1.0, then the kit's rollback by hand|1.0|running: version 1\.0 \(the receipt says 1\.1\), pid [0-9]+"
  "hotfix|1.1 by the earlier kit over today's 1.0, as from an older branch|1.1|running: version 1\.1, pid [0-9]+"
)

# between_kits "KIT|PATH|...": the row's path, KIT the earlier kit.
between_kits() {
  local kit path what version line
  IFS='|' read -r kit path what version line <<<"$1"
  echo "case: $what, the earlier kit $kit"
  case_body() {  # case_body KIT PATH
    short_windows
    local earlier=kit=$1 s script
    case $2 in
      hotfix)
        make_package /pkg1 1.0 extra=rs.conf
        make_package /pkg2 1.1 "$earlier" extra=rs.conf
        ;;
      failed-upgrade)
        make_package /pkg1 1.0 "$earlier" extra=rs.conf
        make_package /pkg2 1.1 exits-at-once extra=rs.conf
        ;;
      *)
        make_package /pkg1 1.0 "$earlier" extra=rs.conf
        make_package /pkg2 1.1 extra=rs.conf
        ;;
    esac
    installer -pkg /pkg1.pkg -target / >/out/first 2>&1
    s=0; installer -pkg /pkg2.pkg -target / >/out/second 2>&1 || s=$?
    echo "$s" >/out/second-status
    if [[ $2 == rollback ]]; then
      s=0; "$KIT/rollback" >/out/rollback 2>&1 || s=$?
      echo "$s" >>/out/rollback
    fi
    echo "running: $(running_version)" >/out/running
    status_of status
    # Each script in the kit's folder runs: sourcing what it needs, it
    # reaches its argument check.
    for script in status rollback uninstall; do
      s=absent
      if [[ -e $KIT/$script ]]; then
        s=0; "$KIT/$script" --no-such-option >/dev/null 2>&1 || s=$?
      fi
      echo "$script $s"
    done >/out/scripts
    s=0; "$KIT/uninstall" >/out/uninstall 2>&1 || s=$?
    echo "$s" >>/out/uninstall
    find "$VENDOR" >/out/left 2>/dev/null || :
    kit_state
  }
  sandbox_case case_body "$kit" "$path"
  local expected=0
  [[ $path != failed-upgrade ]] || expected=1
  assert_equal "$expected" "$(cat "$out/second-status")" "the second installer's status"
  [[ $path != rollback ]] || assert_equal 0 "$(tail -n 1 "$out/rollback")" "the kit's rollback"
  assert_equal "running: $version" "$(cat "$out/running")" "the daemon"
  assert_status "$out/status" "$line" 0
  assert_file_bytes $'status 64\nrollback 64\nuninstall 64\n' "$out/scripts"
  assert_equal 0 "$(tail -n 1 "$out/uninstall")" "the uninstall"
  assert_file_bytes "" "$out/left"
  assert_file_bytes "$(nothing_left)
" "$out/state"
}

rows=()
for path in "${paths[@]}"; do
  while read -r kit _; do
    [[ -n $kit && $kit != \#* ]] || continue
    if [[ ${QM_KITS_MATRIX:-} == full ]] ||
      [[ $kit == pre-manifest && ($path == failed-upgrade* || $path == rollback*) ]] ||
      [[ $kit == 1.0.0 && $path == hotfix* ]]; then
      rows+=("$kit|$path")
    fi
  done <"$HARNESS/sandbox/kits.table"
done
test_per_row "between kits, the version that should run runs, status names it, every kit script runs, the uninstall leaves nothing" \
  between_kits "${rows[@]}"

# after an earlier kit's hotfix ...: one test per row
# the hotfix's daemon when today's next version comes: running (kept for a
# rollback, then reconciled against the kept copy) or booted out (removed
# first, and reconciled against the kit's folder)
hotfix_left_rows=("running" "booted out")
hotfix_left() {
  echo "case: the hotfix's daemon $1"
  case_body() {  # case_body HOTFIX-STATE
    short_windows
    # Today's 1.0 lays no ready-check; the kit before manifests' 1.1 lays
    # one, which passes while /etc/not-ready is absent, and leaves today's
    # manifest (1.0's) behind it; today's 2.0, with no ready-check either,
    # must not run 1.1's.
    make_package /pkg1 1.0 no-ready-check
    make_package /pkg2 1.1 kit=pre-manifest ready-unless=/etc/not-ready
    make_package /pkg3 2.0 no-ready-check
    installer -pkg /pkg1.pkg -target / >/dev/null 2>&1
    installer -pkg /pkg2.pkg -target / >/dev/null 2>&1
    echo "running: $(running_version)" >/out/hotfix
    if [[ $1 == "booted out" ]]; then
      launchctl bootout "system/$LABEL" >/dev/null 2>&1
      until_gone launchctl print "system/$LABEL"
    fi
    : >/etc/not-ready
    s=0; installer -pkg /pkg3.pkg -target / >/out/third 2>&1 || s=$?
    echo "$s" >/out/third-status
    install_log | grep '^postinstall: ' | tail -n 3 >/out/said
    echo "running: $(running_version)" >/out/running
    if [[ -e $KIT/ready-check ]]; then echo "a ready-check is left" >/out/left; fi
  }
  sandbox_case case_body "$1"
  assert_equal "running: 1.1" "$(cat "$out/hotfix")" "the hotfix"
  assert_equal 0 "$(cat "$out/third-status")" "today's 2.0" || { cat "$out/said"; return 1; }
  assert_equal "running: 2.0" "$(cat "$out/running")" "the version running"
  [[ ! -e $out/left ]] || { cat "$out/left"; return 1; }
}
test_per_row "after an earlier kit's hotfix over today's, the next version of today's kit runs with its own files: a ready-check the hotfix left goes" hotfix_left "${hotfix_left_rows[@]}"
