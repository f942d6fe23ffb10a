#!/usr/bin/python3
"""Stand-in for launchd's system domain, for the sandbox only.

One supervisor per sandbox, started by the harness before the case. It keeps
the system domain's job table, starts the jobs' programs as its own children,
restarts KeepAlive jobs when they die, and answers the launchctl stand-in
(launchctl.py) over a Unix socket at /var/run/qm-launchd/socket: one request
per connection, the arguments as JSON; one answer, {"out", "err", "status"}.

What it imitates, as the tests need it:
  - property lists read with plistlib (XML and binary): Label, Program or
    ProgramArguments, RunAtLoad, KeepAlive (a boolean; a dictionary counts
    as true); a property list not owned by root, or writable by group or
    others, is refused as launchd refuses it;
  - bootstrap system PATH, bootout system/LABEL and system PATH, load,
    unload, print system/LABEL, list, kickstart -k system/LABEL;
  - a job is started at load when RunAtLoad or KeepAlive is set; a KeepAlive
    job that dies is started again after the throttle interval (10 s, as
    launchd's default; /etc/qm-launchd/throttle overrides it, in seconds);
  - the old-launchd mode of the earlier stand-in: /etc/qm-launchd/mode "old"
    makes bootstrap an unknown subcommand that answers with the text of
    old-answer on the stream named in old-answer-stream and exit 1, and starts
    the daemon now, never, or on the Nth call of ps (start-after-probes).

Texts and statuses. "Bootstrap failed: 5: Input/output error" with exit 5
(standard error) for a job already loaded or a refused property list, and
"Could not find service "LABEL" in domain for system" with exit 113 for print
of a job that is not loaded, are those macOS gives. The following are
approximations, since Apple documents neither text nor status:
  - bootout of a job that is not loaded: "Boot-out failed: 3: No such
    process", exit 3;
  - load of a loaded job: "PATH: service already loaded", exit 0; load of a
    refused property list: "PATH: Path had bad ownership/permissions", exit 0;
    legacy load and unload report on standard error and exit 0, as older
    macOS releases do;
  - unload of a job that is not loaded: "Could not find specified service",
    exit 0;
  - kickstart of a job that is not loaded: "Could not find service", exit 113;
  - print's layout beyond "state = ", "pid = ", "path = " and "program = ";
    list's columns as "PID<TAB>Status<TAB>Label", with "-" for no process.
"""

import json
import os
import plistlib
import signal
import socket
import subprocess
import sys
import time

STATE = "/etc/qm-launchd"
RUN = "/var/run/qm-launchd"
SOCKET = RUN + "/socket"

jobs = {}  # label -> job


def setting(name, default):
    try:
        with open(os.path.join(STATE, name)) as f:
            return f.read()
    except OSError:
        return default


def throttle():
    try:
        return float(setting("throttle", "10"))
    except ValueError:
        return 10.0


class Refused(Exception):
    pass


def read_job(path):
    """The job a property list describes, or Refused."""
    try:
        info = os.stat(path)
    except OSError:
        raise Refused("no such file")
    if info.st_uid != 0 or info.st_mode & 0o022:
        raise Refused("bad ownership/permissions")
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
    keep_alive = plist.get("KeepAlive", False)
    return {
        "label": label,
        "path": path,
        "program": program,
        "arguments": [str(a) for a in arguments],
        "run_at_load": bool(plist.get("RunAtLoad", False)),
        "keep_alive": bool(keep_alive),
        "process": None,
        "last_exit": None,
        "restart_at": None,
        "runs": 0,
    }


def start(job):
    if job["process"] is not None:
        return
    job["runs"] += 1
    job["restart_at"] = None
    try:
        job["process"] = subprocess.Popen(
            job["arguments"], executable=job["program"], stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True, close_fds=True)
    except OSError:
        # launchd keeps the job loaded and notes the failed spawn (EX_CONFIG).
        job["last_exit"] = 78
        if job["keep_alive"]:
            job["restart_at"] = time.monotonic() + throttle()


def stop(job):
    process = job["process"]
    if process is None:
        return
    try:
        process.terminate()
    except ProcessLookupError:
        pass
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
    job["process"] = None


def load(job):
    jobs[job["label"]] = job
    if job["run_at_load"] or job["keep_alive"]:
        start(job)


def unload(label):
    job = jobs.pop(label)
    stop(job)


def reap():
    now = time.monotonic()
    for job in jobs.values():
        process = job["process"]
        if process is not None and process.poll() is not None:
            job["last_exit"] = process.returncode
            job["process"] = None
            if job["keep_alive"]:
                job["restart_at"] = now + throttle()
        if job["process"] is None and job["restart_at"] is not None and now >= job["restart_at"]:
            start(job)


def job_by_path(path):
    for job in jobs.values():
        if os.path.realpath(job["path"]) == os.path.realpath(path):
            return job
    try:
        label = read_job(path)["label"]
    except Refused:
        return None
    return jobs.get(label)


def service_label(target):
    return target[len("system/"):] if target.startswith("system/") else None


def answer(out="", err="", status=0):
    return {"out": out, "err": err, "status": status}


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
    if len(args) != 2 or args[0] != "system":
        return answer(err="Usage: launchctl bootstrap <domain-target> [service-path]\n", status=64)
    failed = answer(err="Bootstrap failed: 5: Input/output error\n", status=5)
    try:
        job = read_job(args[1])
    except Refused:
        return failed
    if job["label"] in jobs:
        return failed
    load(job)
    return answer()


def bootout(args):
    not_found = answer(err="Boot-out failed: 3: No such process\n", status=3)
    if len(args) == 1 and service_label(args[0]) is not None:
        label = service_label(args[0])
        if label not in jobs:
            return not_found
        unload(label)
        return answer()
    if len(args) == 2 and args[0] == "system":
        job = job_by_path(args[1])
        if job is None:
            return not_found
        unload(job["label"])
        return answer()
    return answer(err="Usage: launchctl bootout <domain-target> [service-path]\n", status=64)


def legacy_load(args):
    paths = [a for a in args if not a.startswith("-")]
    err = ""
    for path in paths:
        try:
            job = read_job(path)
        except Refused as refusal:
            if str(refusal) == "bad ownership/permissions":
                err += path + ": Path had bad ownership/permissions\n"
            else:
                err += path + ": " + str(refusal) + "\n"
            continue
        if job["label"] in jobs:
            err += path + ": service already loaded\n"
            continue
        load(job)
    return answer(err=err)


def legacy_unload(args):
    err = ""
    for path in [a for a in args if not a.startswith("-")]:
        job = job_by_path(path)
        if job is None:
            err += "Could not find specified service\n"
            continue
        unload(job["label"])
    return answer(err=err)


def print_service(args):
    label = service_label(args[0]) if len(args) == 1 else None
    if label is None or label not in jobs:
        return answer(err='Could not find service "%s" in domain for system\n' % label,
                      status=113)
    job = jobs[label]
    lines = ["system/%s = {" % label, "\tactive count = %d" % (job["process"] is not None),
             "\tpath = " + job["path"],
             "\tstate = " + ("running" if job["process"] is not None else "not running"),
             "\tprogram = " + job["program"], "\targuments = {"]
    lines += ["\t\t" + a for a in job["arguments"]]
    lines.append("\t}")
    if job["process"] is not None:
        lines.append("\tpid = %d" % job["process"].pid)
    lines.append("\truns = %d" % job["runs"])
    if job["last_exit"] is not None:
        lines.append("\tlast exit code = %d" % job["last_exit"])
    lines.append("}")
    return answer(out="\n".join(lines) + "\n")


def list_jobs(args):
    lines = ["PID\tStatus\tLabel"]
    for label, job in sorted(jobs.items()):
        pid = str(job["process"].pid) if job["process"] is not None else "-"
        lines.append("%s\t%d\t%s" % (pid, job["last_exit"] or 0, label))
    return answer(out="\n".join(lines) + "\n")


def kickstart(args):
    kill = "-k" in args
    targets = [a for a in args if not a.startswith("-")]
    label = service_label(targets[0]) if len(targets) == 1 else None
    if label is None or label not in jobs:
        return answer(err="Could not find service\n", status=113)
    job = jobs[label]
    if kill and job["process"] is not None:
        job["process"].terminate()
        job["process"].wait()
        job["process"] = None
    start(job)
    return answer()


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


COMMANDS = {
    "bootstrap": bootstrap, "bootout": bootout, "load": legacy_load, "unload": legacy_unload,
    "print": print_service, "list": list_jobs, "kickstart": kickstart,
    "__start_pending": start_pending,
}


def handle(argv):
    if not argv or argv[0] not in COMMANDS:
        return answer(err='Unrecognized subcommand: %s\n' % (argv[0] if argv else ""),
                      status=64)
    try:
        return COMMANDS[argv[0]](argv[1:])
    except Refused:
        return answer(err="Bootstrap failed: 5: Input/output error\n", status=5)
    except Exception as error:  # a fault of the stand-in: say so, keep serving
        sys.stderr.write("launchd stand-in: %r on %r\n" % (error, argv))
        return answer(err="launchd stand-in: internal error: %r\n" % error, status=70)


def main():
    os.makedirs(RUN, exist_ok=True)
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
        with connection:
            connection.settimeout(None)
            data = b""
            while not data.endswith(b"\n"):
                chunk = connection.recv(65536)
                if not chunk:
                    break
                data += chunk
            reap()
            reply = handle(json.loads(data.decode("utf-8", "surrogateescape")))
            connection.sendall(json.dumps(reply).encode("utf-8", "surrogateescape") + b"\n")


if __name__ == "__main__":
    main()
