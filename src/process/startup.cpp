#include "process/startup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace quellmark {
namespace {

void MarkCloseOnExec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags != -1 && (flags & FD_CLOEXEC) == 0) {
    static_cast<void>(::fcntl(fd, F_SETFD, flags | FD_CLOEXEC));
  }
}

// The open descriptors above 2, from the system's list of them where it has
// one (/dev/fd on macOS and Linux), else by trying every possible number.
std::vector<int> InheritedDescriptors() {
  std::vector<int> fds;
  if (DIR* listing = ::opendir("/dev/fd")) {
    const int own = ::dirfd(listing);
    while (const dirent* entry = ::readdir(listing)) {
      char* end = nullptr;
      const long fd = std::strtol(entry->d_name, &end, 10);
      if (end != entry->d_name && *end == '\0' && fd > 2 && fd != own) {
        fds.push_back(static_cast<int>(fd));
      }
    }
    ::closedir(listing);
    return fds;
  }
  const long limit = ::sysconf(_SC_OPEN_MAX);
  for (long fd = 3; fd < (limit > 0 ? limit : 1024); ++fd) {
    if (::fcntl(static_cast<int>(fd), F_GETFD) != -1) fds.push_back(static_cast<int>(fd));
  }
  return fds;
}

}  // namespace

void SecureProcessStart() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      // open returns the lowest free descriptor: the lower ones are open by now.
      static_cast<void>(::open("/dev/null", O_RDWR));
    }
  }
  for (const int fd : InheritedDescriptors()) MarkCloseOnExec(fd);
  const mode_t mask = ::umask(0);
  ::umask(static_cast<mode_t>(mask | 022U));
}

}  // namespace quellmark
