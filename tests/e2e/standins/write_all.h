/* Shared by the compiled stand-ins. */
#ifndef QM_STANDINS_WRITE_ALL_H
#define QM_STANDINS_WRITE_ALL_H

#include <errno.h>
#include <stddef.h>
#include <sys/types.h>
#include <unistd.h>

/* All SIZE bytes of DATA to FD, through short writes and interruptions; 0,
   or -1 with errno. */
static inline int write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t written = write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    data += written;
    size -= (size_t)written;
  }
  return 0;
}

#endif
