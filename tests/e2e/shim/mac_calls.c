/* A preload shim for the sandbox only: makes two calls of the tool's own
   process answer as they do on macOS, where the Linux kernel answers
   otherwise. It is never built into the tool.

     poll()     on a terminal: macOS's poll does not support devices and sets
                POLLNVAL at once (xnu); here every terminal descriptor in the
                request gets POLLNVAL and the call returns at once.
     readdir()  of /dev/fd: macOS's devfs gives the descriptors' numbers with
                d_type DT_UNKNOWN; Linux gives symbolic links (DT_LNK).

   Every process of the sandbox loads it (LD_PRELOAD is set for the whole
   case), but only the tool's process, named quellmark-daemon-setup, is
   changed; it also drops LD_PRELOAD from the tool's environment, so that the
   commands the tool runs are left as they are. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int in_tool;
static DIR* dev_fd_listing;

__attribute__((constructor)) static void decide(void) {
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return;
  exe[n] = '\0';
  const char* base = strrchr(exe, '/');
  in_tool = strcmp(base ? base + 1 : exe, "quellmark-daemon-setup") == 0;
  if (in_tool) unsetenv("LD_PRELOAD");
}

int poll(struct pollfd* fds, nfds_t count, int timeout) {
  static int (*real_poll)(struct pollfd*, nfds_t, int);
  if (!real_poll) real_poll = (int (*)(struct pollfd*, nfds_t, int))dlsym(RTLD_NEXT, "poll");
  if (in_tool) {
    int invalid = 0;
    const int saved = errno;
    for (nfds_t i = 0; i < count; ++i) {
      fds[i].revents = 0;
      if (fds[i].fd >= 0 && isatty(fds[i].fd)) {
        fds[i].revents = POLLNVAL;
        ++invalid;
      }
    }
    errno = saved;
    if (invalid > 0) return invalid;
  }
  return real_poll(fds, count, timeout);
}

DIR* opendir(const char* name) {
  static DIR* (*real_opendir)(const char*);
  if (!real_opendir) real_opendir = (DIR * (*)(const char*)) dlsym(RTLD_NEXT, "opendir");
  DIR* listing = real_opendir(name);
  if (in_tool && listing && strcmp(name, "/dev/fd") == 0) dev_fd_listing = listing;
  return listing;
}

struct dirent* readdir(DIR* listing) {
  static struct dirent* (*real_readdir)(DIR*);
  if (!real_readdir) real_readdir = (struct dirent * (*)(DIR*)) dlsym(RTLD_NEXT, "readdir");
  struct dirent* entry = real_readdir(listing);
  if (entry && listing == dev_fd_listing) entry->d_type = DT_UNKNOWN;
  return entry;
}

int closedir(DIR* listing) {
  static int (*real_closedir)(DIR*);
  if (!real_closedir) real_closedir = (int (*)(DIR*))dlsym(RTLD_NEXT, "closedir");
  if (listing == dev_fd_listing) dev_fd_listing = NULL;
  return real_closedir(listing);
}
