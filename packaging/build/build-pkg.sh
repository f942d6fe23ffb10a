#!/bin/sh
# Builds the installer package of the Quellmark Remote Service daemon: a
# component package and the product archive that holds it. On a Mac, pkgbuild
# and productbuild make them, signed, ready for notarisation. Elsewhere (a
# Linux CI runner), or on a Mac with --writer own, the kit's own writer makes
# the same unsigned archive from the same inputs (pkgparts.py beside this
# script, a module of formats/ a format): for tests, or to be signed on
# a Mac with productsign. Its binaries keep the signatures they were built with.
#
#   packaging/build/build-pkg.sh --identifier ID --version VERSION \
#     --app-identity "Developer ID Application: TEAM (ID)" \
#     --installer-identity "Developer ID Installer: TEAM (ID)" \
#     --tool build/macos/quellmark-daemon-setup \
#     --plist PATH/QuellmarkRS.plist --daemon PATH/QuellmarkRS --out DIR \
#     [--ready-check PATH] [--setting NAME=VALUE]... [--entitlements FILE] \
#     [--payload-extra DIR] [--title TITLE] [--minimum-macos VERSION]
#   packaging/build/build-pkg.sh --unsigned [--quarantine-daemon] [--quarantine-plist] \
#     [--writer own] [--sandbox] \
#     --identifier ID --version VERSION --tool ... --plist ... --daemon ... \
#     --out DIR [--ready-check PATH] [--setting NAME=VALUE]... \
#     [--payload-extra DIR] [--title TITLE] [--minimum-macos VERSION]
#   packaging/build/build-pkg.sh --help
#
#   --unsigned             a test package, for a throw-away Mac or a CI runner,
#                          or one to sign on a Mac with productsign: on a Mac
#                          the binaries signed ad hoc (every arm64 binary needs
#                          a signature), the packages not signed at all
#                          (packages cannot be signed ad hoc); never ship one
#                          unsigned
#   --writer own           on a Mac, the kit's own writer in place of pkgbuild
#                          and productbuild (the only writer elsewhere); with
#                          --unsigned only
#   --quarantine-daemon    with --unsigned: the daemon in the payload carries
#                          the quarantine attribute, to prove that the kit
#                          names it (the own writer carries it in an
#                          AppleDouble ._QuellmarkRS entry)
#   --quarantine-plist     with --unsigned: so does the property list (macOS 27's
#                          launchd refuses to load such a list)
#   --sandbox              with --unsigned: for the project's test sandbox only,
#                          never for a Mac: the tool and the daemon may be
#                          Linux programs, which no Mac runs
#   --identifier           the package identifier, reverse-DNS (letters,
#                          digits and "-" in parts joined by dots), such as
#                          com.quellmark.remoteservice; also what the
#                          uninstaller makes pkgutil forget
#   --version              the package version: whole numbers joined by dots,
#                          such as 2.1.0, each of at most 9 digits (the kit
#                          and status --want compare them as numbers)
#   --title                the product's name, which the Installer shows and
#                          prints ("Package name is ..."); default Quellmark
#                          Remote Service
#   --app-identity         the code-signing identity for the tool, and for the
#                          daemon where it has no signature of its own
#   --installer-identity   the identity that signs both packages
#   --tool                 a release build of quellmark-daemon-setup for macOS:
#                          a universal (arm64 and x86_64) Mach-O for macOS
#                          11.0 or later (scripts/build-macos.sh makes one as
#                          build/macos/quellmark-daemon-setup)
#   --plist, --daemon      the daemon's property list (its Label of letters,
#                          digits, ".", "-" and "_"; RunAtLoad and KeepAlive
#                          the boolean true) and executable, a Mach-O (not
#                          the tool) whose slices are the processors the
#                          package declares, none needing a macOS later than
#                          --minimum-macos
#   --minimum-macos VERSION  optional: the oldest macOS the package installs
#                          on, 11.0 (the tool's) unless a later one is given;
#                          a daemon that needs a later one is refused, naming
#                          the release. Printed when built, with the
#                          processors, for a fleet's recipe to take
#   --ready-check PATH     optional: the product's own test that the service
#                          answers, run by postinstall after an install (exit
#                          0 when it does); a version whose check does not
#                          pass within the health window is rolled back
#   --setting NAME=VALUE   optional, each setting at most once: one of the
#                          kit's settings, a whole number within its bounds
#                          (listed below, from the table QM_SETTINGS in
#                          libkit.sh; README "Upgrades that keep the Mac
#                          reachable"), written into the
#                          package: the Installer gives the kit's scripts a
#                          fresh environment, so a value set there never
#                          reaches them
#   --entitlements FILE    optional, not with --unsigned: sign the daemon anew
#                          with the app identity and these entitlements. Without
#                          it a daemon that carries a signature of its own (not
#                          the linker's ad hoc one) keeps it, entitlements and
#                          all, and only an unsigned one is signed here
#   --payload-extra DIR    optional: files the daemon needs (its configuration:
#                          the example property list starts it with -c
#                          ".../Quellmark/rs.conf"), laid as DIR holds them
#                          under /Library/Application Support/Quellmark, beside
#                          the kit's folder, root:wheel, each with the mode DIR
#                          gives it less any write for group or others and
#                          any set-id or sticky bit (a 0600 file holding a
#                          secret stays 0600), each mode said as it is laid.
#                          The next version's package removes those it
#                          lacks, the uninstall every one (docs/kit.md,
#                          "Configuration"). DIR may not hold DaemonSetup or
#                          Upgrade (the kit's) in any case, nor anything but
#                          files and folders, nor a name that is not printable
#                          UTF-8 or that a Mac's disk, which ignores case,
#                          would lay on another
#   --out                  where the packages go, a folder (made when absent):
#                          DIR/QuellmarkRS-VERSION-component.pkg and
#                          DIR/QuellmarkRS-VERSION.pkg
#
# Every input is checked before anything is written: a fault is one line on
# standard error naming the argument and what is wrong, exit 64, and nothing
# in --out. The Distribution names the title, the processors, macOS 11.0 or
# the newest release the daemon needs, and the boot volume only (the kit
# installs nowhere else).
#
# The property list is checked as postinstall checks a new version's before an
# upgrade stops anything (qm_check_plist in status): it parses, has a Label,
# and the program launchd runs (Program, else the first of ProgramArguments)
# is /Library/PrivilegedHelperTools/QuellmarkRS. It must also carry
# RunAtLoad and KeepAlive (see QuellmarkRS.plist.example); without
# AssociatedBundleIdentifiers it warns, since macOS 13 then shows the bare
# executable's name under Login Items. The daemon must be an executable file
# without the quarantine attribute. Checking reads the list with PlistBuddy on
# a Mac, elsewhere with Python's plistlib.
#
# Every path of the payload is root:wheel (--ownership recommended); its
# folders are 0755 but the kit's, 0700. Under SOURCE_DATE_EPOCH the own
# writer's packages are the same bytes each time: every time in them is that
# one.
#
# The payload is one root-only folder, /Library/Application Support/Quellmark/
# DaemonSetup, holding the tool, the uninstall, rollback and status scripts
# and the kit's engine, libkit.sh, which they source, the property
# list, the executable, the ready-check, the package identifier, the daemon's
# label, the version, the settings, the manifest (every path the payload
# lays under the vendor's folder, by which the next version and the
# uninstall remove what this one laid) and the kit's format (kit-format, by
# which a later kit reads these records); preinstall and postinstall, with
# copies of the tool, status and libkit.sh, the daemon's label, the version,
# the settings, the manifest and the kit's format, are the package's scripts.
set -eu
umask 022

usage() {
  sed -n '2,/^set -eu/p' "$0" | sed -e '/^set -eu/d' -e 's/^# \{0,1\}//'
  printf '\nThe settings (NAME: default, least and most):\n'
  for entry in $QM_SETTINGS; do
    bounds=${entry#*=}
    default=${bounds%%:*} bounds=${bounds#*:}
    printf '  %s: %s, %s to %s\n' "${entry%%=*}" "${default:-the exit timeout + 10}" \
      "${bounds%%:*}" "${bounds#*:}"
  done
  exit 0
}

# fault ARGUMENT WHAT: a bad input, named in one line; exit 64 (EX_USAGE),
# before anything is written.
fault() {
  # A control character (a newline in a --version) would break the line.
  printf 'build-pkg.sh: %s: %s (build-pkg.sh --help)' "$1" "$2" | tr '[:cntrl:]' '?' >&2
  printf '\n' >&2
  exit 64
}

die() {
  printf 'build-pkg.sh: %s\n' "$*" >&2
  exit 1
}

here=$(CDPATH='' cd -- "$(dirname -- "$0")" && pwd)
# What runs on the Mac: the package's scripts and the kit's engine.
mac=$(CDPATH='' cd -- "$here/../mac" && pwd) || die "no kit scripts beside $here (../mac)"
# The kit's own functions: its paths, its settings and its check of a
# property list, the one postinstall makes before an upgrade stops anything.
qm_me=build-pkg.sh
# shellcheck source=../mac/status
QM_STATUS_LIBRARY=1 . "$mac/status"
# shellcheck source=../mac/libkit.sh
. "$mac/libkit.sh"
set -eu
settings=''

identifier='' version='' app_identity='' installer_identity='' title='Quellmark Remote Service'
tool='' plist='' daemon='' out='' ready_check='' unsigned=no quarantine=no quarantine_plist=no
entitlements='' payload_extra='' writer='' sandbox=no minimum_macos=11.0
while [ $# -gt 0 ]; do
  case $1 in
    --help | -h) usage ;;
    --unsigned) unsigned=yes; shift; continue ;;
    --quarantine-daemon) quarantine=yes; shift; continue ;;
    --quarantine-plist) quarantine_plist=yes; shift; continue ;;
    --sandbox) sandbox=yes; shift; continue ;;
    --identifier | --version | --app-identity | --installer-identity | --tool | --plist | \
      --daemon | --out | --ready-check | --entitlements | --payload-extra | --writer | \
      --setting | --title | --minimum-macos)
      [ $# -ge 2 ] || fault "$1" "needs a value"
      ;;
    *) fault "$1" "not an option of build-pkg.sh" ;;
  esac
  case $1 in
    --identifier) identifier=$2 ;;
    --version) version=$2 ;;
    --app-identity) app_identity=$2 ;;
    --installer-identity) installer_identity=$2 ;;
    --tool) tool=$2 ;;
    --plist) plist=$2 ;;
    --daemon) daemon=$2 ;;
    --out) out=$2 ;;
    --ready-check) ready_check=$2 ;;
    --entitlements) entitlements=$2 ;;
    --payload-extra) payload_extra=$2 ;;
    --title) title=$2 ;;
    --minimum-macos) minimum_macos=$2 ;;
    --writer) [ "$2" = own ] || fault "--writer $2" "the only writer to choose is own"; writer=own ;;
    --setting)
      name=${2%%=*} value=${2#*=}
      [ "$name" != "$2" ] || fault "--setting $2" "not NAME=VALUE"
      problem=$(qm_setting_fault "$name" "$value") || fault "--setting $2" "$name is $problem"
      case $settings in
        "$name="* | *"
$name="*) fault "--setting $2" "$name is given twice" ;;
      esac
      settings="$settings$name=$(qm_decimal "$value")
"
      ;;
  esac
  shift 2
done
for option in identifier version tool plist daemon out; do
  eval "value=\$$option"
  [ -n "$value" ] || fault "--$option" "missing"
done
if [ "$unsigned" = no ]; then
  for option in quarantine-daemon:$quarantine quarantine-plist:$quarantine_plist sandbox:$sandbox \
    writer:${writer:-no}; do
    [ "${option#*:}" = no ] || fault "--${option%%:*}" "with --unsigned only"
  done
  [ -n "$app_identity" ] || fault --app-identity "missing (or build with --unsigned)"
  [ -n "$installer_identity" ] || fault --installer-identity "missing (or build with --unsigned)"
else
  [ -z "$app_identity$installer_identity" ] || fault --unsigned "signs nothing: no --app-identity or --installer-identity"
  [ -z "$entitlements" ] || fault --entitlements "signs the daemon: not with --unsigned"
fi
[ -z "$entitlements" ] || [ -f "$entitlements" ] || fault "--entitlements $entitlements" "no such file"
if [ "$(uname -s)" != Darwin ]; then
  [ "$unsigned" = yes ] ||
    die "signing needs a Mac (pkgbuild, productbuild, codesign): build with --unsigned here, sign it with productsign on a Mac"
  writer=own
fi
# The oldest macOS the tool runs on (CMAKE_OSX_DEPLOYMENT_TARGET).
QM_MACOS_MINIMUM=11.0
when=${SOURCE_DATE_EPOCH:-$(date +%s)}
case $when in
  '' | *[!0-9]*) fault "SOURCE_DATE_EPOCH=$when" "not a number of seconds" ;;
esac

# The version: whole numbers joined by dots, as the kit compares them
# (qm_version_older); 2.1.0b3 would compare equal to 2.1.0.
case $version in
  '' | .* | *. | *..* | *[!0-9.]*) fault "--version $version" "not whole numbers joined by dots, such as 2.1.0" ;;
esac
printf '%s\n' "$version" | grep -Eqx '[0-9]{1,9}(\.[0-9]{1,9})*' ||
  fault "--version $version" "a part of more than 9 digits"
case $title in
  '' | *[[:cntrl:]]*) fault "--title" "empty, or holds a control character" ;;
esac
# The identifier, reverse-DNS: letters, digits and '-' in parts, none
# empty, joined by dots; pkgutil, the receipt's file name and the uninstall
# take it as it is.
printf '%s\n' "$identifier" | grep -Eqx '[A-Za-z0-9-]+(\.[A-Za-z0-9-]+)+' ||
  fault "--identifier $identifier" "not reverse-DNS: letters, digits and '-' in parts joined by dots, such as com.quellmark.remoteservice"
# The oldest macOS the package installs on, which the tool supports.
printf '%s\n' "$minimum_macos" | grep -Eqx '[0-9]{1,3}(\.[0-9]{1,3}){0,2}' ||
  fault "--minimum-macos $minimum_macos" "not a macOS release, such as 13.0"
! qm_version_older "$minimum_macos" "$QM_MACOS_MINIMUM" ||
  fault "--minimum-macos $minimum_macos" "older than macOS $QM_MACOS_MINIMUM, the oldest the tool runs on"
if [ -e "$out" ] || [ -L "$out" ]; then
  [ -d "$out" ] || fault "--out $out" "not a folder"
fi
command -v python3 >/dev/null 2>&1 ||
  die "checking the inputs needs python3 (Xcode's command line tools on a Mac)"

# The property-list reader the kit's check uses: PlistBuddy on a Mac,
# elsewhere plistlib, for the same questions ("Print :KEY").
if [ ! -x "$qm_plistbuddy" ]; then
  command -v python3 >/dev/null 2>&1 ||
    die "checking $plist needs /usr/libexec/PlistBuddy or python3"
  flat_plistbuddy() {
    [ "$1" = -c ] && python3 "$here/pkgparts.py" plist-print "$3" "${2#Print :}"
  }
  qm_plistbuddy=flat_plistbuddy
fi

# check_inputs: the property list as postinstall checks it (qm_check_plist),
# and the keys the kit relies on beyond it; the daemon as launchd would run it.
check_inputs() {
  [ -f "$plist" ] || fault "--plist $plist" "no such file"
  qm_check_plist "$plist" || fault "--plist $plist" "${qm_failure#"$plist "}"
  label=$qm_plist_label
  case $label in
    *[!A-Za-z0-9._-]*) fault "--plist $plist" "its Label is not letters, digits, '.', '-' and '_' alone" ;;
  esac
  for key in RunAtLoad KeepAlive; do
    "$qm_plistbuddy" -c "Print :$key" "$plist" >/dev/null 2>&1 || fault "--plist $plist" "no $key"
    # The boolean itself: PlistBuddy prints a string "true" as it prints true.
    python3 -c 'import plistlib, sys
sys.exit(plistlib.load(open(sys.argv[1], "rb")).get(sys.argv[2]) is not True)' "$plist" "$key" ||
      fault "--plist $plist" "its $key is not the boolean true"
  done
  "$qm_plistbuddy" -c 'Print :AssociatedBundleIdentifiers' "$plist" >/dev/null 2>&1 ||
    printf '%s\n' "build-pkg.sh: warning: $plist has no AssociatedBundleIdentifiers; macOS 13 and later will show the bare executable under Login Items" >&2
  { [ -f "$daemon" ] && [ -x "$daemon" ]; } || fault "--daemon $daemon" "missing or not executable"
  # The tool carries its what(1) marker; no daemon does.
  ! LC_ALL=C grep -a -q -F '@(#)quellmark-daemon-setup ' "$daemon" ||
    fault "--daemon $daemon" "is quellmark-daemon-setup itself, not the daemon"
  ! qm_quarantined "$daemon" ||
    fault "--daemon $daemon" "carries the $QM_QUARANTINE attribute, so launchd would refuse to run it"
  { [ -f "$tool" ] && [ -x "$tool" ]; } || fault "--tool $tool" "missing or not executable"
  [ -z "$ready_check" ] || { [ -f "$ready_check" ] && [ -x "$ready_check" ]; } ||
    fault "--ready-check $ready_check" "missing or not executable"
  [ -z "$payload_extra" ] || check_payload_extra
  check_binaries
}

# check_payload_extra: the extra files go beside the kit's folder, under the
# vendor's, as regular files and folders; none may take the place of the
# kit's folder or the kept versions', in any case, as a Mac's disk compares
# names.
check_payload_extra() {
  [ -d "$payload_extra" ] || fault "--payload-extra $payload_extra" "not a folder"
  odd=$(find "$payload_extra" -mindepth 1 ! -type f ! -type d | head -n 1)
  [ -z "$odd" ] || fault "--payload-extra $payload_extra" "$odd is neither a file nor a folder"
  # What macOS leaves on shared volumes: an AppleDouble file is the writer's
  # own record of a file's attributes, and a Finder's .DS_Store no file the
  # daemon needs.
  odd=$(find "$payload_extra" -mindepth 1 \( -name '._*' -o -name .DS_Store \) | head -n 1)
  [ -z "$odd" ] || fault "--payload-extra $payload_extra" "$odd is a file macOS leaves on shared volumes (._NAME, .DS_Store), not one the daemon needs: remove it"
  problem=$(python3 "$here/pkgparts.py" check-names "$payload_extra" "${QM_KIT##*/}" "${QM_UPGRADE##*/}" 2>&1) ||
    fault "--payload-extra $payload_extra" "${problem#pkgparts.py: }"
}

# macho_slices ARGUMENT FILE: "ARCHITECTURE RELEASE" a line for each slice of
# the Mach-O FILE; a fault of ARGUMENT when it is none made for macOS.
macho_slices() {
  if ! found=$(python3 "$here/pkgparts.py" macho "$2" 2>&1); then
    fault "$1 $2" "${found#pkgparts.py: }; a Mac runs only a Mach-O for macOS$sandbox_hint"
  fi
  printf '%s\n' "$found"
}

# check_binaries: what a Mac checks of the binaries and the package declares:
# the tool runs on every Mac the package installs on (both processors, macOS
# 11.0); the daemon's slices are the processors the Distribution names, and
# the newest release a slice needs is the oldest macOS it installs on.
sandbox_hint=' (a package for the test sandbox: --sandbox)'
check_binaries() {
  architectures=arm64,x86_64 minimum=$minimum_macos
  if [ "$sandbox" = no ] || python3 "$here/pkgparts.py" macho "$tool" >/dev/null 2>&1; then
    tool_slices=$(macho_slices --tool "$tool")
    [ "$(printf '%s\n' "$tool_slices" | cut -d' ' -f1 | LC_ALL=C sort -u | paste -sd, -)" = arm64,x86_64 ] ||
      fault "--tool $tool" "not universal: its slices are $(printf '%s\n' "$tool_slices" | cut -d' ' -f1 | paste -sd' ' -), where arm64 and x86_64 are both needed"
    for release in $(printf '%s\n' "$tool_slices" | cut -d' ' -f2); do
      ! qm_version_older "$QM_MACOS_MINIMUM" "$release" ||
        fault "--tool $tool" "built for macOS $release and later, where $QM_MACOS_MINIMUM is needed"
    done
  fi
  if [ "$sandbox" = no ] || python3 "$here/pkgparts.py" macho "$daemon" >/dev/null 2>&1; then
    daemon_slices=$(macho_slices --daemon "$daemon")
    architectures=$(printf '%s\n' "$daemon_slices" | cut -d' ' -f1 | LC_ALL=C sort -u | paste -sd, -)
    for release in $(printf '%s\n' "$daemon_slices" | cut -d' ' -f2); do
      ! qm_version_older "$minimum" "$release" ||
        fault "--daemon $daemon" "built for macOS $release and later, where the package declares $minimum (--minimum-macos $release declares it)"
    done
  fi
}
check_inputs

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
kit="$work/root$QM_KIT"
mkdir -p "$kit" "$work/scripts"
# The folders above the kit's, as a Mac has them.
(cd "$work/root" && find . -type d -exec chmod 0755 {} +)

install -m 0755 "$tool" "$kit/quellmark-daemon-setup"
install -m 0755 "$daemon" "$kit/QuellmarkRS"
install -m 0644 "$plist" "$kit/QuellmarkRS.plist"
install -m 0755 "$mac/uninstall" "$mac/status" "$mac/rollback" "$kit/"
install -m 0644 "$mac/libkit.sh" "$kit/libkit.sh"
[ -z "$ready_check" ] || install -m 0755 "$ready_check" "$kit/ready-check"
printf '%s\n' "$identifier" >"$kit/package-id"
# The label, which status still finds by it when the property lists are gone.
printf '%s\n' "$label" >"$kit/daemon-label"
# The version of the files in place, which status reports even where the
# receipt says another (the Installer writes it only after postinstall).
printf '%s\n' "$version" >"$kit/version"
# The format of the kit's records, which a later kit reads them by.
printf '%s\n' "$QM_KIT_FORMAT" >"$kit/kit-format"
# The extra files, beside the kit's folder, each with its own mode but never
# a wider one (the file mask takes group's and others' write, a copy without
# -p the set-id bits): a file readable by its owner alone stays so on every
# Mac. Each path and mode is said.
if [ -n "$payload_extra" ]; then
  cp -R "$payload_extra/." "$work/root$QM_VENDOR/"
  for entry in "$payload_extra"/* "$payload_extra"/.[!.]* "$payload_extra"/..?*; do
    [ -e "$entry" ] || continue
    chmod -R go-w,ugo-s,-t "$work/root$QM_VENDOR/${entry##*/}"
  done
  (
    cd "$work/root" &&
      find ".$QM_VENDOR" -mindepth 1 ! -path ".$QM_KIT" ! -path ".$QM_KIT/*" -exec sh -c '
        stat -c "%a %n" "$@" 2>/dev/null || stat -f "%Lp %N" "$@"' sh {} +
  ) | LC_ALL=C sort -k 2 | while read -r mode entry; do
    printf 'build-pkg.sh: lays %s, mode %s\n' "${entry#.}" "$mode"
  done
fi
# The settings, beside the payload's scripts and the package's alike.
if [ -n "$settings" ]; then
  printf '%s' "$settings" >"$kit/settings"
  chmod 0644 "$kit/settings"
fi
# The checksums of the extra files as the payload lays them, for this
# version alone (its first line names it): a file that differs later is an
# administrator's edit, which no upgrade or uninstall deletes.
{
  printf '# version %s\n' "$version"
  (cd "$work/root" && find ".$QM_VENDOR" -type f ! -path ".$QM_KIT/*" -exec cksum {} + |
    sed 's| \./| /|' | LC_ALL=C sort -k 3)
} >"$kit/checksums"
chmod 0644 "$kit/checksums"
# The manifest: every path the payload lays under the vendor's folder, itself
# among them.
: >"$kit/manifest"
(cd "$work/root" && find ".$QM_VENDOR" -mindepth 1 ! -path ".$QM_KIT") | sed 's|^\.||' |
  LC_ALL=C sort >"$work/manifest"
mv "$work/manifest" "$kit/manifest"
chmod 0644 "$kit/manifest"
chmod 0700 "$kit"

# The tool is signed here. The daemon keeps a signature of its own (a
# Developer ID's, with the product's entitlements): signing it again would
# drop both. It is signed only when it has none but the linker's ad hoc one,
# or with --entitlements, which signs it anew with them.
has_own_signature() {
  codesign --verify --strict "$1" 2>/dev/null &&
    ! codesign --display --verbose=2 "$1" 2>&1 | grep -q '^Signature=adhoc$'
}
sign() {
  if [ "$unsigned" = yes ]; then
    codesign --force --sign - "$@"
  else
    codesign --force --options runtime --timestamp --sign "$app_identity" "$@"
  fi
}
# Where codesign is missing (not a Mac), the binaries go as they were built.
if command -v codesign >/dev/null 2>&1; then
  sign "$kit/quellmark-daemon-setup"
  if [ -n "$entitlements" ]; then
    sign --entitlements "$entitlements" "$kit/QuellmarkRS"
  elif has_own_signature "$kit/QuellmarkRS"; then
    printf '%s\n' "build-pkg.sh: $daemon keeps its own signature"
  else
    sign "$kit/QuellmarkRS"
  fi
fi
quarantine_value="0083;00000000;Safari;"
if [ "$writer" != own ]; then
  [ "$quarantine" = no ] || xattr -w "$QM_QUARANTINE" "$quarantine_value" "$kit/QuellmarkRS"
  [ "$quarantine_plist" = no ] || xattr -w "$QM_QUARANTINE" "$quarantine_value" "$kit/QuellmarkRS.plist"
fi
install -m 0755 "$mac/preinstall" "$mac/postinstall" "$work/scripts/"
install -m 0755 "$mac/status" "$work/scripts/status"
install -m 0644 "$mac/libkit.sh" "$work/scripts/libkit.sh"
printf '%s\n' "$label" >"$work/scripts/daemon-label"
printf '%s\n' "$version" >"$work/scripts/version"
install -m 0644 "$kit/kit-format" "$work/scripts/kit-format"
[ -z "$settings" ] || install -m 0644 "$kit/settings" "$work/scripts/settings"
install -m 0644 "$kit/manifest" "$work/scripts/manifest"
cp -p "$kit/quellmark-daemon-setup" "$work/scripts/quellmark-daemon-setup"

# distribution FILE COMPONENT: the product archive's Distribution, the one
# both writers use: the title, the processors and the oldest macOS the
# package installs on, the boot volume only, and the component COMPONENT.
distribution() {
  python3 "$here/pkgparts.py" distribution "$work/root" "$identifier" "$version" "$2" \
    --title "$title" --architectures "$architectures" --minimum "$minimum" >"$1"
}

# say_built: the package built, and what its Distribution declares, which a
# Mac's Installer checks before any script runs and a fleet's recipe takes.
say_built() {
  printf '%s\n' "built $out/QuellmarkRS-$version.pkg" \
    "it declares processors $architectures, macOS $minimum and later"
}

# deliver COMPONENT PRODUCT: the two packages into --out, both or neither,
# each named by its version, so that one version never replaces another's.
deliver() {
  delivered=$out/QuellmarkRS-$version-component.pkg
  if ! { mkdir -p "$out" && mv "$1" "$delivered.new" &&
    mv "$2" "$out/QuellmarkRS-$version.pkg.new" &&
    mv "$delivered.new" "$delivered" &&
    mv "$out/QuellmarkRS-$version.pkg.new" "$out/QuellmarkRS-$version.pkg"; }; then
    rm -f "$delivered.new" "$out/QuellmarkRS-$version.pkg.new"
    die "could not write the packages into $out"
  fi
}

if [ "$writer" = own ]; then
  # The component package's parts, then the component in the product
  # archive: the same parts under its folder, beside the Distribution.
  component=QuellmarkRS-component.pkg
  flat="$work/flat/$component"
  mkdir -p "$flat"
  set -- --mtime "$when"
  [ "$quarantine" = no ] || set -- "$@" --xattr ".$QM_KIT/QuellmarkRS" "$QM_QUARANTINE" "$quarantine_value"
  [ "$quarantine_plist" = no ] ||
    set -- "$@" --xattr ".$QM_KIT/QuellmarkRS.plist" "$QM_QUARANTINE" "$quarantine_value"
  python3 "$here/pkgparts.py" payload "$work/root" "$flat/Payload" "$@"
  python3 "$here/pkgparts.py" bom "$work/root" "$flat/Bom" "$@"
  python3 "$here/pkgparts.py" payload "$work/scripts" "$flat/Scripts" --mtime "$when"
  python3 "$here/pkgparts.py" package-info "$work/root" "$identifier" "$version" \
    preinstall postinstall "$@" >"$flat/PackageInfo"
  distribution "$work/flat/Distribution" "$component"
  chmod 0644 "$flat"/* "$work/flat/Distribution"
  chmod 0755 "$flat"
  python3 "$here/pkgparts.py" xar "$work/component.pkg" "$flat" Bom PackageInfo Payload Scripts \
    --time "$when"
  python3 "$here/pkgparts.py" xar "$work/product.pkg" "$work/flat" Distribution "$component" \
    "$component/Bom" "$component/PackageInfo" "$component/Payload" "$component/Scripts" \
    --time "$when"
  deliver "$work/component.pkg" "$work/product.pkg"
  say_built
  printf '%s\n' "unsigned, by the kit's own writer: for tests, or sign it on a Mac: productsign --sign 'Developer ID Installer: TEAM (ID)' '$out/QuellmarkRS-$version.pkg' SIGNED.pkg"
  exit 0
fi

if [ "$unsigned" = yes ]; then
  set --
else
  set -- --sign "$installer_identity" --timestamp
fi
# pkgbuild drops extended attributes unless told to keep them.
[ "$quarantine$quarantine_plist" = nono ] || set -- "$@" --preserve-xattr
mkdir "$work/component"
pkgbuild --root "$work/root" --scripts "$work/scripts" --identifier "$identifier" \
  --version "$version" --install-location / --ownership recommended \
  "$@" "$work/component/QuellmarkRS-component.pkg"
distribution "$work/Distribution" QuellmarkRS-component.pkg
productbuild --distribution "$work/Distribution" --package-path "$work/component" \
  "$@" "$work/product.pkg"
deliver "$work/component/QuellmarkRS-component.pkg" "$work/product.pkg"
say_built
if [ "$unsigned" = yes ]; then
  printf '%s\n' "unsigned: for tests only"
else
  printf '%s\n' "notarise it: xcrun notarytool submit '$out/QuellmarkRS-$version.pkg' --keychain-profile PROFILE --wait"
fi
