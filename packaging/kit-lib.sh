# shellcheck shell=sh
# What the kit's scripts share: the daemon's fixed paths and what launchd says
# of its job. Sourced by preinstall and postinstall (from the package's
# scripts) and by uninstall and status (from the kit folder); POSIX sh.

# shellcheck disable=SC2034 # used by the scripts that source this file
QM_PLIST=/Library/LaunchDaemons/QuellmarkRS.plist
QM_EXECUTABLE=/Library/PrivilegedHelperTools/QuellmarkRS
# shellcheck disable=SC2034
QM_KIT="/Library/Application Support/Quellmark/DaemonSetup"
QM_QUARANTINE=com.apple.quarantine

# qm_label PLIST: the Label of a launchd property list; fails when it has none.
qm_label() {
  qm_label_value=$(/usr/libexec/PlistBuddy -c 'Print :Label' "$1" 2>/dev/null) &&
    [ -n "$qm_label_value" ] && printf '%s\n' "$qm_label_value"
}

# qm_job_loaded LABEL: whether launchd has the job in the system domain.
qm_job_loaded() {
  /bin/launchctl print "system/$1" >/dev/null 2>&1
}

# qm_job_field LABEL KEY: one field of `launchctl print` ("pid", "runs",
# "last exit code", ...), empty when launchd shows none.
qm_job_field() {
  /bin/launchctl print "system/$1" 2>/dev/null |
    sed -n "s/^[[:space:]]*$2 = //p" | head -n 1
}

# qm_last_end LABEL: how the job's process last ended, as launchd says it:
# "last exit code 78: EX_CONFIG", "last terminating signal Killed: 9", or "".
qm_last_end() {
  qm_end=$(qm_job_field "$1" 'last terminating signal')
  if [ -n "$qm_end" ]; then
    echo "last terminating signal $qm_end"
    return
  fi
  qm_end=$(qm_job_field "$1" 'last exit code')
  case $qm_end in
    '' | '(never exited)') ;;
    *) echo "last exit code $qm_end" ;;
  esac
}

# qm_settled LABEL SECONDS: whether the job's process runs and stays the same
# process, with no restart in between, for SECONDS: a KeepAlive job that
# keeps failing can show a live pid at any one moment. Sets qm_pid.
qm_settled() {
  qm_pid=$(qm_job_field "$1" pid)
  qm_runs=$(qm_job_field "$1" runs)
  [ -n "$qm_pid" ] || return 1
  qm_waited=0
  while [ "$qm_waited" -lt "$2" ]; do
    sleep 1
    qm_waited=$((qm_waited + 1))
    [ "$(qm_job_field "$1" pid)" = "$qm_pid" ] && [ "$(qm_job_field "$1" runs)" = "$qm_runs" ] ||
      return 1
  done
  kill -0 "$qm_pid" 2>/dev/null
}

# qm_wait_job_gone LABEL SECONDS: waits until launchd no longer has the job;
# bootout and unload return before it has left, and a bootstrap meanwhile
# fails ("Bootstrap failed: 5"). A job still loaded once the tool's REMOVE
# ran (its property list deleted under it, say) is booted out by label.
qm_wait_job_gone() {
  qm_job_loaded "$1" || return 0
  /bin/launchctl bootout "system/$1" >/dev/null 2>&1
  qm_waited=0
  while qm_job_loaded "$1"; do
    [ "$qm_waited" -ge "$(($2 * 10))" ] && return 1
    sleep 0.1
    qm_waited=$((qm_waited + 1))
  done
}

# qm_quarantined FILE: whether FILE carries the quarantine attribute, which
# makes launchd refuse to run it.
qm_quarantined() {
  /usr/bin/xattr -p "$QM_QUARANTINE" "$1" >/dev/null 2>&1
}

# qm_why_not_running LABEL: a sentence on what launchd shows of a job whose
# process does not stay up.
qm_why_not_running() {
  if qm_quarantined "$QM_EXECUTABLE"; then
    echo "$QM_EXECUTABLE carries the $QM_QUARANTINE attribute, so launchd refuses to run it; remove it with: xattr -d $QM_QUARANTINE $QM_EXECUTABLE"
    return
  fi
  qm_why=$(qm_last_end "$1")
  case $qm_why in
    *'Killed: 9'*) echo "its process is killed at start ($qm_why): an executable rewritten in place fails its code signature; reinstall the package" ;;
    *'78'*) echo "its program cannot be run ($qm_why): missing, not executable or refused" ;;
    '') echo "its process is not running" ;;
    *) echo "its process does not stay up ($qm_why)" ;;
  esac
}
