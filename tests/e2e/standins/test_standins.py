"""The stand-ins without a sandbox: what they print, where and with what
status, pinned against what a Mac prints (the sources each stand-in's header
names). Fast; run by ctest as "standins", or by hand:

    python3 -m unittest discover -s tests/e2e/standins -p 'test_*.py'

launchd runs in this process under a scratch root (QM_STANDIN_ROOT), its
programs missing so that no job starts a process; the other stand-ins run as
programs under their Mac names. Property lists must be owned by root, as
launchd demands, so the launchd cases need root and say so when skipped.
"""

import atexit
import os
import plistlib
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = tempfile.mkdtemp(prefix="qm-standins-")
atexit.register(shutil.rmtree, ROOT, True)
os.environ["QM_STANDIN_ROOT"] = ROOT
os.environ["QM_STANDINS"] = HERE
os.makedirs(os.path.join(ROOT, "var", "log", "qm"))
sys.path.insert(0, HERE)
import launchd  # noqa: E402

launchd.log = lambda job, text: None  # its log, a sandbox's launchd.log

LABEL = "com.quellmark.remoteservice"
IS_ROOT = os.geteuid() == 0


def write_plist(name, mode=0o644, **extra):
    path = os.path.join(ROOT, name)
    plist = {"Label": LABEL, "ProgramArguments": ["/nonexistent/QuellmarkRS", "-c", "x"],
             "RunAtLoad": True, "KeepAlive": True}
    plist.update(extra)
    with open(path, "wb") as f:
        plistlib.dump(plist, f)
    os.chmod(path, mode)
    return path


def as_release(release):
    os.makedirs(launchd.STATE, exist_ok=True)
    with open(os.path.join(launchd.STATE, "personality"), "w") as f:
        f.write(release)


@unittest.skipUnless(IS_ROOT, "launchd refuses property lists not owned by root: run as root")
class Launchd(unittest.TestCase):
    def setUp(self):
        launchd.jobs.clear()
        shutil.rmtree(launchd.STATE, ignore_errors=True)
        shutil.rmtree(os.path.dirname(launchd.DISABLED_DATABASE), ignore_errors=True)
        as_release("11")
        self.plist = write_plist("QuellmarkRS.plist")

    def answers(self, *argv):
        reply = launchd.handle(list(argv))
        return reply["out"], reply["err"], reply["status"]

    def test_a_client_gone_before_its_answer_leaves_launchd_serving_the_next(self):
        import io
        import socket
        gone, client = socket.socketpair()
        client.sendall(b"list\0")
        client.close()
        said = io.StringIO()
        stderr, sys.stderr = sys.stderr, said
        try:
            launchd.serve(gone)
        finally:
            sys.stderr = stderr
        self.assertIn("launchd: a client went before its answer: ", said.getvalue())
        served, client = socket.socketpair()
        client.sendall(b"print-disabled\0system\0")
        client.shutdown(socket.SHUT_WR)
        launchd.serve(served)
        self.assertTrue(client.recv(65536).startswith(b"0 "))
        client.close()

    def test_bootstrap_twice_and_a_refused_property_list(self):
        self.assertEqual(("", "", 0), self.answers("bootstrap", "system", self.plist))
        self.assertEqual(("", "Bootstrap failed: 5: Input/output error\n", 5),
                         self.answers("bootstrap", "system", self.plist))
        launchd.jobs.clear()
        writable = write_plist("writable.plist", mode=0o666)
        self.assertEqual(("", "Bootstrap failed: 5: Input/output error\n", 5),
                         self.answers("bootstrap", "system", writable))

    def test_missing_jobs_per_release(self):
        missing = 'Could not find service "%s" in domain for system\n' % LABEL
        for release, err in (("11", "Bad request.\n" + missing), ("27", "Bad request.\n" + missing),
                             ("10.15", missing)):
            with self.subTest(release=release):
                as_release(release)
                self.assertEqual(("", err, 113), self.answers("print", "system/" + LABEL))
        as_release("11")
        self.assertEqual(("", "Boot-out failed: 3: No such process\n", 3),
                         self.answers("bootout", "system/" + LABEL))

    def test_a_program_that_cannot_run_exits_78_and_waits_for_its_throttle(self):
        self.answers("bootstrap", "system", self.plist)
        out, err, status = self.answers("print", "system/" + LABEL)
        self.assertEqual(0, status)
        self.assertIn("\tstate = spawn scheduled\n", out)
        self.assertIn("\tlast exit code = 78: EX_CONFIG\n", out)
        self.assertIn("\truns = 1\n", out)
        self.assertNotIn("pid = ", out)
        # A refused start is a line of its own, never a state.
        self.assertIn("\n\tjob state = spawn failed\n", out)
        self.assertIn("\tsuccessive crashes = 1\n", out)
        self.assertIn("-\t78\t" + LABEL, self.answers("list")[0])

    def test_print_has_a_real_print_s_keys_in_their_order(self):
        # The collection's 1.0 and 1.1.a: the top-level keys of a daemon that
        # never ran, each once at one TAB, in launchd's order; the job's own
        # exit timeout, or a real Mac's 5 s.
        launchd.load(launchd.read_job(self.plist))
        job = launchd.jobs[LABEL]
        job.keep_alive = False
        if job.process is not None:
            job.process.kill()
            job.process.wait()
        job.crashes = 0
        launchd.ended(job, exit_code=1)
        job.restart_at = None
        job.refused = False
        keys = [line.split(" = ")[0][1:] for line in self.answers("print", "system/" + LABEL)[0]
                .splitlines() if line.startswith("\t") and not line.startswith("\t\t")
                and " = " in line]
        self.assertEqual(["active count", "path", "type", "state", "program", "arguments",
                          "default environment", "environment", "domain", "minimum runtime",
                          "exit timeout", "runs", "successive crashes", "last exit code",
                          "spawn type", "jetsam priority", "jetsam memory limit (active)",
                          "jetsam memory limit (inactive)", "jetsamproperties category",
                          "jetsam thread limit", "cpumon", "properties"], keys)
        out = self.answers("print", "system/" + LABEL)[0]
        self.assertIn("\tlast exit code = 1\n", out)
        self.assertIn("\texit timeout = 5\n", out)
        self.assertNotIn("last terminating signal", out)
        # The latest end only: a signal after the exit replaces its line.
        launchd.ended(job, signal_number=9)
        out = self.answers("print", "system/" + LABEL)[0]
        self.assertIn("\tlast terminating signal = Killed: 9\n", out)
        self.assertNotIn("last exit code", out)
        self.assertIn("\tsuccessive crashes = 2\n", out)

    def test_a_bootstrap_refused_for_a_while_after_the_job_left(self):
        with open(os.path.join(launchd.STATE, "bootout-delay"), "w") as f:
            f.write("0")
        self.answers("bootstrap", "system", self.plist)
        self.assertEqual(("", "", 0), self.answers("bootout", "system/" + LABEL))
        launchd.reap()
        self.assertNotIn(LABEL, launchd.jobs)
        window = os.path.join(launchd.STATE, "refuse-after-bootout")
        with open(window, "w") as f:
            f.write("600")
        self.assertEqual(("", "Bootstrap failed: 5: Input/output error\n", 5),
                         self.answers("bootstrap", "system", self.plist))
        os.unlink(window)
        self.assertEqual(("", "", 0), self.answers("bootstrap", "system", self.plist))

    def test_kickstart_k_kills_and_kill_signals_the_job(self):
        sleeper = write_plist("sleeper.plist", ProgramArguments=["/bin/sleep", "600"])
        self.answers("bootstrap", "system", sleeper)
        try:
            self.assertEqual(("", "", 0), self.answers("kickstart", "-k", "system/" + LABEL))
            out = self.answers("print", "system/" + LABEL)[0]
            self.assertIn("\tlast terminating signal = Killed: 9\n", out)
            process = launchd.jobs[LABEL].process
            self.assertEqual(("", "", 0), self.answers("kill", "SIGTERM", "system/" + LABEL))
            self.assertEqual(-15, process.wait(timeout=600))
        finally:
            for job in launchd.jobs.values():
                if job.process is not None and job.process.poll() is None:
                    job.process.kill()
                    job.process.wait()
        missing = 'Could not find service "%s" in domain for system\n' % LABEL
        launchd.jobs.clear()
        self.assertEqual(("", missing, 113), self.answers("kill", "TERM", "system/" + LABEL))
        self.assertEqual(64, self.answers("kill", "NOSUCH", "system/" + LABEL)[2])

    def test_a_disabled_label_outlives_its_property_list(self):
        self.assertEqual(("", "", 0), self.answers("disable", "system/" + LABEL))
        self.assertEqual(("", "%s: Service is disabled\nBootstrap failed: 119: Service is disabled\n"
                          % self.plist, 119), self.answers("bootstrap", "system", self.plist))
        os.unlink(self.plist)
        self.assertEqual(('disabled services = {\n\t"%s" => true\n}\n' % LABEL, "", 0),
                         self.answers("print-disabled", "system"))
        as_release("26")
        self.assertEqual(('\n\tdisabled services = {\n\t\t"%s" => disabled\n\t}\n' % LABEL, "", 0),
                         self.answers("print-disabled", "system"))
        as_release("11")
        self.plist = write_plist("QuellmarkRS.plist")
        self.answers("enable", "system/" + LABEL)
        self.assertEqual(("", "", 0), self.answers("bootstrap", "system", self.plist))

    def test_the_disabled_key_and_load_w(self):
        disabled = write_plist("disabled.plist", Disabled=True)
        self.assertEqual(119, self.answers("bootstrap", "system", disabled)[2])
        self.assertEqual(("", "", 0), self.answers("load", "-w", disabled))
        self.assertIn(LABEL, launchd.jobs)

    def test_quarantined_property_lists_refused_from_27(self):
        os.setxattr(self.plist, "user.com.apple.quarantine", b"0083;00000000;Safari;")
        as_release("27")
        self.assertEqual(("", "Bootstrap failed: 5: Input/output error\n", 5),
                         self.answers("bootstrap", "system", self.plist))
        as_release("11")
        self.assertEqual(("", "", 0), self.answers("bootstrap", "system", self.plist))

    def test_load_and_unload_texts_per_release(self):
        cases = {
            "11": ("%s: service already loaded\nLoad failed: 37: Operation already in progress\n",
                   "%s: Could not find specified service\n"
                   "Unload failed: 113: Could not find specified service\n"),
            "10.15": ("%s: service already loaded\n", "%s: Could not find specified service\n"),
        }
        for release, (loaded, not_loaded) in cases.items():
            with self.subTest(release=release):
                launchd.jobs.clear()
                as_release(release)
                self.answers("load", self.plist)
                self.assertEqual(("", loaded % self.plist, 0), self.answers("load", self.plist))
                launchd.jobs.clear()
                self.assertEqual(("", not_loaded % self.plist, 0), self.answers("unload", self.plist))

    def test_launchctl_1(self):
        as_release("10.9")
        self.assertEqual(("", "usage: launchctl bootstrap [-s] -S <session-type>\n", 1),
                         self.answers("bootstrap", "system", self.plist))
        self.assertEqual(("", 'launchctl: unknown subcommand "print"\n', 1),
                         self.answers("print", "system/" + LABEL))
        self.assertEqual(("", "", 0), self.answers("load", self.plist))
        self.assertEqual(("", LABEL + ": Already loaded\n", 0), self.answers("load", self.plist))


# The compiled stand-ins' folder (a build's tests/e2e), which ctest names.
STANDIN_BIN = os.environ.get("QM_STANDIN_BIN", "")
BSD_PROGRAMS = os.path.join(STANDIN_BIN, "bsd-programs")
COMPILED = {"cp": BSD_PROGRAMS, "mkdir": BSD_PROGRAMS, "chmod": BSD_PROGRAMS,
            "chown": BSD_PROGRAMS, "rm": BSD_PROGRAMS,
            "PlistBuddy": os.path.join(STANDIN_BIN, "plistbuddy")}
NOT_BUILT = "needs the compiled stand-ins: QM_STANDIN_BIN, a Linux build's tests/e2e"


def run_as(name, *args, stdin=None):
    """Runs a stand-in program under its Mac name; (stdout, stderr, status)."""
    folder = os.path.join(ROOT, "bin")
    os.makedirs(folder, exist_ok=True)
    source = COMPILED.get(name, os.path.join(HERE, name))
    link = os.path.join(folder, name)
    if not os.path.lexists(link):
        os.symlink(source, link)
    result = subprocess.run([link] + list(args), capture_output=True, input=stdin,
                            env=dict(os.environ, LC_ALL="C"))
    # A byte that is no UTF-8 (a data value's) stays itself, as a surrogate.
    return (result.stdout.decode("utf-8", "surrogateescape"), result.stderr.decode(),
            result.returncode)


@unittest.skipUnless(os.access(BSD_PROGRAMS, os.X_OK), NOT_BUILT)
class BsdPrograms(unittest.TestCase):
    """killall is left to the sandbox: it ends processes by name."""

    def test_texts_on_standard_error_and_status_1(self):
        existing = tempfile.mkdtemp(dir=ROOT)
        missing = os.path.join(ROOT, "missing")
        source = os.path.join(existing, "source")
        with open(source, "w") as f:
            f.write("x")
        cases = [
            (("mkdir", existing), "mkdir: %s: File exists\n" % existing),
            (("mkdir", missing + "/sub"), "mkdir: %s/sub: No such file or directory\n" % missing),
            (("cp", missing, existing), "cp: %s: No such file or directory\n" % missing),
            (("cp", existing, source), "cp: %s is a directory (not copied).\n" % existing),
            (("cp", source, missing + "//"), "cp: directory %s does not exist\n" % missing),
            (("cp", source, existing + "/"),
             "cp: %s and %s/source are identical (not copied).\n" % (source, existing)),
            (("rm", missing), "rm: %s: No such file or directory\n" % missing),
            (("rm", existing), "rm: %s: is a directory\n" % existing),
            (("chmod", "644", missing), "chmod: %s: No such file or directory\n" % missing),
            (("chown", "qm-no-such-user", source), "chown: qm-no-such-user: illegal user name\n"),
            (("chown", "0:qm-no-such-group", source),
             "chown: qm-no-such-group: illegal group name\n"),
            (("chown", "0:0", missing), "chown: %s: No such file or directory\n" % missing),
        ]
        for argv, err in cases:
            with self.subTest(argv=argv):
                self.assertEqual(("", err, 1), run_as(*argv))

    def test_cp_writes_over_a_file_in_place_with_its_attributes(self):
        folder = tempfile.mkdtemp(dir=ROOT)
        source, target = os.path.join(folder, "source"), os.path.join(folder, "target")
        with open(source, "wb") as f:
            f.write(b"new bytes\0\xff")
        os.chmod(source, 0o750)
        with open(target, "wb") as f:
            f.write(b"old, and longer than the new")
        try:
            os.setxattr(source, "user.com.apple.quarantine", b"0081;q")
        except OSError:
            self.skipTest("the scratch folder's file system keeps no user attributes")
        inode = os.stat(target).st_ino
        self.assertEqual(("", "", 0), run_as("cp", source, target))
        with open(target, "rb") as f:
            self.assertEqual(b"new bytes\0\xff", f.read())
        self.assertEqual(inode, os.stat(target).st_ino)
        self.assertEqual(b"0081;q", os.getxattr(target, "user.com.apple.quarantine"))
        # A new file, into a folder named with a slash: the source's mode less the mask.
        into = os.path.join(folder, "into")
        os.mkdir(into)
        self.assertEqual(("", "", 0), run_as("cp", source, into + "/"))
        mask = os.umask(0)
        os.umask(mask)
        self.assertEqual(0o750 & ~mask, os.stat(os.path.join(into, "source")).st_mode & 0o777)

    def test_operands_only_or_the_gnu_program(self):
        # Any option goes to /usr/lib/qm-gnu, which is the sandbox's: here, missing.
        _, err, status = run_as("mkdir", "-p", os.path.join(ROOT, "p"))
        self.assertEqual(1, status)
        self.assertIn("cannot run /usr/lib/qm-gnu/mkdir", err)
        self.assertFalse(os.path.exists(os.path.join(ROOT, "p")))


class Shell(unittest.TestCase):
    @unittest.skipUnless(os.path.exists("/bin/bash"), "needs bash")
    def test_echo_reads_backslashes_and_takes_no_options(self):
        out, _, status = run_as("sh", "-c", 'echo "2.1\\c"; echo "|"; echo -n x; echo "a\\tb"')
        self.assertEqual(("2.1|\n-n x\na\tb\n", 0), (out, status))


class PlistBuddyAndSwVers(unittest.TestCase):
    @unittest.skipUnless(os.access(COMPILED["PlistBuddy"], os.X_OK), NOT_BUILT)
    def test_print_goes_into_arrays_and_dictionaries_of_xml_and_binary_lists(self):
        xml = write_plist("buddy.plist", Sockets={"a": {"b": "c"}}, ExitTimeOut=15,
                          Nice=-5, Odd="a & <b> \"q\" 'x' \u00e9 \u20ac", Ratio=1.5,
                          Blob=b"\x00\xffraw\n", Whole=2.0, Nested={"list": [1, "two"]})
        with open(xml, "rb") as f:
            plist = plistlib.load(f)
        binary = os.path.join(ROOT, "buddy-binary.plist")
        with open(binary, "wb") as f:
            plistlib.dump(plist, f, fmt=plistlib.FMT_BINARY)
        cases = [(":Label", (LABEL + "\n", "", 0)),
                 (":ProgramArguments:0", ("/nonexistent/QuellmarkRS\n", "", 0)),
                 (":Sockets:a:b", ("c\n", "", 0)),
                 (":RunAtLoad", ("true\n", "", 0)),
                 (":ExitTimeOut", ("15\n", "", 0)),
                 (":Nice", ("-5\n", "", 0)),
                 (":Ratio", ("1.5\n", "", 0)),
                 (":Odd", ("a & <b> \"q\" 'x' \u00e9 \u20ac\n", "", 0)),
                 (":Blob", ("\x00\udcffraw\n\n", "", 0)),
                 (":Whole", ("2.0\n", "", 0)),
                 (":Nested", ("Dict {\n    list = Array {\n        1\n        two\n    }\n}\n", "", 0)),
                 (":ProgramArguments:9", ("", 'Print: Entry, ":ProgramArguments:9", Does Not Exist\n',
                                          1)),
                 (":Label:0", ("", 'Print: Entry, ":Label:0", Does Not Exist\n', 1)),
                 (":Program", ("", 'Print: Entry, ":Program", Does Not Exist\n', 1))]
        # build-pkg.sh's printer, where no PlistBuddy is, gives the same answers.
        writer = os.path.join(HERE, "..", "..", "..", "packaging", "build", "pkgparts.py")
        for path in (xml, binary):
            for key, answer in cases:
                with self.subTest(path=path, key=key):
                    self.assertEqual(answer, run_as("PlistBuddy", "-c", "Print " + key, path))
                    printed = subprocess.run([sys.executable, writer, "plist-print", path, key],
                                             capture_output=True)
                    self.assertEqual(answer, (printed.stdout.decode("utf-8", "surrogateescape"),
                                              printed.stderr.decode(), printed.returncode))
        self.assertEqual(("", 'Print: Entry, ":Label", Does Not Exist\n', 1),
                         run_as("PlistBuddy", "-c", "Print :Label", os.path.join(ROOT, "none")))
        self.assertEqual(("", "Usage: PlistBuddy [-cxh] <file.plist>\n", 1),
                         run_as("PlistBuddy", "-c", "Set :Label x", xml))

    def test_sw_vers_gives_the_release_of_launchd_personality(self):
        for release, version in (("11", "11.1"), ("26", "26.4.1"), ("27", "27.0"),
                                 ("10.15", "10.15")):
            with self.subTest(release=release):
                as_release(release)
                self.assertEqual((version + "\n", "", 0), run_as("sw_vers", "-productVersion"))
        self.assertEqual(1, run_as("sw_vers", "-bogus")[2])
        # One TAB after each key up to 12, two from 13 on (MAC-TEXTS.md 7.1).
        as_release("12")
        self.assertEqual(("ProductName:\tmacOS\nProductVersion:\t12.0.1\nBuildVersion:\t21A559\n",
                          "", 0), run_as("sw_vers"))
        as_release("26")
        self.assertEqual(("ProductName:\t\tmacOS\nProductVersion:\t\t26.4.1\n"
                          "BuildVersion:\t\t25E253\n", "", 0), run_as("sw_vers"))


class Pkgutil(unittest.TestCase):
    def setUp(self):
        self.receipts = os.path.join(ROOT, "var", "db", "receipts")
        shutil.rmtree(self.receipts, ignore_errors=True)
        os.makedirs(self.receipts)

    def test_pkg_info_and_forget(self):
        with open(os.path.join(self.receipts, "com.x.plist"), "w") as f:
            f.write("PackageIdentifier=com.x\nPackageVersion=2.0\nInstallPrefixPath=/\n"
                    "Volume=/\nInstallDate=1700000000\n")
        self.assertEqual(("package-id: com.x\nversion: 2.0\nvolume: /\nlocation: \n"
                          "install-time: 1700000000\n", "", 0), run_as("pkgutil", "--pkg-info", "com.x"))
        self.assertEqual(("Forgot package 'com.x' on '/'.\n", "", 0),
                         run_as("pkgutil", "--forget", "com.x"))
        self.assertEqual(("", "No receipt for 'com.x' found at '/'.\n", 1),
                         run_as("pkgutil", "--forget", "com.x"))
        self.assertEqual(("", "", 0), run_as("pkgutil", "--pkgs"))


if __name__ == "__main__":
    unittest.main()
