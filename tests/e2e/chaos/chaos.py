#!/usr/bin/python3
"""Chaos runs: random worlds of faults and hostile moves against the tool's
invariants, each in a fresh sandbox, each replayable from its seed.

    chaos.py [--seed N] [--worlds N] [--seconds S] [--regressions FILE]
             [--keep DIR] [--show]

A world is built from its seed alone (see make_world): the form, what is
installed before, the temporary folders, names planted in the tool's way,
what the commands' stand-ins print and how they end, where the tool's streams
go, and a signal at a random moment. After each run the invariants are checked
(see check); each violation is printed with the seed and a command that
replays it. Seeds run from --seed upwards until --worlds or --seconds is used
up. --regressions FILE runs the worlds written out in that file first.
Needs QM_TOOL, QM_DAEMON and QM_CANDIDATES, as the sandbox does. The last line
reads "chaos: N worlds, M violations".
"""

import argparse
import base64
import json
import os
import random
import shlex
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from harness import (SIGNALS, STOP_SIGNALS, STREAM_KINDS, failure_report,  # noqa: E402
                     finish_worlds, report_world, run_in_sandbox, sanitizer_reported,
                     written_outside)

FORMS = ["install-current", "install-old", "remove", "stop"]
FOLDERS = ["safe", "unsafe-owner", "unsafe-open", "unsafe-group", "missing", "full", "file"]
PROGRAMS = ["killall", "launchctl", "cp", "rm", "chmod", "chown", "mkdir", "ps"]
SECRET = "root-only secret bytes"
PLANTED = "planted bytes"
# A bound on a hang, not on a run's length: a run needs some 25 s at worst on
# an idle machine (the wait's 51 pauses and 11 probes, the load, the commands'
# own delays), and a busy one may take far longer without being wrong.
HANG_BOUND = 600


def random_bytes(rng):
    kind = rng.choice(["nothing", "text", "endings", "binary", "long", "mixed"])
    if kind == "nothing":
        return b""
    if kind == "text":
        return b"".join(rng.choice([b"abc", b"unknown", b"usage: launchctl", b" ", b"\n"])
                        for _ in range(rng.randint(1, 8)))
    if kind == "endings":
        return bytes(rng.choice(b"\r\n") for _ in range(rng.randint(1, 10)))
    if kind == "binary":
        return bytes(rng.randrange(256) for _ in range(rng.randint(1, 64)))
    if kind == "long":
        return b"L" * rng.randint(1000, 100000) + rng.choice([b"", b"\n"])
    return bytes(rng.choice([0, 10, 13, 26, 128, 200, 255, 65]) for _ in range(rng.randint(1, 40)))


def make_world(seed):
    """Everything about a run, drawn from `seed` alone."""
    rng = random.Random(seed)
    world = {"seed": seed, "form": rng.choice(FORMS)}
    if world["form"] == "install-old":
        world["old_answer_stream"] = rng.choice(["stdout", "stderr"])
        world["daemon_comes_up"] = rng.choice(["now", "never", str(rng.randint(1, 11))])
    world["installed"] = rng.choice(["nothing", "plist", "executable", "both", "dangling"])
    world["running"] = rng.random() < 0.5
    world["temp"] = {}
    for name in ("TEMP", "TMP", "TMPDIR"):
        roll = rng.random()
        world["temp"][name] = ("unset" if roll < 0.5 else "empty" if roll < 0.6
                               else rng.choice(FOLDERS))
    roll = rng.random()
    world["plant"] = ("none" if roll < 0.6 else "all" if roll < 0.65
                      else rng.choice(["file", "dir", "link"]))
    world["plant_call"] = rng.randint(1, 3)
    world["programs"] = {}
    for name in rng.sample(PROGRAMS, rng.randint(0, 4)):
        program = {"delay": round(rng.choice([0, 0, 0.05, 0.2]), 2)}
        for stream in ("stdout", "stderr"):
            if rng.random() < 0.6:
                program[stream] = base64.b64encode(random_bytes(rng)).decode()
        if rng.random() < 0.2:
            program["exit"] = rng.choice([0, 1, 3, 127])
        if rng.random() < 0.2 and name != "ps":
            program["swap"] = rng.choice(["secret", "fifo", "zero"])
        world["programs"][name] = program
    world["stdout"] = rng.choice(STREAM_KINDS)
    world["stderr"] = rng.choice(STREAM_KINDS)
    world["leave_after"] = rng.randint(0, 400)
    world["signal"] = rng.choice([None, None] + list(SIGNALS))
    world["signal_delay"] = round(rng.uniform(0, 2.5), 3)
    world["signal_to"] = rng.choice(["tool", "group"])
    world["bound"] = HANG_BOUND
    return world


def reference_of(world):
    """The same world with no signal and no stream fault."""
    quiet = dict(world, stdout="file", stderr="file", signal=None)
    return quiet


def case_script(world):
    """The bash case that builds the world in the sandbox and runs the tool."""
    q = shlex.quote
    lines = ["set +e", "ulimit -c 0",
             "printf '%s\\n' " + q(SECRET) + " >/root/secret; chmod 600 /root/secret",
             "install_sources"]
    installed = world["installed"]
    if installed in ("plist", "executable", "both"):
        lines.append("install_by_hand %s %s" % (installed, "running" if world["running"] else ""))
    elif installed == "dangling":
        lines.append("ln -s /nowhere \"$PLIST\"")
    if world["form"] == "install-old":
        lines.append("launchd_mode old " + world["old_answer_stream"])
        lines.append("daemon_comes_up " + world["daemon_comes_up"])
    lines.append("mkdir -p /tmp/chaos")
    env = []
    for name, kind in world["temp"].items():
        folder = "/tmp/chaos/" + name.lower()
        if kind == "unset":
            continue
        if kind == "empty":
            env.append(name + "=")
            continue
        setup = {
            "safe": "mkdir -m 700 %s",
            "unsafe-owner": "mkdir -m 700 %s && chown 65534 %s",
            "unsafe-open": "mkdir -m 777 %s",
            "unsafe-group": "mkdir -m 770 %s",
            "missing": ":",
            "full": "mkdir %s && mount -t tmpfs -o size=1m,nr_inodes=8 qm-full %s && "
                    "{ i=0; while touch %s/f$i 2>/dev/null; do i=$((i + 1)); done; }",
            "file": "touch %s",
        }[kind]
        lines.append(setup.replace("%s", folder))
        env.append(name + "=" + folder)
    # Names planted in the tool's way: in the folder the environment names,
    # and in /tmp, where an unsafe folder sends the tool.
    plant = world["plant"]
    if plant != "none":
        call = world["plant_call"]
        if plant == "all":
            names = "$(/opt/qm/bin/candidate_names --skip %d --attempts 1000)" % (call - 1)
        else:
            names = "$(/opt/qm/bin/candidate_names %d | tail -n 1)" % call
        make = {"file": "printf '%%s\\n' %s >\"$d/$n\"" % q(PLANTED),
                "dir": "mkdir \"$d/$n\"", "link": "ln -s /root/secret \"$d/$n\"",
                "all": "printf '%%s\\n' %s >\"$d/$n\"" % q(PLANTED)}[plant]
        lines.append("for d in /tmp " + " ".join(
            "/tmp/chaos/" + n.lower() for n in world["temp"]) + "; do [[ -d $d && ! -L $d ]] || "
            "continue; for n in " + names + "; do " + make + " 2>/dev/null; done; done")
    for name, program in world["programs"].items():
        if name not in ("launchctl", "ps"):
            lines.append("wrap_program \"$(command -v %s)\"" % name)
        for stream in ("stdout", "stderr"):
            if stream in program:
                lines.append("echo %s | base64 -d >/etc/qm-standins/%s.%s"
                             % (program[stream], name, stream))
        hook = []
        if program["delay"]:
            hook.append("sleep %s" % program["delay"])
        if "swap" in program:
            planting = {"secret": "ln -s /root/secret \"$f\"", "fifo": "mkfifo \"$f\"",
                        "zero": "ln -s /dev/zero \"$f\""}[program["swap"]]
            # unlink, not rm: rm may be a wrapped program with a swap of its own.
            hook.append("f=$(readlink /proc/$$/fd/1); case $f in */QMTEMP*) "
                        "echo \"$f\" >>/out/swapped; unlink \"$f\"; %s;; esac" % planting)
        if "exit" in program:
            hook.append("exit %d" % program["exit"])
        if hook:
            lines.append("printf '%%s\\n' %s >/etc/qm-standins/%s.hook" % (q("; ".join(hook)), name))
    lines.append(": >/var/log/qm/calls.log; : >/out/swapped")
    lines.append("python3 /opt/qm/harness/harness.py leftovers >/out/planted")
    lines.append("python3 /opt/qm/harness/harness.py watched /out/watched-before")
    args = {"install-current": "/src/QuellmarkRS.plist /src/QuellmarkRS",
            "install-old": "/src/QuellmarkRS.plist /src/QuellmarkRS",
            "remove": "REMOVE", "stop": "KILL"}[world["form"]]
    lines.append("cat >/out/world.json <<'WORLD'\n%s\nWORLD" % json.dumps(world))
    lines.append("env -u TEMP -u TMP -u TMPDIR %s python3 /opt/qm/harness/chaos/launch.py "
                 "/out/world.json -- \"$TOOL\" %s" % (" ".join(q(e) for e in env), args))
    lines.append("python3 /opt/qm/harness/harness.py watched /out/watched-after")
    lines.append("python3 /opt/qm/harness/harness.py leftovers >/out/left")
    return "\n".join(lines) + "\n"


def run_world(world, work):
    """Runs `world` in a fresh sandbox; returns its /out folder."""
    return run_in_sandbox(tempfile.mkdtemp(dir=work), case_script(world))


def read(path, mode="rb"):
    try:
        with open(path, mode) as f:
            return f.read()
    except OSError:
        return b"" if "b" in mode else ""


# The one failure a chaos world can meet: every capture name of a call taken.
REPORT = failure_report(rb"Exception: No temp file name can be generated")


def check(world, out, reference_out):
    """The invariants; a list of what broke."""
    broken = []
    result = json.loads(read(os.path.join(out, "result.json"), "r") or "null")
    if result is None:
        return ["the run left no result (the sandbox failed)"]
    stdout = read(os.path.join(out, "stdout"))
    stderr = read(os.path.join(out, "stderr"))
    # No capture file left: every QMTEMP name now there was planted before or
    # put in place of a capture file by a command.
    before = set(read(os.path.join(out, "planted"), "r").split())
    swapped = set(read(os.path.join(out, "swapped"), "r").split())
    left = set(read(os.path.join(out, "left"), "r").split()) - before - swapped
    if left:
        broken.append("capture files left: %s" % " ".join(sorted(left)))
    # Nothing outside the documented effects changed or read into the output.
    written = written_outside(json.loads(read(os.path.join(out, "watched-before"), "r") or "{}"),
                              json.loads(read(os.path.join(out, "watched-after"), "r") or "{}"))
    if written:
        broken.append("written outside the product's paths: %s" % written[:3])
    for secret in (SECRET.encode(), PLANTED.encode()):
        if secret in stdout:
            broken.append("standard output holds bytes of a file it must never read: %r" % secret)
    if result["hung"]:
        broken.append("the run had not ended after %d s: a hang" % world["bound"])
    status = result["status"]
    sent = world["signal"]
    allowed = {0, 217}
    if sent in STOP_SIGNALS:
        allowed.add(-STOP_SIGNALS[sent])
    if status not in allowed:
        broken.append("exit status %d (allowed: %s)" % (status, sorted(allowed)))
    if status == 217 and world["stderr"] in ("file", "pipe", "slow-nonblocking") and \
            not REPORT.search(stderr):
        broken.append("status 217 without a well-formed failure report")
    if sanitizer_reported(stderr):
        broken.append("the sanitizers reported: %s" % stderr[:300])
    if world["stdout"] not in ("closed", "full") and reference_out is not None:
        reference = read(os.path.join(reference_out, "stdout"))
        if sent == "PIPE" and world["signal_to"] == "group":
            # The tool survives SIGPIPE by design; a command the signal killed
            # in mid-output gives a shorter line in the middle of the account.
            if not lines_begin_alike(stdout, reference):
                broken.append("standard output is not, line by line, the account of the same "
                              "world without faults, or a beginning of each line")
        elif not reference.startswith(stdout):
            broken.append("standard output is not a beginning of the account of the same world "
                          "without faults (%d bytes against %d)" % (len(stdout), len(reference)))
    return broken


def lines_begin_alike(stdout, reference):
    """Whether every line of `stdout` is the reference's line at the same place
    or a beginning of it, and there are no more lines than the reference has."""
    got = stdout.split(b"\n")
    want = reference.split(b"\n")
    if len(got) > len(want):
        return False
    return all(w.startswith(g) for g, w in zip(got, want))


def faulted(world):
    return world["signal"] is not None or world["stdout"] != "file" or world["stderr"] != "file"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--worlds", type=int, default=0, help="0: until --seconds is up")
    parser.add_argument("--seconds", type=float, default=0, help="0: until --worlds are run")
    parser.add_argument("--regressions", help="a JSON list of worlds to run first")
    parser.add_argument("--keep", help="keep each world's sandbox output below this folder")
    parser.add_argument("--show", action="store_true", help="print each world as it runs")
    options = parser.parse_args()
    if not options.worlds and not options.seconds:
        options.worlds = 1
    work = options.keep or tempfile.mkdtemp(prefix="qm-chaos-")
    os.makedirs(work, exist_ok=True)
    worlds = []
    if options.regressions:
        # Written out with the bound of their day: every run gets today's.
        worlds = [dict(world, bound=HANG_BOUND) for world in json.load(open(options.regressions))]
    regression_count = len(worlds)
    start = time.monotonic()
    runs = violations = 0
    seed = options.seed
    while True:
        if worlds:
            world = worlds.pop(0)
        else:
            if options.worlds and runs >= options.worlds + regression_count:
                break
            if options.seconds and time.monotonic() - start >= options.seconds:
                break
            world = make_world(seed)
            seed += 1
        if options.show:
            print("world:", json.dumps(world), flush=True)
        out = run_world(world, work)
        broken = []
        reference_out = out
        if faulted(world):
            # The same world with no signal and no stream fault must hold too,
            # and gives the account the faulted run is held against.
            reference_out = run_world(reference_of(world), work)
            broken += ["without faults: " + b for b in check(reference_of(world), reference_out,
                                                               None)]
        broken += check(world, out, reference_out)
        runs += 1
        if broken:
            violations += len(broken)
            report_world("chaos", "seed %d" % world["seed"], broken,
                         "tests/e2e/run chaos --seed %d --worlds 1 --show" % world["seed"],
                         "outputs in %s" % out)
    return finish_worlds("chaos", work, options.keep, runs, violations, options.seed)


if __name__ == "__main__":
    sys.exit(main())
