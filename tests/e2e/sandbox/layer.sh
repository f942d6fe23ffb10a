#!/bin/bash
# Builds the layer that makes a sandbox's root look like macOS where the tool
# and the kit look, once for many sandboxes: each case lays it read-only over
# the machine's root (inside.sh), so that a case starts with a few mounts and
# no copying. Linux only; run as root, so that owners come out as on a Mac.
#
#   sandbox/layer.sh DIR    DIR/root lies over /, DIR/var over /var
#
# Needs QM_HARNESS (tests/e2e) and QM_STANDIN_BIN (the compiled stand-ins:
# bsd-programs, launchctl-client, plistbuddy; tests/e2e/run). The layer holds copies of the stand-ins: one
# built before a stand-in changed goes on imitating the old one, so
# tests/e2e/run builds a fresh one for each run.
set -euo pipefail
layer=$1
: "${QM_HARNESS:?}" "${QM_STANDIN_BIN:?}"
standins=$QM_HARNESS/standins
root=$layer/root
var=$layer/var

umask 022
# The layer's folders merge with the machine's: a machine with any of them
# (a Linux machine has none) would show a case what it holds.
for path in /Library /Users /private /etc/qm-launchd /etc/qm-standins /etc/qm-installer \
  /var/db/receipts /var/log/qm /var/folders /run/qm-launchd /opt/qm; do
  [[ ! -e $path ]] || { echo "sandbox: $path exists on this machine; a sandbox would see it" >&2; exit 125; }
done
for program in /usr/bin/python3 /usr/bin/killall /bin/bash /bin/mkdir /bin/cp /bin/chmod /bin/rm \
  /usr/bin/grep /usr/bin/ps; do
  [[ -x $program ]] || { echo "sandbox: $program is missing on this machine" >&2; exit 125; }
done

# The places that a case binds the checkout's files onto, and the mount
# points of the sandbox's own /private/tmp, /private/var and /dev.
mkdir -p "$root/private/tmp" "$root/private/var" "$root/opt/qm/harness" "$root/opt/qm/host" \
  "$root/opt/qm/packaging" "$root/opt/qm/packages" "$root/opt/qm/kits" "$root/opt/qm/bin" "$root/opt/qm/lib" "$root/out" \
  "$root/usr/local/bin" \
  "$root/dev/pts" "$root/run/qm-launchd" "$root/usr/libexec" "$root/usr/lib/qm-gnu" \
  "$root/usr/sbin" "$root/usr/bin"
touch "$root/opt/qm/case.sh" "$root/usr/local/bin/quellmark-daemon-setup" \
  "$root/opt/qm/bin/QuellmarkRS" "$root/opt/qm/bin/candidate_names" \
  "$root/opt/qm/lib/libqm_mac_calls.so" "$root/opt/qm/lib/libqm_alloc_fail.so" \
  "$root/opt/qm/lib/quellmark-daemon-setup.plain" \
  "$root/dev/null" "$root/dev/zero" "$root/dev/full" "$root/dev/random" "$root/dev/urandom" \
  "$root/dev/tty"
# /tmp and /var are links into /private, as on a Mac: a link in the layer
# hides the machine's folder of the same name. /var/run is an absolute link
# to /run, the sandbox's own.
ln -s private/tmp "$root/tmp"
ln -s private/var "$root/var"
ln -s pts/ptmx "$root/dev/ptmx"
ln -s /proc/self/fd "$root/dev/fd"
ln -s /proc/self/fd/0 "$root/dev/stdin"
ln -s /proc/self/fd/1 "$root/dev/stdout"
ln -s /proc/self/fd/2 "$root/dev/stderr"

# A Mac's /Library/Application Support is there before any package; the
# stand-ins' settings folders start empty.
mkdir -p "$root/Library/LaunchDaemons" "$root/Library/Application Support" "$root/etc/qm-launchd" \
  "$root/etc/qm-standins" "$root/etc/qm-installer"
ln -s /usr/bin/chown "$root/usr/sbin/chown"
install -m 0755 "$standins/launchctl" "$root/usr/bin/launchctl"
install -m 0755 "$standins/installer" "$root/usr/sbin/installer"
install -m 0755 "$standins/pkgutil" "$root/usr/sbin/pkgutil"
install -m 0755 "$standins/sudo" "$root/usr/bin/sudo"
install -m 0755 "$standins/xattr" "$root/usr/bin/xattr"
install -m 0755 "$standins/sw_vers" "$root/usr/bin/sw_vers"
install -m 0755 "$QM_STANDIN_BIN/plistbuddy" "$root/usr/libexec/PlistBuddy"
install -m 0755 "$QM_STANDIN_BIN/launchctl-client" "$root/opt/qm/lib/launchctl-client"
# The BSD programs, one program under six names (links: a case copies the
# layer, cp -a keeps them); the GNU ones are kept for the forms the stand-in
# hands on.
install -m 0755 "$QM_STANDIN_BIN/bsd-programs" "$root/usr/lib/qm-gnu/bsd-programs"
for program in cp mkdir chmod chown rm killall; do
  cp -p "/usr/bin/$program" "$root/usr/lib/qm-gnu/$program"
  ln "$root/usr/lib/qm-gnu/bsd-programs" "$root/usr/bin/$program"
done
# ps is /bin/ps, as on a Mac; procps is kept for the stand-in and the harness.
cp -p /usr/bin/ps "$root/usr/lib/qm-gnu/ps"
install -m 0755 "$standins/ps" "$root/usr/bin/ps"
# /bin/sh is bash in POSIX mode with xpg_echo on, as Apple builds it: echo
# reads backslash escapes and takes no options.
install -m 0755 "$standins/sh" "$root/usr/bin/sh"
# Group 0 is "wheel", group 20 "staff" and group 80 "admin", as on macOS, so
# that root:wheel reads as it does there; a console user with a home in
# /Users, and an administrator's account (the admin group) that has not
# used sudo.
{
  sed -e '/^wheel:/d' -e '/^staff:/d' -e '/^admin:/d' -e '/^[^:]*:[^:]*:80:/d' \
    -e 's/^root:\([^:]*\):0:/wheel:\1:0:/' -e 's/^[^:]*:\([^:]*\):20:/staff:\1:20:/' /etc/group
  echo 'admin:x:80:qmadmin'
} >"$root/etc/group"
{
  cat /etc/passwd
  echo 'qmuser:x:501:20:Quellmark User:/Users/qmuser:/bin/bash'
  echo 'qmadmin:x:502:20:Quellmark Administrator:/Users/qmadmin:/bin/bash'
} >"$root/etc/passwd"
chmod 0644 "$root/etc/group" "$root/etc/passwd"
mkdir -p "$root/Users/qmuser" "$root/Users/qmadmin"
chown 501:20 "$root/Users/qmuser"
chown 502:20 "$root/Users/qmadmin"

# /var: root's home, the sandbox's logs, and the per-user temporary folders
# under /var/folders with a Mac's owners and modes: root's, and the console
# user's.
folders=$var/folders
mkdir -p "$var/root" "$var/log/qm" "$folders/zz/zyxvpxvq6csfxvn_n0000000000000/T" \
  "$folders/qm/qm5d8rq14hv0cq3y8ggnlpj40000gn/T"
chmod 0755 "$folders" "$folders/zz" "$folders/qm" "$folders/zz/zyxvpxvq6csfxvn_n0000000000000" \
  "$folders/qm/qm5d8rq14hv0cq3y8ggnlpj40000gn"
chmod 0700 "$folders/zz/zyxvpxvq6csfxvn_n0000000000000/T" \
  "$folders/qm/qm5d8rq14hv0cq3y8ggnlpj40000gn/T"
chown -R 501:20 "$folders/qm/qm5d8rq14hv0cq3y8ggnlpj40000gn"
chmod 0755 "$layer" "$root" "$var"
