#include "exec/host.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace quellmark {

bool PathExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

void PauseMilliseconds(long milliseconds) {
  timespec remaining{};
  remaining.tv_sec = milliseconds / 1000;
  remaining.tv_nsec = (milliseconds % 1000) * 1000000L;
  while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

}  // namespace quellmark
