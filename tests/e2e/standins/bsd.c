/* Stand-ins for the macOS (BSD) cp, mkdir, chmod, chown, rm and killall, for
   the sandbox only. The sandbox installs a copy of this program under each
   name; the name it is called by (argv[0], up to its first dot: a wrapped
   program runs as NAME.qm-real) picks the program. Compiled, not a script:
   a case calls these programs thousands of times, and an interpreter's start
   was most of each call.

   The forms the tool and the kit use, with operands only, behave as the BSD
   programs do (file_cmds-457.100.3, shell_cmds-329); every diagnostic goes to
   standard error with exit status 1, and nothing is written to standard
   output:
     - cp SRC DST: onto an existing file it opens the file O_WRONLY|O_TRUNC
       and writes in place, so the inode stays the same, as BSD cp does; a new
       file gets the source's mode less the file mask. Extended attributes are
       copied (the quarantine mark travels with the file), as BSD cp does
       without -X. On Linux they live in the "user." namespace; the xattr
       stand-in maps the names. "cp: SRC: No such file or directory", "cp: SRC
       is a directory (not copied).", "cp: directory D does not exist", "cp: A
       and B are identical (not copied).", "cp: TARGET: <strerror>".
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
       longer names are compared on their first 15); "No matching processes
       were found" as root when there is none. Zombies are passed over.
   Approximations: strerror texts are glibc's, which match macOS's for the
   errors met here. Every other form (any option, such
   as the harness's own cp -a, mkdir -p, rm -rf, chown -h) is handed to the
   GNU program, kept under /usr/lib/qm-gnu, and behaves and speaks as on
   Linux.

   As real Macs printed them (docs/evidence/MAC-TEXTS.md): killall's "No
   matching processes were found" as root, exit 1 (7.2; the stream is not
   shown there: standard error here, as every BSD diagnostic); mkdir's
   "mkdir: P: File exists", rm's "rm: P: No such file or directory" and cp's
   "cp: P: No such file or directory" (7.8); chmod's and chown's for a
   missing file, chmod's "Unable to change file mode on", chown's "illegal
   user name" and "illegal group name" (7.10.a to 7.10.c; their exit status,
   1, is 7.10.c's, the stream not shown). The rest comes from Apple's
   sources, manual pages and public reports, until the first macOS run's
   texts (tests/host/texts/) say which hold. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "write_all.h"

#define GNU "/usr/lib/qm-gnu/"
#define XATTR_PREFIX "user."

/* A diagnostic line on standard error, its bytes as given. */
__attribute__((format(printf, 1, 2))) static void say(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  vfprintf(stderr, format, arguments);
  va_end(arguments);
  fputc('\n', stderr);
}

static const char* reason(int error) { return strerror(error); }

/* The GNU program of that name, for every form the BSD one is not asked. */
static int gnu(const char* name, char** argv) {
  char path[sizeof GNU + 16];
  snprintf(path, sizeof path, GNU "%s", name);
  argv[0] = (char*)name;
  execv(path, argv);
  say("%s: cannot run %s: %s", name, path, reason(errno));
  return 1;
}

/* Operands only, as the tool and the kit give them; COUNT of them, or any
   number above none when COUNT is 0. */
static int plain(int count, char** operands, int wanted) {
  if (count == 0 || (wanted != 0 && count != wanted)) return 0;
  for (int i = 0; i < count; ++i) {
    if (operands[i][0] == '-') return 0;
  }
  return 1;
}

/* PATH without its trailing slashes, in BUFFER. */
static const char* without_trailing_slashes(const char* path, char* buffer, size_t size) {
  size_t length = strlen(path);
  while (length > 0 && path[length - 1] == '/') --length;
  if (length >= size) length = size - 1;
  memcpy(buffer, path, length);
  buffer[length] = '\0';
  return buffer;
}

/* The bytes, then the "user." attributes, of SOURCE onto TARGET; 0, or -1
   with errno at the first failure. */
static int copy_contents(int source, int target) {
  char data[1 << 16];
  for (;;) {
    const ssize_t got = read(source, data, sizeof data);
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (got == 0) break;
    if (write_all(target, data, (size_t)got) != 0) return -1;
  }
  const ssize_t listed = flistxattr(source, data, sizeof data);
  if (listed < 0) return -1;
  for (ssize_t at = 0; at < listed; at += (ssize_t)strlen(data + at) + 1) {
    const char* attribute = data + at;
    if (strncmp(attribute, XATTR_PREFIX, sizeof XATTR_PREFIX - 1) != 0) continue;
    char value[1 << 16];
    const ssize_t size = fgetxattr(source, attribute, value, sizeof value);
    if (size < 0 || fsetxattr(target, attribute, value, (size_t)size, 0) != 0) return -1;
  }
  return 0;
}

static int cp(int count, char** argv) {
  char** operands = argv + 1;
  if (!plain(count, operands, 2)) return gnu("cp", argv);
  const char* source = operands[0];
  const char* destination = operands[1];
  struct stat info;
  if (stat(source, &info) != 0) {
    say("cp: %s: %s", source, reason(errno));
    return 1;
  }
  if (S_ISDIR(info.st_mode)) {
    say("cp: %s is a directory (not copied).", source);
    return 1;
  }
  char target[PATH_MAX * 2];
  char trimmed[PATH_MAX];
  struct stat destination_info;
  if (stat(destination, &destination_info) == 0 && S_ISDIR(destination_info.st_mode)) {
    char trimmed_source[PATH_MAX];
    without_trailing_slashes(source, trimmed_source, sizeof trimmed_source);
    const char* slash = strrchr(trimmed_source, '/');
    snprintf(target, sizeof target, "%s/%s",
             without_trailing_slashes(destination, trimmed, sizeof trimmed),
             slash ? slash + 1 : trimmed_source);
  } else if (destination[0] != '\0' && destination[strlen(destination) - 1] == '/') {
    say("cp: directory %s does not exist",
        without_trailing_slashes(destination, trimmed, sizeof trimmed));
    return 1;
  } else {
    snprintf(target, sizeof target, "%s", destination);
  }
  struct stat target_info;
  const int target_exists = stat(target, &target_info) == 0;
  if (target_exists && target_info.st_dev == info.st_dev && target_info.st_ino == info.st_ino) {
    say("cp: %s and %s are identical (not copied).", source, target);
    return 1;
  }
  const int source_fd = open(source, O_RDONLY | O_CLOEXEC);
  if (source_fd < 0) {
    say("cp: %s: %s", source, reason(errno));
    return 1;
  }
  const int target_fd =
      target_exists ? open(target, O_WRONLY | O_TRUNC | O_CLOEXEC)
                    : open(target, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, info.st_mode & 0777);
  if (target_fd < 0) {
    say("cp: %s: %s", target, reason(errno));
    close(source_fd);
    return 1;
  }
  int status = 0;
  if (copy_contents(source_fd, target_fd) != 0) {
    say("cp: %s: %s", target, reason(errno));
    status = 1;
  }
  close(source_fd);
  if (close(target_fd) != 0 && status == 0) {
    say("cp: %s: %s", target, reason(errno));
    status = 1;
  }
  return status;
}

static int mkdir_program(int count, char** argv) {
  char** operands = argv + 1;
  if (!plain(count, operands, 0)) return gnu("mkdir", argv);
  int status = 0;
  for (int i = 0; i < count; ++i) {
    if (mkdir(operands[i], 0777) != 0) {
      say("mkdir: %s: %s", operands[i], reason(errno));
      status = 1;
    }
  }
  return status;
}

static int octal(const char* text) {
  if (text[0] == '\0') return 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '7') return 0;
  }
  return 1;
}

static int chmod_program(int count, char** argv) {
  char** operands = argv + 1;
  if (count < 2 || !plain(count, operands, 0) || !octal(operands[0])) return gnu("chmod", argv);
  const mode_t mode = (mode_t)strtoul(operands[0], NULL, 8);
  int status = 0;
  for (int i = 1; i < count; ++i) {
    struct stat info;
    if (stat(operands[i], &info) != 0) {
      say("chmod: %s: %s", operands[i], reason(errno));
      status = 1;
    } else if (chmod(operands[i], mode) != 0) {
      say("chmod: Unable to change file mode on %s: %s", operands[i], reason(errno));
      status = 1;
    }
  }
  return status;
}

static int digits(const char* text) {
  if (text[0] == '\0') return 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return 0;
  }
  return 1;
}

static int chown_program(int count, char** argv) {
  char** operands = argv + 1;
  if (count < 2 || !plain(count, operands, 0)) return gnu("chown", argv);
  char owner[4096];
  snprintf(owner, sizeof owner, "%s", operands[0]);
  char* colon = strchr(owner, ':');
  const char* group = "";
  if (colon != NULL) {
    *colon = '\0';
    group = colon + 1;
  }
  uid_t uid = (uid_t)-1;
  gid_t gid = (gid_t)-1;
  if (owner[0] != '\0') {
    const struct passwd* user = digits(owner) ? NULL : getpwnam(owner);
    if (!digits(owner) && user == NULL) {
      say("chown: %s: illegal user name", owner);
      return 1;
    }
    uid = user ? user->pw_uid : (uid_t)strtoul(owner, NULL, 10);
  }
  if (group[0] != '\0') {
    const struct group* entry = digits(group) ? NULL : getgrnam(group);
    if (!digits(group) && entry == NULL) {
      say("chown: %s: illegal group name", group);
      return 1;
    }
    gid = entry ? entry->gr_gid : (gid_t)strtoul(group, NULL, 10);
  }
  int status = 0;
  for (int i = 1; i < count; ++i) {
    if (chown(operands[i], uid, gid) != 0) {
      say("chown: %s: %s", operands[i], reason(errno));
      status = 1;
    }
  }
  return status;
}

static int rm(int count, char** argv) {
  char** operands = argv + 1;
  if (!plain(count, operands, 0)) return gnu("rm", argv);
  int status = 0;
  for (int i = 0; i < count; ++i) {
    struct stat info;
    if (lstat(operands[i], &info) != 0) {
      say("rm: %s: %s", operands[i], reason(errno));
      status = 1;
    } else if (S_ISDIR(info.st_mode)) {
      say("rm: %s: is a directory", operands[i]);
      status = 1;
    } else if (unlink(operands[i]) != 0) {
      say("rm: %s: %s", operands[i], reason(errno));
      status = 1;
    }
  }
  return status;
}

/* From /proc/PID/stat: the process's name (between the first "(" and the
   last ")") into NAME, and its state; 0, or -1 when it cannot be read. */
static int name_and_state(const char* pid, char* name, size_t size, char* state) {
  /* A directory entry's name is at most 255 bytes. */
  char path[sizeof "/proc/" + 255 + sizeof "/stat"];
  const int written = snprintf(path, sizeof path, "/proc/%s/stat", pid);
  if (written < 0 || (size_t)written >= sizeof path) return -1;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[1024];
  const ssize_t got = read(fd, text, sizeof text - 1);
  close(fd);
  if (got <= 0) return -1;
  text[got] = '\0';
  const char* open_paren = strchr(text, '(');
  const char* close_paren = strrchr(text, ')');
  if (open_paren == NULL || close_paren == NULL || close_paren < open_paren ||
      close_paren[1] == '\0' || close_paren[2] == '\0') {
    return -1;
  }
  size_t length = (size_t)(close_paren - open_paren - 1);
  if (length >= size) length = size - 1;
  memcpy(name, open_paren + 1, length);
  name[length] = '\0';
  *state = close_paren[2];
  return 0;
}

static int killall(int count, char** argv) {
  char** operands = argv + 1;
  if (!plain(count, operands, 1)) return gnu("killall", argv);
  char wanted[16];
  snprintf(wanted, sizeof wanted, "%s", operands[0]);
  DIR* processes = opendir("/proc");
  if (processes == NULL) {
    say("killall: /proc: %s", reason(errno));
    return 1;
  }
  const pid_t self = getpid();
  int found = 0;
  for (const struct dirent* entry; (entry = readdir(processes)) != NULL;) {
    if (!digits(entry->d_name) || (pid_t)atol(entry->d_name) == self) continue;
    char name[256];
    char state = '\0';
    if (name_and_state(entry->d_name, name, sizeof name, &state) != 0) continue;
    if (strcmp(name, wanted) != 0 || state == 'Z') continue;
    if (kill((pid_t)atol(entry->d_name), SIGTERM) == 0) {
      found = 1;
    } else if (errno != ESRCH) {
      say("killall: %s: %s", entry->d_name, reason(errno));
    }
  }
  closedir(processes);
  if (!found) {
    say("No matching processes were found");
    return 1;
  }
  return 0;
}

int main(int argc, char** argv) {
  const char* called = argc > 0 ? argv[0] : "";
  const char* slash = strrchr(called, '/');
  char name[32];
  snprintf(name, sizeof name, "%s", slash ? slash + 1 : called);
  name[strcspn(name, ".")] = '\0';
  const int count = argc - 1;
  if (strcmp(name, "cp") == 0) return cp(count, argv);
  if (strcmp(name, "mkdir") == 0) return mkdir_program(count, argv);
  if (strcmp(name, "chmod") == 0) return chmod_program(count, argv);
  if (strcmp(name, "chown") == 0) return chown_program(count, argv);
  if (strcmp(name, "rm") == 0) return rm(count, argv);
  if (strcmp(name, "killall") == 0) return killall(count, argv);
  say("bsd-programs: called as %s, which is none of cp, mkdir, chmod, chown, rm and killall",
      called);
  return 70;
}
