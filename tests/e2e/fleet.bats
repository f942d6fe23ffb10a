#!/usr/bin/env bats
# shellcheck disable=SC2154,SC2317 # out, the case's /out, is set by sandbox_case (lib.bash),
# which runs the case_body functions in the sandbox
# The kit as a fleet tool meets it: deploys through the Installer as a
# management agent runs it (no console user, COMMAND_LINE_INSTALL=1), the
# status script in every state and in Munki's and Jamf's conventions, and the
# managed-background-item profile.

load lib

setup() { require_sandbox; }

# A date as the kit writes it.
DATE='[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} UTC'

# deploy PACKAGE: the Installer as a management agent runs it; its exit status.
deploy() { local s=0; installer -pkg "$1.pkg" -target / >/dev/null || s=$?; echo "$s"; }

@test "deploys as an agent runs them: a first one, then the same again" {
  case_body() {
    echo 0.3 >/etc/qm-launchd/throttle
    make_package /pkg1 1.0
    status_of before
    deploy /pkg1 >/out/first; status_of first-status
    deploy /pkg1 >/out/again; status_of again-status
    launchctl print "system/$LABEL" | sed -n 's/^[[:space:]]*runs = //p' >/out/again-runs
  }
  sandbox_case_with deploy case_body
  assert_file_bytes $'not installed\n2\n' "$out/before"
  assert_equal 0 "$(cat "$out/first")" "first deploy"
  assert_status "$out/first-status" 'running: version 1\.0, pid [0-9]+' 0
  assert_equal 0 "$(cat "$out/again")" "the same package again"
  assert_status "$out/again-status" 'running: version 1\.0, pid [0-9]+' 0
  assert_equal 1 "$(cat "$out/again-runs")" "starts of the job after the re-deploy"
}

@test "deploys as an agent runs them: a newer one over 1.0" {
  case_body() {
    echo 0.3 >/etc/qm-launchd/throttle
    make_package /pkg1 1.0
    make_package /pkg2 2.0
    deploy /pkg1 >/out/first
    deploy /pkg2 >/out/newer; status_of newer-status
  }
  sandbox_case_with deploy case_body
  assert_equal 0 "$(cat "$out/first")" "first deploy"
  assert_equal 0 "$(cat "$out/newer")" "newer deploy"
  assert_status "$out/newer-status" 'running: version 2\.0, pid [0-9]+' 0
}

@test "deploys as an agent runs them: a failing one over 2.0, rolled back, then uninstall" {
  case_body() {
    echo 0.3 >/etc/qm-launchd/throttle
    make_package /pkg2 2.0
    make_package /pkg3 3.0 exits-at-once
    deploy /pkg2 >/out/first
    deploy /pkg3 >/out/failing; status_of failing-status
    status_of failing-check --installcheck --want 3.0
    "$KIT/uninstall" >/dev/null 2>&1; echo $? >/out/uninstall
    status_of after
  }
  sandbox_case_with deploy case_body
  assert_equal 0 "$(cat "$out/first")" "first deploy"
  assert_equal 1 "$(cat "$out/failing")" "failing deploy"
  # 2.0 runs again, under its receipt (the Installer writes none when
  # postinstall fails); 3.0 is backed off, so the fleet does not offer it again.
  assert_status "$out/failing-status" 'running: version 2\.0, pid [0-9]+; version 3\.0 failed at [-0-9]+ [0-9:]+ UTC: launchd has the job system/com\.quellmark\.remoteservice, but its process does not stay up \(last exit code 0\) \(started [0-9]+ times\); not tried again before [-0-9]+ [0-9:]+ UTC' 0
  assert_equal 1 "$(tail -n 1 "$out/failing-check")" "installcheck wanting 3.0 in its back-off"
  assert_equal 0 "$(cat "$out/uninstall")" "uninstall"
  assert_file_bytes $'not installed\n2\n' "$out/after"
}

@test "status in every state, and Munki's and Jamf's conventions" {
  case_body() {
    echo 0.3 >/etc/qm-launchd/throttle
    make_package /pkg 2.1.0
    installer -pkg /pkg.pkg -target / >/dev/null
    status_of running
    for want in 2.0 2.1.0 2.1.1 10.0; do status_of "want-$want" --installcheck --want "$want"; done
    for want in 2.0 2.1.0 2.1.1; do status_of "exactly-$want" --installcheck --want-exactly "$want"; done
    status_of bad-both --installcheck --want 2.0 --want-exactly 2.0
    status_of attribute --extension-attribute
    status_of bad --bogus
    status_of bad-want --want 1.0
    status_of beta-want --installcheck --want 2.1.0b3
    s=0; su -s /bin/sh nobody -c /opt/qm/packaging/mac/status >/out/not-root 2>&1 || s=$?
    echo "$s" >>/out/not-root
    # A job whose property list was deleted under it: launchd keeps it.
    rm "$PLIST"
    status_of no-plist
    cp "$KIT/QuellmarkRS.plist" "$PLIST"
    # Files in place, no job.
    boot_out_and_wait
    status_of no-job
    status_of installcheck-no-job --installcheck
    # A job whose program cannot be run: 78, again and again.
    launchctl bootstrap system "$PLIST"
    chmod 0644 "$HELPERS/QuellmarkRS"
    kill "$(job_pid)"
    until_print 'last exit code = 78'
    status_of no-program
  }
  sandbox_case case_body
  assert_status "$out/running" 'running: version 2\.1\.0, pid [0-9]+' 0
  # Munki: 0 when an install is needed.
  assert_equal 1 "$(tail -n 1 "$out/want-2.0")" "want an older version"
  assert_equal 1 "$(tail -n 1 "$out/want-2.1.0")" "want the same version"
  assert_equal 0 "$(tail -n 1 "$out/want-2.1.1")" "want a newer version"
  assert_equal 0 "$(tail -n 1 "$out/want-10.0")" "want a much newer version"
  # The way back: exactly a version, older ones too.
  assert_equal 0 "$(tail -n 1 "$out/exactly-2.0")" "want exactly an older version"
  assert_equal 1 "$(tail -n 1 "$out/exactly-2.1.0")" "want exactly the same version"
  assert_equal 0 "$(tail -n 1 "$out/exactly-2.1.1")" "want exactly a newer version"
  assert_equal 64 "$(tail -n 1 "$out/bad-both")" "both wants"
  assert_status "$out/attribute" '<result>running: version 2\.1\.0, pid [0-9]+</result>' 0
  assert_file_bytes $'usage: status [--installcheck [--want VERSION | --want-exactly VERSION] | --extension-attribute]\n64\n' "$out/bad"
  assert_file_bytes $'usage: status [--installcheck [--want VERSION | --want-exactly VERSION] | --extension-attribute]\n64\n' "$out/bad-want"
  assert_file_bytes $'usage: status [--installcheck [--want VERSION | --want-exactly VERSION] | --extension-attribute]\n64\n' "$out/beta-want"
  assert_file_bytes $'cannot tell: run it as root\n4\n' "$out/not-root"
  assert_file_bytes $'partly installed: version 2.1.0, launchd has the job system/com.quellmark.remoteservice but /Library/LaunchDaemons/QuellmarkRS.plist is missing\n3\n' "$out/no-plist"
  assert_file_bytes $'partly installed: version 2.1.0, files in place but launchd has no job system/com.quellmark.remoteservice\n3\n' "$out/no-job"
  assert_equal 0 "$(tail -n 1 "$out/installcheck-no-job")" "installcheck with no job"
  assert_status "$out/no-program" '(respawning|not running): version 2\.1\.0, last exit code 78: EX_CONFIG' 1
}

@test "the managed-background-item profile parses and carries every key Apple's schema requires" {
  local profile=$BATS_TEST_TMPDIR/profile.mobileconfig
  "$HARNESS/../../packaging/build/make-profile.sh" --identifier com.quellmark.remoteservice.background \
    --label 'com.quellmark.remoteservice' --team-id 'ABCDE12345' --organization 'Quellmark & Co' \
    --out "$profile"
  "$HARNESS/../../packaging/build/make-profile.sh" --identifier x --label y >"$BATS_TEST_TMPDIR/second"
  "$HARNESS/../../packaging/build/make-profile.sh" --identifier x --label y --team-id FGHIJ67890 --approve-team \
    >"$BATS_TEST_TMPDIR/team"
  python3 - "$profile" "$BATS_TEST_TMPDIR/second" "$BATS_TEST_TMPDIR/team" <<'PY'
import plistlib, re, sys
profile = plistlib.load(open(sys.argv[1], "rb"))
second = plistlib.load(open(sys.argv[2], "rb"))
team = plistlib.load(open(sys.argv[3], "rb"))
uuid = re.compile(r"^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$")
for key, value in {"PayloadType": "Configuration", "PayloadVersion": 1, "PayloadScope": "System",
                   "PayloadIdentifier": "com.quellmark.remoteservice.background",
                   "PayloadOrganization": "Quellmark & Co"}.items():
    assert profile[key] == value, (key, profile.get(key))
[payload] = profile["PayloadContent"]
for key, value in {"PayloadType": "com.apple.servicemanagement", "PayloadVersion": 1,
                   "PayloadIdentifier": "com.quellmark.remoteservice.background.servicemanagement"}.items():
    assert payload[key] == value, (key, payload.get(key))
allowed = {"Label", "LabelPrefix", "BundleIdentifier", "BundleIdentifierPrefix", "TeamIdentifier"}
# The team narrows the Label rule; no rule approves the whole team unless asked.
rules = [(r["RuleType"], r["RuleValue"], r.get("TeamIdentifier")) for r in payload["Rules"]]
assert rules == [("Label", "com.quellmark.remoteservice", "ABCDE12345")], rules
assert all(t in allowed for t, _, _ in rules)
team_rules = [(r["RuleType"], r["RuleValue"], r.get("TeamIdentifier"))
              for r in team["PayloadContent"][0]["Rules"]]
assert team_rules == [("Label", "y", "FGHIJ67890"), ("TeamIdentifier", "FGHIJ67890", None)], team_rules
uuids = [profile["PayloadUUID"], payload["PayloadUUID"], second["PayloadUUID"],
         second["PayloadContent"][0]["PayloadUUID"]]
assert all(uuid.match(u) for u in uuids), uuids
assert len(set(uuids)) == 4, uuids
assert [(r["RuleType"], r.get("TeamIdentifier")) for r in second["PayloadContent"][0]["Rules"]] \
    == [("Label", None)]
PY
  run "$HARNESS/../../packaging/build/make-profile.sh" --label y
  assert_equal 64 "$status" "without an identifier"
  run "$HARNESS/../../packaging/build/make-profile.sh" --identifier x --label y --approve-team
  assert_equal 64 "$status" "a team rule without a team"
  run "$HARNESS/../../packaging/build/make-profile.sh" --identifier x --label y --team-id 'not a team'
  assert_equal 64 "$status" "a team identifier that is none"
  assert_equal "make-profile.sh: --team-id not a team: not a team identifier: ten letters or digits, such as ABCDE12345" \
    "$output" "what it says"
  # The Label from a property list where no PlistBuddy is, as build-pkg.sh
  # reads one.
  run "$HARNESS/../../packaging/build/make-profile.sh" --identifier x --plist "$HARNESS/../../packaging/QuellmarkRS.plist.example"
  assert_equal 0 "$status" "--plist: $output"
  python3 -c 'import plistlib, sys
rules = plistlib.loads(sys.argv[1].encode())["PayloadContent"][0]["Rules"]
assert [r["RuleValue"] for r in rules] == ["com.quellmark.remoteservice"], rules' "$output"
}

# deploy_twice_with_installcheck, in the sandbox: the package at /pkg
# deployed twice, the Installer's status and what postinstall said into
# /out/deploy-N, Munki's install check after each into /out/check-N.
deploy_twice_with_installcheck() {
  local n s
  for n in 1 2; do
    s=0; QM_POSTINSTALL_WAIT=1 installer -pkg /pkg.pkg -target / >/dev/null || s=$?
    { echo "$s"; install_log | grep '^postinstall:' | tail -n 1; } >"/out/deploy-$n"
    status_of "check-$n" --installcheck
  done
}

# deploys_refused_twice SAID LINE: each deploy of deploy_twice_with_installcheck
# failed with postinstall's SAID, and Munki's check answered LINE, no install.
deploys_refused_twice() {
  local n
  for n in 1 2; do
    assert_file_bytes "1
$1
" "$out/deploy-$n"
    assert_file_bytes "$2
1
" "$out/check-$n"
  done
}

@test "a disabled label: postinstall names it, status says disabled, and the install check never asks again" {
  case_body() {
    make_package /pkg 1.0
    launchctl disable "system/$LABEL"
    deploy_twice_with_installcheck
    status_of disabled
    launchctl print-disabled system >/out/print-disabled
    launchctl enable "system/$LABEL"
    s=0; installer -pkg /pkg.pkg -target / >/dev/null || s=$?
    echo "$s" >/out/enabled
    status_of enabled-status
  }
  sandbox_case_with deploy_twice_with_installcheck case_body
  local said="postinstall: launchd has the label system/com.quellmark.remoteservice disabled, so it refuses the job; enable it with: launchctl enable system/com.quellmark.remoteservice, then install again"
  local line="disabled: version 1.0 (no receipt), launchd has the label system/com.quellmark.remoteservice disabled; enable it with: launchctl enable system/com.quellmark.remoteservice, then install the package again"
  deploys_refused_twice "$said" "$line"
  assert_file_bytes "$line
5
" "$out/disabled"
  # The words of the release in use (the texts suite pins each release's bytes).
  grep -Eq '^[[:space:]]*"com\.quellmark\.remoteservice" => (disabled|true)$' "$out/print-disabled"
  assert_equal 0 "$(cat "$out/enabled")" "deploy once enabled"
  assert_status "$out/enabled-status" 'running: version 1\.0, pid [0-9]+' 0
}

# The install check in a back-off: after a failed first install of 3.0,
# whose daemon exits at once, it never asks for 3.0, with --want or without,
# whatever state the failure left; another version it asks for.
# what the case does after the failure | status's line
backoff_rows=(
  "nothing|(respawning|not running): version 3\.0 \(no receipt\), .*; not tried again before $DATE"
  "launchctl bootout system/com.quellmark.remoteservice|partly installed: version 3\.0 \(no receipt\), files in place but launchd has no job system/com\.quellmark\.remoteservice; version 3\.0 failed at .*; not tried again before $DATE"
)
never_asks_in_a_backoff() {
  local after line
  IFS='|' read -r after line <<<"$1"
  echo "case: then $after"
  case_body() {  # case_body AFTER
    short_windows
    make_package /pkg3 3.0 exits-at-once
    installer -pkg /pkg3.pkg -target / >/dev/null 2>&1 || :
    [[ $1 == nothing ]] || { $1; until_gone launchctl print "system/$LABEL"; }
    status_of want --installcheck --want 3.0
    status_of plain --installcheck
    status_of another --installcheck --want 4.0
  }
  sandbox_case case_body "$after"
  assert_status "$out/want" "$line" 1
  assert_status "$out/plain" "$line" 1
  assert_status "$out/another" "$line" 0
}
test_per_row "the install check never asks for a version in its back-off, in any state" \
  never_asks_in_a_backoff "${backoff_rows[@]}"

@test "a daemon switched off under Login Items: launchd holds the job, status says held, the install check never asks again" {
  case_body() {
    printf '%s\n' "$LABEL" >/etc/qm-launchd/login-items-off
    make_package /pkg 1.0
    deploy_twice_with_installcheck
    status_of held
    kit_state
  }
  sandbox_case_with deploy_twice_with_installcheck case_body
  local said="postinstall: launchd has the job system/com.quellmark.remoteservice, but launchd holds it and has never started it: allow it in System Settings > General > Login Items (waited 1 s)"
  local line="held: version 1.0 (no receipt), launchd has the job system/com.quellmark.remoteservice but has never started it; allow it in System Settings > General > Login Items"
  deploys_refused_twice "$said" "$line"
  assert_file_bytes "$line
6
" "$out/held"
  assert_equal "job loaded, not running" "$(state job)" "job"
  assert_equal "processes: 0" "$(state processes)" "processes"
}

@test "a version with a backslash reaches Jamf's result line whole, under a Mac's /bin/sh" {
  case_body() {
    make_package /pkg 2.1
    installer -pkg /pkg.pkg -target / >/dev/null
    # A version file no build makes (build-pkg.sh takes only numbers).
    printf '2.1\\c\n' >"$KIT/version"
    status_of attribute --extension-attribute
    # The sandbox's /bin/sh is a Mac's: echo would have cut the line.
    sh -c 'echo "2.1\c"; echo "|"' >/out/echo
  }
  sandbox_case case_body
  assert_status "$out/attribute" '<result>running: version 2\.1\\c \(the receipt says 2\.1\), pid [0-9]+</result>' 0
  assert_file_bytes "2.1|
" "$out/echo"
}

# recipe NAME: the shell lines of docs/fleet.md's recipe NAME, as a reader
# copies them (the code block after its "<!-- recipe: NAME -->" line).
recipe() {
  awk -v marker="<!-- recipe: $1 -->" '
    index($0, marker) { found = 1; next }
    found && /```sh/ { inside = 1; next }
    inside && /```/ { exit }
    inside { sub(/^  /, ""); print }' "$HARNESS/../../docs/fleet.md"
}

@test "docs/fleet.md's Munki and Jamf recipes, followed: the pkginfo parses, and the scripts it and the attribute carry answer as documented" {
  local munki jamf
  munki=$(recipe munki)
  jamf=$(recipe jamf)
  [[ -n $munki && -n $jamf ]] || { echo "docs/fleet.md: no recipe"; return 1; }
  case_body() {  # case_body MUNKI-RECIPE JAMF-RECIPE: their texts
    # makepkginfo as far as the recipe uses it: each script file's text as a
    # string of the pkginfo, and the uninstall method that goes with one.
    makepkginfo() {
      python3 - "$@" <<'PY'
import plistlib, sys
info = {"name": "QuellmarkRS", "version": "2.1.0", "installer_item_location": sys.argv[1]}
for option in sys.argv[2:]:
    key, _, value = option[2:].partition("=")
    info[key] = open(value).read() if key.endswith("_script") else value
    if key == "uninstall_script":
        info["uninstall_method"] = "uninstall_script"
sys.stdout.buffer.write(plistlib.dumps(info))
PY
    }
    mkdir -p /recipe/packaging/mac && cp /opt/qm/packaging/mac/status /recipe/packaging/mac/
    # The package the pkginfo is for, whose Distribution the recipe reads:
    # one whose daemon needs macOS 13.0.
    make_package /late 2.1.0 daemon-needs=13.0
    cp /late.pkg /recipe/QuellmarkRS-2.1.0.pkg
    cd /recipe
    printf '%s\n' "$1" >munki.sh
    printf '%s\n' "$2" >jamf.sh
    # shellcheck disable=SC1091 # the recipes, as docs/fleet.md gives them
    . ./munki.sh
    # shellcheck disable=SC1091
    . ./jamf.sh
    python3 -c 'import plistlib, sys
info = plistlib.load(open(sys.argv[1], "rb"))
open("/recipe/check.sh", "w").write(info["installcheck_script"])
open("/recipe/uninstall-item.sh", "w").write(info["uninstall_script"])
print(info["uninstall_method"])' QuellmarkRS-2.1.0.pkginfo >/out/method
    # the_scripts_say WHEN: each script's line and exit status, as the fleet
    # tool runs it, into /out/check-WHEN and /out/attribute-WHEN.
    the_scripts_say() {
      local s
      s=0; QM_STATUS_WINDOW=1 sh /recipe/check.sh >"/out/check-$1" 2>&1 || s=$?
      echo "$s" >>"/out/check-$1"
      s=0; QM_STATUS_WINDOW=1 sh /recipe/quellmark-status-attribute.sh >"/out/attribute-$1" 2>&1 || s=$?
      echo "$s" >>"/out/attribute-$1"
    }
    the_scripts_say before
    make_package /pkg 2.1.0
    installer -pkg /pkg.pkg -target / >/dev/null
    the_scripts_say after
    s=0; sh /recipe/uninstall-item.sh >/dev/null 2>&1 || s=$?
    echo "$s" >/out/uninstalled
    # Again, where the kit is gone: nothing to do, and said as success.
    s=0; sh /recipe/uninstall-item.sh >/dev/null 2>&1 || s=$?
    echo "$s" >>/out/uninstalled
    python3 -c 'import plistlib, sys
print(plistlib.load(open(sys.argv[1], "rb"))["minimum_os_version"])' QuellmarkRS-2.1.0.pkginfo >/out/minimum
    kit_state "job absent" "processes: 0"
  }
  sandbox_case case_body "$munki" "$jamf"
  assert_file_bytes "uninstall_script
" "$out/method"
  assert_file_bytes "not installed
0
" "$out/check-before"
  assert_file_bytes "<result>not installed</result>
0
" "$out/attribute-before"
  assert_status "$out/check-after" 'running: version 2\.1\.0, pid [0-9]+' 1
  assert_status "$out/attribute-after" '<result>running: version 2\.1\.0, pid [0-9]+</result>' 0
  assert_file_bytes "0
0
" "$out/uninstalled"
  # The package's own minimum, never a number of the docs'.
  assert_file_bytes "13.0
" "$out/minimum"
  assert_file_bytes "$(nothing_left)
" "$out/state"
}
