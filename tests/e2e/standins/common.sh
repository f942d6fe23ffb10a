# shellcheck shell=bash
# Shared by the stand-ins and the program wrappers of the sandbox.
#   standin_log NAME ARGS...  appends "NAME 'arg' ... >TARGET" to the call log,
#                             TARGET being where the caller's standard output goes
#   standin_print NAME        prints the bytes the case set for NAME on
#                             standard output and standard error, then runs
#                             the case's hook for NAME, if any

standin_log() {
  local name=$1 line
  shift
  line=$name
  local arg
  for arg in "$@"; do line+=" $(printf '%q' "$arg")"; done
  line+=" >$(readlink /proc/$$/fd/1 2>/dev/null || echo '?')"
  # No mkdir here: a wrapped mkdir would call itself. The sandbox made the folder.
  printf '%s\n' "$line" >>/var/log/qm/calls.log
}

standin_print() {
  local dir=/etc/qm-standins
  [[ -f $dir/$1.stdout ]] && cat "$dir/$1.stdout"
  [[ -f $dir/$1.stderr ]] && cat "$dir/$1.stderr" >&2
  # shellcheck disable=SC1090 # the case's hook, written at run time
  if [[ -f $dir/$1.hook ]]; then . "$dir/$1.hook"; fi
  return 0
}
