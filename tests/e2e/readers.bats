#!/usr/bin/env bats
# shellcheck disable=SC2154,SC2317 # out, the case's /out, is set by sandbox_case (lib.bash),
# which runs the case_body functions in the sandbox
# The kit's readers of launchd and sw_vers held against what real Macs
# printed (fixtures/real-texts/), without the stand-ins: /bin/launchctl and
# sw_vers are programs that print the recorded text, and each reader runs
# from the kit's library under /bin/sh.

load lib

setup() { require_sandbox; }

# reader | the texts, as fixture names (print, list, print-disabled, sw_vers)
# | what it prints | its exit status
reads_real_text_rows=(
  "qm_job_field otelcol-sumo pid|print-1.1.a-running|54109|0"
  "qm_job_field otelcol-sumo state|print-1.1.a-running|running|0"
  "qm_exit_timeout /nowhere.plist otelcol-sumo|print-1.1.a-running|5|0"
  "qm_last_end otelcol-sumo|print-1.1.a-running list-1.1.a-running||0"
  "qm_never_started otelcol-sumo|print-1.1.a-running||1"
  "qm_job_field org.nixos.activate-system pid|print-1.2.a-exited-tabs||0"
  "qm_last_end org.nixos.activate-system|print-1.2.a-exited-tabs list-1.2.a-exited|last exit code 0|0"
  "qm_never_started org.nixos.activate-system|print-1.2.a-exited-tabs||1"
  "qm_job_field com.example.agent state|print-1.3.a-respawning-values|spawn scheduled|0"
  "qm_why_not_running com.example.agent|print-1.3.a-respawning-values list-1.3.a-respawning|its process does not stay up (last exit code 5)|0"
  "qm_why_not_running com.keypath.helper|print-1.3.c-spawn-failed-values list-1.3.c-spawn-failed|its program cannot be run (last exit code 78: EX_CONFIG): missing, not executable or refused|0"
  "qm_exit_timeout /nowhere.plist com.keypath.helper|print-1.3.c-spawn-failed-values|5|0"
  "qm_job_field com.apple.locationd state|print-1.1.c-nested|running|0"
  "qm_job_field com.apple.locationd 'active count'|print-1.1.c-nested|8|0"
  "qm_disabled com.apple.ftpd|print-disabled-2.a-true||0"
  "qm_disabled com.apple.screensharing|print-disabled-2.a-true||1"
  "qm_disabled org.nixos.nix-daemon|print-disabled-2.e-disabled||0"
  "qm_disabled homebrew.mxcl.dnsmasq|print-disabled-2.f-enabled||1"
  "qm_disabled org.macports.apache2|print-disabled-2.f-enabled||0"
  "qm_job_status homebrew.mxcl.postgresql|list-3.1.b-exited-78|78|0"
  "qm_macos_at_least 26|sw_vers-7.1.b-26||0"
  "qm_macos_at_least 27|sw_vers-7.1.b-26||1"
  "qm_macos_at_least 13|sw_vers-7.1.a-12||1"
)
reads_real_text() {
  local reader texts said status name
  IFS='|' read -r reader texts said status <<<"$1"
  case_body() {  # case_body READER TEXTS
    mkdir -p /real
    for name in $2; do
      case $name in
        print-disabled-*) cp "/opt/qm/harness/fixtures/real-texts/$name.txt" /real/print-disabled ;;
        print-*) cp "/opt/qm/harness/fixtures/real-texts/$name.txt" /real/print ;;
        list-*) cp "/opt/qm/harness/fixtures/real-texts/$name.txt" /real/list ;;
        sw_vers-*) cp "/opt/qm/harness/fixtures/real-texts/$name.txt" /real/sw_vers ;;
      esac
    done
    # launchctl prints the recorded text of its subcommand, or what a Mac
    # says of a job it does not have; sw_vers its recorded version.
    # shellcheck disable=SC2016 # the programs' text, expanded when they run
    printf '%s\n' '#!/bin/sh' \
      'case $1 in print | list | print-disabled) ;; *) exit 64 ;; esac' \
      'if [ -e "/real/$1" ]; then cat "/real/$1"; exit 0; fi' \
      'printf "Bad request.\nCould not find service \"%s\" in domain for system\n" "${2#system/}" >&2' \
      'exit 113' >/bin/launchctl
    # shellcheck disable=SC2016
    printf '%s\n' '#!/bin/sh' '[ "$1" = -productVersion ] && [ -e /real/sw_vers ] && exec cat /real/sw_vers' \
      'exit 1' >/usr/bin/sw_vers
    chmod 0755 /bin/launchctl /usr/bin/sw_vers
    s=0; /bin/sh -c 'QM_STATUS_LIBRARY=1 . /opt/qm/packaging/mac/status; . /opt/qm/packaging/mac/libkit.sh; '"$1" >/out/said 2>/out/stderr || s=$?
    echo "$s" >/out/status
  }
  sandbox_case case_body "$reader" "$texts"
  assert_file_bytes "$said${said:+
}" "$out/said"
  assert_equal "$status" "$(cat "$out/status")" "exit status"
}
test_per_row "the kit's readers conclude from real Macs' texts what those Macs said" reads_real_text \
  "${reads_real_text_rows[@]}"
