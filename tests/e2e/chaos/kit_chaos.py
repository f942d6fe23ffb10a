#!/usr/bin/python3
"""Kit chaos: random package lives, each in a fresh sandbox, judged after
every move against what README, docs/kit.md and docs/fleet.md promise; the
installer kit's counterpart of the tool's chaos worlds (chaos.py).

    kit_chaos.py [--seed N] [--worlds N] [--seconds S] [--regressions FILE]
                 [--kits NAME[,NAME]...] [-j N] [--keep DIR] [--show] [--shrink]

A world is built from its seed alone (see make_world): three to five
versions, each of one kind (good, exits at once, crash-loops, never ready,
quarantined, or good with settings and configuration of its own), then 4 to
12 moves: an install of a version, up or down, some cut by a killed
Installer or a lost power after a random delay; an uninstall, some cut; the
kit's rollback, with and without --clear-backoff; an administrator's
launchctl bootout, disable or enable; the daemon killed; a reboot; a pause
across a back-off. Then a recovery: the label enabled, one good install,
the uninstall. After each move, once launchd lets no job go, the world's
facts are read (the job, its process and which package's build it runs, the
files, the kit and Upgrade folders, the journal, the receipt, status and
--installcheck) and judged by the invariants of check_move, each naming the
line of the docs it rests on.

--kits draws each version's kit from today's and these kits of
sandbox/kits.table (earlier commits' packaging/), from the seed alone too,
so that a life spans packages of kits that differ; without it every
package is today's kit's.

--regressions FILE runs the worlds written out there first (each a seed, or
a world whole: kit-regressions.json). --shrink, for a world that fails,
drops moves one at a time while it still fails and prints the shortest
world found, to be kept as a regression. The last line reads
"kit chaos: N worlds, M violations". Needs the sandbox's variables
(tests/e2e/run kit-chaos).
"""

import argparse
import concurrent.futures
import json
import os
import random
import shlex
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from harness import finish_worlds, read_facts, report_world, run_in_sandbox  # noqa: E402

KINDS = ["good", "good", "good", "exits-at-once", "crash-loops", "never-ready", "quarantined",
         "configured"]
# What each kind is, as make_package's options. Every package is built with
# short windows, so that a world's life takes seconds: the kit's own settings
# in the package, as a release engineer sets them.
KIND_OPTIONS = {
    "good": [],
    "exits-at-once": ["exits-at-once"],
    "crash-loops": ["crash-loops"],
    "never-ready": ["never-ready"],
    "quarantined": ["quarantined"],
    "configured": ["no-ready-check", "extra=rs.conf,conf.d/log.conf", "setting=QM_KIT_WAIT=20"],
}
SETTINGS = ["setting=QM_POSTINSTALL_WAIT=10", "setting=QM_READY_WAIT=3", "setting=QM_BACKOFF=4",
            "setting=QM_BACKOFF_MAX=16"]
MOVES = ["install"] * 6 + ["install-cut"] * 3 + ["uninstall", "uninstall-cut", "rollback",
                                                  "rollback-clear", "bootout", "disable", "enable",
                                                  "kill-daemon", "reboot", "pause"]
# The version of the recovery's good install, which no world's move installs.
RECOVERY_VERSION = "9.0"
# The kit of the checkout itself, as a world's "kits" names it.
TODAY = "today"


def promised(world, move):
    """Whether the package a move installs is of a kit the docs make promises
    for (README, "Upgrades that keep the Mac reachable": from release 1.0.0
    on, both ways): today's, or a release's, which sandbox/kits.table names
    by its number. A package of a development kit before the first release
    is held to the truth of status alone: docs/kit.md, "Kits that differ",
    says what it does, and it never shipped."""
    kit = world.get("kits", {}).get(move.get("version"), TODAY)
    return kit == TODAY or all(part.isdigit() for part in kit.split("."))


def make_world(seed, kits=()):
    """Everything about a world, drawn from `seed` alone; each version's kit
    from today's and `kits`, by a draw of its own, so that a seed's versions
    and moves are the same with kits or without."""
    rng = random.Random(seed)
    versions = {"%d.0" % n: rng.choice(KINDS) for n in range(1, rng.randint(3, 5) + 1)}
    moves = []
    for _ in range(rng.randint(4, 12)):
        move = {"move": rng.choice(MOVES)}
        if move["move"] in ("install", "install-cut"):
            move["version"] = rng.choice(sorted(versions))
        if move["move"] in ("install-cut", "uninstall-cut"):
            move["cut"] = rng.choice(["kill", "power"])
            move["after"] = round(rng.uniform(0.2, 8.0), 1)
        moves.append(move)
    world = {"seed": seed, "versions": versions, "moves": moves}
    if kits:
        draw = random.Random("kits-%s" % seed)
        world["kits"] = {version: draw.choice([TODAY] + list(kits)) for version in sorted(versions)}
    return world


# --- The world's script ------------------------------------------------------

PRELUDE = r"""
set +e
echo 0.3 >/etc/qm-launchd/throttle
"""


def package_script(world):
    lines = []
    for version, kind in sorted(world["versions"].items()):
        options = KIND_OPTIONS[kind] + SETTINGS
        kit = world.get("kits", {}).get(version, TODAY)
        if kit != TODAY:
            options.append("kit=" + kit)
        lines.append("make_package /pkg%s %s %s >/dev/null" % (version[0], version,
                                                              " ".join(options)))
    lines.append("make_package /pkg%s %s %s >/dev/null" % (RECOVERY_VERSION[0], RECOVERY_VERSION,
                                                          " ".join(SETTINGS)))
    return lines


# The shell command of each move but an install.
MOVE_COMMANDS = {
    "uninstall": '"$KIT/uninstall" >/dev/null 2>&1',
    "uninstall-cut": '"$KIT/uninstall" >/dev/null 2>&1',
    "rollback": '"$KIT/rollback" >/dev/null 2>&1',
    "rollback-clear": '"$KIT/rollback" --clear-backoff >/dev/null 2>&1',
    "bootout": 'launchctl bootout "system/$LABEL" >/dev/null 2>&1',
    "disable": 'launchctl disable "system/$LABEL"',
    "enable": 'launchctl enable "system/$LABEL"',
    "kill-daemon": 'pid=$(job_pid); [[ -z $pid ]] || kill -KILL "$pid"',
    "reboot": "reboot_mac",
    "pause": "sleep 6",
}


def move_script(move):
    """The shell text of a move; its exit status goes to the facts."""
    name = move["move"]
    if name in ("install", "install-cut"):
        command = "installer -pkg /pkg%s.pkg -target / >/dev/null 2>&1" % move["version"][0]
    else:
        command = MOVE_COMMANDS[name]
    if name.endswith("-cut"):
        return "cut_after %s %s %s; s=cut" % (move["after"], move["cut"], shlex.quote(command))
    return "s=0; %s || s=$?" % command


def world_script(world):
    lines = [PRELUDE] + package_script(world)
    lines.append("world_facts start")
    for number, move in enumerate(world["moves"], 1):
        lines.append(move_script(move))
        lines.append('world_facts move-%d; echo "move_status=$s" >>/out/move-%d.facts' % (number, number))
    lines += ['launchctl enable "system/$LABEL"',
              "s=0; installer -pkg /pkg%s.pkg -target / >/dev/null 2>&1 || s=$?" % RECOVERY_VERSION[0],
              'world_facts recovered; echo "move_status=$s" >>/out/recovered.facts',
              's=0; if [[ -x $KIT/uninstall ]]; then "$KIT/uninstall" >/dev/null 2>&1 || s=$?; fi',
              'world_facts removed; echo "move_status=$s" >>/out/removed.facts']
    return "\n".join(lines) + "\n"


# --- The judge ---------------------------------------------------------------


def truth(state):
    """What status says against what the machine holds, after any move."""
    broken = []
    line = state.get("status", "")
    # docs/fleet.md, the states: "0 running: version V, pid N", the same
    # process across a window: a process launchd started for the job (the
    # facts after status's window may find a crash-looping one gone).
    if line.startswith("running:") and not (
            state.get("job") != "absent" and state.get("status_pid_started") == "yes"
            and state.get("plist") == "yes" and state.get("executable") == "yes"):
        broken.append("status says %r of a machine whose job is %s, with %s processes (the pid "
                      "launchd's: %s), plist %s, executable %s"
                      % (line, state.get("job"), state.get("processes"),
                         state.get("status_pid_started"), state.get("plist"),
                         state.get("executable")))
    # docs/fleet.md: "2 not installed", never while anything of ours remains.
    ours = [key for key in ("plist", "executable", "kit", "upgrade") if state.get(key) == "yes"]
    if state.get("job", "absent") != "absent":
        ours.append("the job")
    if line == "not installed" and ours:
        broken.append("status says not installed while %s remain" % ", ".join(ours))
    # docs/fleet.md: "4 cannot tell", only as a user or without launchctl.
    if state.get("status_exit") == "4":
        broken.append("status cannot tell: %s" % line)
    # docs/fleet.md: --installcheck asks for an install in states 1, 2, 3
    # and 7, never in 4, 5 and 6, and in no state for a version in its
    # back-off (without --want, the last failed one, whose back-off the line
    # names while it lasts): judged by the line it printed, the state it saw
    # itself (a daemon that keeps restarting can read running to one look
    # and respawning to the next).
    asked = state.get("installcheck_line", line)
    wanted = {"1": "0", "2": "0", "3": "0", "7": "0", "4": "1", "5": "1", "6": "1"}
    want = wanted.get(state_of(asked))
    if "; not tried again before " in asked:
        want = "1"
    if want is not None and state.get("installcheck") != want:
        broken.append("--installcheck exits %s in state %s (%r)"
                      % (state.get("installcheck"), state_of(asked), asked))
    # docs/fleet.md: a running version the Installer never recorded (a
    # failed first install) is asked for again once its back-off is over.
    if asked.startswith("running:") and "(no receipt)" in asked and \
            "not tried again before" not in asked and state.get("installcheck") != "0":
        broken.append("--installcheck asks for no install of a version without a receipt: %r"
                      % asked)
    return broken


# docs/fleet.md's states, by the words a line starts with.
STATES = [("running:", "0"), ("not running:", "1"), ("respawning:", "1"), ("not installed", "2"),
          ("partly installed:", "3"), ("cannot tell:", "4"), ("disabled:", "5"), ("held:", "6"),
          ("interrupted:", "7")]


def state_of(line):
    """The state (the plain form's exit status) a status line says."""
    return next((state for words, state in STATES if line.startswith(words)), None)


def check_move(world, move, before, after):
    """The invariants of one move, from the facts before and after it."""
    broken = truth(after)
    name = move["move"]
    if name == "install" and after.get("move_status") == "0" and promised(world, move):
        version = move["version"]
        # docs/kit.md, the install: a version that installs runs, and status
        # says so; and a version that comes up ends the record.
        if not after.get("status", "").startswith("running: version %s" % version):
            broken.append("installer exit 0 for %s, but status says %r" % (version,
                                                                         after.get("status")))
        if after.get("running") != version:
            broken.append("installer exit 0 for %s, but the job runs %s" % (version,
                                                                          after.get("running")))
        if "failed at" in after.get("status", ""):
            broken.append("a version came up, but status keeps the failure: %r" % after["status"])
        # docs/kit.md, the checks: launchd refuses a quarantined program.
        if after.get("quarantined") == "yes":
            broken.append("installer exit 0 for %s, its executable quarantined" % version)
    # docs/kit.md, "Upgrades": a cut anywhere is finished or reverted by the
    # next run of a package; a good version's package installs, but where
    # launchd has the label disabled (docs/kit.md, the checks: refused
    # before anything stops).
    if name == "install" and after.get("move_status") != "0" and promised(world, move) and \
            world["versions"].get(move["version"], "good") in ("good", "configured") and \
            after.get("disabled") != "yes":
        broken.append("the good version %s failed to install (status %r)"
                      % (move["version"], after.get("status")))
    if name == "install" and after.get("move_status") not in ("0", None) and promised(world, move):
        # README, "Upgrades that keep the Mac reachable": the package never
        # leaves a Mac without its remote service.
        was = before.get("status", "")
        if was.startswith("running:") and before.get("running") not in ("nothing", None) \
                and after.get("running") != before.get("running"):
            broken.append("a failed install over running %s left %s running"
                          % (before.get("running"), after.get("running")))
    return broken


def check_world(world, out):
    states = [read_facts(out, "start")]
    if states[0] is None:
        return ["the sandbox gave no facts (see %s)" % out]
    broken = []
    for number, move in enumerate(world["moves"], 1):
        after = read_facts(out, "move-%d" % number)
        if after is None:
            return broken + ["move %d (%s) gave no facts (see %s)" % (number, describe(move), out)]
        broken += ["move %d (%s): %s" % (number, describe(move), b)
                   for b in check_move(world, move, states[-1], after)]
        states.append(after)
    recovered = read_facts(out, "recovered")
    removed = read_facts(out, "removed")
    if recovered is None or removed is None:
        return broken + ["the recovery gave no facts (see %s)" % out]
    # docs/kit.md, "Upgrades": a cut anywhere is finished or reverted by the
    # next run of a package, the kit's rollback or the uninstall.
    recovery = {"move": "install", "version": RECOVERY_VERSION}
    if recovered.get("move_status") != "0":
        broken.append("the recovery's install of %s failed (status %r)" % (RECOVERY_VERSION,
                                                                          recovered.get("status")))
    broken += ["the recovery: " + b for b in check_move(world, recovery, states[-1], recovered)]
    # docs/kit.md, uninstall: "Exit 0 whenever nothing is left".
    left = [key for key in ("plist", "executable", "kit", "upgrade") if removed.get(key) == "yes"]
    if removed.get("job") != "absent":
        left.append("the job")
    if removed.get("processes") != "0":
        left.append("%s processes" % removed.get("processes"))
    if removed.get("receipt"):
        left.append("the receipt")
    if removed.get("move_status") != "0" or left:
        broken.append("the uninstall exited %s, leaving %s" % (removed.get("move_status"),
                                                             ", ".join(left) or "nothing"))
    return broken


def describe(move):
    text = move["move"]
    if "version" in move:
        text += " " + move["version"]
    if "cut" in move:
        text += " (%s after %s s)" % (move["cut"], move["after"])
    return text


def run_world(world, work):
    folder = tempfile.mkdtemp(dir=work, prefix="world-%s-" % world.get("seed", "x"))
    out = run_in_sandbox(folder, world_script(world))
    return out, check_world(world, out)


def shrink(world, work):
    """The shortest world found, dropping moves one at a time, that still
    breaks an invariant."""
    best = world
    changed = True
    while changed:
        changed = False
        for i in range(len(best["moves"])):
            trial = dict(best, moves=best["moves"][:i] + best["moves"][i + 1:])
            if trial["moves"] and run_world(trial, work)[1]:
                best, changed = trial, True
                break
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--worlds", type=int, default=0, help="0: until --seconds is up")
    parser.add_argument("--seconds", type=float, default=0, help="0: until --worlds are run")
    parser.add_argument("--regressions", help="a JSON list of worlds (or seeds) to run first")
    parser.add_argument("--kits", default="",
                        help="kits of sandbox/kits.table to draw versions' kits from, beside today's")
    parser.add_argument("-j", type=int, default=1, help="sandboxes side by side")
    parser.add_argument("--keep", help="keep each world's sandbox output below this folder")
    parser.add_argument("--show", action="store_true", help="print each world as it runs")
    parser.add_argument("--shrink", action="store_true", help="shrink a world that fails")
    options = parser.parse_args()
    if not options.worlds and not options.seconds:
        options.worlds = 1
    kits = [name for name in options.kits.split(",") if name]
    work = options.keep or tempfile.mkdtemp(prefix="qm-kit-chaos-")
    os.makedirs(work, exist_ok=True)
    queue = []
    if options.regressions:
        for entry in json.load(open(options.regressions)):
            queue.append(make_world(entry, kits) if isinstance(entry, int) else entry)
    start = time.monotonic()
    seeds = iter(range(options.seed, options.seed + 10 ** 9))
    runs = violations = 0
    regression_count = len(queue)

    def next_world():
        if queue:
            return queue.pop(0)
        if options.worlds and started[0] >= options.worlds + regression_count:
            return None
        if options.seconds and time.monotonic() - start >= options.seconds:
            return None
        return make_world(next(seeds), kits)

    started = [0]
    with concurrent.futures.ThreadPoolExecutor(max_workers=options.j) as pool:
        pending = {}
        while True:
            while len(pending) < options.j:
                world = next_world()
                if world is None:
                    break
                started[0] += 1
                if options.show:
                    print("world:", json.dumps(world), flush=True)
                pending[pool.submit(run_world, world, work)] = world
            if not pending:
                break
            done, _ = concurrent.futures.wait(pending, return_when=concurrent.futures.FIRST_COMPLETED)
            for future in done:
                world = pending.pop(future)
                out, broken = future.result()
                runs += 1
                if not broken:
                    continue
                violations += len(broken)
                name = "seed %s" % world.get("seed", "(written out)")
                report_world("kit chaos", name, broken,
                             "tests/e2e/run kit-chaos --seed %s --worlds 1 --show"
                             % world.get("seed"), "facts in %s" % out)
                if options.shrink:
                    print("kit chaos: %s: shortest: %s" % (name, json.dumps(shrink(world, work))),
                          flush=True)
    return finish_worlds("kit chaos", work, options.keep, runs, violations, options.seed)


if __name__ == "__main__":
    sys.exit(main())
