# shellcheck shell=sh
# The kit's engine: the checks of a payload, the bring-up of a version and its
# health window, what a version laid and its reconciliation, the kept
# version, the journal, the recovery from a cut and the back-off. The
# package's preinstall and postinstall, and the kit's rollback and uninstall,
# source it after status's shared part (QM_STATUS_LIBRARY=1), whose paths and
# readers it uses:
#   QM_STATUS_LIBRARY=1 . "$here/status"
#   . "$here/libkit.sh"
# build-pkg.sh sources it too, for the settings' table and the checks it
# makes at build time. It defines functions and values only; a fleet tool
# that carries status needs none of it.

# The tool that installs and removes is qm_tool, which each script sets, after
# sourcing this file, to its own copy: the package's scripts to the one beside
# them, the kit's rollback and uninstall to the kit folder's. Nothing here
# takes it from the environment.

# The kit's format: which records it writes and how it reads them, named by
# the release that first wrote it. Every package lays it in the kit's folder
# as kit-format; a kit folder without one is read by qm_kit_format's rule.
QM_KIT_FORMAT=1.0.0
# The wait between SIGTERM and SIGKILL for a job that is stopped, where
# neither launchd's print nor the property list says: launchd-842's 20 s,
# longer than the 5 s a real Mac prints for a job without ExitTimeOut, so
# that a wait bounded by it is never too short.
QM_DEFAULT_EXIT_TIMEOUT=20

# qm_say MESSAGE: a line for the Installer log, or the terminal of a script
# run by hand, named by qm_me (none in the package's scripts: the Installer
# names the script on each line of its log).
qm_say() {
  printf '%s%s\n' "${qm_me:+$qm_me: }" "$*"
}

# qm_warn MESSAGE: a warning on standard error; the script goes on.
qm_warn() {
  printf '%s%s\n' "${qm_me:+$qm_me: }" "$*" >&2
}

# qm_die MESSAGE: says what failed, once, on standard error; exit 1.
qm_die() {
  qm_warn "$@"
  exit 1
}

qm_require_root() {
  [ "$(id -u)" -eq 0 ] || qm_die "run it as root (sudo)"
}

# qm_require_startup_volume VOLUME: the tool's paths are those of the running
# system, so the kit installs only on the startup volume.
qm_require_startup_volume() {
  [ "$1" = / ] ||
    qm_die "Quellmark Remote Service installs only on the startup volume, not on $1"
}

# qm_exit_timeout PLIST [LABEL]: how long launchd lets the job take to stop:
# what launchd itself says of the loaded job LABEL ("exit timeout = 5" in
# print: a real launchd's own default is 5 s), else the property list's
# ExitTimeOut, else launchd-842's default.
qm_exit_timeout() {
  qm_timeout=
  [ -z "${2:-}" ] || qm_timeout=$(qm_job_field "$2" 'exit timeout')
  case $qm_timeout in
    '' | *[!0-9]*) ;;
    *) printf '%s\n' "$qm_timeout"; return 0 ;;
  esac
  # shellcheck disable=SC2154 # status's, sourced first
  qm_timeout=$("$qm_plistbuddy" -c 'Print :ExitTimeOut' "$1" 2>/dev/null) || qm_timeout=
  case $qm_timeout in
    '' | *[!0-9]*) qm_timeout=$QM_DEFAULT_EXIT_TIMEOUT ;;
  esac
  printf '%s\n' "$qm_timeout"
}

# qm_wait_job_gone LABEL SECONDS: waits until launchd no longer has the job;
# bootout and unload return before it has left (launchd waits up to the job's
# ExitTimeOut for its process to end), and a bootstrap meanwhile fails
# ("Bootstrap failed: 5"). A job still loaded once the tool's REMOVE ran (its
# property list deleted under it, say) is booted out by label.
qm_wait_job_gone() {
  qm_job_loaded "$1" || return 0
  /bin/launchctl bootout "system/$1" >/dev/null 2>&1
  qm_until=$(($(qm_now) + $2))
  while qm_job_loaded "$1"; do
    [ "$(qm_now)" -lt "$qm_until" ] || return 1
    sleep 0.2
  done
}

# qm_gone_wait PLIST LABEL: how long to wait for launchd to let the job LABEL
# go once it is stopped: QM_KIT_WAIT where it is set, else the job's exit
# timeout (qm_exit_timeout's) and 10 s more. Read before the property list
# PLIST is deleted.
qm_gone_wait() {
  if [ -n "${QM_KIT_WAIT:-}" ]; then
    printf '%s\n' "$QM_KIT_WAIT"
  else
    printf '%s\n' "$(($(qm_exit_timeout "$1" "$2") + 10))"
  fi
}

# qm_private_folder NAME: makes a fresh folder that only root can use, under
# /tmp (root's, sticky: another user can plant names in it, never in a
# folder made there by mktemp -d, mode 700), and prints its path. Never in
# an inherited TMPDIR, which may be a folder another user owns (sudo -E, su
# without -). Whoever makes it removes it.
qm_private_folder() {
  mktemp -d "/tmp/$1.XXXXXXXX"
}

# qm_run_tool ARG...: the tool (qm_tool) with ARGs, given a temporary folder
# of its own (qm_private_folder) as TMPDIR, with TEMP and TMP unset, removed
# afterwards: no name another user planted in a shared folder can take the
# tool's capture names from it and stop a removal. Its exit status is the
# tool's, or 1, said on standard error, when the folder cannot be made.
qm_run_tool() {
  if ! qm_tool_folder=$(qm_private_folder qm-kit); then
    qm_warn "no folder for the tool's capture files could be made under /tmp"
    return 1
  fi
  (
    unset TEMP TMP
    TMPDIR=$qm_tool_folder
    export TMPDIR
    # shellcheck disable=SC2154 # set by each script to its own copy
    exec "$qm_tool" "$@"
  )
  qm_tool_status=$?
  rm -rf -- "$qm_tool_folder"
  return "$qm_tool_status"
}

# qm_remove_daemon LABEL SECONDS: removes the daemon in place with the tool's
# REMOVE form (qm_tool), checks that both its files went, and waits up to
# SECONDS for launchd to let the job LABEL go (none when LABEL is empty).
# When REMOVE fails, nothing else is done: the job is left to launchd, its
# process running on where it still runs. Sets qm_failure, what failed or is
# left, and fails, when anything did or is.
qm_remove_daemon() {
  qm_failure=
  qm_run_tool REMOVE
  qm_status=$?
  if [ "$qm_status" -ne 0 ]; then
    qm_failure="quellmark-daemon-setup REMOVE exited $qm_status"
    return 1
  fi
  for qm_path in "$QM_PLIST" "$QM_EXECUTABLE"; do
    [ ! -e "$qm_path" ] || qm_failure="${qm_failure:+$qm_failure, }$qm_path is still there"
  done
  if [ -n "$1" ] && ! qm_wait_job_gone "$1" "$2"; then
    qm_failure="${qm_failure:+$qm_failure, }launchd still has the job system/$1 after $2 s"
  fi
  [ -z "$qm_failure" ]
}

# qm_why_not_loaded LABEL: a sentence on why launchd has no job for an
# installed property list.
qm_why_not_loaded() {
  if qm_disabled "$1"; then
    printf '%s\n' "launchd has the label system/$1 disabled, so it refuses the job; enable it with: launchctl enable system/$1, then install again"
  elif qm_quarantined "$QM_PLIST"; then
    printf '%s\n' "$QM_PLIST carries the $QM_QUARANTINE attribute, so launchd refuses to load it; remove it with: xattr -d $QM_QUARANTINE $QM_PLIST, then install again"
  else
    printf '%s\n' "launchd does not have the job system/$1 (it refused the property list or never loaded it); see the account above"
  fi
}

# qm_why_not_running LABEL: a sentence on what launchd shows of a job whose
# process does not stay up.
qm_why_not_running() {
  if qm_quarantined "$QM_EXECUTABLE"; then
    printf '%s\n' "$QM_EXECUTABLE carries the $QM_QUARANTINE attribute, so launchd refuses to run it; remove it with: xattr -d $QM_QUARANTINE $QM_EXECUTABLE"
    return
  fi
  if qm_never_started "$1"; then
    printf '%s\n' "launchd holds it and has never started it: allow it in System Settings > General > Login Items"
    return
  fi
  qm_why=$(qm_last_end "$1")
  case $qm_why in
    *'Killed: 9'*) printf '%s\n' "its process is killed at start ($qm_why): an executable rewritten in place fails its code signature; reinstall the package" ;;
    *' 78'*) printf '%s\n' "its program cannot be run ($qm_why): missing, not executable or refused" ;;
    '') printf '%s\n' "its process is not running" ;;
    *) printf '%s\n' "its process does not stay up ($qm_why)" ;;
  esac
}

# qm_macos_at_least MAJOR: whether this Mac runs macOS MAJOR or later.
qm_macos_at_least() {
  qm_release=$(sw_vers -productVersion 2>/dev/null) || return 1
  qm_release=${qm_release%%.*}
  case $qm_release in
    '' | *[!0-9]*) return 1 ;;
  esac
  [ "$qm_release" -ge "$1" ]
}

# qm_decimal DIGITS: the number without its leading zeros, which the shell's
# arithmetic would read as octal.
qm_decimal() {
  printf '%s\n' "$1" | sed 's/^0*\(.\)/\1/'
}

# The kit's settings, each a whole number: NAME=DEFAULT:LEAST:MOST, the one
# table of their names, defaults and bounds (the bounds keep every sum of the
# clock and every wait within what the shell's arithmetic and a Mac's
# installer allow). A package carries the values it was built with
# (build-pkg.sh --setting NAME=VALUE, which refuses what this table
# refuses) in a file "settings", a line NAME=VALUE each, beside its scripts
# and in the kit's folder: the Installer runs package scripts in a fresh
# environment, so that file is the only way a value reaches them on a Mac. A
# variable set in the environment of a script run by hand (sudo) wins over
# the file. QM_KIT_WAIT's default is the job's exit timeout and 10 s more.
QM_SETTINGS="QM_POSTINSTALL_WAIT=10:1:3600 QM_POSTINSTALL_SETTLE=10:1:3600
QM_READY_WAIT=30:1:3600 QM_BOOTSTRAP_TRIES=5:1:1000 QM_BACKOFF=3600:0:31536000
QM_BACKOFF_MAX=86400:0:31536000 QM_KIT_WAIT=:1:3600"

# qm_setting_names: the settings' names, a line each.
qm_setting_names() {
  for qm_setting in $QM_SETTINGS; do
    printf '%s\n' "${qm_setting%%=*}"
  done
}

# qm_setting_default NAME: the setting's default, as the table gives it.
qm_setting_default() {
  for qm_setting in $QM_SETTINGS; do
    [ "${qm_setting%%=*}" != "$1" ] || {
      qm_setting=${qm_setting#*=}
      printf '%s\n' "${qm_setting%%:*}"
    }
  done
}

# qm_setting_fault NAME VALUE: what is wrong with VALUE for the setting NAME,
# as a phrase; nothing, and success, when nothing is.
qm_setting_fault() {
  for qm_setting in $QM_SETTINGS; do
    [ "${qm_setting%%=*}" = "$1" ] || continue
    qm_bounds=${qm_setting#*=}
    qm_bounds=${qm_bounds#*:}
    qm_least=${qm_bounds%%:*} qm_most=${qm_bounds#*:}
    qm_number=
    ! qm_whole_number "$2" || qm_number=$(qm_decimal "$2")
    if [ -z "$qm_number" ] || [ "${#qm_number}" -gt "${#qm_most}" ] ||
      [ "$qm_number" -lt "$qm_least" ] || [ "$qm_number" -gt "$qm_most" ]; then
      printf '%s\n' "not a whole number from $qm_least to $qm_most"
      return 1
    fi
    return 0
  done
  printf '%s\n' "no setting of the kit; the settings are: $(qm_setting_names | tr '\n' ' ' | sed 's/ $//')"
  return 1
}

# qm_load_settings FILE: takes from FILE each setting that the environment
# does not set, and sets the rest to their defaults. Sets qm_settings_used:
# every value and where it came from, for the Installer log. A FILE that is
# not root's alone is not read; a name that is no setting, or a value out of
# its bounds, is said and not used (build-pkg.sh refuses both).
qm_load_settings() {
  qm_settings_used='' qm_settings_from=''
  if [ -e "$1" ] || [ -L "$1" ]; then
    if qm_root_only "$1"; then
      qm_settings_from=$1
    else
      qm_say "$1 is not root's alone: its settings are not used"
    fi
  fi
  for qm_entry in $QM_SETTINGS; do
    qm_name=${qm_entry%%=*} qm_default=${qm_entry#*=}
    qm_default=${qm_default%%:*}
    eval "qm_given=\${$qm_name:-}"
    qm_source=" (environment)"
    if [ -z "$qm_given" ] && [ -n "$qm_settings_from" ]; then
      qm_given=$(sed -n "s/^$qm_name=//p" "$qm_settings_from" | tail -n 1)
      qm_source=" (package)"
    fi
    if [ -n "$qm_given" ] && qm_fault=$(qm_setting_fault "$qm_name" "$qm_given"); then
      qm_given=$(qm_decimal "$qm_given")
    elif [ -n "$qm_given" ]; then
      qm_say "$qm_name=$qm_given$qm_source is $qm_fault: not used"
      qm_given=
    fi
    [ -n "$qm_given" ] || qm_given=$qm_default qm_source=''
    eval "$qm_name=\$qm_given"
    qm_settings_used="${qm_settings_used:+$qm_settings_used, }$qm_name=${qm_given:-ExitTimeOut + 10}$qm_source"
  done
  [ -n "$qm_settings_from" ] || return 0
  while IFS= read -r qm_line || [ -n "$qm_line" ]; do
    [ -n "$qm_line" ] || continue
    case " $(qm_setting_names | tr '\n' ' ') " in
      *" ${qm_line%%=*} "*) ;;
      *) qm_say "$qm_settings_from: ${qm_line%%=*} is not a setting of the kit: not used" ;;
    esac
  done <"$qm_settings_from"
}

# --- The records under QM_UPGRADE ---------------------------------------------
# Written to a temporary file beside them and renamed into place, so that a
# reader (status's qm_record_ok) finds each whole or not at all.

# qm_upgrade_folder: makes QM_UPGRADE, root's alone; one that is not is said,
# and replaced by an empty one.
qm_upgrade_folder() {
  if [ -e "$QM_UPGRADE" ] || [ -L "$QM_UPGRADE" ]; then
    qm_root_only "$QM_UPGRADE" && return 0
    qm_say "$QM_UPGRADE is not root's alone: nothing in it is trusted; starting it afresh"
    rm -rf -- "$QM_UPGRADE" || return 1
  fi
  mkdir -p -- "${QM_UPGRADE%/*}" && mkdir -m 0700 -- "$QM_UPGRADE"
}

# qm_record FILE KEY=VALUE...: writes the record FILE whole or not at all.
qm_record() {
  qm_file=$1
  shift
  (
    umask 077
    for qm_entry in "$@"; do
      printf '%s\n' "$qm_entry"
    done
    printf 'end\n'
  ) >"$qm_file.new" && mv -f -- "$qm_file.new" "$qm_file"
}

# --- What a version laid ------------------------------------------------------
# Every package lays a manifest in the kit's folder and beside its scripts:
# each path its payload lays under the vendor's folder (the kit's own files,
# the extra files and their folders), one a line. The Installer removes
# nothing that a new payload lacks, so what the last version laid and this
# one does not (a ready-check, settings, a configuration file) is removed by
# name, from the two manifests.

# What a version lays in the kit's folder beyond the kit itself: its
# ready-check, its settings, the checksums of its extra files as its package
# laid them and, laid by a kit before manifests, the list of its extra
# files. Every other path in the kit's folder is the kit's own, the
# tool and the scripts among them, of whichever kit laid them last: no
# reconcile or restore removes it, so that a version an earlier kit laid,
# put back, never takes a later kit's files with it.
QM_VERSION_FILES="ready-check settings payload-extra checksums"

# qm_kit_format DIR: the format of the kit whose records DIR holds (a kit
# folder, a kept version): its kit-format file's; else, with a manifest, the
# kits of before the first release that wrote one, read as 1.0.0; else 0,
# the kits before manifests.
qm_kit_format() {
  if [ -f "$1/kit-format" ] && qm_format=$(head -n 1 -- "$1/kit-format") && [ -n "$qm_format" ]; then
    printf '%s\n' "$qm_format"
  elif [ -e "$1/manifest" ] || [ -L "$1/manifest" ]; then
    printf '%s\n' 1.0.0
  else
    printf '%s\n' 0
  fi
}

# qm_laid_paths DIR: the paths the version in place in DIR (the kit's folder,
# a kept version) laid: its manifest (qm_manifest), and the version's files
# DIR holds, whatever the manifest says. A package of a kit before manifests,
# laid over a later kit's version, leaves that kit's manifest behind it and
# its own ready-check beside it: the next version must not run that
# ready-check as its own. Fails, printing nothing, where qm_manifest does.
qm_laid_paths() {
  qm_manifest "$1" >/dev/null || return 1
  {
    qm_manifest "$1"
    for qm_name in $QM_VERSION_FILES; do
      [ ! -e "$1/$qm_name" ] || printf '%s\n' "$QM_KIT/$qm_name"
    done
  } | awk '!seen[$0]++'
}

# qm_manifest DIR: the paths the version in DIR laid, by the format of the
# kit that wrote DIR: its manifest; for format 0, the version's files DIR
# holds and the extra files its list (payload-extra) names. Fails, printing
# nothing, when the manifest or the list is not root's alone.
qm_manifest() {
  case $(qm_kit_format "$1") in
    0)
      for qm_name in $QM_VERSION_FILES; do
        [ ! -e "$1/$qm_name" ] || printf '%s\n' "$QM_KIT/$qm_name"
      done
      [ -e "$1/payload-extra" ] || return 0
      qm_root_only "$1/payload-extra" && cat -- "$1/payload-extra"
      ;;
    *)
      qm_root_only "$1/manifest" || return 1
      cat -- "$1/manifest"
      ;;
  esac
}

# qm_version_file PATH: whether PATH is one of a version's files in the kit's
# folder (QM_VERSION_FILES).
qm_version_file() {
  for qm_name in $QM_VERSION_FILES; do
    [ "$1" != "$QM_KIT/$qm_name" ] || return 0
  done
  return 1
}

# qm_laid_sum DIR PATH: the checksum ("CRC SIZE", as cksum prints it) the
# package of the version in DIR recorded for the file PATH (DIR/checksums,
# whose first line names that version). Fails, printing nothing, where none
# is known: a package of a kit before checksums, a record of another version
# or not root's alone.
qm_laid_sum() {
  [ -f "$1/checksums" ] && qm_root_only "$1/checksums" || return 1
  [ "$(head -n 1 -- "$1/checksums")" = "# version $(head -n 1 -- "$1/version" 2>/dev/null)" ] || return 1
  awk -v path="$2" 'NR > 1 {
      crc = $1; size = $2; sub(/^[^ ]* [^ ]* /, "")
      if ($0 == path) { print crc, size; found = 1; exit }
    } END { exit !found }' "$1/checksums"
}

# qm_sums_trusted DIR: whether DIR/checksums, where there is one, is root's
# alone; one that is not is said on standard error: no edit of what that
# version laid is known, so none is kept (a kit before checksums knew none).
qm_sums_trusted() {
  [ -e "$1/checksums" ] || [ -L "$1/checksums" ] || return 0
  qm_root_only "$1/checksums" && return 0
  qm_warn "$1/checksums is not root's alone: no administrator's edit of what that version laid is known"
  return 1
}

# qm_edited DIR PATH: whether the file PATH differs from what the version in
# DIR laid there, by the checksum its package recorded: an administrator's
# edit. Never where no checksum is known.
qm_edited() {
  [ -f "$2" ] && [ ! -L "$2" ] || return 1
  qm_laid=$(qm_laid_sum "$1" "$2") || return 1
  [ "$(cksum <"$2" | awk '{ print $1, $2 }')" != "$qm_laid" ]
}

# qm_remove_laid DIR: removes the paths read from standard input, each a
# path the version in DIR laid under the vendor's folder: a file (or link)
# with rm, a folder only when it is empty, the deepest first, each said. A
# file edited since that version laid it (qm_edited) is kept, and said: an
# administrator's edit is never deleted. A path outside the vendor's folder,
# in the kept versions' folder, in the kit's folder but a version's file
# (QM_VERSION_FILES), or with a "." or ".." in it is never touched. Fails
# when a file could not be removed (said on standard error).
qm_remove_laid() {
  qm_removed=0 qm_folders='' qm_laid_by=$1
  qm_sums_trusted "$qm_laid_by" || :
  qm_laid_version=$(head -n 1 -- "$qm_laid_by/version" 2>/dev/null) || qm_laid_version=
  while IFS= read -r qm_path || [ -n "$qm_path" ]; do
    case $qm_path in
      "$QM_UPGRADE" | "$QM_UPGRADE"/* | */./* | */../* | */. | */..) continue ;;
      "$QM_KIT" | "$QM_KIT"/*) qm_version_file "$qm_path" || continue ;;
      "$QM_VENDOR"/?*) ;;
      *) continue ;;
    esac
    if [ -d "$qm_path" ] && [ ! -L "$qm_path" ]; then
      qm_folders="$qm_folders$qm_path
"
    elif qm_edited "$qm_laid_by" "$qm_path"; then
      qm_say "kept $qm_path: edited since version $qm_laid_version laid it"
    elif [ -e "$qm_path" ] || [ -L "$qm_path" ]; then
      if rm -f -- "$qm_path"; then
        case $qm_path in
          "$QM_KIT"/*) ;;
          *) qm_say "removed $qm_path, which version ${qm_laid_version:-unknown} laid" ;;
        esac
      else
        qm_warn "could not remove $qm_path"
        qm_removed=1
      fi
    fi
  done
  printf '%s' "$qm_folders" | LC_ALL=C sort -r | while IFS= read -r qm_path; do
    rmdir -- "$qm_path" 2>/dev/null || :
  done
  return "$qm_removed"
}

# qm_reconcile OLD NEW: removes what the version in the folder OLD laid
# (qm_laid_paths) and the one in NEW does not (qm_manifest), but for what an
# administrator edited; fails, said on standard error, when a file could not
# be removed or a manifest is not trusted.
qm_reconcile() {
  # A manifest that cannot be trusted removes nothing: an unread new one
  # would make every path of the old one look unwanted.
  for qm_side in "$1" "$2"; do
    qm_manifest "$qm_side" >/dev/null || {
      qm_warn "$qm_side/manifest is not root's alone: nothing an earlier version laid is removed"
      return 1
    }
  done
  {
    qm_manifest "$2" | sed 's/^/+/'
    qm_laid_paths "$1" | sed 's/^/-/'
  } | awk '/^\+/ { keep[substr($0, 2)] = 1; next } !(substr($0, 2) in keep) { print substr($0, 2) }' |
    qm_remove_laid "$1"
}

# qm_save_edits OLD NEW: before the payload of the version in NEW lands,
# saves each file the version in OLD laid beside the kit's folder, that NEW
# lays anew and that an administrator edited, as PATH.edited-VERSION (VERSION
# OLD's; a number after it where that name is taken), each said: the
# Installer would replace the edit without a word.
qm_save_edits() {
  qm_manifest "$1" >/dev/null 2>&1 && qm_manifest "$2" >/dev/null 2>&1 || return 0
  qm_sums_trusted "$1" 2>/dev/null || return 0
  qm_old_version=$(head -n 1 -- "$1/version" 2>/dev/null) || qm_old_version=unknown
  {
    qm_manifest "$2" | sed 's/^/+/'
    qm_manifest "$1" | sed 's/^/-/'
  } | awk '/^\+/ { new[substr($0, 2)] = 1; next } (substr($0, 2) in new) { print substr($0, 2) }' |
    while IFS= read -r qm_path || [ -n "$qm_path" ]; do
      case $qm_path in
        "$QM_KIT" | "$QM_KIT"/* | "$QM_UPGRADE" | "$QM_UPGRADE"/* | */./* | */../*) continue ;;
        "$QM_VENDOR"/?*) ;;
        *) continue ;;
      esac
      qm_edited "$1" "$qm_path" || continue
      qm_saved=$qm_path.edited-$qm_old_version qm_n=1
      while [ -e "$qm_saved" ] || [ -L "$qm_saved" ]; do
        qm_n=$((qm_n + 1)) qm_saved=$qm_path.edited-$qm_old_version-$qm_n
      done
      if cp -p -- "$qm_path" "$qm_saved"; then
        qm_say "saved $qm_path as $qm_saved: edited since version $qm_old_version laid it, and laid anew now"
      else
        qm_warn "could not save the edited $qm_path: the new version replaces it"
      fi
    done
}

# --- The kept version ----------------------------------------------------------
# A kept version is a folder that holds the whole of what it laid: the
# daemon's property list and executable as launchd had them, the kit's
# version file, and its ready-check, settings and manifest where it had
# them, the extra files under extra/ (each at its path below the vendor's
# folder), and the checksums of all of them, written last, which also mark
# the copy complete.
QM_KEPT_FILES="QuellmarkRS.plist QuellmarkRS version"
QM_KIT_OPTIONAL="$QM_VERSION_FILES manifest"

# qm_sums DIR: the checksums of a kept version's files: all of them; for one
# a kit of format 0 kept, the files it kept, as it summed them.
qm_sums() {
  if [ "$(qm_kit_format "$1")" = 0 ]; then
    (
      cd "$1" || exit 1
      # shellcheck disable=SC2086 # the list of names, split on purpose
      set -- $QM_KEPT_FILES
      [ ! -e ready-check ] || set -- "$@" ready-check
      cksum "$@"
    )
    return
  fi
  (cd "$1" && find . -type f ! -path ./sums -exec cksum {} + | LC_ALL=C sort)
}

# qm_kept_ok [DIR]: whether a kept version is there in DIR (QM_KEPT by
# default), complete and root's alone.
qm_kept_ok() {
  qm_dir=${1:-$QM_KEPT}
  qm_root_only "$QM_UPGRADE" && qm_root_only "$qm_dir" || return 1
  for qm_name in $QM_KEPT_FILES sums; do
    qm_root_only "$qm_dir/$qm_name" || return 1
  done
  [ -z "$(find "$qm_dir" \( ! -user 0 -o -perm -g+w -o -perm -o+w -o -type l \) -print 2>/dev/null)" ] &&
    [ "$(qm_sums "$qm_dir")" = "$(cat "$qm_dir/sums")" ]
}

# qm_keep_installed VERSION [DIR]: keeps the version in place, whole, in DIR
# (QM_KEPT by default), for a rollback; the earlier copy there goes only once
# the new one is complete.
qm_keep_installed() {
  qm_dest=${2:-$QM_KEPT}
  qm_upgrade_folder || return 1
  qm_new=$qm_dest.new
  rm -rf -- "$qm_new" "$qm_dest.old" &&
    mkdir -m 0700 -- "$qm_new" &&
    cp -- "$QM_PLIST" "$qm_new/QuellmarkRS.plist" &&
    cp -- "$QM_EXECUTABLE" "$qm_new/QuellmarkRS" &&
    printf '%s\n' "$1" >"$qm_new/version" &&
    printf '%s\n' "$QM_KIT_FORMAT" >"$qm_new/kit-format" || return 1
  for qm_name in $QM_KIT_OPTIONAL; do
    if [ -f "$QM_KIT/$qm_name" ]; then
      cp -p -- "$QM_KIT/$qm_name" "$qm_new/$qm_name" || return 1
    fi
  done
  qm_manifest "$QM_KIT" >"$qm_new/manifest" || return 1
  while IFS= read -r qm_path || [ -n "$qm_path" ]; do
    case $qm_path in
      "$QM_KIT"/* | */./* | */../*) continue ;;
      "$QM_VENDOR"/?*) qm_copy=$qm_new/extra/${qm_path#"$QM_VENDOR"/} ;;
      *) continue ;;
    esac
    if [ -d "$qm_path" ] && [ ! -L "$qm_path" ]; then
      mkdir -p -- "$qm_copy" || return 1
    elif [ -f "$qm_path" ] && [ ! -L "$qm_path" ]; then
      mkdir -p -- "${qm_copy%/*}" && cp -p -- "$qm_path" "$qm_copy" || return 1
    fi
  done <"$qm_new/manifest"
  qm_sums "$qm_new" >"$qm_new/sums" || return 1
  if [ -e "$qm_dest" ]; then
    mv -- "$qm_dest" "$qm_dest.old" || return 1
  fi
  mv -- "$qm_new" "$qm_dest" && rm -rf -- "$qm_dest.old"
}

# qm_restore DIR: puts the kept version in DIR back whole, but for the
# daemon's own property list and executable, which qm_bring_up installs:
# what the version in place laid and DIR's lacks goes, DIR's extra files come
# back where they were, and the kit's folder describes DIR's version again
# (its files, version, ready-check, settings and manifest, which status, the
# uninstall and the next package read). The manifest is written last, so
# that a cut in between leaves the next run the same work to do. Fails,
# said on standard error, when a file could not be put back.
qm_restore() {
  qm_reconcile "$QM_KIT" "$1" || :
  qm_restored=0
  qm_restored_version=$(head -n 1 -- "$1/version" 2>/dev/null) || qm_restored_version=
  while IFS= read -r qm_path || [ -n "$qm_path" ]; do
    case $qm_path in
      "$QM_KIT"/* | */./* | */../*) continue ;;
      "$QM_VENDOR"/?*) qm_copy=$1/extra/${qm_path#"$QM_VENDOR"/} ;;
      *) continue ;;
    esac
    if [ -d "$qm_copy" ]; then
      mkdir -p -- "$qm_path" || qm_restored=1
    elif [ -f "$qm_copy" ]; then
      mkdir -p -- "${qm_path%/*}" && cp -p -- "$qm_copy" "$qm_path" || qm_restored=1
      # The copy the replaced version's preinstall saved of an edit
      # (qm_save_edits) is the file put back now: it goes.
      for qm_saved in "$qm_path.edited-$qm_restored_version" "$qm_path.edited-$qm_restored_version"-*; do
        if [ -n "$qm_restored_version" ] && [ -f "$qm_saved" ] && [ ! -L "$qm_saved" ] &&
          cmp -s -- "$qm_saved" "$qm_path"; then
          if rm -f -- "$qm_saved"; then
            qm_say "removed $qm_saved: the edit it saved is back in $qm_path"
          else
            qm_warn "could not remove $qm_saved, whose edit is back in $qm_path"
          fi
        fi
      done
    fi
  done <<EOF
$(qm_manifest "$1")
EOF
  for qm_name in $QM_KEPT_FILES $QM_VERSION_FILES; do
    if ! rm -f -- "$QM_KIT/$qm_name" ||
      { [ -e "$1/$qm_name" ] && ! cp -p -- "$1/$qm_name" "$QM_KIT/$qm_name"; }; then
      qm_restored=1
    fi
  done
  # The manifest as the kit in place writes it, whichever kit kept DIR.
  { qm_manifest "$1" >"$QM_KIT/manifest.new" && chmod 0644 "$QM_KIT/manifest.new" &&
    mv -f -- "$QM_KIT/manifest.new" "$QM_KIT/manifest"; } || qm_restored=1
  [ "$qm_restored" -eq 0 ] ||
    qm_warn "could not put every file of the kept version back; status may name the wrong version"
  return "$qm_restored"
}

# qm_journal STEP FROM TO SOURCE [REASON]: records the step about to be taken
# from version FROM to version TO, and the folder (kept, current or kit)
# whose version a cut in it is put back from:
#   kept          FROM kept, nothing stopped yet: the payload lands
#   switching     what FROM laid and TO lacks removed, FROM stopped and
#                 removed, TO installed and watched
#   rolling-back  TO (the kept version) put back whole in place of FROM
#   returning     a rollback that failed: FROM (kept as current) put back
qm_journal() {
  qm_upgrade_folder &&
    qm_record "$QM_JOURNAL" "step=$1" "from=$2" "to=$3" "source=$4" "reason=${5-}"
}

# qm_note_failure VERSION REASON: records the failed attempt and its
# back-off: QM_BACKOFF s after a version's first failure, twice as long
# after each further one, at most QM_BACKOFF_MAX s.
qm_note_failure() {
  qm_count=1
  if qm_record_ok "$QM_FAILED" && [ "$(qm_field "$QM_FAILED" version)" = "$1" ]; then
    qm_count=$(qm_field "$QM_FAILED" count)
    qm_whole_number "$qm_count" && qm_count=$((qm_count + 1)) || qm_count=1
  fi
  qm_backoff=${QM_BACKOFF:-} qm_max=${QM_BACKOFF_MAX:-}
  qm_whole_number "$qm_backoff" || qm_backoff=$(qm_setting_default QM_BACKOFF)
  qm_whole_number "$qm_max" || qm_max=$(qm_setting_default QM_BACKOFF_MAX)
  qm_i=1
  while [ "$qm_i" -lt "$qm_count" ] && [ "$qm_backoff" -lt "$qm_max" ]; do
    qm_backoff=$((qm_backoff * 2)) qm_i=$((qm_i + 1))
  done
  [ "$qm_backoff" -le "$qm_max" ] || qm_backoff=$qm_max
  qm_at=$(qm_now)
  if ! qm_upgrade_folder || ! qm_record "$QM_FAILED" "version=$1" "count=$qm_count" "at=$qm_at" \
    "until=$((qm_at + qm_backoff))" "reason=$2"; then
    qm_warn "could not record the failure in $QM_FAILED: version $1 is not backed off"
  fi
}

# --- Bringing a version up, and watching it ---------------------------------

# qm_installed_any LABEL: whether anything of the daemon is in place.
qm_installed_any() {
  [ -e "$QM_PLIST" ] || [ -e "$QM_EXECUTABLE" ] || { [ -n "$1" ] && qm_job_loaded "$1"; }
}

# qm_check_plist PLIST: the property list as the kit needs it, whatever the
# machine: it parses, has a Label, and the program launchd runs (Program,
# else ProgramArguments' first) is QM_EXECUTABLE. Sets qm_plist_label, and
# on a failure qm_failure. build-pkg.sh refuses at build time what this
# refuses.
qm_check_plist() {
  if ! qm_plist_label=$(qm_label "$1"); then
    qm_failure="$1 does not parse, or has no Label"
    return 1
  fi
  qm_program=$("$qm_plistbuddy" -c 'Print :Program' "$1" 2>/dev/null) ||
    qm_program=$("$qm_plistbuddy" -c 'Print :ProgramArguments:0' "$1" 2>/dev/null) ||
    qm_program=
  if [ "$qm_program" != "$QM_EXECUTABLE" ]; then
    qm_failure="$1 runs ${qm_program:-no program}, not $QM_EXECUTABLE"
    return 1
  fi
}

# qm_check_executable FILE: whether launchd would run FILE as the daemon's
# program: a file, executable, without the quarantine attribute. Sets
# qm_failure and fails otherwise.
qm_check_executable() {
  if [ ! -f "$1" ] || [ ! -x "$1" ]; then
    qm_failure="$1 is missing or not executable"
    return 1
  fi
  if qm_quarantined "$1"; then
    qm_failure="$1 carries the $QM_QUARANTINE attribute, so launchd would refuse to run it"
    return 1
  fi
}

# qm_check_payload DIR LABEL: what can be checked of DIR's property list and
# executable without stopping anything; fails when launchd would refuse
# them. Sets qm_failure.
qm_check_payload() {
  qm_payload_plist=$1/QuellmarkRS.plist qm_payload_program=$1/QuellmarkRS
  qm_check_plist "$qm_payload_plist" || return 1
  if [ "$qm_plist_label" != "$2" ]; then
    qm_failure="$qm_payload_plist is the job $qm_plist_label, not $2"
    return 1
  fi
  qm_check_executable "$qm_payload_program" || return 1
  if qm_disabled "$2"; then
    qm_failure="launchd has the label system/$2 disabled, so it would refuse the job; enable it with: launchctl enable system/$2"
    return 1
  fi
  if qm_macos_at_least 27 && qm_quarantined "$qm_payload_plist"; then
    qm_failure="$qm_payload_plist carries the $QM_QUARANTINE attribute, so launchd would refuse to load it"
    return 1
  fi
}

# qm_run_bounded SECONDS PROGRAM [OUTPUT]: runs PROGRAM in a process group
# of its own, its standard output and error into the file OUTPUT (else
# nowhere), killed after SECONDS of the clock; its exit status, or 1 when it
# was killed. Whatever it started in its group is killed when it ends, so
# nothing it left running outlives it.
qm_run_bounded() {
  # Job control gives the background job a group of its own (a Mac's
  # /bin/sh, bash, does so without a terminal); only for this one job.
  set -m
  "$2" </dev/null >"${3:-/dev/null}" 2>&1 &
  qm_child=$!
  set +m
  qm_end=$(($(qm_now) + $1))
  qm_bounded_status=
  while kill -0 "$qm_child" 2>/dev/null; do
    if [ "$(qm_now)" -ge "$qm_end" ]; then
      qm_bounded_status=1
      break
    fi
    sleep 1
  done
  kill -KILL -- "-$qm_child" 2>/dev/null
  kill -KILL "$qm_child" 2>/dev/null
  # The shell's word on the job it reaped ("Killed") is no line for the log.
  wait "$qm_child" 2>/dev/null
  qm_waited=$?
  return "${qm_bounded_status:-$qm_waited}"
}

# qm_ready CHECK SECONDS: whether the ready-check CHECK passes within SECONDS
# of the clock, asked again each second until then. When it never passes,
# the last lines its last run printed (QM_READY_LINES of them) go to the
# Installer log, a "ready-check: LINE" each, for whoever reads why.
QM_READY_LINES=5
qm_ready() {
  qm_ready_end=$(($(qm_now) + $2))
  # Its output goes into a folder of the kit's own, never into an inherited
  # TMPDIR, where another user could swap the file for a link.
  if qm_ready_folder=$(qm_private_folder qm-ready); then
    qm_ready_out=$qm_ready_folder/output
  else
    qm_say "no folder for the ready-check's output under /tmp: what it prints is not kept"
    qm_ready_folder='' qm_ready_out=/dev/null
  fi
  qm_ready_passed=1
  while :; do
    qm_left=$((qm_ready_end - $(qm_now)))
    [ "$qm_left" -gt 0 ] || break
    if qm_run_bounded "$qm_left" "$1" "$qm_ready_out"; then
      qm_ready_passed=0
      break
    fi
    sleep 1
  done
  if [ "$qm_ready_passed" -ne 0 ] && [ -n "$qm_ready_folder" ]; then
    tail -n "$QM_READY_LINES" "$qm_ready_out" | while IFS= read -r qm_line || [ -n "$qm_line" ]; do
      qm_say "ready-check: $qm_line"
    done
  fi
  [ -z "$qm_ready_folder" ] || rm -rf -- "$qm_ready_folder" ||
    qm_say "$qm_ready_folder is left behind"
  return "$qm_ready_passed"
}

# qm_bring_up DIR: installs the daemon with the tool (qm_tool) from DIR's
# property list and executable, after removing the version in place, and
# watches it for the health window: launchd has the job, its process stays
# the same process for the settle window, and DIR's ready-check, where there
# is one, passes. The tool's account goes to the Installer log. Sets
# qm_up_job (the label) and qm_up_pid (its process); on a failure,
# qm_failure (a sentence), and fails.
# Its settings (their defaults and bounds are QM_SETTINGS'):
#   QM_POSTINSTALL_WAIT    seconds for the daemon to come up; one whose
#                          process launchd has started a third time has
#                          failed at once
#   QM_POSTINSTALL_SETTLE  seconds it must then stay the same process (by
#                          default longer than launchd's 10 s throttle, so
#                          that a daemon that dies soon after its start is
#                          seen restarted)
#   QM_READY_WAIT          seconds for the ready-check to pass
#   QM_BOOTSTRAP_TRIES     bootstraps in all when launchd refuses one with 5
#                          right after the old job went (2 s apart)
#   QM_KIT_WAIT            seconds to wait for launchd to let the old job go
#                          (qm_gone_wait)
qm_bring_up() {
  qm_dir=$1 qm_failure=
  qm_old_job=$(qm_label "$QM_PLIST") || qm_old_job=$(qm_label "$qm_dir/QuellmarkRS.plist") ||
    qm_old_job=
  if qm_installed_any "$qm_old_job" &&
    ! qm_remove_daemon "$qm_old_job" "$(qm_gone_wait "$QM_PLIST" "$qm_old_job")"; then
    qm_failure="removing the version in place failed: $qm_failure"
    return 1
  fi
  qm_run_tool "$qm_dir/QuellmarkRS.plist" "$qm_dir/QuellmarkRS"
  qm_status=$?
  if [ "$qm_status" -ne 0 ]; then
    qm_failure="quellmark-daemon-setup failed with status $qm_status; see its report above"
    return 1
  fi
  if ! qm_up_job=$(qm_label "$qm_dir/QuellmarkRS.plist"); then
    qm_failure="no Label in $qm_dir/QuellmarkRS.plist"
    return 1
  fi

  # launchd may refuse a bootstrap for a few seconds after a bootout of the
  # same label, even once print says the old job is gone ("Bootstrap failed:
  # 5"): the tool's bootstrap then loaded nothing. Bootstrap again, a bounded
  # number of times, each retry in the Installer log. A refusal no wait
  # mends (a disabled label, a quarantined property list) is not retried.
  qm_tries=$QM_BOOTSTRAP_TRIES qm_try=1
  while [ "$qm_try" -lt "$qm_tries" ] && ! qm_job_loaded "$qm_up_job" && ! qm_disabled "$qm_up_job" &&
    ! qm_quarantined "$QM_PLIST"; do
    qm_try=$((qm_try + 1))
    qm_say "launchd has not loaded system/$qm_up_job; bootstrap again in 2 s ($qm_try of $qm_tries)"
    sleep 2
    qm_answer=$(launchctl bootstrap system "$QM_PLIST" 2>&1)
    qm_answered=$?
    [ -z "$qm_answer" ] || printf '%s\n' "$qm_answer"
    [ "$qm_answered" -eq 0 ] || [ "$qm_answered" -eq 5 ] || break
  done

  # A bootstrap has loaded the job when it returns: one that launchd does
  # not have now, after the retries, it refused.
  if ! qm_job_loaded "$qm_up_job"; then
    qm_failure=$(qm_why_not_loaded "$qm_up_job")
    return 1
  fi
  qm_wait=$QM_POSTINSTALL_WAIT qm_up_pid=
  qm_deadline=$(($(qm_now) + qm_wait))
  while :; do
    qm_up_pid=$(qm_steady_pid "$qm_up_job" "$QM_POSTINSTALL_SETTLE") && break
    # A process started a third time has ended twice: a daemon that
    # crash-loops is not given the rest of the window, which is there for
    # one slow to start.
    qm_runs=$(qm_job_field "$qm_up_job" runs)
    if qm_whole_number "$qm_runs" && [ "$qm_runs" -ge 3 ]; then
      qm_failure="launchd has the job system/$qm_up_job, but $(qm_why_not_running "$qm_up_job") (started $qm_runs times)"
      return 1
    fi
    if [ "$(qm_now)" -ge "$qm_deadline" ]; then
      qm_failure="launchd has the job system/$qm_up_job, but $(qm_why_not_running "$qm_up_job") (waited $qm_wait s)"
      return 1
    fi
    sleep 1
  done
  [ -x "$qm_dir/ready-check" ] || return 0
  # shellcheck disable=SC2153 # set by qm_load_settings
  qm_ready_wait=$QM_READY_WAIT
  if ! qm_ready "$qm_dir/ready-check" "$qm_ready_wait"; then
    qm_failure="its process runs, but its ready-check did not pass within $qm_ready_wait s"
    return 1
  fi
  if [ "$(qm_job_field "$qm_up_job" pid)" != "$qm_up_pid" ]; then
    qm_failure="launchd has the job system/$qm_up_job, but $(qm_why_not_running "$qm_up_job") after its ready-check"
    return 1
  fi
}

# qm_recover: finishes or reverts an upgrade or rollback that a cut
# interrupted, as the journal says; preinstall, postinstall and rollback run
# it first. A step that had stopped nothing is dropped; any other is taken
# back to the version it names as the one to return to. A journal or kept
# version that is not whole and root's alone is said and not followed. When
# the version put back does not come up, it fails: the caller decides
# whether to go on. Sets qm_failure.
qm_recover() {
  [ -e "$QM_JOURNAL" ] || [ -L "$QM_JOURNAL" ] || return 0
  if ! qm_record_ok "$QM_JOURNAL"; then
    qm_say "$QM_JOURNAL is incomplete or not root's alone: not following it"
    rm -f -- "$QM_JOURNAL"
    return 0
  fi
  qm_said=$(qm_journal_text)
  qm_step=$(qm_field "$QM_JOURNAL" step)
  qm_from=$(qm_field "$QM_JOURNAL" from)
  qm_to=$(qm_field "$QM_JOURNAL" to)
  case $qm_step in
    kept)
      qm_say "$qm_said; $qm_from stays"
      ! qm_kept_ok || qm_restore "$QM_KEPT"
      rm -f -- "$QM_JOURNAL"
      return 0
      ;;
    # An upgrade cut goes back to the version it left; a rollback cut goes
    # on to the version it was putting back, and a failed one's cut to the
    # version it replaced, kept for that while it ran.
    switching) qm_back=$QM_KEPT qm_back_version=$qm_from ;;
    rolling-back) qm_back=$QM_KEPT qm_back_version=$qm_to ;;
    returning)
      qm_back=$QM_CURRENT qm_back_version=$qm_from
      qm_kept_ok "$QM_CURRENT" || qm_back=$QM_KIT
      ;;
    *)
      qm_say "$qm_said: not following it"
      rm -f -- "$QM_JOURNAL"
      return 0
      ;;
  esac
  if [ "$qm_back" = "$QM_KEPT" ] && ! qm_kept_ok; then
    qm_say "$qm_said; the kept version is missing, incomplete or not root's alone, so it is not put back"
    rm -f -- "$QM_JOURNAL"
    return 0
  fi
  qm_say "$qm_said; putting version $qm_back_version back"
  # The files in place become the version's that comes back, whether it
  # comes up or not: the kit's folder says so.
  [ "$qm_back" = "$QM_KIT" ] || qm_restore "$qm_back" || :
  qm_failure=
  qm_bring_up "$qm_back" || qm_back_failed=$qm_failure
  rm -rf -- "$QM_CURRENT"
  rm -f -- "$QM_JOURNAL"
  if [ -n "$qm_failure" ]; then
    qm_failure="putting version $qm_back_version back failed: $qm_back_failed"
    return 1
  fi
  qm_say "version $qm_back_version runs again, as process $qm_up_pid"
}
