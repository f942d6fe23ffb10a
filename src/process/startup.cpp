#include "process/startup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quellmark {

void SecureProcessStart() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      // open returns the lowest free descriptor: the lower ones are open by now.
      static_cast<void>(::open("/dev/null", O_RDWR));
    }
  }
  const mode_t mask = ::umask(0);
  ::umask(static_cast<mode_t>(mask | 022U));
}

}  // namespace quellmark
