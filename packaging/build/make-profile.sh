#!/bin/sh
# Writes a configuration profile (.mobileconfig, an XML property list) with one
# managed-background-item payload (com.apple.servicemanagement, macOS 13 and
# later), so that on managed Macs the daemon runs without the "Background Items
# Added" notice and users cannot switch it off in System Settings > Login Items.
#
#   packaging/build/make-profile.sh --identifier ID [--organization NAME]
#     (--label LABEL | --plist PATH/QuellmarkRS.plist) [--team-id TEAMID]
#     [--approve-team] [--out FILE]
#
#   --identifier     the profile's PayloadIdentifier, such as
#                    com.quellmark.remoteservice.background; the payload's is
#                    ID.servicemanagement
#   --organization   PayloadOrganization (default Quellmark)
#   --label          the daemon's launchd Label: a rule of type Label
#   --plist          read the Label from this property list (PlistBuddy on a
#                    Mac, else Python's plistlib)
#   --team-id        ten letters or digits: narrows the Label rule to items signed by that Developer ID
#                    team (the rule's TeamIdentifier constraint): without it,
#                    any item that takes the label is approved, whoever signed it
#   --approve-team   with --team-id, also a rule of type TeamIdentifier that
#                    approves every login item the team signs; off by default,
#                    since it approves far more than this daemon
#   --out            where to write it (default: standard output)
#
# The payload installs only through device management (MDM, user-approved
# or through Automated Device Enrollment), on the device channel: a profile
# opened by hand is refused. Each run gives fresh UUIDs. Sign the profile before you upload it to your
# device-management service, for example:
#   security cms -S -N "Developer ID Application: TEAM" -i in.mobileconfig -o signed.mobileconfig
set -eu

usage() {
  sed -n '2,/^set -eu/p' "$0" | sed -e '/^set -eu/d' -e 's/^# \{0,1\}//' >&2
  exit 64
}

identifier='' organization=Quellmark label='' plist='' team_id='' out='' approve_team=no
while [ $# -gt 0 ]; do
  if [ "$1" = --approve-team ]; then
    approve_team=yes
    shift
    continue
  fi
  [ $# -ge 2 ] || usage
  case $1 in
    --identifier) identifier=$2 ;;
    --organization) organization=$2 ;;
    --label) label=$2 ;;
    --plist) plist=$2 ;;
    --team-id) team_id=$2 ;;
    --out) out=$2 ;;
    *) usage ;;
  esac
  shift 2
done
[ -n "$identifier" ] || usage
[ "$approve_team" = no ] || [ -n "$team_id" ] || usage
# A Developer ID team identifier: ten letters or digits.
if [ -n "$team_id" ] && ! printf '%s\n' "$team_id" | grep -Eqx '[A-Za-z0-9]{10}'; then
  printf '%s\n' "make-profile.sh: --team-id $team_id: not a team identifier: ten letters or digits, such as ABCDE12345" >&2
  exit 64
fi
if [ -n "$plist" ]; then
  [ -z "$label" ] || usage
  [ -f "$plist" ] || {
    printf '%s\n' "make-profile.sh: --plist $plist: no such file" >&2
    exit 64
  }
  # PlistBuddy on a Mac; elsewhere Python's plistlib, as build-pkg.sh reads it.
  if [ -x /usr/libexec/PlistBuddy ]; then
    label=$(/usr/libexec/PlistBuddy -c 'Print :Label' "$plist" 2>/dev/null) || label=
  else
    label=$(python3 -c 'import plistlib, sys
label = plistlib.load(open(sys.argv[1], "rb")).get("Label")
sys.exit(0 if isinstance(label, str) and print(label) is None else 1)' "$plist" 2>/dev/null) || label=
  fi
  [ -n "$label" ] || {
    printf '%s\n' "make-profile.sh: no Label in $plist" >&2
    exit 1
  }
fi
[ -n "$label" ] || usage

# An upper-case RFC 4122 version 4 UUID, as Apple's tools write them.
new_uuid() {
  if command -v uuidgen >/dev/null 2>&1; then
    uuidgen | tr '[:lower:]' '[:upper:]'
  elif [ -r /proc/sys/kernel/random/uuid ]; then
    tr '[:lower:]' '[:upper:]' </proc/sys/kernel/random/uuid
  else
    printf '%s\n' "make-profile.sh: no uuidgen on this system" >&2
    exit 1
  fi
}

# Text as XML character data.
xml() {
  printf '%s' "$1" | sed -e 's/&/\&amp;/g' -e 's/</\&lt;/g' -e 's/>/\&gt;/g'
}

# entry KEY TEXT: one key of a rule's dictionary and its string.
entry() {
  printf '\t\t\t\t\t<key>%s</key>\n' "$1"
  printf '\t\t\t\t\t<string>%s</string>\n' "$(xml "$2")"
}

rule() {  # rule TYPE VALUE COMMENT [TEAMID]
  printf '\t\t\t\t<dict>\n'
  entry Comment "$3"
  entry RuleType "$1"
  entry RuleValue "$2"
  [ -z "${4:-}" ] || entry TeamIdentifier "$4"
  printf '\t\t\t\t</dict>\n'
}

payload_uuid=$(new_uuid)
profile_uuid=$(new_uuid)
profile() {
  cat <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>PayloadContent</key>
	<array>
		<dict>
			<key>PayloadDisplayName</key>
			<string>Quellmark Remote Service background item</string>
			<key>PayloadIdentifier</key>
			<string>$(xml "$identifier").servicemanagement</string>
			<key>PayloadType</key>
			<string>com.apple.servicemanagement</string>
			<key>PayloadUUID</key>
			<string>$payload_uuid</string>
			<key>PayloadVersion</key>
			<integer>1</integer>
			<key>Rules</key>
			<array>
EOF
  rule Label "$label" "The Quellmark Remote Service daemon" "$team_id"
  [ "$approve_team" = no ] || rule TeamIdentifier "$team_id" "Everything signed by $organization's team"
  cat <<EOF
			</array>
		</dict>
	</array>
	<key>PayloadDescription</key>
	<string>Lets the Quellmark Remote Service daemon run in the background without asking the user.</string>
	<key>PayloadDisplayName</key>
	<string>Quellmark Remote Service</string>
	<key>PayloadIdentifier</key>
	<string>$(xml "$identifier")</string>
	<key>PayloadOrganization</key>
	<string>$(xml "$organization")</string>
	<key>PayloadScope</key>
	<string>System</string>
	<key>PayloadType</key>
	<string>Configuration</string>
	<key>PayloadUUID</key>
	<string>$profile_uuid</string>
	<key>PayloadVersion</key>
	<integer>1</integer>
</dict>
</plist>
EOF
}

if [ -n "$out" ]; then
  profile >"$out"
  if command -v plutil >/dev/null 2>&1; then plutil -lint "$out" >/dev/null; fi
else
  profile
fi
