#!/bin/bash
# The first process of a case's namespaces: builds the root and runs the case
# in it. Its mounts live in the private mount namespace and vanish with it.
set -euo pipefail
case_dir=$1
root=$case_dir/mnt/root
layer=$case_dir/mnt/layer
mkdir -p "$root" "$layer"

mount -t tmpfs -o mode=0755 qm-layer "$layer"
mkdir "$layer/upper" "$layer/work"
mount -t overlay qm-root -o "lowerdir=/,upperdir=$layer/upper,workdir=$layer/work" "$root"
mount -t proc proc "$root/proc"
mount -t tmpfs -o mode=1777 qm-tmp "$root/tmp"
mount -t tmpfs -o mode=0755 qm-dev "$root/dev"
for node in null zero full random urandom; do
  touch "$root/dev/$node"
  mount --bind "/dev/$node" "$root/dev/$node"
done
# Terminals of the sandbox's own, for the cases that run the tool on one.
mkdir "$root/dev/pts"
mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 qm-pts "$root/dev/pts"
ln -s pts/ptmx "$root/dev/ptmx"
ln -s /proc/self/fd "$root/dev/fd"
ln -s /proc/self/fd/0 "$root/dev/stdin"
ln -s /proc/self/fd/1 "$root/dev/stdout"
ln -s /proc/self/fd/2 "$root/dev/stderr"

# The checkout may live anywhere, on any file system: bind what the case needs.
bind_file() {
  mkdir -p "$(dirname "$2")"
  touch "$2"
  mount --bind "$1" "$2"
}
mkdir -p "$root/opt/qm/harness" "$root/out"
mount --bind "$QM_HARNESS" "$root/opt/qm/harness"
mount -o remount,bind,ro "$root/opt/qm/harness"
mkdir -p "$root/opt/qm/packaging"
mount --bind "$QM_HARNESS/../../packaging" "$root/opt/qm/packaging"
mount -o remount,bind,ro "$root/opt/qm/packaging"
mount --bind "$case_dir/out" "$root/out"
bind_file "$QM_TOOL" "$root/usr/local/bin/quellmark-daemon-setup"
bind_file "$QM_DAEMON" "$root/opt/qm/bin/QuellmarkRS"
bind_file "$QM_CANDIDATES" "$root/opt/qm/bin/candidate_names"
cp "$case_dir/case.sh" "$root/opt/qm/case.sh"

# macOS where the tool looks.
rm -rf "$root/Library" "$root/var/db/receipts" "$root/etc/qm-launchd" "$root/etc/qm-standins" "$root/var/log/qm" \
  "$root/run/qm-launchd"
mkdir -p "$root/Library/LaunchDaemons" "$root/etc/qm-launchd" "$root/etc/qm-standins" \
  "$root/var/log/qm"
ln -sfn /usr/bin/chown "$root/usr/sbin/chown"
install -m 0755 "$QM_HARNESS/standins/launchctl" "$root/usr/bin/launchctl"
install -m 0755 "$QM_HARNESS/standins/ps" "$root/usr/local/bin/ps"
install -m 0755 "$QM_HARNESS/standins/installer" "$root/usr/sbin/installer"
install -m 0755 "$QM_HARNESS/standins/pkgutil" "$root/usr/sbin/pkgutil"
mkdir -p "$root/usr/libexec"
install -m 0755 "$QM_HARNESS/standins/PlistBuddy" "$root/usr/libexec/PlistBuddy"
# Group 0 is "wheel", as on macOS, so that root:wheel reads as it does there.
sed -i -e '/^wheel:/d' -e 's/^root:\([^:]*\):0:/wheel:\1:0:/' "$root/etc/group"
for program in /usr/bin/python3 /usr/bin/killall /bin/sh /bin/mkdir /bin/cp /bin/chmod /bin/rm /usr/bin/grep; do
  [[ -x $root$program ]] || { echo "sandbox: $program is missing on this machine" >&2; exit 125; }
done

in_root() {
  env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C \
    chroot "$root" "$@"
}

# launchd: the system domain's supervisor, up before the case starts. Its
# socket is looked for through /run: /var/run is an absolute link to it.
mkdir -p "$root/run/qm-launchd"
in_root /usr/bin/python3 /opt/qm/harness/standins/launchd.py </dev/null >/dev/null \
  2>"$root/var/log/qm/launchd.log" &
for ((i = 0; i < 500; i++)); do
  [[ -S $root/run/qm-launchd/socket ]] && break
  sleep 0.01
done
if [[ ! -S $root/run/qm-launchd/socket ]]; then
  echo "sandbox: launchd did not start" >&2
  cat "$root/var/log/qm/launchd.log" >&2
  exit 1
fi

status=0
in_root /bin/bash -c 'cd / && . /opt/qm/harness/sandbox/case-lib.sh && . /opt/qm/case.sh' ||
  status=$?
cp "$root/var/log/qm/calls.log" "$case_dir/out/calls.log" 2>/dev/null || : >"$case_dir/out/calls.log"
exit "$status"
