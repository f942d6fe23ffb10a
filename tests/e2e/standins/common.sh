# shellcheck shell=bash
# Shared by the shell stand-ins and the program wrappers of the sandbox. A
# stand-in in shell is, in this order: a header that says what macOS program
# it imitates, from which sources, and what is approximate or unknown; then
#   . /opt/qm/harness/standins/common.sh
#   standin_log NAME "$@"; standin_print NAME
# so that every call is logged and a case can set what it prints first
# (case-lib.sh's program_prints and program_hook find it by that line); then
# its work, reading its settings through standin_setting.
#   standin_log NAME ARGS...  appends "NAME 'arg' ... >TARGET" to the call log,
#                             TARGET being where the caller's standard output goes
#   standin_print NAME        prints the bytes the case set for NAME on
#                             standard output and standard error, then runs
#                             the case's hook for NAME, if any
#   standin_setting FOLDER NAME DEFAULT
#                             the sandbox's setting /etc/qm-FOLDER/NAME, or
#                             DEFAULT (the launchd stand-in's settings are
#                             described in launchd.py's header)
# QM_STANDIN_ROOT, where set, is a scratch root that stands for / (the
# stand-in tests run them outside a sandbox), and QM_STANDINS their folder.

standin_log() {
  local name=$1 line
  shift
  line=$name
  local arg quoted
  for arg in "$@"; do
    printf -v quoted '%q' "$arg"
    line+=" $quoted"
  done
  line+=" >$(readlink /proc/$$/fd/1 2>/dev/null || echo '?')"
  # No mkdir here: a wrapped mkdir would call itself. The sandbox made the folder.
  printf '%s\n' "$line" >>"${QM_STANDIN_ROOT:-}/var/log/qm/calls.log"
  standin_cut_point
}

# standin_cut_point: where the cut driver (tests/e2e/cuts/cuts.py) set a cut
# at the Nth call of a run (/etc/qm-cut/at holds N), the Nth call ends the
# run before it does anything: SIGKILL to the run's process group
# (/etc/qm-cut/group), this call included, as when the Installer is killed.
# Calls that only look (launchctl print and list, ps, sw_vers) are no cut points:
# their number follows how long a wait polled, and a cut there is a cut at
# the next call that changes something.
standin_cut_point() {
  local settings=${QM_STANDIN_ROOT:-}/etc/qm-cut calls
  [[ -f $settings/at ]] || return 0
  calls=$(standin_changing_calls)
  ((calls == $(<"$settings/at"))) || return 0
  : >"$settings/done"
  kill -KILL -- "-$(<"$settings/group")"
}

standin_setting() {
  local value
  if value=$(cat "${QM_STANDIN_ROOT:-}/etc/qm-$1/$2" 2>/dev/null); then
    printf '%s\n' "$value"
  else
    printf '%s\n' "$3"
  fi
}

# standin_changing_call_list: the calls of the call log that may change
# something, in order; standin_changing_calls: how many.
standin_changing_call_list() {
  grep -v -e '^launchctl print' -e '^launchctl list' -e '^ps ' -e '^sw_vers' \
    "${QM_STANDIN_ROOT:-}/var/log/qm/calls.log" || true
}
standin_changing_calls() { standin_changing_call_list | wc -l; }

standin_print() {
  local dir=${QM_STANDIN_ROOT:-}/etc/qm-standins
  [[ -f $dir/$1.stdout ]] && cat "$dir/$1.stdout"
  [[ -f $dir/$1.stderr ]] && cat "$dir/$1.stderr" >&2
  # shellcheck disable=SC1090 # the case's hook, written at run time
  if [[ -f $dir/$1.hook ]]; then . "$dir/$1.hook"; fi
  return 0
}
