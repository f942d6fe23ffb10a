#!/bin/bash
# The first process of a case's namespaces: builds the root and runs the case
# in it. Its mounts live in the private mount namespace and vanish with it.
#
# The root looks like macOS where the tool and the kit look (see the
# personality below, and each stand-in's header for what it imitates).
set -euo pipefail
case_dir=$1
root=$case_dir/mnt/root
upper=$case_dir/mnt/upper
mkdir -p "$root" "$upper"
mount -t tmpfs -o mode=0755 qm-upper "$upper"
mkdir "$upper/root" "$upper/work" "$upper/var" "$upper/var-work"
# The macOS layer (layer.sh): tests/e2e/run builds one for all its cases; a
# case run alone builds its own. Copied into the case's own file system: a
# layer under the machine's root, on the same file system, would overlap the
# root it lies over, which overlayfs refuses.
layer=$upper/layer
if [[ -n ${QM_SANDBOX_LAYER:-} ]]; then
  cp -a "$QM_SANDBOX_LAYER" "$layer"
else
  mkdir "$layer"
  bash "$QM_HARNESS/sandbox/layer.sh" "$layer"
fi

# Every mount of the case in one table, mounted in its order by one process:
# on a virtual machine a process started costs more than the mount it makes.
# The mount points are in the layer. Paths are written as fstab(5) reads
# them: spaces, tabs and backslashes in octal.
entries=()
fstab_escape() {
  local field=${2//\\/\\134}
  field=${field// /\\040}
  printf -v "$1" '%s' "${field//$'\t'/\\011}"
}
mount_entry() {
  local source target options
  fstab_escape source "$1"
  fstab_escape target "$2"
  fstab_escape options "$4"
  entries+=("$source $target $3 $options 0 0")
}
bind_entry() { mount_entry "$1" "$2" none "bind${3:+,$3}"; }
mount_entry qm-root "$root" overlay "lowerdir=$layer/root:/,upperdir=$upper/root,workdir=$upper/work"
mount_entry qm-var "$root/private/var" overlay \
  "lowerdir=$layer/var:/var,upperdir=$upper/var,workdir=$upper/var-work"
mount_entry proc "$root/proc" proc defaults
mount_entry qm-tmp "$root/private/tmp" tmpfs mode=1777
for node in null zero full random urandom tty; do bind_entry "/dev/$node" "$root/dev/$node"; done
# Terminals of the sandbox's own, for the cases that run the tool on one.
mount_entry qm-pts "$root/dev/pts" devpts newinstance,ptmxmode=0666,mode=0620
# The checkout may live anywhere, on any file system: bind what the case
# needs. The life script (tests/host) runs on a Mac and in here alike.
bind_entry "$QM_HARNESS" "$root/opt/qm/harness" ro
bind_entry "$QM_HARNESS/../host" "$root/opt/qm/host" ro
bind_entry "$QM_HARNESS/../../packaging" "$root/opt/qm/packaging" ro
bind_entry "$case_dir/out" "$root/out"
# The packages this run has built (case-lib.sh's make_package), shared by its
# cases.
[[ -z ${QM_PACKAGES:-} ]] || bind_entry "$QM_PACKAGES" "$root/opt/qm/packages"
# The kits of earlier commits (kits.sh), each a packaging/ folder.
[[ -z ${QM_KITS:-} ]] || bind_entry "$QM_KITS" "$root/opt/qm/kits" ro
bind_entry "$case_dir/case.sh" "$root/opt/qm/case.sh" ro
bind_entry "$QM_TOOL" "$root/usr/local/bin/quellmark-daemon-setup"
bind_entry "$QM_DAEMON" "$root/opt/qm/bin/QuellmarkRS"
bind_entry "$QM_CANDIDATES" "$root/opt/qm/bin/candidate_names"
[[ -z ${QM_SHIM:-} ]] || bind_entry "$QM_SHIM" "$root/opt/qm/lib/libqm_mac_calls.so"
# The fault points' allocation-failure shim, loaded only where a point asks,
# and the build without sanitizers that it is loaded into.
[[ -z ${QM_ALLOC_SHIM:-} ]] || bind_entry "$QM_ALLOC_SHIM" "$root/opt/qm/lib/libqm_alloc_fail.so"
[[ -z ${QM_ALLOC_TOOL:-} ]] ||
  bind_entry "$QM_ALLOC_TOOL" "$root/opt/qm/lib/quellmark-daemon-setup.plain"
printf '%s\n' "${entries[@]}" >"$case_dir/mnt/fstab"
mount --all --fstab "$case_dir/mnt/fstab"
preload=
[[ -z ${QM_SHIM:-} ]] || preload=/opt/qm/lib/libqm_mac_calls.so

# The preload shim is named once inside the root: chroot itself is the
# machine's program.
in_root() {
  env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C \
    ASAN_OPTIONS=verify_asan_link_order=0 chroot "$root" /usr/bin/env "LD_PRELOAD=$preload" "$@"
}

# launchd: the system domain's supervisor, up before the case starts. Its
# socket is looked for through /run: /var/run is an absolute link to it.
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
