#!/usr/bin/env bats
# shellcheck disable=SC2154,SC2317 # out, the case's /out, is set by sandbox_case (lib.bash),
# which runs the case_body functions in the sandbox
# The stand-ins' texts held against what real Macs printed: one row per text,
# named by its entry in the collection of real texts (docs/evidence/MAC-TEXTS.md,
# each entry with its source), run against the stand-ins in the sandbox under the
# release the row names. A stand-in that drifts from a real Mac fails its row.
# Where a texts file of a real run exists (tests/host/texts/), the life suite
# compares the same way.

load lib

setup() { require_sandbox; }

# The rows: entry | release | what the case sets up first (shell text) | the
# command | the stream | what it holds | the exit status ("-": not shown by
# the entry). What it holds is either the bytes (printf %b), or "~" and
# basic regular expressions, ";;" apart, each matching a line of it whole
# ("." for a "|" of the text, which separates the row's fields).
# P is the property list, L the label.
# shellcheck disable=SC1111 # the Installer's own typographic quotes
texts_rows=(
  "1.5.a|26|:|launchctl print system/\$LABEL|stderr|Bad request.\\nCould not find service \"com.quellmark.remoteservice\" in domain for system\\n|113"
  "1.5.b|26|:|launchctl kickstart -k system/\$LABEL|stderr|Could not find service \"com.quellmark.remoteservice\" in domain for system\\n|113"
  "4.2.a|26|:|launchctl bootout system/\$LABEL|stderr|Boot-out failed: 3: No such process\\n|3"
  "4.1.a|26|install_sources; launchctl bootstrap system /src/QuellmarkRS.plist|launchctl bootstrap system /src/QuellmarkRS.plist|stderr|Bootstrap failed: 5: Input/output error\\n|5"
  "4.1.c|26|install_sources; launchctl disable system/\$LABEL|launchctl bootstrap system /src/QuellmarkRS.plist|stderr|/src/QuellmarkRS.plist: Service is disabled\\nBootstrap failed: 119: Service is disabled\\n|119"
  "4.3.d|26|install_sources|launchctl unload /src/QuellmarkRS.plist|stderr|/src/QuellmarkRS.plist: Could not find specified service\\nUnload failed: 113: Could not find specified service\\n|-"
  "4.4.e|26|:|launchctl disable system/\$LABEL|stdout||0"
  "4.3.c|26|install_sources; launchctl disable system/\$LABEL|launchctl load /src/QuellmarkRS.plist|stderr|/src/QuellmarkRS.plist: Service is disabled\nLoad failed: 119: Service is disabled\n|-"
  "4.3.f|26|install_sources; chown 501 /src/QuellmarkRS.plist|launchctl load /src/QuellmarkRS.plist|stderr|/src/QuellmarkRS.plist: Path had bad ownership/permissions\n|-"
  "4.3.a|26|printf 'not a list' >/src.plist|launchctl load /src.plist|stderr|Load failed: 5: Input/output error\nTry running \`launchctl bootstrap\` as root for richer errors.\n|-"
  "4.2.c|26|:|launchctl bootout system /nowhere.plist|stderr|/nowhere.plist: No such file or directory\nBoot-out failed: 2: No such file or directory\n|2"
  "4.2.f|26|:|launchctl bootout --wait system/\$LABEL|stderr|~Unrecognized target specifier.;;Usage: launchctl bootout <domain-target> \[service-path1, service-path2, ...\] . <service-target>|64"
  "4.4.d|26|:|launchctl kill NOSUCH system/\$LABEL|stderr|~Invalid signal.;;Usage: launchctl kill <signal-number.signal-name> <service-target>|-"
  "1.1.a|26|make_package /pkg 1.0; installer -pkg /pkg.pkg -target / >/dev/null|launchctl print system/\$LABEL|stdout|~system/com.quellmark.remoteservice = {;;\tactive count = 1;;\ttype = LaunchDaemon;;\tstate = running;;\tdomain = system;;\texit timeout = 5;;\tpid = [0-9]*;;\tlast exit code = (never exited);;\tproperties = keepalive . runatload . inferred program|0"
  "1.3.a|26|echo 5 >/etc/qm-launchd/throttle; make_package /pkg 1.0 crash-loops; mkdir -p \$HELPERS; cp \"/pkg.in/QuellmarkRS\" \$HELPERS/; cp \"/pkg.in/QuellmarkRS.plist\" \$PLIST; launchctl bootstrap system \$PLIST; until_print 'state = spawn scheduled'|cat /out/print|stdout|~\tstate = spawn scheduled;;\tlast exit code = 1;;\tsuccessive crashes = [1-9][0-9]*|-"
  "1.3.c|26|install_sources; rm /src/QuellmarkRS; launchctl bootstrap system /src/QuellmarkRS.plist; until_print 'job state'|cat /out/print|stdout|~\tstate = not running;;\tlast exit code = 78: EX_CONFIG;;\tjob state = spawn failed|-"
  "3.1.b|26|install_sources; rm /src/QuellmarkRS; launchctl bootstrap system /src/QuellmarkRS.plist|launchctl list|stdout|~PID\tStatus\tLabel;;-\t78\tcom.quellmark.remoteservice|0"
  "3.2.a|26|make_package /pkg 1.0; installer -pkg /pkg.pkg -target / >/dev/null|launchctl list \$LABEL|stdout|~{;;\t\"LimitLoadToSessionType\" = \"System\".;;\t\"Label\" = \"com.quellmark.remoteservice\".;;\t\"OnDemand\" = false.;;\t\"LastExitStatus\" = 0.;;\t\"PID\" = [0-9]*.;;\t\"ProgramArguments\" = (;;}.|0"
  "3.2.e|26|make_package /pkg 1.0; installer -pkg /pkg.pkg -target / >/dev/null; launchctl kickstart -k system/\$LABEL; until_print 'pid = '|launchctl list \$LABEL|stdout|~\t\"LastExitStatus\" = 9.|0"
  "3.2.c|26|:|launchctl list \$LABEL|stderr|Could not find service \"com.quellmark.remoteservice\" in domain for port\\n|113"
  "2.e|26|launchctl disable system/\$LABEL|launchctl print-disabled system|stdout|\\n\\tdisabled services = {\\n\\t\\t\"com.quellmark.remoteservice\" => disabled\\n\\t}\\n|0"
  "2.f|26|launchctl enable system/\$LABEL|launchctl print-disabled system|stdout|\\n\\tdisabled services = {\\n\\t\\t\"com.quellmark.remoteservice\" => enabled\\n\\t}\\n|0"
  "2.a|12|launchctl disable system/\$LABEL|launchctl print-disabled system|stdout|disabled services = {\\n\\t\"com.quellmark.remoteservice\" => true\\n}\\n|0"
  "2.a|11|launchctl enable system/\$LABEL|launchctl print-disabled system|stdout|disabled services = {\\n\\t\"com.quellmark.remoteservice\" => false\\n}\\n|0"
  "7.1.b|26|:|sw_vers|stdout|ProductName:\\t\\tmacOS\\nProductVersion:\\t\\t26.4.1\\nBuildVersion:\\t\\t25E253\\n|0"
  "7.1.b|15|:|sw_vers -productVersion|stdout|15.6.1\\n|0"
  "7.1.a|12|:|sw_vers|stdout|ProductName:\\tmacOS\\nProductVersion:\\t12.0.1\\nBuildVersion:\\t21A559\\n|0"
  "7.3|26|:|ps -A|stdout|~  PID TTY           TIME CMD;;[ 0-9]\\{5\\} ??         0:0[0-9].00 .*|0"
  "7.4|26|install_sources|/usr/libexec/PlistBuddy -c 'Print :Nope' /src/QuellmarkRS.plist|stderr|Print: Entry, \":Nope\", Does Not Exist\\n|1"
  "7.6|26|install_sources|xattr -p com.apple.quarantine /src/QuellmarkRS|stderr|xattr: /src/QuellmarkRS: No such xattr: com.apple.quarantine\\n|1"
  "7.2|26|:|killall QuellmarkRS|stderr|No matching processes were found\\n|1"
  "7.10.a|26|:|chmod 644 /nowhere.plist|stderr|chmod: /nowhere.plist: No such file or directory\\n|1"
  "7.10.a|26|:|chown root:wheel /nowhere.plist|stderr|chown: /nowhere.plist: No such file or directory\\n|1"
  "7.10.c|26|touch /x|chown root:nosuchgroup /x|stderr|chown: nosuchgroup: illegal group name\\n|1"
  "7.8|26|mkdir -p /x|mkdir /x|stderr|mkdir: /x: File exists\\n|1"
  "7.8|26|:|rm /nowhere|stderr|rm: /nowhere: No such file or directory\\n|1"
  "5.1.a|26|make_package /pkg 1.0|installer -pkg /pkg.pkg -target /|stdout|installer: Package name is Quellmark Remote Service\\ninstaller: Installing at base path /\\ninstaller: The install was successful.\\n|0"
  "5.1.b|26|make_package /pkg 1.0; installer -pkg /pkg.pkg -target / >/dev/null|installer -pkg /pkg.pkg -target /|stdout|installer: Package name is Quellmark Remote Service\\ninstaller: Upgrading at base path /\\ninstaller: The upgrade was successful.\\n|0"
  "5.1.h|26|make_package /pkg 1.0 daemon-needs=27.0|installer -pkg /pkg.pkg -target /|stdout|installer: Cannot install on volume / because it is disabled.\\n|1"
  "5.1.h|26|make_package /pkg 1.0 daemon-needs=26.10|installer -pkg /pkg.pkg -target /|stdout|installer: Cannot install on volume / because it is disabled.\\n|1"
  "5.1.a|26|make_package /pkg 1.0 daemon-needs=26.4|installer -pkg /pkg.pkg -target / >/tmp/said 2>/dev/null; head -n 2 /tmp/said|stdout|installer: Package name is Quellmark Remote Service\\ninstaller: Installing at base path /\\n|-"
  "5.1.f|26|short_windows; make_package /pkg1 1.0; make_package /pkg2 2.0 exits-at-once; installer -pkg /pkg1.pkg -target / >/dev/null|installer -pkg /pkg2.pkg -target /|stdout|~installer: Upgrading at base path /;;installer: The upgrade failed. (The Installer encountered an error that caused the installation to fail. Contact the software manufacturer for assistance. An error occurred while running scripts from the package “pkg2.pkg”.)|1"
  "5.2.a|26|make_package /pkg 1.0|installer -pkg /pkg.pkg -target / >/dev/null; grep -m 1 package_script_service /var/log/install.log|stdout|~[0-9]\\{4\\}-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9][+-][0-9][0-9] [^ ]* package_script_service\\[[0-9]*\\]: \\./[a-z]*install: .*|0"
  "6.a|26|make_package /pkg 1.0; installer -pkg /pkg.pkg -target / >/dev/null|pkgutil --pkg-info \$PACKAGE_ID|stdout|~package-id: com.quellmark.remoteservice;;version: 1.0;;volume: /;;location: ;;install-time: [0-9]*|0"
  "6.b|26|:|pkgutil --forget \$PACKAGE_ID|stderr|No receipt for 'com.quellmark.remoteservice' found at '/'.\\n|-"
  "6.c|26|make_package /pkg 1.0; installer -pkg /pkg.pkg -target / >/dev/null|pkgutil --forget \$PACKAGE_ID|stdout|Forgot package 'com.quellmark.remoteservice' on '/'.\\n|0"
)
a_stand_in_says() {
  local entry release prepare command stream holds status
  IFS='|' read -r entry release prepare command stream holds status <<<"$1"
  case_body() {  # case_body RELEASE PREPARE COMMAND
    echo "$1" >/etc/qm-launchd/personality
    eval "$2" >/dev/null
    s=0; eval "$3" >/out/stdout 2>/out/stderr || s=$?
    echo "$s" >/out/status
  }
  sandbox_case case_body "$release" "$prepare" "$command"
  [[ $status == - ]] || assert_equal "$status" "$(cat "$out/status")" "exit status (entry $entry)"
  if [[ $holds == "~"* ]]; then
    local pattern rest=${holds#"~"}
    while [[ -n $rest ]]; do
      pattern=${rest%%;;*}
      [[ $rest == *";;"* ]] && rest=${rest#*;;} || rest=
      pattern=$(printf '%b' "$pattern")
      grep -qx -- "$pattern" "$out/$stream" ||
        { echo "entry $entry: no line /$pattern/ in its $stream:"; cat -A "$out/$stream"; return 1; }
    done
  else
    printf '%b' "$holds" >"$BATS_TEST_TMPDIR/expected"
    assert_same_bytes "$BATS_TEST_TMPDIR/expected" "$out/$stream"
  fi
}
test_per_row "a stand-in says what a real Mac said" a_stand_in_says "${texts_rows[@]}"
