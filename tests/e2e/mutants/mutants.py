#!/usr/bin/env python3
"""The mutants of mutants.table, each made in a copy of the checkout and run
against the case the table names for it: a mutant is killed when that case
fails, and survives when it passes. Run through tests/e2e/run:

    tests/e2e/run mutants [--gate] [--mutant NAME]... [-j N] [--list]

    --gate         only the table's gate subset ("gate: yes")
    --mutant NAME  only that mutant (again for more); replays one alone
    -j N           N mutants side by side (default 1)
    --list         the table's mutants, a line each, and what kills each

Each mutant's copy holds the files git tracks (and the untracked ones it
does not ignore) as they are in the working tree, the build folder linked
into it, and the clone's history through a .git file, for the kits of
earlier commits. A line of the table that is not in its file exactly once
is a fault of the table, said before anything runs. Each case's output goes
to BUILD/mutants/NAME.log. The last line: "N mutants, K killed, S
survived[, E equivalent]"; exit 0 only when none survived.
"""

import argparse
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
KEYS = ("promise", "file", "find", "into", "suite", "case", "gate", "equivalent")


class TableFault(Exception):
    pass


def read_table(path):
    """The mutants, in the table's order: a dict a mutant, the text after
    each "KEY: " kept as it stands (its indentation too)."""
    mutants, current = [], None
    with open(path) as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line.strip() or line.startswith("#"):
                continue
            match = re.fullmatch(r"\[([a-z0-9-]+)\]", line)
            if match:
                current = {"name": match[1], "line": number}
                mutants.append(current)
                continue
            key, sep, value = line.partition(": ")
            if current is None or not sep or key not in KEYS or key in current:
                raise TableFault("%s:%d: %r is no line of a mutant" % (path, number, line))
            current[key] = value
    for mutant in mutants:
        wanted = ("promise", "file", "find", "into") + (
            () if "equivalent" in mutant else ("suite", "case", "gate"))
        missing = [key for key in wanted if key not in mutant]
        if missing:
            raise TableFault("%s:%d: [%s] lacks %s" % (path, mutant["line"], mutant["name"], ", ".join(missing)))
    return mutants


def mutated(mutant, text):
    """TEXT with the mutant's line changed; TableFault unless the line is
    there exactly once."""
    lines = text.split("\n")
    at = [i for i, line in enumerate(lines) if line == mutant["find"]]
    if len(at) != 1:
        raise TableFault("[%s]: %s holds the line %r %d times, not once" %
                         (mutant["name"], mutant["file"], mutant["find"], len(at)))
    lines[at[0]] = mutant["into"]
    return "\n".join(lines)


def copy_checkout(into):
    """The checkout's files as they are in the working tree, into INTO."""
    listed = subprocess.run(["git", "-C", TOP, "ls-files", "-co", "--exclude-standard", "-z"],
                            stdout=subprocess.PIPE, check=True).stdout.split(b"\0")
    for name in filter(None, (os.fsdecode(n) for n in listed)):
        if name == "build" or name.startswith("build/"):
            continue  # linked in below, whatever it is in this checkout
        source = os.path.join(TOP, name)
        if not os.path.lexists(source):
            continue  # removed in the working tree, not yet in git
        target = os.path.join(into, name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(source, target, follow_symlinks=False)
    git_dir = subprocess.run(["git", "-C", TOP, "rev-parse", "--absolute-git-dir"],
                             stdout=subprocess.PIPE, check=True, text=True).stdout.strip()
    with open(os.path.join(into, ".git"), "w") as f:
        f.write("gitdir: %s\n" % git_dir)
    os.symlink(os.path.join(TOP, "build"), os.path.join(into, "build"))


def literal(text):
    """TEXT as an extended regular expression that matches it alone (bats's
    --filter)."""
    return re.sub(r"([.^$*+?()[\]{}|\\])", r"\\\1", text)


def command(mutant, tree, build):
    """The command that runs the mutant's case in TREE, and the pattern of
    its output that counts the cases it ran."""
    suite, case = mutant["suite"], mutant["case"]
    bats = os.path.join(TOP, "build", "tools", "node_modules", "bats", "bin", "bats")
    if suite == "standins":
        return ([sys.executable, "-B", "-m", "unittest", "discover", "-s",
                 os.path.join(tree, "tests", "e2e", "standins"), "-p", "test_*.py", "-k", case],
                r"^Ran (\d+) tests?")
    if suite.startswith("packaging/"):
        return ([bats, "--print-output-on-failure", "--filter", literal(case),
                 os.path.join(tree, "tests", "packaging", suite.split("/", 1)[1] + ".bats")], r"^1\.\.(\d+)")
    return ([os.path.join(tree, "tests", "e2e", "run"), "-B", build, "--no-build", suite, literal(case)],
            r"^1\.\.(\d+)")


def run_one(mutant, build, logs):
    """'killed', 'survived' or 'ran no case', with the log's path."""
    log = os.path.join(logs, mutant["name"] + ".log")
    with tempfile.TemporaryDirectory(prefix="qm-mutant-") as work:
        tree = os.path.join(work, "tree")
        copy_checkout(tree)
        path = os.path.join(tree, mutant["file"])
        with open(path) as f:
            text = f.read()
        with open(path, "w") as f:
            f.write(mutated(mutant, text))
        argv, counted = command(mutant, tree, build)
        environment = dict(os.environ, QM_STANDIN_BIN=os.path.join(build, "tests", "e2e"))
        environment.pop("QM_PACKAGES", None)  # the mutant's kit builds its own
        done = subprocess.run(argv, cwd=tree, env=environment, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    output = done.stdout.decode(errors="replace")
    with open(log, "w") as f:
        f.write("$ %s\n%s" % (" ".join(argv), output))
    ran = re.search(counted, output, re.M)
    if not ran or int(ran[1]) == 0:
        return "ran no case", log
    return ("killed" if done.returncode != 0 else "survived"), log


def main(args):
    parser = argparse.ArgumentParser(prog="tests/e2e/run mutants")
    parser.add_argument("--gate", action="store_true")
    parser.add_argument("--mutant", action="append", default=[])
    parser.add_argument("-j", type=int, default=1)
    parser.add_argument("--list", action="store_true")
    given = parser.parse_args(args)
    build = os.environ.get("QM_BUILD") or os.path.join(TOP, "build", "asan")
    bats = os.path.join(TOP, "build", "tools", "node_modules", "bats", "bin", "bats")
    if not os.access(bats, os.X_OK):
        sys.stderr.write("mutants: no bats at %s (scripts/install-deps.sh lays it)\n" % bats)
        return 1
    try:
        mutants = read_table(os.path.join(HERE, "mutants.table"))
        for mutant in mutants:
            with open(os.path.join(TOP, mutant["file"])) as f:
                mutated(mutant, f.read())
    except (TableFault, OSError) as error:
        sys.stderr.write("mutants: %s\n" % error)
        return 1
    unknown = set(given.mutant) - {m["name"] for m in mutants}
    if unknown:
        sys.stderr.write("mutants: no mutant %s (--list)\n" % ", ".join(sorted(unknown)))
        return 64
    if given.list:
        for m in mutants:
            print("%s: %s; %s" % (m["name"], m["promise"], m.get("equivalent") and "equivalent: " + m["equivalent"]
                                  or "killed by %s %r" % (m["suite"], m["case"])))
        return 0
    chosen = [m for m in mutants if (not given.mutant or m["name"] in given.mutant)
              and (not given.gate or m.get("gate") == "yes")]
    equivalent = [m for m in chosen if "equivalent" in m]
    chosen = [m for m in chosen if "equivalent" not in m]
    logs = os.path.join(build, "mutants")
    os.makedirs(logs, exist_ok=True)
    results = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, given.j)) as pool:
        futures = {pool.submit(run_one, m, build, logs): m for m in chosen}
        for future in concurrent.futures.as_completed(futures):
            mutant = futures[future]
            verdict, log = future.result()
            results[mutant["name"]] = verdict
            print("%s: %s by %s %r%s" % (mutant["name"], verdict, mutant["suite"], mutant["case"],
                                         "" if verdict == "killed" else " (%s)" % log), flush=True)
    for mutant in equivalent:
        print("%s: equivalent: %s" % (mutant["name"], mutant["equivalent"]))
    killed = sum(1 for v in results.values() if v == "killed")
    survived = len(results) - killed
    print("%d mutants, %d killed, %d survived%s" % (len(results), killed, survived,
                                                    ", %d equivalent" % len(equivalent) if equivalent else ""))
    return 0 if survived == 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
