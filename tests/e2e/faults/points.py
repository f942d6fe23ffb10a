#!/usr/bin/python3
"""Fault points: every system call of the tool's own process made to fail in
turn, a stop signal delivered at each call, and each allocation made to fail,
one point per run, each checked against the fault-free run of its scenario.

    points.py [--full] [--scenario NAME]... [--point ID] [-j N] [--shard K/N]
              [--split N]

A scenario's standard output goes to a file, or to a pipe or a terminal with
"+pipe" or "+tty" after its name. Each scenario runs in one sandbox, started once: inside it, a fault-free run
under strace lists the tool's calls from main on (the census), then every
point runs the tool again in the same world, set up afresh. A point is
"SCENARIO:error:CALL:ERRNO:N", "SCENARIO:signal:CALL:SIG:N" (the Nth call of
CALL, counted as strace counts it) or "SCENARIO:alloc:N". --point replays one.
Without --full a fixed subset runs, in two scenarios (CI_SCENARIOS), or in
those --scenario names: each call with each error of the table at
its first place, each stop signal at the first place of the calls where a run
waits, writes or handles its capture file, and every fifth allocation; --full
runs them all.
-j N runs N scenarios' sandboxes side by side (their points mostly wait);
--shard K/N runs only every Nth scenario from the Kth (1-based), so that
machines or terminals can share the complete set; --split N runs each
scenario's points in N sandboxes, each taking every Nth point, for the
scenarios whose points mostly wait (the old-launchd installation).
Prints one line per violation with its replay command and ends with
"N points, M violations". Needs QM_TOOL, QM_DAEMON, QM_CANDIDATES, QM_SHIM
and QM_ALLOC_SHIM, as the sandbox does, and QM_ALLOC_TOOL, a build without
sanitizers for the allocation points, where QM_TOOL has them.
"""

import argparse
import concurrent.futures
import json
import os
import re
import select
import shlex
import subprocess
import sys
import tempfile
import time
import tty

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from harness import (CRASH_SIGNALS, SIGNALS, TOOL, capture_files_left,  # noqa: E402
                     failure_report, run_in_sandbox, sanitizer_reported, watched_state,
                     wrap_programs_script, written_outside)

# What sets each scenario's world up afresh (case-lib.sh), and its arguments.
SCENARIOS = {
    "stop": ("", ["KILL"]),
    "remove-absent": ("", ["REMOVE"]),
    "remove-half": ("install_by_hand executable", ["REMOVE"]),
    "remove-installed": ("install_by_hand both", ["REMOVE"]),
    "install": ("reset_install", ["/src/QuellmarkRS.plist", "/src/QuellmarkRS"]),
    "install-old": ("reset_install; launchd_mode old stdout; daemon_comes_up never",
                    ["/src/QuellmarkRS.plist", "/src/QuellmarkRS"]),
    "rejected": ("", ["one", "two", "three"]),
}
# Standard output goes to a file, or with "+pipe" or "+tty" to a pipe or a
# terminal: "stop+tty".
OUTPUTS = ["", "+pipe", "+tty"]
ALL_SCENARIOS = [base + output for output in OUTPUTS for base in SCENARIOS]
# The test command's: the two forms that run commands, one on a pipe, one on
# a terminal.
CI_SCENARIOS = ["remove-installed+pipe", "install+tty"]

# The errors each call can meet in life. The project's own table: it grows
# with the code.
ERRORS = {
    "openat": ["ENOSPC", "EACCES", "EMFILE", "ENFILE", "EIO", "EROFS", "EDQUOT", "EINTR"],
    "write": ["EIO", "ENOSPC", "EAGAIN", "EPIPE", "EINTR"],
    "pread64": ["EIO", "EINTR"],
    "fstat": ["EIO"], "newfstatat": ["EIO"], "lstat": ["EIO"], "statx": ["EIO"],
    "unlink": ["EACCES", "EBUSY", "EIO"], "unlinkat": ["EACCES", "EBUSY", "EIO"],
    "clone": ["EAGAIN", "ENOMEM"], "clone3": ["EAGAIN", "ENOMEM"], "vfork": ["EAGAIN", "ENOMEM"],
    "poll": ["ENOMEM", "EINTR"], "ppoll": ["ENOMEM", "EINTR"],
    "access": ["EACCES", "EIO"], "faccessat": ["EACCES", "EIO"], "faccessat2": ["EACCES", "EIO"],
    "nanosleep": ["EINTR"], "clock_nanosleep": ["EINTR"],
    "wait4": ["EINTR"], "close": ["EIO", "EINTR"], "getdents64": ["EIO"],
    "readlink": ["EIO"], "mmap": ["ENOMEM"], "brk": ["ENOMEM"],
}
# Where the subset delivers the stop signals: while a command runs, while the
# tool writes, creates, reads and removes its capture file, and in the pause.
SIGNAL_CALLS = {"wait4", "write", "openat", "pread64", "unlink", "clock_nanosleep", "nanosleep"}
REPORT = failure_report()
# A bound on a hang: a run takes a second or two idle, and far longer on a
# busy machine without being wrong.
TIME_BOUND = 600.0
SANITIZER_OUT_OF_MEMORY = b"AddressSanitizer: allocator is out of memory"
PLAIN_TOOL = "/opt/qm/lib/quellmark-daemon-setup.plain"
ALLOCATION_SHIMS = {"LD_PRELOAD": "/opt/qm/lib/libqm_alloc_fail.so /opt/qm/lib/libqm_mac_calls.so"}

CASE_PRELUDE = r"""
reset_install() {
  launchctl bootout "system/$LABEL" >/dev/null 2>&1 || :
  until_gone launchctl print "system/$LABEL"
  rm -rf "$PLIST" "$HELPERS"
  install_sources
}
"""


# --- Inside the sandbox --------------------------------------------------------

def sh(script):
    if script:
        subprocess.run(["bash", "-c", ". /opt/qm/harness/sandbox/case-lib.sh; set +e\n"
                        + CASE_PRELUDE + script], check=False, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)


def commands():
    """The commands the tool ran, as the call log has them, capture names cut."""
    try:
        with open("/var/log/qm/calls.log") as f:
            return sorted(re.sub(r" >\S*$", "", line.rstrip("\n")) for line in f)
    except OSError:
        return []


def run_to_file(command, err, env):
    with open("/out/point-stdout", "wb") as out:
        try:
            status = subprocess.run(command, stdout=out, stderr=err, env=env,
                                    timeout=TIME_BOUND, check=False).returncode
        except subprocess.TimeoutExpired:
            status = None
    return status, open("/out/point-stdout", "rb").read()


def run_to_pipe(command, err, env):
    with subprocess.Popen(command, stdout=subprocess.PIPE, stderr=err, env=env) as process:
        try:
            stdout, _ = process.communicate(timeout=TIME_BOUND)
            return process.returncode, stdout
        except subprocess.TimeoutExpired:
            process.kill()
            return None, process.communicate()[0]


def run_to_terminal(command, err, env):
    """Standard output on a terminal, raw, so that its bytes come as written."""
    master, slave = os.openpty()
    tty.setraw(slave)
    process = subprocess.Popen(command, stdout=slave, stderr=err, env=env)
    os.close(slave)
    chunks, deadline = [], time.monotonic() + TIME_BOUND
    while process.poll() is None and time.monotonic() < deadline:
        chunks += read_ready(master, 0.05)
    if process.poll() is None:
        process.kill()
        process.wait()
        status = None
    else:
        status = process.returncode
    chunks += read_ready(master, 0.2)
    os.close(master)
    return status, b"".join(chunks)


def read_ready(fd, wait):
    """What the terminal holds now; a daemon's copy of it may keep it open."""
    chunks = []
    while select.select([fd], [], [], wait)[0]:
        try:
            chunk = os.read(fd, 65536)
        except OSError:  # EIO: no writer is left
            break
        if not chunk:
            break
        chunks.append(chunk)
        wait = 0
    return chunks


RUNNERS = {"file": run_to_file, "pipe": run_to_pipe, "tty": run_to_terminal}


def run(scenario, strace_options=(), env=None, census=None):
    base, _, output = scenario.partition("+")
    setup, args = SCENARIOS[base]
    output = output or "file"
    sh(setup)
    for name in capture_files_left():
        os.unlink(name)
    open("/var/log/qm/calls.log", "w").close()
    before = watched_state()
    environment = dict(os.environ, **(env or {}))
    if "LD_PRELOAD" in (env or {}):
        command = [allocation_tool()] + args
    else:
        command = ["strace", "-qq", "-o", census or "/dev/null"] + list(strace_options) + [TOOL] + args
        # LeakSanitizer cannot work under ptrace (the suites check leaks), and a
        # failed mmap must reach the tool as an exhausted memory, as without one.
        environment["ASAN_OPTIONS"] = (environment.get("ASAN_OPTIONS", "")
                                       + ":detect_leaks=0:allocator_may_return_null=1")
    start = time.monotonic()
    with open("/out/point-stderr", "wb") as err:
        status, stdout = RUNNERS[output](command, err, environment)
    hung = status is None
    elapsed = time.monotonic() - start
    after = watched_state()
    written = written_outside(before, after)
    return {"status": status, "hung": hung, "elapsed": elapsed,
            "stdout": stdout,
            "stderr": open("/out/point-stderr", "rb").read(),
            "left": capture_files_left(), "commands": commands(), "written": written}


def take_census(scenario):
    """The tool's calls from main on: [(name, nth of that name from the start,
    first arg, the stop signals ignored once the call returns)]. system()
    ignores SIGINT and SIGQUIT while its command runs: a signal delivered at a
    call in that window is lost by design."""
    run(scenario, census="/out/census")
    calls, seen, started, ignored = [], {}, False, frozenset()
    for line in open("/out/census", errors="replace"):
        match = re.match(r"(\w+)\((.*)", line)
        if not match:
            continue
        name, rest = match.group(1), match.group(2)
        seen[name] = seen.get(name, 0) + 1
        if not started and name == "fcntl" and rest.startswith("0, F_GETFD"):
            started = True
        disposition = re.match(r"SIG(INT|QUIT), \{sa_handler=(\w+)", rest)
        if name == "rt_sigaction" and disposition:
            signal, handler = disposition.groups()
            ignored = ignored | {signal} if handler == "SIG_IGN" else ignored - {signal}
        if started:
            calls.append((name, seen[name], rest.split(",")[0], ignored))
    return calls


def points_of(scenario, calls, allocations, full):
    points = []
    firsts, lasts = {}, {}
    for name, nth, _, _ in calls:
        firsts.setdefault(name, nth)
        lasts[name] = nth
    for name, nth, _, _ in calls:
        if full or nth == firsts[name]:
            for error in ERRORS.get(name, []):
                points.append("%s:error:%s:%s:%d" % (scenario, name, error, nth))
        # A signal at exit_group comes after the run: the call does not return.
        if name != "exit_group" and (full or (nth == firsts[name] and name in SIGNAL_CALLS)):
            for signal in SIGNALS:
                points.append("%s:signal:%s:%s:%d" % (scenario, name, signal, nth))
    for n in range(1, allocations + 1):
        if full or n % 5 == 1:
            points.append("%s:alloc:%d" % (scenario, n))
    return points


def check(point, result, reference, census):
    """The invariants; a list of what broke."""
    broken = []
    kind = point.split(":")[1]
    fields = point.split(":")
    if result["hung"]:
        return ["the run did not end within %d s" % TIME_BOUND]
    status = result["status"]
    if kind == "error" and fields[2] in ("mmap", "brk") and SANITIZER_OUT_OF_MEMORY in result["stderr"]:
        # A sanitizer's operator new ends the run on its own when its mmap
        # fails; the build without one meets that failure in the allocation
        # points.
        return []
    if status is not None and status < 0 and -status in CRASH_SIGNALS:
        broken.append("the run ended by signal %d" % -status)
    if sanitizer_reported(result["stderr"]):
        broken.append("a sanitizer reported: %r" % result["stderr"][:300])
    own_lines = [l for l in result["stderr"].split(b"\n")
                 if l.startswith(b"quellmark-daemon-setup: ") and l not in reference["stderr"]]
    if status == 0:
        silent_ok = False
        if kind == "error" and fields[2] == "write":
            nth = int(fields[4])
            target = [a for n, k, a, _ in census if n == "write" and k == nth]
            silent_ok = bool(target) and target[0] == "1"  # standard output itself
        if kind == "signal" and kept_from_tool(fields, census):
            silent_ok = True
        if result["stdout"] != reference["stdout"] and not own_lines and not silent_ok \
                and status == 0:
            broken.append("exit 0 with standard output unlike the fault-free run's, and no "
                          "line on standard error says why")
    elif status == 217:
        if not REPORT.search(result["stderr"]):
            broken.append("exit 217 without the failure report")
    elif status is not None and status < 0:
        signal = -status
        if kind != "signal" or SIGNALS[fields[3]] != signal:
            broken.append("the run ended by signal %d, which was not the one delivered" % signal)
        elif not reference["stdout"].startswith(result["stdout"]):
            broken.append("standard output is not a beginning of the fault-free run's")
    else:
        broken.append("exit status %s" % status)
    if kind == "signal" and not kept_from_tool(fields, census) \
            and status != -SIGNALS[fields[3]]:
        broken.append("the run did not end by the SIG%s delivered (status %s)"
                      % (fields[3], status))
    extra = sorted(set(result["commands"]) - set(reference["commands"]))
    # An existence test that cannot tell takes the path as absent, as the
    # procedure has it, and says so: the kill may then stand for the unload.
    if extra and not any(b"cannot tell whether" in l for l in own_lines):
        broken.append("commands the fault-free run did not run: %s" % extra[:3])
    unnamed = [f for f in result["left"] if f.encode().replace(b"/private", b"")
               not in result["stderr"]]
    if unnamed:
        broken.append("capture files left without a word: %s" % unnamed)
    if result["written"]:
        broken.append("files written outside the capture folder: %s" % result["written"][:3])
    return broken


def kept_from_tool(fields, census):
    """Whether the design keeps this signal from the tool: SIGPIPE always (its
    handler does nothing), SIGINT and SIGQUIT while system() ignores them."""
    call, signal, nth = fields[2], fields[3], int(fields[4])
    return signal == "PIPE" or any(n == call and k == nth and signal in ignored
                                   for n, k, _, ignored in census)


def inject_options(point):
    fields = point.split(":")
    if fields[1] == "error":
        return ["--inject=%s:error=%s:when=%s" % (fields[2], fields[3], fields[4])], {}
    if fields[1] == "signal":
        return ["--inject=%s:signal=SIG%s:when=%s" % (fields[2], fields[3], fields[4])], {}
    return [], dict(ALLOCATION_SHIMS, QM_FAIL_ALLOCATION=fields[2])


def allocation_tool():
    """The build the allocation points run: a sanitizer's allocator comes before
    any preload shim's, so these need a build without one (QM_ALLOC_TOOL)."""
    tool = PLAIN_TOOL if os.path.exists(PLAIN_TOOL) else TOOL
    with open(tool, "rb") as f:
        if b"__asan_init" in f.read():
            sys.exit("faults: the allocation points need a build without sanitizers: "
                     "set QM_ALLOC_TOOL")
    return tool


def inside(scenario, full, only, part=None):
    sh(wrap_programs_script() + ":")
    calls = take_census(scenario)
    reference = run(scenario)
    allocation_reference = run(scenario, env=dict(ALLOCATION_SHIMS,
                                                  QM_COUNT_ALLOCATIONS="/out/allocations"))
    allocations = int(open("/out/allocations").read() or 0)
    points = [only] if only else points_of(scenario, calls, allocations, full)
    if part:
        index, count = (int(n) for n in part.split("/"))
        points = points[index - 1::count]
    violations = []
    for name, run_result in (("reference", reference), ("alloc:reference", allocation_reference)):
        problems = check(scenario + ":" + name, run_result, run_result, calls)
        if problems:
            violations.append([scenario + ":" + name, problems])
    for point in points:
        options, env = inject_options(point)
        result = run(scenario, options, env)
        broken = check(point, result, allocation_reference if env else reference, calls)
        if broken:
            violations.append([point, broken])
    with open("/out/result.json", "w") as f:
        json.dump({"points": len(points), "calls": len(calls), "allocations": allocations,
                   "account": len(reference["stdout"]),
                   "violations": violations}, f)


# --- Outside: one sandbox per scenario -----------------------------------------

def sandbox_name(scenario, part):
    return scenario + ("." + part.replace("/", "of") if part else "")


def run_scenario(scenario, part, options, work, env):
    """Runs one scenario's sandbox (its part "K/N" of the points, or all of
    them); its result, or None when it gave none."""
    script = "python3 /opt/qm/harness/faults/points.py --inside %s%s%s%s\n" % (
        scenario, " --full" if options.full else "",
        " --point " + shlex.quote(options.point) if options.point else "",
        " --part " + part if part else "")
    out = run_in_sandbox(os.path.join(work, sandbox_name(scenario, part)), script, env)
    try:
        return json.load(open(os.path.join(out, "result.json")))
    except (OSError, ValueError):
        return None


def outside(options):
    scenarios = options.scenario or (ALL_SCENARIOS if options.full else CI_SCENARIOS)
    if options.point:
        scenarios = [options.point.split(":")[0]]
    if options.shard:
        index, count = (int(n) for n in options.shard.split("/"))
        scenarios = scenarios[index - 1::count]
    work = tempfile.mkdtemp(prefix="qm-faults-")
    total = violations = 0
    env = dict(os.environ)
    env["QM_SANDBOX_TIMEOUT"] = "36000"
    split = 1 if options.point else max(1, options.split)
    runs = [(scenario, "%d/%d" % (k, split) if split > 1 else None)
            for scenario in scenarios for k in range(1, split + 1)]
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, options.jobs)) as pool:
        results = pool.map(lambda run: run_scenario(run[0], run[1], options, work, env), runs)
        for (scenario, part), result in zip(runs, results):
            folder = os.path.join(work, sandbox_name(scenario, part))
            if part:
                scenario += " (part %s)" % part
            if result is None:
                print("faults: %s: the sandbox gave no result (see %s)" % (scenario, folder),
                      flush=True)
                violations += 1
                continue
            total += result["points"]
            print("faults: %s: an account of %d bytes, %d calls, %d allocations, %d points" % (
                scenario, result["account"], result["calls"], result["allocations"],
                result["points"]), flush=True)
            for point, broken in result["violations"]:
                violations += len(broken)
                for what in broken:
                    print("faults: %s: %s" % (point, what))
                print("faults: %s: replay: tests/e2e/run faults --point %s" % (point, point),
                      flush=True)
    print("%d points, %d violations" % (total, violations))
    return 1 if violations else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--full", action="store_true")
    parser.add_argument("--scenario", action="append", choices=ALL_SCENARIOS)
    parser.add_argument("--point")
    parser.add_argument("--inside", metavar="SCENARIO")
    parser.add_argument("-j", "--jobs", type=int, default=1, help="scenarios side by side")
    parser.add_argument("--shard", metavar="K/N", help="every Nth scenario from the Kth")
    parser.add_argument("--split", type=int, default=1, help="each scenario in N sandboxes")
    parser.add_argument("--part", metavar="K/N", help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.inside:
        inside(options.inside, options.full, options.point, options.part)
        return 0
    return outside(options)


if __name__ == "__main__":
    sys.exit(main())
