#!/usr/bin/python3
"""Stand-in for launchd's system domain, for the sandbox only.

One supervisor per sandbox, started by the harness before the case. It keeps
the system domain's job table, starts the jobs' programs as its own children,
restarts KeepAlive jobs when they die, and answers the launchctl stand-in
(launchctl_client.c) over a Unix socket at /var/run/qm-launchd/socket: one
request per connection, each argument ended by a NUL byte; one answer, "STATUS
OUT ERR\n" and the two streams' bytes.
Every diagnostic goes to standard error, as launchctl's do, and so do the
times, by the clock, at which a job's process starts, is sent SIGTERM and
ends ("LABEL: pid N started at T"), which the benchmark of an upgrade's
service gap reads (a Mac's launchd keeps its own account, in the unified
log, in words of its own).

What it imitates (sources: launchctl(1), launchd.plist(5), Apple's open
source launchd-842.92.1, and public reports; see docs/evidence/MACOS.md):
  - property lists read with plistlib (XML and binary): Label, Program or
    ProgramArguments, RunAtLoad, KeepAlive (a boolean; a dictionary counts
    as true), ThrottleInterval; a property list not owned by root, or
    writable by group or others, is refused;
  - a job stays loaded when its property list is deleted: the file is read
    only when the job is bootstrapped or loaded;
  - a missing, non-executable or quarantined program (the extended attribute
    com.apple.quarantine) still bootstraps with exit 0; the job then "exits"
    78 (EX_CONFIG) and a KeepAlive job is started again after the throttle;
  - respawns of KeepAlive jobs after the throttle interval: the property
    list's ThrottleInterval, else 10 s, else /etc/qm-launchd/throttle (a
    setting of the sandbox, in seconds, that wins over both);
  - code signatures per inode: the first start of a program records the
    inode (device and number) with the time it was last written. When that
    inode has been written since (an in-place copy), the start is killed with
    SIGKILL ("Code Signature Invalid" in the log, "last terminating signal =
    Killed: 9" in print), and a KeepAlive job loops on it. A program at a
    fresh inode starts normally. Approximation: on a Mac the kill comes when
    the rewritten pages are next paged in; here a running process whose
    executable inode is rewritten in place is killed within 50 ms;
  - the program runs from a private copy of its file (argv[0] and the process
    name unchanged), because Linux refuses to write to a running executable
    (ETXTBSY) where macOS writes in place;
  - bootout and unload are asynchronous: the job's process gets SIGTERM at
    once and SIGKILL after the job's exit timeout (its ExitTimeOut, else 5 s
    as print shows it on real Macs, MAC-TEXTS.md 1.1.a, 1.2.a and 1.2.b;
    20 s, launchd-842's, under 10.9), and the job leaves the table only when the process has ended
    and /etc/qm-launchd/bootout-delay seconds (default 0.5) have passed;
    until then a bootstrap of the same job fails with 5. A real launchd may
    go on refusing for a few seconds after print says the job is gone
    (installers of other system daemons retry for it): the setting
    refuse-after-bootout (seconds, default 0, off) refuses a bootstrap of
    that label with 5 for so long after the job left;
  - the respawn delay is the throttle interval less the time the process
    ran (launchd-842): a job that ran longer is started again at once;
  - the database of disabled services, kept on disk in
    /private/var/db/com.apple.xpc.launchd/disabled.plist so that it outlives
    the property list and a restart of this stand-in: disable, enable and
    print-disabled, the property list's Disabled key where the database says
    nothing, and a bootstrap of a disabled job refused ("P: Service is
    disabled", "Bootstrap failed: 119: Service is disabled", 119); load -w
    enables first. print-disabled as the real texts show it (2.a to 2.g):
    up to 12 '"L" => true' or false, the block at column 0, entries one TAB
    in; from 13 '"L" => disabled' or enabled, a blank line first, the block
    one TAB in and entries two (the 13+ pastes lost their TABs; the depth is
    MAC-TEXTS.md reading);
  - Login Items switched off by the user (macOS 13 and later): labels listed
    in /etc/qm-launchd/login-items-off are loaded but never started. What
    print shows for such a job is unknown; here it is a job that never ran
    ("not running", runs 0, never exited);
  - print system/LABEL in the real key set and order (MAC-TEXTS.md 1.0
    and 1.1.a): active count, path, type, state, then program and arguments,
    the environments, domain, minimum runtime, exit timeout, runs,
    successive crashes (when nonzero: ends in a row by a signal or a
    non-zero exit, an approximation, since no real paste shows the line),
    pid and the process's lines while it runs, exactly one line for the
    latest end ("last exit code = (never exited)", "= 1", "= 78: EX_CONFIG":
    a name only for 64 to 78; or "last terminating signal = Killed: 9",
    strsignal's words), the spawn and jetsam lines of a daemon, "job state
    = spawn failed" after a refused start, and properties. state is running,
    not running, or spawn scheduled while a KeepAlive job waits for its
    throttle; a refused start is never a state of its own. The process's
    counters (forks, execs) and the jetsam values are 1.1.a's, not a real
    job's. list's Status
    column is the latest end too (launchctl(1): negative for a signal);
    list LABEL prints the dictionary form (MAC-TEXTS.md 3.2.a, 3.2.e). A
    missing job gives "Bad request." before "Could not find service" (11
    and later);
    list; kickstart -k, which kills the running process with SIGKILL
    ("Killed: 9"), as a Mac's does; kill SIGNAL system/LABEL, which sends
    the signal to the job's process (its texts for a missing job and a bad
    signal are unverified: those of print and of a usage error here).

Not imitated, though real Macs show it: "state = xpcproxy", the moment
between a start and the program's exec (MAC-TEXTS.md 1.3.h): a start here
is at once "running"; launchd's own lines in the system log ("Service
exited due to SIGKILL", "exited with abnormal code: 1", 7.11): this
stand-in's log, /var/log/qm/launchd.log, is the harness's record of
processes, not a Mac's log, and nothing of the kit reads a Mac's.

What a real Mac has shown of these texts: print, print-disabled and list
follow the collection of texts real Macs printed (the entries named above);
the rest comes from Apple's sources, manual pages and public reports, until
the life script's texts from the first macOS run (tests/host/texts/) say
which hold.

launchctl personalities, /etc/qm-launchd/personality (texts and statuses
from docs/evidence/MACOS.md; where they give none, marked "unknown" below):
  26 (the default: the newest the CI's macOS runners run), 15 and 13: as
     11 below, but print-disabled's words and layout of 13 and later.
  12 and 11: print-disabled's true/false;
     bootstrap: nothing, 0; already loaded or refused: "Bootstrap failed: 5:
     Input/output error", 5. bootout of a job not loaded: "Boot-out failed:
     3: No such process", 3. print/kickstart of a missing job: "Could not
     find service "L" in domain for system", 113. load, already loaded:
     "P: service already loaded" and "Load failed: 37: Operation already in
     progress", 0; other load failures: "Load failed: 5: Input/output error"
     and a hint to use bootstrap, 0 (status unknown). unload, not loaded:
     "P: Could not find specified service" and "Unload failed: 113: Could not
     find specified service", 0 (status unknown). load of a disabled label:
     "P: Service is disabled" and "Load failed: 119: Service is disabled"
     (4.3.c); of a property list not root's: "P: Path had bad
     ownership/permissions" (4.3.f); bootout of a missing property list: "P:
     No such file or directory" and "Boot-out failed: 2: ...", 2 (4.2.c); a
     bootout target it cannot read: 4.2.f's four lines, 64; kill with a bad
     signal: "Invalid signal." and its usage (4.4.d, status unknown: 64); an
     unknown subcommand: "Unrecognized subcommand: X" and the first lines of
     the usage (4.4.f, status unknown: 64).
  10.15: as 11, but bootout of a loaded job also says "Boot-out failed: 36:
     Operation now in progress" and exits 36, although the job stops; load,
     already loaded: only "P: service already loaded"; refused: "P: Path had
     bad ownership/permissions", 0; unload, not loaded: only "P: Could not
     find specified service".
  10.9 (launchctl 1): bootstrap prints "usage: launchctl bootstrap [-s] -S
     <session-type>" and exits 1, loading nothing; bootout, print and
     kickstart are unknown subcommands ('launchctl: unknown subcommand "X"',
     1: the text is 10.4's, 10.9's is unknown); load, already loaded:
     "label: Already loaded", 0; refused: "launchctl: Dubious
     permissions/ownership on file (skipping): P" then "nothing found to
     load", 1; unload, not loaded: "launchctl: Error unloading: label", 0.
  27 (macOS 27): as 11, and a property list that carries the quarantine
     attribute is refused: bootstrap "Bootstrap failed: 5: Input/output
     error", 5 (the release notes give no text; 5 is launchd's answer to
     every other refused property list), load as any other load failure.
  Unknown in every personality, so approximated: unload or load of a missing
  property list ("P: No such file or directory", 0); the layout of print
  beyond the keys above; list's columns ("PID<TAB>Status<TAB>Label").

A boot (launchd.py --boot, started by case-lib.sh's reboot_mac once every
other process has been killed, /private/tmp and /var/run emptied): launchd
loads every property list in /Library/LaunchDaemons as a Mac's does at
startup, refusing those a bootstrap refuses (owner, mode, quarantine on 27,
an unreadable list) and those the disabled database holds disabled, and
starts the RunAtLoad and KeepAlive jobs; a job whose program never arrived
exits 78 every throttle interval. Files, receipts and the disabled database
are left as the disk has them. The model of a power loss: what was written
before the cut is all on disk, nothing after it, so a file being written is
left with the bytes its writes so far gave it (the old bytes, a prefix of the
new ones, or a name without content). The cuts fall between the commands of
an installation, each of which writes whole files; a real disk may lose more
of the last seconds, which the cut points do not model.

Harness mode, for the tool's own fallback path, which no known launchctl
takes: /etc/qm-launchd/mode "old" makes bootstrap answer with the text of
old-answer on the stream named in old-answer-stream and exit 1, and starts
the daemon now, never, or on the Nth call of ps (start-after-probes).
"""

import dataclasses
import os
import plistlib
import shutil
import signal
import socket
import subprocess
import sys
import time

# Where it keeps its settings, its socket and its disabled database. The
# stand-in tests run it outside a sandbox under another root
# (QM_STANDIN_ROOT); in a sandbox the root is /.
ROOT = os.environ.get("QM_STANDIN_ROOT", "")
STATE = ROOT + "/etc/qm-launchd"
RUN = ROOT + "/var/run/qm-launchd"
SOCKET = RUN + "/socket"
DISABLED_DATABASE = ROOT + "/private/var/db/com.apple.xpc.launchd/disabled.plist"

jobs = {}  # label -> job
left_at = {}  # label -> when its job last left the table (a bootout ended)
signatures = {}  # (device, inode) -> the time it was last written when first started
copies = 0
EX_CONFIG = 78


def setting(name, default):
    """The sandbox's setting NAME (the file STATE/NAME), or `default`. Every
    setting is read here, when it is needed, so that a case may change it
    while launchd runs."""
    try:
        with open(os.path.join(STATE, name)) as f:
            value = f.read()
    except OSError:
        return default
    if isinstance(default, float):
        try:
            return float(value)
        except ValueError:
            return default
    return value


def throttle(job):
    return setting("throttle", job.throttle)


# The release a sandbox imitates unless a case says another: the newest that
# the CI's macOS runners run.
DEFAULT_RELEASE = "26"


def personality():
    return setting("personality", DEFAULT_RELEASE).strip()


# What launchctl says where its releases differ (the header above gives the
# sources). A release missing from the table answers as the default; a text
# of None means the release says nothing there.
RELEASES = {
    "26": {
        "launchctl 1": False,
        "bootout of a loaded job": None,
        "print of a missing job": 'Bad request.\nCould not find service "%(label)s" in domain for system\n',
        "load, already loaded": "%(path)s: service already loaded\n"
                                "Load failed: 37: Operation already in progress\n",
        "load, refused": "Load failed: 5: Input/output error\n"
                         "Try running `launchctl bootstrap` as root for richer errors.\n",
        # 4.3.f: the path line, on 10.12, 10.15.7 and in 2022.
        "load, bad owner": "%(path)s: Path had bad ownership/permissions\n",
        # 4.3.c: the path line, then "Load failed: 119" (2022; older
        # releases, 10.11, say the first line only).
        "load, disabled": "%(path)s: Service is disabled\nLoad failed: 119: Service is disabled\n",
        "unload, not loaded": "%(path)s: Could not find specified service\n"
                              "Unload failed: 113: Could not find specified service\n",
        "refuses quarantined property lists": False,
        # print-disabled (MAC-TEXTS.md 2.d to 2.g): from 13 on the words
        # enabled/disabled, a blank line first and the block one TAB in.
        "disabled words": ("enabled", "disabled"),
        "disabled layout": "\n\tdisabled services = {\n%s\t}\n",
        "disabled entry": '\t\t"%s" => %s\n',
        # The exit timeout of a job whose property list sets none, as print
        # shows it (1.1.a, 1.2.a, 1.2.b on 13.0.1: 5).
        "default exit timeout": 5.0,
    },
}
RELEASES["15"] = dict(RELEASES["26"])
RELEASES["13"] = dict(RELEASES["26"])
# Up to 12 (2.a to 2.c): true/false, the block at column 0, entries one TAB in.
RELEASES["12"] = dict(RELEASES["26"], **{
    "disabled words": ("false", "true"),
    "disabled layout": "disabled services = {\n%s}\n",
    "disabled entry": '\t"%s" => %s\n',
})
RELEASES["11"] = dict(RELEASES["12"])
RELEASES["27"] = dict(RELEASES["26"], **{"refuses quarantined property lists": True})
RELEASES["10.15"] = dict(RELEASES["11"], **{
    "bootout of a loaded job": "Boot-out failed: 36: Operation now in progress\n",
    "print of a missing job": 'Could not find service "%(label)s" in domain for system\n',
    "load, already loaded": "%(path)s: service already loaded\n",
    "load, bad owner": "%(path)s: Path had bad ownership/permissions\n",
    "load, disabled": "%(path)s: Service is disabled\n",
    "unload, not loaded": "%(path)s: Could not find specified service\n",
})
RELEASES["10.9"] = dict(RELEASES["11"], **{
    "launchctl 1": True,
    "load, already loaded": "%(label)s: Already loaded\n",
    "load, refused": "launchctl: Dubious permissions/ownership on file (skipping): %(path)s\n"
                     "nothing found to load\n",
    "load, bad owner": "launchctl: Dubious permissions/ownership on file (skipping): %(path)s\n"
                       "nothing found to load\n",
    "unload, not loaded": "launchctl: Error unloading: %(label)s\n",
    "default exit timeout": 20.0,
})


def said(text, **values):
    """A text of the release in use, filled in; "" where it says nothing."""
    template = RELEASES.get(personality(), RELEASES[DEFAULT_RELEASE])[text]
    return template % values if template else ""


def release_has(feature):
    return RELEASES.get(personality(), RELEASES[DEFAULT_RELEASE])[feature]


def log(job, text):
    sys.stderr.write("%s: %s\n" % (job.label, text))
    sys.stderr.flush()


class Refused(Exception):
    pass


@dataclasses.dataclass
class Job:
    """A job of the system domain: what its property list said when it was
    loaded, and what launchd keeps of its process."""
    label: str
    path: str
    program: str
    arguments: list
    run_at_load: bool
    keep_alive: bool
    throttle: float  # ThrottleInterval
    exit_timeout: float  # ExitTimeOut
    disabled_key: bool  # the property list's Disabled
    program_key: bool = False  # the property list names its Program
    process: subprocess.Popen = None
    copy: str = None  # the private copy the process runs from
    inode: tuple = None  # ((device, inode), mtime) of the program at its start
    started_at: float = None
    refused: bool = False  # its last start was refused (EX_CONFIG)
    last_exit: int = None
    last_signal: int = None
    last_status: int = 0  # list's Status: the latest end, minus a signal
    restart_at: float = None
    leaving_at: float = None
    kill_at: float = None
    runs: int = 0
    crashes: int = 0  # ends in a row by a signal or a non-zero exit


def read_job(path):
    """The job a property list describes, or Refused."""
    try:
        info = os.stat(path)
    except OSError:
        raise Refused("no such file")
    if info.st_uid != 0 or info.st_mode & 0o022:
        raise Refused("bad ownership/permissions")
    if release_has("refuses quarantined property lists") and quarantined(path):
        raise Refused("quarantined property list")
    try:
        with open(path, "rb") as f:
            plist = plistlib.load(f)
    except Exception:
        raise Refused("invalid property list")
    label = plist.get("Label")
    arguments = plist.get("ProgramArguments") or (
        [plist["Program"]] if "Program" in plist else None)
    if not isinstance(label, str) or not arguments:
        raise Refused("invalid property list")
    program = plist.get("Program", arguments[0])
    return Job(label=label, path=path, program=program,
               arguments=[str(a) for a in arguments],
               run_at_load=bool(plist.get("RunAtLoad", False)),
               # A KeepAlive dictionary counts as true.
               keep_alive=bool(plist.get("KeepAlive", False)),
               throttle=float(plist.get("ThrottleInterval", 10)),
               exit_timeout=float(plist.get("ExitTimeOut", release_has("default exit timeout"))),
               program_key="Program" in plist,
               disabled_key=bool(plist.get("Disabled", False)))



def disabled_overrides():
    try:
        with open(DISABLED_DATABASE, "rb") as f:
            return plistlib.load(f)
    except (OSError, plistlib.InvalidFileException):
        return {}


def set_disabled(label, disabled):
    overrides = disabled_overrides()
    overrides[label] = disabled
    os.makedirs(os.path.dirname(DISABLED_DATABASE), exist_ok=True)
    with open(DISABLED_DATABASE + ".new", "wb") as f:
        plistlib.dump(overrides, f)
    os.replace(DISABLED_DATABASE + ".new", DISABLED_DATABASE)


def is_disabled(job):
    return disabled_overrides().get(job.label, job.disabled_key)


def quarantined(path):
    try:
        return "user.com.apple.quarantine" in os.listxattr(path)
    except OSError:
        return False


def switched_off(job):
    return job.label in setting("login-items-off", "").split()


def refusal_to_run(program):
    """Why launchd would not run `program` (it exits 78), or None."""
    try:
        info = os.stat(program)
    except OSError:
        return "No such file or directory"
    if not os.access(program, os.X_OK) or not info.st_mode & 0o111:
        return "Permission denied"
    if quarantined(program):
        return "Refusing to execute/trust quarantined program/file"
    return None


def ended(job, exit_code=None, signal_number=None):
    now = time.monotonic()
    ran = now - job.started_at if job.started_at is not None else 0.0
    job.process = None
    job.started_at = None
    # Only the latest end is "current"; the signal line is left as it was.
    if signal_number is not None:
        job.last_signal = signal_number
        job.last_status = -signal_number
    else:
        job.last_exit = exit_code
        job.last_status = exit_code
    job.crashes = 0 if job.last_status == 0 else job.crashes + 1
    if job.copy:
        shutil.rmtree(os.path.dirname(job.copy), ignore_errors=True)
        job.copy = None
    if job.keep_alive and job.leaving_at is None:
        job.restart_at = now + max(0.0, throttle(job) - ran)


def start(job):
    global copies
    if job.process is not None or job.leaving_at is not None or switched_off(job):
        return
    job.runs += 1
    job.restart_at = None
    job.started_at = time.monotonic()
    refusal = refusal_to_run(job.program)
    job.refused = refusal is not None
    if refusal:
        log(job, "%s: %s; exited %d (EX_CONFIG)" % (job.program, refusal, EX_CONFIG))
        ended(job, exit_code=EX_CONFIG)
        return
    info = os.stat(job.program)
    inode = (info.st_dev, info.st_ino)
    written = signatures.setdefault(inode, info.st_mtime_ns)
    if written != info.st_mtime_ns:
        log(job, "%s: Code Signature Invalid (the inode was rewritten in place); "
            "killed: 9" % job.program)
        ended(job, signal_number=signal.SIGKILL)
        return
    copies += 1
    folder = os.path.join(RUN, "exec", str(copies))
    os.makedirs(folder)
    copy = os.path.join(folder, os.path.basename(job.program))
    shutil.copyfile(job.program, copy)
    os.chmod(copy, 0o755)
    try:
        job.process = subprocess.Popen(
            job.arguments, executable=copy, stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True, close_fds=True)
    except OSError as error:
        log(job, "%s: %s; exited %d (EX_CONFIG)" % (job.program, error.strerror, EX_CONFIG))
        job.copy = copy
        ended(job, exit_code=EX_CONFIG)
        return
    job.copy = copy
    job.inode = (inode, info.st_mtime_ns)
    log(job, "pid %d started at %.3f" % (job.process.pid, time.time()))


def stop(job):
    """Asks the job's process to end; the job leaves the table later (reap)."""
    delay = setting("bootout-delay", 0.5)
    job.leaving_at = time.monotonic() + delay
    job.restart_at = None
    job.kill_at = time.monotonic() + job.exit_timeout
    if job.process is not None:
        log(job, "pid %d sent SIGTERM at %.3f" % (job.process.pid, time.time()))
        try:
            job.process.terminate()
        except ProcessLookupError:
            pass


def rewritten_in_place(job):
    inode, written = job.inode
    try:
        info = os.stat(job.program)
    except OSError:
        return False
    return (info.st_dev, info.st_ino) == inode and info.st_mtime_ns != written


def load(job):
    jobs[job.label] = job
    if job.run_at_load or job.keep_alive:
        start(job)


def unload(label):
    stop(jobs[label])


def leaving(label):
    return label in jobs and jobs[label].leaving_at is not None


def reap():
    now = time.monotonic()
    for label, job in list(jobs.items()):
        process = job.process
        if process is not None and process.poll() is None and job.leaving_at is None \
                and rewritten_in_place(job):
            log(job, "%s: Code Signature Invalid (its inode was rewritten in place while it "
                "ran); killed: 9" % job.program)
            process.kill()
            process.wait()
        if process is not None and job.leaving_at is not None and now >= job.kill_at \
                and process.poll() is None:
            process.kill()
        if process is not None and process.poll() is not None:
            # The end as launchd sees it: at this look, 50 ms at most late.
            log(job, "pid %d ended at %.3f" % (process.pid, time.time()))
            code = process.returncode
            if code < 0:
                ended(job, signal_number=-code)
            else:
                ended(job, exit_code=code)
        if job.leaving_at is not None:
            if job.process is None and now >= job.leaving_at:
                del jobs[label]
                left_at[label] = now
            continue
        if job.process is None and job.restart_at is not None and now >= job.restart_at:
            start(job)


def job_by_path(path):
    for job in jobs.values():
        if os.path.realpath(job.path) == os.path.realpath(path):
            return job
    try:
        label = read_job(path).label
    except Refused:
        return None
    return jobs.get(label)


def service_label(target):
    return target[len("system/"):] if target.startswith("system/") else None


def answer(out="", err="", status=0):
    return {"out": out, "err": err, "status": status}


def unknown_subcommand(name):
    return answer(err='launchctl: unknown subcommand "%s"\n' % name, status=1)


def bootstrap(args):
    if setting("mode", "current") == "old":
        comes_up = setting("start-after-probes", "never")
        if comes_up == "now":
            load(read_job(args[1]))
        elif comes_up != "never":
            with open(os.path.join(RUN, "pending"), "w") as f:
                f.write(args[1])
        text = setting("old-answer", 'launchctl: unknown subcommand "bootstrap"\n'
                       "usage: launchctl <subcommand> [arguments]") + "\n"
        if setting("old-answer-stream", "stdout") == "stderr":
            return answer(err=text, status=1)
        return answer(out=text, status=1)
    if release_has("launchctl 1"):
        return answer(err="usage: launchctl bootstrap [-s] -S <session-type>\n", status=1)
    if len(args) != 2 or args[0] != "system":
        return answer(err="Usage: launchctl bootstrap <domain-target> [service-path]\n", status=64)
    failed = answer(err="Bootstrap failed: 5: Input/output error\n", status=5)
    try:
        job = read_job(args[1])
    except Refused:
        return failed
    if job.label in jobs:
        return failed
    if time.monotonic() < left_at.get(job.label, -1e9) + setting("refuse-after-bootout", 0.0):
        return failed
    if is_disabled(job):
        return answer(err="%s: Service is disabled\nBootstrap failed: 119: Service is disabled\n"
                      % args[1], status=119)
    load(job)
    return answer()


def bootout(args):
    if release_has("launchctl 1"):
        return unknown_subcommand("bootout")
    not_found = answer(err="Boot-out failed: 3: No such process\n", status=3)
    job = None
    if len(args) == 1 and service_label(args[0]) is not None:
        job = jobs.get(service_label(args[0]))
    elif len(args) == 2 and args[0] == "system":
        if not os.path.exists(args[1]):
            # 4.2.c.
            return answer(err="%s: No such file or directory\nBoot-out failed: 2: No such file or "
                          "directory\n" % args[1], status=2)
        job = job_by_path(args[1])
    else:
        # 4.2.f.
        return answer(err="Unrecognized target specifier.\n"
                      "Usage: launchctl bootout <domain-target> [service-path1, service-path2, ...]"
                      " | <service-target>\n"
                      "<service-target> takes a form of <domain-target>/<service-id>.\n"
                      "Please refer to `man launchctl` for explanation of the <domain-target> "
                      "specifiers.\n", status=64)
    if job is None or job.leaving_at is not None:
        return not_found
    unload(job.label)
    text = said("bootout of a loaded job")
    return answer(err=text, status=int(text.split(":")[1]) if text else 0)


def legacy_load(args):
    err = ""
    status = 0
    write = "-w" in args
    for path in [a for a in args if not a.startswith("-")]:
        if not os.path.exists(path):
            err += path + ": No such file or directory\n"
            continue
        try:
            job = read_job(path)
        except Refused as refusal:
            bad_owner = str(refusal) == "bad ownership/permissions"
            err += said("load, bad owner" if bad_owner and said("load, bad owner", path=path)
                        else "load, refused", path=path)
            if release_has("launchctl 1"):
                status = 1
            continue
        if write:
            set_disabled(job.label, False)
        elif is_disabled(job):
            err += said("load, disabled", path=path)
            continue
        if job.label in jobs:
            err += said("load, already loaded", path=path, label=job.label)
            continue
        load(job)
    return answer(err=err, status=status)


def legacy_unload(args):
    err = ""
    for path in [a for a in args if not a.startswith("-")]:
        job = job_by_path(path)
        if job is None or job.leaving_at is not None:
            if not os.path.exists(path):
                err += path + ": No such file or directory\n"
                continue
            try:
                label = read_job(path).label
            except Refused:
                label = path
            err += said("unload, not loaded", path=path, label=label)
            continue
        unload(job.label)
    return answer(err=err)


# The sysexits names print gives after an exit code of 64 to 78, and only
# there (MAC-TEXTS.md 1.0): "78: EX_CONFIG", but a plain "1".
SYSEXITS = ["EX_USAGE", "EX_DATAERR", "EX_NOINPUT", "EX_NOUSER", "EX_NOHOST", "EX_UNAVAILABLE",
            "EX_SOFTWARE", "EX_OSERR", "EX_OSFILE", "EX_CANTCREAT", "EX_IOERR", "EX_TEMPFAIL",
            "EX_PROTOCOL", "EX_NOPERM", "EX_CONFIG"]
# strsignal() as a Mac's C library words it.
SIGNAL_TEXTS = {signal.SIGKILL: "Killed: 9", signal.SIGTERM: "Terminated: 15",
                signal.SIGINT: "Interrupt: 2", signal.SIGHUP: "Hangup: 1",
                signal.SIGQUIT: "Quit: 3", signal.SIGABRT: "Abort trap: 6",
                signal.SIGSEGV: "Segmentation fault: 11"}


def last_end_line(job):
    """Exactly one line for the latest end: an exit code or a signal."""
    if job.last_status < 0:
        return "\tlast terminating signal = " + SIGNAL_TEXTS.get(
            -job.last_status, "Signal %d" % -job.last_status)
    if job.last_exit is None:
        return "\tlast exit code = (never exited)"
    if 64 <= job.last_exit <= 78:
        return "\tlast exit code = %d: %s" % (job.last_exit, SYSEXITS[job.last_exit - 64])
    return "\tlast exit code = %d" % job.last_exit


def print_service(args):
    if release_has("launchctl 1"):
        return unknown_subcommand("print")
    label = service_label(args[0]) if len(args) == 1 else None
    if label is None or label not in jobs:
        return answer(err=said("print of a missing job", label=label), status=113)
    job = jobs[label]
    lines = ["system/%s = {" % label, "\tactive count = %d" % (job.process is not None),
             "\tpath = " + job.path, "\ttype = LaunchDaemon", "\tstate = " + job_state(job), "",
             "\tprogram = " + job.program, "\targuments = {"]
    lines += ["\t\t" + a for a in job.arguments]
    lines += ["\t}", "", "\tdefault environment = {", "\t\tPATH => /usr/bin:/bin:/usr/sbin:/sbin",
              "\t}", "", "\tenvironment = {", "\t\tXPC_SERVICE_NAME => " + label, "\t}", "",
              "\tdomain = system", "\tminimum runtime = 10",
              "\texit timeout = %d" % job.exit_timeout, "\truns = %d" % job.runs]
    if job.crashes:
        lines.append("\tsuccessive crashes = %d" % job.crashes)
    if job.process is not None:
        lines += ["\tpid = %d" % job.process.pid, "\timmediate reason = speculative",
                  "\tforks = 0", "\texecs = 1", "\tinitialized = 1", "\ttrampolined = 1",
                  "\tstarted suspended = 0", "\tproxy started suspended = 0"]
    lines += [last_end_line(job), "", "\tspawn type = daemon (3)", "\tjetsam priority = 40",
              "\tjetsam memory limit (active) = (unlimited)",
              "\tjetsam memory limit (inactive) = (unlimited)",
              "\tjetsamproperties category = daemon", "\tsubmitted job. ignore execute allowed",
              "\tjetsam thread limit = 32", "\tcpumon = default"]
    if job.refused:
        lines.append("\tjob state = spawn failed")
    properties = [name for name, on in (("keepalive", job.keep_alive),
                                        ("runatload", job.run_at_load),
                                        ("inferred program", not job.program_key)) if on]
    if properties:
        lines += ["", "\tproperties = " + " | ".join(properties)]
    lines.append("}")
    return answer(out="\n".join(lines) + "\n")


def job_state(job):
    """The state word: a refused start is no state of its own (its line is
    "job state = spawn failed"), a KeepAlive job waits as "spawn scheduled"."""
    if job.process is not None:
        return "running"
    if job.restart_at is not None:
        return "spawn scheduled"
    return "not running"


def list_jobs(args):
    if args:
        return list_job(args[0])
    lines = ["PID\tStatus\tLabel"]
    for label, job in sorted(jobs.items()):
        pid = str(job.process.pid) if job.process is not None else "-"
        lines.append("%s\t%d\t%s" % (pid, job.last_status, label))
    return answer(out="\n".join(lines) + "\n")


def list_job(label):
    """list LABEL: the job as a dictionary, in the keys and order of
    MAC-TEXTS.md 3.2.a and 3.2.e (a system daemon's "LimitLoadToSessionType"
    and "TimeOut", "OnDemand" false for a KeepAlive job), "LastExitStatus"
    the raw wait status of the latest end (an exit of 1 is 256, SIGKILL 9),
    "PID" only while a process runs. A job not loaded: 3.2.c's line, exit 113
    (its domain word, "port", is the one a paste shows)."""
    job = jobs.get(label)
    if job is None:
        return answer(err='Could not find service "%s" in domain for port\n' % label, status=113)
    raw = -job.last_status if job.last_status < 0 else job.last_status * 256
    lines = ["{", '\t"LimitLoadToSessionType" = "System";', '\t"Label" = "%s";' % label,
             '\t"TimeOut" = 30;', '\t"OnDemand" = %s;' % ("false" if job.keep_alive else "true"),
             '\t"LastExitStatus" = %d;' % raw]
    if job.process is not None:
        lines.append('\t"PID" = %d;' % job.process.pid)
    lines += ['\t"Program" = "%s";' % job.program, '\t"ProgramArguments" = (']
    lines += ['\t\t"%s";' % argument for argument in job.arguments]
    lines += ["\t);", "};"]
    return answer(out="\n".join(lines) + "\n")


def kickstart(args):
    if release_has("launchctl 1"):
        return unknown_subcommand("kickstart")
    kill = "-k" in args
    targets = [a for a in args if not a.startswith("-")]
    label = service_label(targets[0]) if len(targets) == 1 else None
    if label is None or label not in jobs:
        return answer(err='Could not find service "%s" in domain for system\n' % label,
                      status=113)
    job = jobs[label]
    if kill and job.process is not None:
        job.process.kill()
        job.process.wait()
        ended(job, signal_number=signal.SIGKILL)
    start(job)
    return answer()


def kill_service(args):
    if release_has("launchctl 1"):
        return unknown_subcommand("kill")
    label = service_label(args[1]) if len(args) == 2 else None
    number = signal_number(args[0]) if args else None
    if label is None or number is None:
        # 4.4.d (10.10.5; its status is not shown).
        return answer(err="Invalid signal.\n"
                      "Usage: launchctl kill <signal-number|signal-name> <service-target>\n",
                      status=64)
    if label not in jobs:
        return answer(err='Could not find service "%s" in domain for system\n' % label,
                      status=113)
    job = jobs[label]
    if job.process is not None:
        try:
            job.process.send_signal(number)
        except ProcessLookupError:
            pass
    return answer()


def signal_number(name):
    """SIGTERM, TERM or 15 as a signal's number; None for anything else."""
    if name.isdigit():
        return int(name)
    name = name.upper()
    number = getattr(signal, name if name.startswith("SIG") else "SIG" + name, None)
    return int(number) if number is not None else None


def change_disabled(args, disabled):
    if release_has("launchctl 1"):
        return unknown_subcommand("disable" if disabled else "enable")
    label = service_label(args[0]) if len(args) == 1 else None
    if label is None:
        verb = "disable" if disabled else "enable"
        return answer(err="Usage: launchctl %s <service-target>\n" % verb, status=64)
    set_disabled(label, disabled)
    return answer()


def print_disabled(args):
    if release_has("launchctl 1"):
        return unknown_subcommand("print-disabled")
    if args != ["system"]:
        return answer(err="Usage: launchctl print-disabled <domain-target>\n", status=64)
    words = release_has("disabled words")
    entries = "".join(release_has("disabled entry") % (label, words[bool(disabled)])
                      for label, disabled in sorted(disabled_overrides().items()))
    return answer(out=release_has("disabled layout") % entries)


def start_pending(args):
    pending = os.path.join(RUN, "pending")
    try:
        with open(pending) as f:
            path = f.read()
        os.unlink(pending)
    except OSError:
        return answer()
    try:
        load(read_job(path))
    except Refused:
        pass
    return answer()


def any_leaving(args):
    """The harness's question, no launchctl's: exit 0 while launchd lets a job go."""
    return answer(status=0 if any(job.leaving_at is not None for job in jobs.values()) else 1)


COMMANDS = {
    "bootstrap": bootstrap, "bootout": bootout, "load": legacy_load, "unload": legacy_unload,
    "print": print_service, "list": list_jobs, "kickstart": kickstart, "kill": kill_service,
    "disable": lambda args: change_disabled(args, True),
    "enable": lambda args: change_disabled(args, False), "print-disabled": print_disabled,
    "__start_pending": start_pending, "__leaving": any_leaving,
}


USAGE = ("Usage: launchctl <subcommand> ... | help [subcommand]\n"
         "Many subcommands take a target specifier that refers to a domain or service\n"
         "within that domain. The available specifier forms are:\n"
         "system/[service-name]\n"
         "Targets the system-wide domain or service within. Root privileges are required\n"
         "to make modifications.\n")


def handle(argv):
    if not argv or argv[0] not in COMMANDS:
        # 4.4.f: the first lines of launchctl 2's usage, as a package's
        # install.log showed them (the rest, and the status, unknown).
        return answer(err='Unrecognized subcommand: %s\n' % (argv[0] if argv else "") + USAGE,
                      status=64)
    try:
        return COMMANDS[argv[0]](argv[1:])
    except Refused:
        return answer(err="Bootstrap failed: 5: Input/output error\n", status=5)
    except Exception as error:  # a fault of the stand-in: say so, keep serving
        sys.stderr.write("launchd stand-in: %r on %r\n" % (error, argv))
        return answer(err="launchd stand-in: internal error: %r\n" % error, status=70)


def boot():
    """Loads every property list in /Library/LaunchDaemons, as at startup."""
    folder = ROOT + "/Library/LaunchDaemons"
    for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
        try:
            job = read_job(os.path.join(folder, name))
        except Refused as refusal:
            sys.stderr.write("boot: %s refused: %s\n" % (name, refusal))
            continue
        if job.label in jobs or is_disabled(job):
            continue
        load(job)


def serve(connection):
    """Answers one request on `connection`. A client killed mid-request (a
    cut Installer's launchctl) has gone: its answer is dropped, said on
    standard error, and launchd serves the next one, as a Mac's outlives any
    client."""
    with connection:
        connection.settimeout(None)
        try:
            data = b""
            while True:
                chunk = connection.recv(65536)
                if not chunk:
                    break
                data += chunk
            reap()
            reply = handle([os.fsdecode(a) for a in data.split(b"\0")[:-1]])
            out = reply["out"].encode("utf-8", "surrogateescape")
            err = reply["err"].encode("utf-8", "surrogateescape")
            connection.sendall(b"%d %d %d\n" % (reply["status"], len(out), len(err)) + out + err)
        except OSError as error:
            sys.stderr.write("launchd: a client went before its answer: %s\n" % error)


def main():
    os.makedirs(RUN, exist_ok=True)
    if "--boot" in sys.argv[1:]:
        boot()
    if os.path.exists(SOCKET):
        os.unlink(SOCKET)
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(SOCKET)
    server.listen(16)
    server.settimeout(0.05)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    while True:
        reap()
        try:
            connection, _ = server.accept()
        except socket.timeout:
            continue
        serve(connection)


if __name__ == "__main__":
    main()
