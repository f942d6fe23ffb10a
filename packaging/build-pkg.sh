#!/bin/sh
# Builds the installer package of the Quellmark Remote Service daemon: a
# component package and the product archive that holds it. On a Mac, pkgbuild
# and productbuild make them, signed, ready for notarisation. Elsewhere (a
# Linux CI runner), or on a Mac with --writer own, the kit's own writer makes
# the same unsigned archive from the same inputs (flatpkg.py beside this
# script, with libarchive's bsdtar for the xar): for tests, or to be signed on
# a Mac with productsign. Its binaries keep the signatures they were built with.
#
#   packaging/build-pkg.sh --identifier ID --version VERSION \
#     --app-identity "Developer ID Application: TEAM (ID)" \
#     --installer-identity "Developer ID Installer: TEAM (ID)" \
#     --tool build/macos-release/quellmark-daemon-setup \
#     --plist PATH/QuellmarkRS.plist --daemon PATH/QuellmarkRS --out DIR \
#     [--ready-check PATH] [--setting NAME=VALUE]... [--entitlements FILE] \
#     [--payload-extra DIR]
#   packaging/build-pkg.sh --unsigned [--quarantine-daemon] [--quarantine-plist] \
#     [--writer own] \
#     --identifier ID --version VERSION --tool ... --plist ... --daemon ... \
#     --out DIR [--ready-check PATH] [--setting NAME=VALUE]... \
#     [--payload-extra DIR]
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
#   --identifier           the package identifier, such as com.quellmark.remoteservice;
#                          also what the uninstaller makes pkgutil forget
#   --version              the package version, such as 2.1.0
#   --app-identity         the code-signing identity for the tool, and for the
#                          daemon where it has no signature of its own
#   --installer-identity   the identity that signs both packages
#   --tool                 a release build of quellmark-daemon-setup
#   --plist, --daemon      the daemon's property list and executable
#   --ready-check PATH     optional: the product's own test that the service
#                          answers, run by postinstall after an install (exit
#                          0 when it does); a version whose check does not
#                          pass within the health window is rolled back
#   --setting NAME=VALUE   optional, repeatable: one of the kit's settings
#                          (QM_POSTINSTALL_WAIT, QM_POSTINSTALL_SETTLE,
#                          QM_READY_WAIT, QM_BOOTSTRAP_TRIES, QM_BACKOFF,
#                          QM_BACKOFF_MAX, QM_KIT_WAIT: README "Upgrades that
#                          keep the Mac reachable"), a whole number, written
#                          into the package: the Installer gives the kit's
#                          scripts a fresh environment, so a value set there
#                          never reaches them
#   --entitlements FILE    optional, not with --unsigned: sign the daemon anew
#                          with the app identity and these entitlements. Without
#                          it a daemon that carries a signature of its own (not
#                          the linker's ad hoc one) keeps it, entitlements and
#                          all, and only an unsigned one is signed here
#   --payload-extra DIR    optional: files the daemon needs (its configuration:
#                          the example property list starts it with -c
#                          ".../Quellmark/rs.conf"), laid as DIR holds them
#                          under /Library/Application Support/Quellmark, beside
#                          the kit's folder, root:wheel, files 644 and folders
#                          755; the uninstall removes them. DIR may not hold
#                          DaemonSetup or Upgrade (the kit's), nor anything but
#                          files and folders
#   --out                  where the packages go: DIR/QuellmarkRS-component.pkg
#                          and DIR/QuellmarkRS-VERSION.pkg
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
# (status also holds the functions the kit's scripts share), the property
# list, the executable, the ready-check, the package identifier, the daemon's
# label, the version, the settings and the list of the extra files;
# preinstall and postinstall, with copies of the tool and of status, the
# daemon's label and the version, are the package's scripts.
set -eu
umask 022

usage() {
  sed -n '2,/^set -eu/p' "$0" | sed -e '/^set -eu/d' -e 's/^# \{0,1\}//' >&2
  exit 64
}

die() {
  printf 'build-pkg.sh: %s\n' "$*" >&2
  exit 1
}

here=$(CDPATH='' cd -- "$(dirname -- "$0")" && pwd)
# The kit's own functions: its paths, its settings and its check of a
# property list, the one postinstall makes before an upgrade stops anything.
qm_me=build-pkg.sh
# shellcheck source=packaging/status
QM_STATUS_LIBRARY=1 . "$here/status"
set -eu
# The settings the kit reads, as status names them.
known_settings=$(sed -n '/^QM_SETTINGS="/,/"$/p' "$here/status" | tr -d '"' |
  sed 's/^QM_SETTINGS=//' | tr ' ' '\n' | sed -n 's/^\(QM_[A-Z_]*\)=.*/\1/p')
[ -n "$known_settings" ] || die "no settings found in $here/status"
settings=''

identifier='' version='' app_identity='' installer_identity=''
tool='' plist='' daemon='' out='' ready_check='' unsigned=no quarantine=no quarantine_plist=no
entitlements='' payload_extra='' writer=''
while [ $# -gt 0 ]; do
  case $1 in
    --unsigned | --quarantine-daemon | --quarantine-plist)
      case $1 in
        --unsigned) unsigned=yes ;;
        --quarantine-daemon) quarantine=yes ;;
        *) quarantine_plist=yes ;;
      esac
      shift
      continue
      ;;
  esac
  [ $# -ge 2 ] || usage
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
    --writer) [ "$2" = own ] || usage; writer=own ;;
    --setting)
      name=${2%%=*} value=${2#*=}
      [ "$name" != "$2" ] || die "--setting $2: NAME=VALUE"
      printf '%s\n' "$known_settings" | grep -qx -- "$name" ||
        die "--setting $2: $name is not a setting of the kit; the settings are: $(printf '%s' "$known_settings" | tr '\n' ' ' | sed 's/ $//')"
      case $value in
        '' | *[!0-9]*) die "--setting $2: the value is not a whole number" ;;
      esac
      settings="$settings$name=$value
"
      ;;
    *) usage ;;
  esac
  shift 2
done
for value in "$identifier" "$version" "$tool" "$plist" "$daemon" "$out"; do
  [ -n "$value" ] || usage
done
[ "$quarantine$quarantine_plist" = nono ] || [ "$unsigned" = yes ] || usage
if [ "$unsigned" = yes ]; then
  [ -z "$app_identity$installer_identity" ] || usage
else
  if [ -z "$app_identity" ] || [ -z "$installer_identity" ]; then usage; fi
fi
[ -z "$entitlements" ] || [ "$unsigned" = no ] || usage
[ -z "$entitlements" ] || [ -f "$entitlements" ] || die "$entitlements: no such file"
if [ "$(uname -s)" != Darwin ]; then
  [ "$unsigned" = yes ] ||
    die "signing needs a Mac (pkgbuild, productbuild, codesign): build with --unsigned here, sign it with productsign on a Mac"
  writer=own
fi
[ "$writer" != own ] || [ "$unsigned" = yes ] || usage
when=${SOURCE_DATE_EPOCH:-$(date +%s)}
case $when in
  '' | *[!0-9]*) die "SOURCE_DATE_EPOCH=$when: not a number of seconds" ;;
esac

# The property-list reader the kit's check uses: PlistBuddy on a Mac,
# elsewhere plistlib, for the same questions ("Print :KEY").
if [ ! -x "$qm_plistbuddy" ]; then
  command -v python3 >/dev/null 2>&1 ||
    die "checking $plist needs /usr/libexec/PlistBuddy or python3"
  flat_plistbuddy() {
    [ "$1" = -c ] && python3 "$here/flatpkg.py" plist-print "$3" "${2#Print :}"
  }
  qm_plistbuddy=flat_plistbuddy
fi

# check_inputs: the property list as postinstall checks it (qm_check_plist),
# and the keys the kit relies on beyond it; the daemon as launchd would run it.
check_inputs() {
  [ -f "$plist" ] || die "$plist: no such file"
  qm_check_plist "$plist" || die "$qm_failure"
  label=$qm_l
  for key in RunAtLoad KeepAlive; do
    "$qm_plistbuddy" -c "Print :$key" "$plist" >/dev/null 2>&1 || die "$plist has no $key"
  done
  "$qm_plistbuddy" -c 'Print :AssociatedBundleIdentifiers' "$plist" >/dev/null 2>&1 ||
    printf '%s\n' "build-pkg.sh: warning: $plist has no AssociatedBundleIdentifiers; macOS 13 and later will show the bare executable under Login Items" >&2
  { [ -f "$daemon" ] && [ -x "$daemon" ]; } || die "$daemon is missing or not executable"
  ! qm_quarantined "$daemon" ||
    die "$daemon carries the $QM_QUARANTINE attribute, so launchd would refuse to run it"
  [ -z "$ready_check" ] || { [ -f "$ready_check" ] && [ -x "$ready_check" ]; } ||
    die "$ready_check is missing or not executable"
  [ -z "$payload_extra" ] || check_payload_extra
}

# check_payload_extra: the extra files go beside the kit's folder, under the
# vendor's, as regular files and folders; none may take the place of the
# kit's folder, the kept version's, or a file the kit writes.
check_payload_extra() {
  [ -d "$payload_extra" ] || die "--payload-extra $payload_extra: not a folder"
  for name in DaemonSetup Upgrade; do
    if [ -e "$payload_extra/$name" ] || [ -L "$payload_extra/$name" ]; then
      die "--payload-extra $payload_extra: $name is the kit's own, under $vendor"
    fi
  done
  odd=$(find "$payload_extra" -mindepth 1 ! -type f ! -type d | head -n 1)
  [ -z "$odd" ] || die "--payload-extra $payload_extra: $odd is neither a file nor a folder"
}
vendor=$(dirname "$QM_KIT")
check_inputs
[ "$writer" != own ] || command -v bsdtar >/dev/null 2>&1 ||
  die "the own writer needs bsdtar (libarchive; Debian's libarchive-tools)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
kit="$work/root$QM_KIT"
mkdir -p "$kit" "$work/scripts" "$out"
# The folders above the kit's, as a Mac has them.
(cd "$work/root" && find . -type d -exec chmod 0755 {} +)

install -m 0755 "$tool" "$kit/quellmark-daemon-setup"
install -m 0755 "$daemon" "$kit/QuellmarkRS"
install -m 0644 "$plist" "$kit/QuellmarkRS.plist"
install -m 0755 "$here/uninstall" "$here/status" "$here/rollback" "$kit/"
[ -z "$ready_check" ] || install -m 0755 "$ready_check" "$kit/ready-check"
printf '%s\n' "$identifier" >"$kit/package-id"
# The label, which status still finds by it when the property lists are gone.
printf '%s\n' "$label" >"$kit/daemon-label"
# The version of the files in place, which status reports even where the
# receipt says another (the Installer writes it only after postinstall).
printf '%s\n' "$version" >"$kit/version"
# The extra files, beside the kit's folder; their list, in it, is what the
# uninstall removes of them.
if [ -n "$payload_extra" ]; then
  (cd "$payload_extra" && find . -mindepth 1 -type f) | sed "s|^\.|$vendor|" | sort >"$kit/payload-extra"
  chmod 0644 "$kit/payload-extra"
  (cd "$payload_extra" && find . -mindepth 1 | sort) | while IFS= read -r entry; do
    target="$work/root$vendor/${entry#./}"
    if [ -d "$payload_extra/$entry" ]; then
      mkdir -p "$target" && chmod 0755 "$target"
    else
      install -m 0644 "$payload_extra/$entry" "$target"
    fi
  done
fi
# The settings, beside the payload's scripts and the package's alike.
if [ -n "$settings" ]; then
  printf '%s' "$settings" >"$kit/settings"
  chmod 0644 "$kit/settings"
fi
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
install -m 0755 "$here/preinstall" "$here/postinstall" "$work/scripts/"
install -m 0755 "$here/status" "$work/scripts/status"
printf '%s\n' "$label" >"$work/scripts/daemon-label"
printf '%s\n' "$version" >"$work/scripts/version"
[ -z "$settings" ] || install -m 0644 "$kit/settings" "$work/scripts/settings"
cp -p "$kit/quellmark-daemon-setup" "$work/scripts/quellmark-daemon-setup"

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
  python3 "$here/flatpkg.py" payload "$work/root" "$flat/Payload" "$@"
  python3 "$here/flatpkg.py" bom "$work/root" "$flat/Bom" "$@"
  python3 "$here/flatpkg.py" payload "$work/scripts" "$flat/Scripts" --mtime "$when"
  python3 "$here/flatpkg.py" package-info "$work/root" "$identifier" "$version" \
    preinstall postinstall "$@" >"$flat/PackageInfo"
  python3 "$here/flatpkg.py" distribution "$work/root" "$identifier" "$version" \
    "$component" >"$work/flat/Distribution"
  chmod 0644 "$flat"/* "$work/flat/Distribution"
  chmod 0755 "$flat"
  python3 "$here/flatpkg.py" xar "$work/component.pkg" "$flat" Bom PackageInfo Payload Scripts \
    --time "$when"
  python3 "$here/flatpkg.py" xar "$work/product.pkg" "$work/flat" Distribution "$component" \
    "$component/Bom" "$component/PackageInfo" "$component/Payload" "$component/Scripts" \
    --time "$when"
  mv "$work/component.pkg" "$out/$component"
  mv "$work/product.pkg" "$out/QuellmarkRS-$version.pkg"
  printf '%s\n' "built $out/QuellmarkRS-$version.pkg"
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
pkgbuild --root "$work/root" --scripts "$work/scripts" --identifier "$identifier" \
  --version "$version" --install-location / --ownership recommended \
  "$@" "$out/QuellmarkRS-component.pkg"
productbuild --package "$out/QuellmarkRS-component.pkg" --identifier "$identifier" \
  --version "$version" "$@" "$out/QuellmarkRS-$version.pkg"
printf '%s\n' "built $out/QuellmarkRS-$version.pkg"
if [ "$unsigned" = yes ]; then
  printf '%s\n' "unsigned: for tests only"
else
  printf '%s\n' "notarise it: xcrun notarytool submit '$out/QuellmarkRS-$version.pkg' --keychain-profile PROFILE --wait"
fi
