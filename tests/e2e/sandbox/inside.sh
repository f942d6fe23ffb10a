#!/bin/bash
# The first process of a case's namespaces: builds the root and runs the case
# in it. Its mounts live in the private mount namespace and vanish with it.
#
# The root looks like macOS where the tool and the kit look (see the
# personality below, and each stand-in's header for what it imitates).
set -euo pipefail
case_dir=$1
root=$case_dir/mnt/root
layer=$case_dir/mnt/layer
mkdir -p "$root" "$layer"

mount -t tmpfs -o mode=0755 qm-layer "$layer"
mkdir "$layer/upper" "$layer/work" "$layer/var-upper" "$layer/var-work"
# /tmp and /var are links into /private, as on a Mac: a link in the upper
# layer hides the machine's folder of the same name.
mkdir "$layer/upper/private"
ln -s private/tmp "$layer/upper/tmp"
ln -s private/var "$layer/upper/var"
mount -t overlay qm-root -o "lowerdir=/,upperdir=$layer/upper,workdir=$layer/work" "$root"
mkdir "$root/private/tmp" "$root/private/var"
mount -t overlay qm-var -o "lowerdir=/var,upperdir=$layer/var-upper,workdir=$layer/var-work" \
  "$root/private/var"
mount -t proc proc "$root/proc"
mount -t tmpfs -o mode=1777 qm-tmp "$root/private/tmp"
mount -t tmpfs -o mode=0755 qm-dev "$root/dev"
for node in null zero full random urandom tty; do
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
# The life script (tests/host), which runs on a Mac and in here alike.
mkdir -p "$root/opt/qm/host"
mount --bind "$QM_HARNESS/../host" "$root/opt/qm/host"
mount -o remount,bind,ro "$root/opt/qm/host"
mkdir -p "$root/opt/qm/packaging"
mount --bind "$QM_HARNESS/../../packaging" "$root/opt/qm/packaging"
mount -o remount,bind,ro "$root/opt/qm/packaging"
mount --bind "$case_dir/out" "$root/out"
bind_file "$QM_TOOL" "$root/usr/local/bin/quellmark-daemon-setup"
bind_file "$QM_DAEMON" "$root/opt/qm/bin/QuellmarkRS"
bind_file "$QM_CANDIDATES" "$root/opt/qm/bin/candidate_names"
preload=
if [[ -n ${QM_SHIM:-} ]]; then
  bind_file "$QM_SHIM" "$root/opt/qm/lib/libqm_mac_calls.so"
  preload=/opt/qm/lib/libqm_mac_calls.so
fi
# The fault points' allocation-failure shim, loaded only where a point asks,
# and the build without sanitizers that it is loaded into.
[[ -z ${QM_ALLOC_SHIM:-} ]] || bind_file "$QM_ALLOC_SHIM" "$root/opt/qm/lib/libqm_alloc_fail.so"
[[ -z ${QM_ALLOC_TOOL:-} ]] || bind_file "$QM_ALLOC_TOOL" "$root/opt/qm/lib/quellmark-daemon-setup.plain"
cp "$case_dir/case.sh" "$root/opt/qm/case.sh"

# macOS where the tool looks. Paths below are spelt through $root/private
# where a link would lead out of the sandbox: /var/run is an absolute link.
rm -rf "$root/Library" "$root/private/var/db/receipts" "$root/etc/qm-launchd" \
  "$root/etc/qm-standins" "$root/private/var/log/qm" "$root/run/qm-launchd"
# A Mac's /Library/Application Support is there before any package.
mkdir -p "$root/Library/LaunchDaemons" "$root/Library/Application Support" "$root/etc/qm-launchd" "$root/etc/qm-standins" \
  "$root/private/var/log/qm" "$root/etc/qm-installer"
ln -sfn /usr/bin/chown "$root/usr/sbin/chown"
install -m 0755 "$QM_HARNESS/standins/launchctl" "$root/usr/bin/launchctl"
install -m 0755 "$QM_HARNESS/standins/installer" "$root/usr/sbin/installer"
install -m 0755 "$QM_HARNESS/standins/pkgutil" "$root/usr/sbin/pkgutil"
install -m 0755 "$QM_HARNESS/standins/sudo" "$root/usr/bin/sudo"
install -m 0755 "$QM_HARNESS/standins/xattr" "$root/usr/bin/xattr"
mkdir -p "$root/usr/libexec"
install -m 0755 "$QM_HARNESS/standins/PlistBuddy" "$root/usr/libexec/PlistBuddy"
for program in /usr/bin/python3 /usr/bin/killall /bin/bash /bin/mkdir /bin/cp /bin/chmod /bin/rm \
  /usr/bin/grep; do
  [[ -x $root$program ]] || { echo "sandbox: $program is missing on this machine" >&2; exit 125; }
done
# The BSD programs: the GNU ones are kept for the forms the stand-in hands on.
mkdir -p "$root/usr/lib/qm-gnu"
for program in cp mkdir chmod chown rm killall; do
  mv "$root/usr/bin/$program" "$root/usr/lib/qm-gnu/$program"
  install -m 0755 "$QM_HARNESS/standins/bsd.py" "$root/usr/bin/$program"
done
# ps is /bin/ps, as on a Mac; procps is kept for the stand-in and the harness.
mv "$root/usr/bin/ps" "$root/usr/lib/qm-gnu/ps"
install -m 0755 "$QM_HARNESS/standins/ps" "$root/usr/bin/ps"
# /bin/sh is bash in POSIX mode with xpg_echo on, as Apple builds it: echo
# reads backslash escapes and takes no options.
install -m 0755 "$QM_HARNESS/standins/sh" "$root/usr/bin/sh"
# Group 0 is "wheel" and group 20 "staff", as on macOS, so that root:wheel
# reads as it does there; a console user with a home in /Users.
sed -i -e '/^wheel:/d' -e '/^staff:/d' -e 's/^root:\([^:]*\):0:/wheel:\1:0:/' \
  -e 's/^[^:]*:\([^:]*\):20:/staff:\1:20:/' "$root/etc/group"
echo 'qmuser:x:501:20:Quellmark User:/Users/qmuser:/bin/bash' >>"$root/etc/passwd"
mkdir -p "$root/Users/qmuser" "$root/private/var/root"
chown 501:20 "$root/Users/qmuser"
# The per-user temporary folders under /var/folders, with a Mac's owners and
# modes: root's, and the console user's.
folders=$root/private/var/folders
mkdir -p "$folders/zz/zyxvpxvq6csfxvn_n0000000000000/T" "$folders/qm/qm5d8rq14hv0cq3y8ggnlpj40000gn/T"
chmod 0755 "$folders" "$folders/zz" "$folders/qm" "$folders/zz/zyxvpxvq6csfxvn_n0000000000000" \
  "$folders/qm/qm5d8rq14hv0cq3y8ggnlpj40000gn"
chmod 0700 "$folders/zz/zyxvpxvq6csfxvn_n0000000000000/T" \
  "$folders/qm/qm5d8rq14hv0cq3y8ggnlpj40000gn/T"
chown -R 501:20 "$folders/qm/qm5d8rq14hv0cq3y8ggnlpj40000gn"

# The preload shim is named once inside the root: chroot itself is the
# machine's program.
in_root() {
  env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C \
    ASAN_OPTIONS=verify_asan_link_order=0 chroot "$root" /usr/bin/env "LD_PRELOAD=$preload" "$@"
}

# launchd: the system domain's supervisor, up before the case starts. Its
# socket is looked for through /run: /var/run is an absolute link to it.
mkdir -p "$root/run/qm-launchd"
in_root /usr/bin/python3 /opt/qm/harness/standins/launchd.py </dev/null >/dev/null \
  2>"$root/private/var/log/qm/launchd.log" &
# A reboot (case-lib.sh) kills it and starts another: no word of it here.
disown
# Until its socket is there or it has died: a busy machine starts Python late.
launchd_pid=$!
until [[ -S $root/run/qm-launchd/socket ]] || ! kill -0 "$launchd_pid" 2>/dev/null; do
  sleep 0.01
done
if [[ ! -S $root/run/qm-launchd/socket ]]; then
  echo "sandbox: launchd did not start" >&2
  cat "$root/private/var/log/qm/launchd.log" >&2
  exit 1
fi

# Each command the case begins, its functions' included, is written to
# /out/.step, so that a case stopped at the sandbox's bound says where it hung
# (sandbox/run). By path, not through a descriptor kept open, which the
# tool's commands would inherit.
status=0
# shellcheck disable=SC2016 # expanded by the case's shell
in_root /bin/bash -c 'cd / && . /opt/qm/harness/sandbox/case-lib.sh &&
  set -o functrace && trap '\''printf "%s\n" "$BASH_COMMAND" >/out/.step 2>/dev/null || :'\'' DEBUG &&
  . /opt/qm/case.sh' || status=$?
: >"$case_dir/out/.done"
cp "$root/private/var/log/qm/calls.log" "$case_dir/out/calls.log" 2>/dev/null || : >"$case_dir/out/calls.log"
# The sandbox's logs (launchd's, the Installer's) outlive it, for the evidence
# of a failed case.
mkdir -p "$case_dir/var-log"
cp -a "$root/private/var/log/qm" "$case_dir/var-log/" 2>/dev/null || :
cp -a "$root/private/var/log/install.log" "$case_dir/var-log/" 2>/dev/null || :
exit "$status"
