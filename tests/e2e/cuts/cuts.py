#!/usr/bin/python3
"""Cut points: a package's life cut short at every command, as when the
Installer is killed or the power goes, each cut followed by the checks that
the next run recovers. The kit's counterpart of the fault points.

    cuts.py [--full] [--scenario NAME]... [--point ID] [-j N]
    cuts.py --calls NAME      a scenario's calls, "NAME:N CALL" a line, N as
                              its points number them (to name a subset's point)

A scenario's fault-free run lists its cut points: every call of a stand-in
or wrapped program that the run makes (the tool's commands, the kit's
scripts' launchctl, pkgutil and file commands, the Installer's payload,
postinstall and receipt), counted in the call log, but for the calls that
only look (launchctl print and list, ps), whose number follows how long a
wait polled. A point is
"SCENARIO:MODE:N": at the Nth call, MODE "kill" sends SIGKILL to the run's
process group (the Installer killed: daemons launchd started live on), MODE
"power" does that, then kills every process and boots the sandbox again
(case-lib.sh's reboot_mac). Each point runs twice, in fresh sandboxes, with
each recovery: the same run again, or the removal (the kit's uninstall, or
REMOVE). Without --full a fixed subset runs (CI_POINTS), named by number so
that no fault-free run has to count the calls first; a subset's point that
the run no longer reaches is a violation, so that a scenario that shrank
says so. With --scenario and no --full: that scenario's middle point, in both
modes.

The invariants, each checked where it applies:
  - truth: after the cut (and the boot), status never says "running" unless
    launchd has the job, its process runs and both files are there; never
    "not installed" while a file, the kit or a job of ours remains; never
    "cannot tell";
  - recovery, the same run again: an installation ends with its version
    running as one process (the version whose executable runs, compared
    apart from the receipt, which a rollback leaves at the newer version),
    one receipt of that version, no stray file, the vendor's folder holding
    exactly what a package of that version lays, and status "running"; a
    removal ends with nothing left;
  - recovery, the removal: nothing left (files, kit, job, process, receipt);
  - nothing outside: nothing written outside the product's paths.
Prints one line per violation with its replay command and ends with
"N points, M violations". Needs the sandbox's variables (tests/e2e/run cuts).
"""

import argparse
import concurrent.futures
import json
import os
import shlex
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from harness import read_facts, run_in_sandbox, wrap_programs_script, written_outside  # noqa: E402

INSTALL_1 = "installer -pkg /pkg1.pkg -target / >/out/action.out 2>&1"
INSTALL_2 = "installer -pkg /pkg2.pkg -target / >/out/action.out 2>&1"
UNINSTALL = '"$KIT/uninstall" >/out/action.out 2>&1'
# A 3.0 whose daemon crash-loops: its upgrade rolls back to 1.0.
INSTALL_BAD = "installer -pkg /pkg3.pkg -target / >/out/action.out 2>&1"
# A 1.0 with settings and configuration files, and a 2.0 with none of them
# and no ready-check but a configuration of its own: what 1.0 laid and 2.0
# lacks must go.
INSTALL_1_LAID = "installer -pkg /pkg4.pkg -target / >/out/action.out 2>&1"
INSTALL_2_LAID = "installer -pkg /pkg5.pkg -target / >/out/action.out 2>&1"
ROLLBACK = '"$KIT/rollback" >/out/action.out 2>&1'
# A 1.0 that the kit before manifests built, with a configuration file:
# today's 2.0 over it removes what 1.0 laid but never the kit.
INSTALL_1_EARLIER_KIT = "installer -pkg /pkg6.pkg -target / >/out/action.out 2>&1"
INSTALL_FORM = '"$TOOL" /src/QuellmarkRS.plist /src/QuellmarkRS >/out/action.out 2>&1'
# 1.0 installed with a daemon that takes 8 s to stop, and an uninstall that
# waits 1 s for it: the job outlives the wait.
INSTALL_SLOW_STOP = ('mkdir -p "$VENDOR"; printf "stop-seconds=8\\n" >"$VENDOR/rs.conf"; '
                     + INSTALL_1)
UNINSTALL_SHORT_WAIT = 'QM_KIT_WAIT=1 ' + UNINSTALL
REMOVE_FORM = '"$TOOL" REMOVE >/out/action.out 2>&1'
# The removal that recovers a package: the kit's uninstall, where the kit
# is; where it never arrived or is gone, nothing of the package can be left.
UNINSTALL_IF_THERE = ('if [[ -x $KIT/uninstall ]]; then %s; else : >/out/action.out; fi'
                      % UNINSTALL)
REMOVE_AND_WAIT = REMOVE_FORM + '; until_gone launchctl print "system/$LABEL"'
# The install form over a job launchd already has (loaded at the boot from
# the property list a cut left) is refused a bootstrap, as documented; the
# documented way to run the new code is a kickstart.
INSTALL_FORM_AGAIN = INSTALL_FORM + '; launchctl kickstart -k "system/$LABEL" >/dev/null 2>&1'

# name: (what is there before, the run that is cut, the run again, the
# removal, what the run again must leave: the receipt's version, "form" (the
# install form's daemon running, no receipt), or "nothing"; and the version
# whose executable must then run, apart from the receipt)
SCENARIOS = {
    "first-install": ("", INSTALL_1, INSTALL_1, UNINSTALL_IF_THERE, "1.0", "1.0"),
    "reinstall": (INSTALL_1, INSTALL_1, INSTALL_1, UNINSTALL_IF_THERE, "1.0", "1.0"),
    "upgrade": (INSTALL_1, INSTALL_2, INSTALL_2, UNINSTALL_IF_THERE, "2.0", "2.0"),
    "upgrade-reconciled": (INSTALL_1_LAID, INSTALL_2_LAID, INSTALL_2_LAID, UNINSTALL_IF_THERE,
                           "2.0", "2.0"),
    "uninstall": (INSTALL_1, UNINSTALL, UNINSTALL_IF_THERE, UNINSTALL_IF_THERE, "nothing",
                  "nothing"),
    # An uninstall whose job outlives its wait: it keeps what it needs, and
    # the uninstall again (with the usual wait) finishes.
    "uninstall-outlived": (INSTALL_SLOW_STOP, UNINSTALL_SHORT_WAIT, UNINSTALL_IF_THERE,
                           UNINSTALL_IF_THERE, "nothing", "nothing"),
    "install-form": ("", INSTALL_FORM, INSTALL_FORM_AGAIN, REMOVE_AND_WAIT, "form",
                     "another program"),
    "remove-form": (INSTALL_FORM, REMOVE_FORM, REMOVE_AND_WAIT, REMOVE_AND_WAIT, "nothing",
                    "nothing"),
    # A failing upgrade, its rollback included: 1.0 runs in the end, whether
    # the run again rolls back or finds 3.0 backed off.
    "failing-upgrade": (INSTALL_1, INSTALL_BAD, INSTALL_BAD, UNINSTALL_IF_THERE, "1.0", "1.0"),
    # The kit's rollback from 2.0 to the kept 1.0: the receipt stays 2.0's,
    # and 1.0's executable runs.
    "manual-rollback": (INSTALL_1 + "; " + INSTALL_2, ROLLBACK, ROLLBACK, UNINSTALL_IF_THERE,
                        "2.0", "1.0"),
    # An upgrade between kits: today's 2.0 over a 1.0 that an earlier kit
    # laid, cut anywhere, a recovery to the earlier kit's version included.
    "upgrade-between-kits": (INSTALL_1_EARLIER_KIT, INSTALL_2, INSTALL_2, UNINSTALL_IF_THERE,
                             "2.0", "2.0"),
}
MODES = ["kill", "power"]
# The test command's subset, as the calls were counted on 2027-01-05 (first
# install 23 calls, upgrade 40, uninstall 13, failing upgrade 62, manual
# rollback 40, the uninstall whose job outlives its wait 7, an upgrade
# between versions whose files differ 47; --calls SCENARIO lists a
# scenario's calls by these numbers): a first install lost to the
# power as it copies the executable (the property list in place, its
# program not); the upgrade killed as the tool unloads the old job and lost
# to the power as it copies the new executable; a failing upgrade lost to
# the power in its rollback, the new version's files gone and the kept
# one's not yet laid; an uninstall killed in its middle and a manual
# rollback killed as it puts the kept version's files back in the kit's
# folder, and the uninstall that cannot finish killed at its end; the
# upgrade between versions whose files differ lost to the power in the
# middle of its reconcile (the old ready-check gone, its configuration not
# yet).
CI_POINTS = ["first-install:power:14", "upgrade:kill:21", "upgrade:power:30",
             "uninstall:kill:6", "failing-upgrade:power:52", "manual-rollback:kill:11",
             "uninstall-outlived:kill:6", "upgrade-reconciled:power:27"]
RECOVERIES = ["again", "removal"]

PRELUDE = r"""
set +e
short_windows
echo 2 >/etc/qm-launchd/throttle
make_package /pkg1 1.0 >/dev/null
make_package /pkg2 2.0 >/dev/null
make_package /pkg3 3.0 crash-loops >/dev/null
make_package /pkg4 1.0 setting=QM_BACKOFF=60 extra=rs.conf,conf.d/log.conf >/dev/null
make_package /pkg5 2.0 no-ready-check extra=new.conf >/dev/null
make_package /pkg6 1.0 kit=pre-manifest extra=rs.conf >/dev/null
save_payload_trees
install_sources
"""


def case_script(scenario, cut_at, mode, recovery):
    """The bash case: the world, the run cut at call cut_at (0: no cut, the
    census), the boot after a power loss, the facts, the recovery."""
    setup, action, again, removal, _, _ = SCENARIOS[scenario]
    lines = [PRELUDE, wrap_programs_script(), setup + " >/dev/null 2>&1",
             "until_print 'state = running' >/dev/null 2>&1" if setup else ":",
             "python3 /opt/qm/harness/harness.py watched /out/watched-before",
             ": >/var/log/qm/calls.log", "mkdir -p /etc/qm-cut"]
    if cut_at:
        lines.append("echo %d >/etc/qm-cut/at" % cut_at)
    lines += [
        # The run in a process group of its own, as the Installer's.
        "setsid --wait bash -c 'echo $$ >/etc/qm-cut/group; . /opt/qm/harness/sandbox/case-lib.sh; "
        "set +e; %s' </dev/null" % action.replace("'", "'\\''"),
        "rm -f /etc/qm-cut/at",
        ". /opt/qm/harness/standins/common.sh; standin_changing_calls >/out/calls; "
        "standin_changing_call_list >/out/call-list",
        "[[ -e /etc/qm-cut/done ]] && echo yes >/out/cut",
    ]
    if mode == "power":
        lines.append("reboot_mac")
    lines.append("cut_facts after-cut")
    if recovery:
        lines.append(again if recovery == "again" else removal)
        lines.append("echo $? >/out/recovery-status")
        if recovery == "again" and SCENARIOS[scenario][4] != "nothing":
            # A job looping on a missing program finds it at its next start.
            lines.append("until_print 'state = running' >/dev/null")
        lines.append("cut_facts recovered")
    lines.append("python3 /opt/qm/harness/harness.py watched /out/watched-after")
    return "\n".join(lines) + "\n"


def facts(out, name):
    return read_facts(out, name) or {}


# The tool's own forms, with no kit: once REMOVE has deleted the property
# list, status has no label to look for, so a job launchd is still letting go
# may be there when it says "not installed"; it must leave, though.
TOOL_FORMS = ("install-form", "remove-form")


def truth(state, scenario):
    """What status said against what the machine holds; a list of what broke."""
    broken = []
    line, ours = state.get("status", ""), []
    if state.get("status_exit") == "4":
        broken.append("status cannot tell: %s" % line)
    if line.startswith("running:") and not (
            state.get("job") == "running" and int(state.get("processes", "0")) >= 1
            and state.get("plist") == "yes" and state.get("executable") == "yes"):
        broken.append("status says %r of a machine that holds %s" % (line, state))
    for key in ("plist", "executable", "kit", "upgrade"):
        if state.get(key) == "yes":
            ours.append(key)
    job = "job_later" if scenario in TOOL_FORMS else "job"
    if state.get(job, "absent") != "absent":
        ours.append("the job")
    if line == "not installed" and ours:
        broken.append("status says not installed while %s remain" % ", ".join(ours))
    return broken


def nothing_left(state):
    left = [key for key in ("plist", "executable", "kit", "upgrade") if state.get(key) == "yes"]
    if state.get("job", "absent") != "absent":
        left.append("the job")
    if state.get("processes", "0") != "0":
        left.append("%s processes" % state["processes"])
    if state.get("running", "nothing") != "nothing":
        left.append("a job running %s" % state["running"])
    if state.get("receipts", "0") != "0":
        left.append("a receipt")
    return ["the removal left %s" % ", ".join(left)] if left else []


def recovered(scenario, state):
    want = SCENARIOS[scenario][4]
    if want == "nothing":
        return nothing_left(state)
    broken = []
    if state.get("status_exit") != "0":
        broken.append("after the run again, status says %r" % state.get("status"))
    if state.get("processes") != "1":
        broken.append("after the run again, %s daemon processes" % state.get("processes"))
    runs = SCENARIOS[scenario][5]
    if state.get("running") != runs:
        broken.append("after the run again, the job runs %s's executable, not %s's"
                      % (state.get("running"), runs))
    if state.get("daemons") != "QuellmarkRS.plist " or state.get("helpers") != "QuellmarkRS ":
        broken.append("stray files: %r in LaunchDaemons, %r in PrivilegedHelperTools"
                      % (state.get("daemons"), state.get("helpers")))
    if want != "form" and runs not in state.get("vendor_versions", "").split():
        broken.append("after the run again, the vendor's folder holds what no package of %s lays"
                      " (it matches: %r)" % (runs, state.get("vendor_versions")))
    if want != "form" and (state.get("receipts") != "1" or state.get("receipt") != want):
        broken.append("receipts after the run again: %s, version %r"
                      % (state.get("receipts"), state.get("receipt")))
    return broken


def check(scenario, recovery, out):
    if not os.path.exists(os.path.join(out, "after-cut.facts")):
        return ["the sandbox gave no facts (see %s)" % out]
    broken = truth(facts(out, "after-cut"), scenario)
    after = facts(out, "recovered")
    broken += ["after the recovery: " + b for b in truth(after, scenario)]
    if recovery == "removal":
        broken += nothing_left(after)
    else:
        broken += recovered(scenario, after)
    try:
        before = json.load(open(os.path.join(out, "watched-before")))
        later = json.load(open(os.path.join(out, "watched-after")))
    except (OSError, ValueError):
        before = later = {}
    written = written_outside(before, later)
    if written:
        broken.append("written outside the product's paths: %s" % written[:3])
    return broken


def census(scenario, work):
    out = run_in_sandbox(tempfile.mkdtemp(dir=work), case_script(scenario, 0, "kill", None))
    try:
        return int(open(os.path.join(out, "calls")).read())
    except (OSError, ValueError):
        return 0


def call_list(scenario, work):
    """The calls of a fault-free run of SCENARIO that may change something,
    numbered as the cut points number them."""
    out = run_in_sandbox(tempfile.mkdtemp(dir=work), case_script(scenario, 0, "kill", None))
    try:
        with open(os.path.join(out, "call-list")) as f:
            return ["%s:%d %s" % (scenario, n, line.rstrip("\n")) for n, line in enumerate(f, 1)]
    except OSError:
        return []


def points_of(scenario, calls, full, modes):
    numbers = list(range(1, calls + 1)) if full else [(calls + 1) // 2]
    return ["%s:%s:%d" % (scenario, mode, n) for n in numbers for mode in modes]


def run_point(point, work, must_cut=False):
    """The violations at POINT; none where the run ended before its call,
    unless MUST_CUT (a point of the fixed subset)."""
    scenario, mode, n = point.split(":")
    broken = []
    for recovery in RECOVERIES:
        out = run_in_sandbox(tempfile.mkdtemp(dir=work),
                             case_script(scenario, int(n), mode, recovery))
        if not os.path.exists(os.path.join(out, "cut")):
            if must_cut:
                return ["the run ended before call %s: move the point (CI_POINTS)" % n]
            return []  # the run ended before that call: no cut there
        broken += ["%s: %s" % (recovery, b) for b in check(scenario, recovery, out)]
    return broken


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--full", action="store_true")
    parser.add_argument("--scenario", action="append", choices=list(SCENARIOS))
    parser.add_argument("--point")
    parser.add_argument("-j", "--jobs", type=int, default=1, help="sandboxes side by side")
    parser.add_argument("--calls", choices=list(SCENARIOS),
                        help="list a scenario's calls, numbered as its points are")
    options = parser.parse_args()
    work = tempfile.mkdtemp(prefix="qm-cuts-")
    if options.calls:
        listed = call_list(options.calls, work)
        print("\n".join(listed))
        return 0 if listed else 1
    violations = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, options.jobs)) as pool:
        subset = not options.point and not options.full and not options.scenario
        if options.point:
            points = [options.point]
        elif subset:
            points = CI_POINTS
        else:
            points = []
            scenarios = options.scenario or list(SCENARIOS)
            for scenario, calls in zip(scenarios, pool.map(lambda s: census(s, work), scenarios)):
                print("cuts: %s: %d calls" % (scenario, calls), flush=True)
                points += points_of(scenario, calls, options.full, MODES)
        for point, broken in zip(points, pool.map(lambda p: run_point(p, work, subset), points)):
            violations += len(broken)
            for what in broken:
                print("cuts: %s: %s" % (point, what), flush=True)
            if broken:
                print("cuts: %s: replay: tests/e2e/run cuts --point %s" % (point, shlex.quote(point)),
                      flush=True)
    print("%d points, %d violations" % (len(points), violations))
    return 1 if violations else 0


if __name__ == "__main__":
    sys.exit(main())
