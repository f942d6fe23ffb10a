#!/usr/bin/python3
"""Runs the tool once inside a chaos world, with the standard streams and the
signal the world asks for, and writes what happened to /out/result.json.

    launch.py WORLD.json -- TOOL ARGS...

The world's keys used here: "stdout" and "stderr" (file, pipe, slow-nonblocking,
reader-leaves, closed, full), "signal" (null or a name such as "TERM"),
"signal_delay" (seconds, from the moment the tool has set its disposition of that
signal), "signal_to" ("tool" or "group"), "bound" (seconds after which a run still
going is a hang).
What reached standard output goes to /out/stdout, standard error to /out/stderr.
"""

import fcntl
import json
import os
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from harness import SIGNALS, STREAM_KINDS  # noqa: E402


def reader(fd, path, kind, leave_after):
    """Copies the pipe `fd` into `path` as the kind of reader asks."""
    with open(path, "wb") as out:
        if kind == "slow-nonblocking":
            time.sleep(0.3)
        got = 0
        while True:
            wanted = 4096 if kind == "slow-nonblocking" else 65536
            if kind == "reader-leaves":
                wanted = min(wanted, leave_after - got)
                if wanted <= 0:
                    break
            data = os.read(fd, wanted)
            if not data:
                break
            out.write(data)
            got += len(data)
            if kind == "slow-nonblocking":
                time.sleep(0.002)
    os.close(fd)


def stream(kind, path, leave_after, threads):
    """The descriptor the tool gets for one stream, or None for closed."""
    assert kind in STREAM_KINDS, kind
    if kind == "file":
        return os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    if kind == "full":
        open(path, "wb").close()
        return os.open("/dev/full", os.O_WRONLY)
    if kind == "closed":
        open(path, "wb").close()
        return None
    read_end, write_end = os.pipe()
    if kind == "slow-nonblocking":
        flags = fcntl.fcntl(write_end, fcntl.F_GETFL)
        fcntl.fcntl(write_end, fcntl.F_SETFL, flags | os.O_NONBLOCK)
    thread = threading.Thread(target=reader, args=(read_end, path, kind, leave_after))
    thread.start()
    threads.append(thread)
    return write_end


def handles(pid, number):
    """Whether process PID has set its own disposition of signal NUMBER (a
    handler, or ignored), as /proc shows it; False once it has ended."""
    try:
        with open("/proc/%d/status" % pid) as f:
            fields = dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)
    except OSError:
        return False
    bit = 1 << (number - 1)
    return bool((int(fields.get("SigCgt", "0"), 16) | int(fields.get("SigIgn", "0"), 16)) & bit)


def wait_until_it_handles(tool, number, bound):
    """Waits until the tool has set its disposition of signal NUMBER, it has
    ended, or BOUND seconds have passed. A signal sent before then, on a busy
    machine, meets a process that has not yet reached its own code (the
    sanitizers' start comes first) and so its default action, which no
    program can catch: the world's delay counts from there."""
    until = time.monotonic() + bound
    while tool.poll() is None and not handles(tool.pid, number) and time.monotonic() < until:
        time.sleep(0.005)


def main():
    world = json.load(open(sys.argv[1]))
    command = sys.argv[sys.argv.index("--") + 1:]
    threads = []
    out_fd = stream(world["stdout"], "/out/stdout", world.get("leave_after", 100), threads)
    err_fd = stream(world["stderr"], "/out/stderr", world.get("leave_after", 100), threads)

    def child_streams():
        # In the child, between fork and exec: 1 and 2 as the world says.
        for target, fd in ((1, out_fd), (2, err_fd)):
            if fd is None:
                os.close(target)
            else:
                os.dup2(fd, target)
        os.setsid()
        for number in (signal.SIGINT, signal.SIGQUIT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(number, signal.SIG_DFL)

    start = time.monotonic()
    tool = subprocess.Popen(command, stdin=subprocess.DEVNULL, preexec_fn=child_streams,
                            close_fds=True, restore_signals=True)
    for fd in (out_fd, err_fd):
        if fd is not None:
            os.close(fd)
    hung = False
    if world.get("signal"):
        number = SIGNALS[world["signal"]]
        wait_until_it_handles(tool, number, world["bound"])
        try:
            tool.wait(timeout=world["signal_delay"])
        except subprocess.TimeoutExpired:
            try:
                if world["signal_to"] == "group":
                    os.killpg(tool.pid, number)
                else:
                    os.kill(tool.pid, number)
            except ProcessLookupError:
                pass
    try:
        status = tool.wait(timeout=world["bound"])
    except subprocess.TimeoutExpired:
        hung = True
        os.killpg(tool.pid, signal.SIGKILL)
        status = tool.wait()
    elapsed = time.monotonic() - start
    for thread in threads:
        thread.join(timeout=30)
    json.dump({"status": status, "elapsed": elapsed, "hung": hung}, open("/out/result.json", "w"))


if __name__ == "__main__":
    main()
