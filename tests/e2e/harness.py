"""What the chaos worlds (chaos/chaos.py, chaos/launch.py) and the fault
points (faults/points.py) share, each piece once: the sandbox runner, the
signals, the failure report and the sanitizers' words, the capture files left
behind, the wrapped programs, the kinds of stream the tool may meet, and the
one set of places a run of the tool must not write.

Imported from tests/e2e outside the sandbox and from /opt/qm/harness inside
it. Inside, it is also a command for case scripts:

    python3 /opt/qm/harness/harness.py leftovers       the capture files left
    python3 /opt/qm/harness/harness.py watched FILE    the watched places, as JSON
"""

import json
import os
import re
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SANDBOX = os.path.join(HERE, "sandbox", "run")
TOOL = "/usr/local/bin/quellmark-daemon-setup"

# The signals the harness sends, by the names strace and kill take.
SIGNALS = {"TERM": 15, "HUP": 1, "INT": 2, "QUIT": 3, "PIPE": 13}
# Those that must end a run, by that signal: all but SIGPIPE, which the tool
# catches with a handler that does nothing.
STOP_SIGNALS = {name: number for name, number in SIGNALS.items() if name != "PIPE"}
CRASH_SIGNALS = {4, 6, 7, 11}  # SIGILL, SIGABRT, SIGBUS, SIGSEGV

# Where the tool's standard output or error may go, as launch.py makes them.
STREAM_KINDS = ["file", "pipe", "slow-nonblocking", "reader-leaves", "closed", "full"]

# The programs the tool runs through the shell that a case can wrap, so that
# their calls are logged and their output and end set (case-lib.sh).
WRAPPED_PROGRAMS = ["killall", "rm", "cp", "chmod", "chown", "mkdir"]


def wrap_programs_script():
    """The case-script line that wraps every program of WRAPPED_PROGRAMS."""
    return 'for p in %s; do wrap_program "$(command -v $p)"; done\n' % " ".join(WRAPPED_PROGRAMS)


def failure_report(message=rb"[^\n]+: [^\n]*"):
    """The tool's failure report on standard error, for a message line that
    matches `message`: the address, the message, the call chain, a blank line."""
    return re.compile(rb"An unhandled exception occurred at \$[0-9A-F]{8}:\n" + message +
                      rb"\n(  \$[0-9A-F]{8}\n)+\n")


def sanitizer_reported(stderr):
    return b"Sanitizer" in stderr or b"runtime error:" in stderr


def read_facts(out, name):
    """The key=value lines of out/NAME.facts (case-lib.sh's machine_facts and
    what a driver adds), as a dict; None when there is no such file."""
    result = {}
    try:
        with open(os.path.join(out, name + ".facts")) as f:
            for line in f:
                key, _, value = line.rstrip("\n").partition("=")
                result[key] = value
    except OSError:
        return None
    return result


def report_world(driver, name, broken, replay, kept):
    """Prints each violation BROKEN of the world NAME, then how to replay it
    and where its evidence is kept."""
    for what in broken:
        print("%s: %s: %s" % (driver, name, what), flush=True)
    print("%s: %s: replay: %s (%s)" % (driver, name, replay, kept), flush=True)


def finish_worlds(driver, work, keep, runs, violations, seed):
    """The last line of a run of worlds, and its exit status; the work folder
    goes unless it was asked for or holds a violation's evidence."""
    if not keep and not violations:
        shutil.rmtree(work, ignore_errors=True)
    print("%s: %d worlds, %d violations (seeds from %d)" % (driver, runs, violations, seed))
    return 1 if violations else 0


def run_in_sandbox(case_dir, script, env=None):
    """Runs a bash case script in a fresh sandbox; its /out is case_dir/out."""
    subprocess.run([SANDBOX, case_dir], input=script.encode(), env=env, check=False,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return os.path.join(case_dir, "out")


# --- Inside the sandbox ----------------------------------------------------

CAPTURE_FOLDERS = ("/private/tmp", "/private/var/tmp")


def capture_files_left():
    """Every capture-file name (QMTEMP...) in the folders the tool may use."""
    names = []
    for top in CAPTURE_FOLDERS:
        for folder, _, files in os.walk(top):
            names += [os.path.join(folder, f) for f in files if f.startswith("QMTEMP")]
    return sorted(names)


# The places a run of the tool, or of the kit, must leave as they were but for
# the product's own paths, with how deep each is watched.
WATCHED = {"/etc": 8, "/root": 1, "/src": 8, "/usr/local/bin": 1, "/Library": 8,
           "/private/var/db": 8}
PRODUCT_PATHS = ("/Library/LaunchDaemons/QuellmarkRS.plist", "/Library/PrivilegedHelperTools",
                 "/Library/Application Support/Quellmark", "/private/var/db/receipts")
# The sandbox's own settings, which the cases write before the run.
HARNESS_PATHS = ("/etc/qm-",)


def watched_state():
    """{path: what would show a write}: a file's mode, size and time, a
    folder's or link's mode, for everything in WATCHED."""
    state = {}
    for top, depth in WATCHED.items():
        base = top.count("/")
        for folder, folders, files in os.walk(top):
            if folder.count("/") - base >= depth:
                folders[:] = []
            for name in folders + files:
                path = os.path.join(folder, name)
                if path.startswith(HARNESS_PATHS):
                    continue
                try:
                    info = os.lstat(path)
                except OSError:
                    continue
                if name in files and not os.path.islink(path):
                    state[path] = [info.st_mode, info.st_size, info.st_mtime_ns]
                else:
                    state[path] = [info.st_mode]
    return state


def written_outside(before, after):
    """The watched paths a run created, changed or removed, but the product's."""
    return sorted(path for path in set(before) | set(after)
                  if before.get(path) != after.get(path) and not path.startswith(PRODUCT_PATHS))


def main(arguments):
    if arguments == ["leftovers"]:
        print("\n".join(capture_files_left()))
    elif len(arguments) == 2 and arguments[0] == "watched":
        with open(arguments[1], "w") as f:
            json.dump(watched_state(), f)
    else:
        sys.exit("usage: harness.py leftovers | watched FILE")


if __name__ == "__main__":
    main(sys.argv[1:])
