#!/usr/bin/python3 -IS
"""Stand-ins for the macOS (BSD) cp, mkdir, chmod, chown, rm and killall, for
the sandbox only. The sandbox installs a copy of this file under each name;
the name it is called by picks the program.

The forms the tool and the kit use, with operands only, behave as the BSD
programs do (file_cmds-457.100.3, shell_cmds-329); every diagnostic goes to
standard error with exit status 1, and nothing is written to standard output:
  - cp SRC DST: onto an existing file it opens the file O_WRONLY|O_TRUNC and
    writes in place, so the inode stays the same, as BSD cp does; a new file
    gets the source's mode less the file mask. Extended attributes are copied
    (the quarantine mark travels with the file), as BSD cp does without -X.
    On Linux they live in the "user." namespace; the xattr stand-in maps the
    names. "cp: SRC: No such file or directory", "cp: SRC is a directory (not
    copied).", "cp: directory D does not exist", "cp: A and B are identical
    (not copied).", "cp: TARGET: <strerror>".
  - mkdir DIR...: "mkdir: DIR: File exists" (or another strerror).
  - chmod OCTAL FILE...: "chmod: FILE: No such file or directory" for a
    missing file, "chmod: Unable to change file mode on FILE: <strerror>"
    otherwise.
  - chown USER[:GROUP] FILE...: "chown: FILE: <strerror>"; "chown: NAME:
    illegal user name" / "illegal group name" for unknown names.
  - rm FILE...: "rm: FILE: No such file or directory", "rm: FILE: is a
    directory", "rm: FILE: <strerror>".
  - killall NAME: SIGTERM to every process whose executable's base name is
    NAME exactly (on Linux: /proc/PID/comm, which holds up to 15 bytes, so
    longer names are compared on their first 15); "No matching processes were
    found" as root when there is none. Zombies are passed over.
Approximations: strerror texts are glibc's, which match macOS's for the
errors met here; BSD chown's text for an unknown group is from memory of the
source, not checked against a Mac. Every other form (any option, such as the
harness's own cp -a, mkdir -p, rm -rf, chown -h) is handed to the GNU program,
kept under /usr/lib/qm-gnu, and behaves and speaks as on Linux.

Verified on a real Mac: none of its texts yet; all come from Apple's sources,
manual pages and public reports, until the first macOS run's texts
(tests/host/texts/) say which hold.
"""

import errno
import grp
import os
import pwd
import signal
import stat
import sys

GNU = "/usr/lib/qm-gnu"
XATTR_PREFIX = "user."


def name_called():
    # A wrapped program runs as NAME.qm-real (case-lib.sh wrap_program).
    return os.path.basename(sys.argv[0]).split(".")[0]


def say(text):
    sys.stderr.buffer.write(os.fsencode(text) + b"\n")


def gnu(name, args):
    os.execv(os.path.join(GNU, name), [name] + args)


def plain(args, count=None):
    """Operands only, as the tool and the kit give them."""
    if count is not None and len(args) != count:
        return False
    return bool(args) and not any(a.startswith("-") for a in args)


def cp(args):
    if not plain(args, 2):
        gnu("cp", args)
    source, destination = args
    try:
        info = os.stat(source)
    except OSError as error:
        say("cp: %s: %s" % (source, os.strerror(error.errno)))
        return 1
    if stat.S_ISDIR(info.st_mode):
        say("cp: %s is a directory (not copied)." % source)
        return 1
    target = destination
    if os.path.isdir(destination):
        target = destination.rstrip("/") + "/" + os.path.basename(source.rstrip("/"))
    elif destination.endswith("/"):
        say("cp: directory %s does not exist" % destination.rstrip("/"))
        return 1
    try:
        if os.path.samefile(source, target):
            say("cp: %s and %s are identical (not copied)." % (source, target))
            return 1
    except OSError:
        pass
    try:
        source_fd = os.open(source, os.O_RDONLY)
    except OSError as error:
        say("cp: %s: %s" % (source, os.strerror(error.errno)))
        return 1
    try:
        if os.path.exists(target):
            target_fd = os.open(target, os.O_WRONLY | os.O_TRUNC)
        else:
            mode = info.st_mode & 0o777
            target_fd = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
    except OSError as error:
        say("cp: %s: %s" % (target, os.strerror(error.errno)))
        os.close(source_fd)
        return 1
    status = 0
    try:
        while True:
            data = os.read(source_fd, 1 << 16)
            if not data:
                break
            os.write(target_fd, data)
        for attribute in os.listxattr(source_fd):
            if attribute.startswith(XATTR_PREFIX):
                os.setxattr(target_fd, attribute, os.getxattr(source_fd, attribute))
    except OSError as error:
        say("cp: %s: %s" % (target, os.strerror(error.errno)))
        status = 1
    os.close(source_fd)
    os.close(target_fd)
    return status


def each_operand(program, paths, action):
    """Acts on each operand in turn; a failure says "PROGRAM: PATH: reason"
    and makes the status 1, and the next operand is still tried."""
    status = 0
    for path in paths:
        try:
            action(path)
        except OSError as error:
            say("%s: %s: %s" % (program, path, os.strerror(error.errno)))
            status = 1
    return status


def mkdir(args):
    if not plain(args):
        gnu("mkdir", args)
    return each_operand("mkdir", args, lambda path: os.mkdir(path, 0o777))


def chmod(args):
    if len(args) < 2 or any(a.startswith("-") for a in args) or \
            not all(c in "01234567" for c in args[0]):
        gnu("chmod", args)
    mode = int(args[0], 8)
    status = 0
    for path in args[1:]:
        try:
            os.stat(path)
        except OSError as error:
            say("chmod: %s: %s" % (path, os.strerror(error.errno)))
            status = 1
            continue
        try:
            os.chmod(path, mode)
        except OSError as error:
            say("chmod: Unable to change file mode on %s: %s" % (path, os.strerror(error.errno)))
            status = 1
    return status


def chown(args):
    if len(args) < 2 or any(a.startswith("-") for a in args):
        gnu("chown", args)
    user, _, group = args[0].partition(":")
    uid = gid = -1
    try:
        if user:
            uid = int(user) if user.isdigit() else pwd.getpwnam(user).pw_uid
    except KeyError:
        say("chown: %s: illegal user name" % user)
        return 1
    try:
        if group:
            gid = int(group) if group.isdigit() else grp.getgrnam(group).gr_gid
    except KeyError:
        say("chown: %s: illegal group name" % group)
        return 1
    return each_operand("chown", args[1:], lambda path: os.chown(path, uid, gid))


def rm(args):
    if not plain(args):
        gnu("rm", args)
    status = 0
    for path in args:
        try:
            info = os.lstat(path)
            if stat.S_ISDIR(info.st_mode):
                say("rm: %s: is a directory" % path)
                status = 1
                continue
            os.unlink(path)
        except OSError as error:
            say("rm: %s: %s" % (path, os.strerror(error.errno)))
            status = 1
    return status


def process_name_and_state(pid):
    with open("/proc/%s/stat" % pid, "rb") as f:
        text = f.read()
    name = text[text.index(b"(") + 1:text.rindex(b")")]
    state = text[text.rindex(b")") + 2:text.rindex(b")") + 3]
    return name, state


def killall(args):
    if not plain(args, 1):
        gnu("killall", args)
    wanted = os.fsencode(args[0])[:15]
    found = False
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            name, state = process_name_and_state(entry)
        except (OSError, ValueError):
            continue
        if name != wanted or state == b"Z":
            continue
        try:
            os.kill(int(entry), signal.SIGTERM)
            found = True
        except OSError as error:
            if error.errno != errno.ESRCH:
                say("killall: %s: %s" % (entry, os.strerror(error.errno)))
    if not found:
        say("No matching processes were found")
        return 1
    return 0


PROGRAMS = {"cp": cp, "mkdir": mkdir, "chmod": chmod, "chown": chown, "rm": rm,
            "killall": killall}

if __name__ == "__main__":
    program = name_called()
    sys.exit(PROGRAMS[program](sys.argv[1:]))
