// The floor for capture: the least a program of the tool's design must do to
// run a command and give back its output. Create the file exclusively, hand
// "command >'file'" to system(), read the file, join its lines, write the text,
// unlink. The lines are joined by the tool's own function, so that the figure
// shows what the tool adds around it. No folder check, no descriptor kept.
//   capture_floor REPEAT COMMAND   (prints "cpu SECONDS" of its own on stderr)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "exec/captured_output.h"

namespace {

std::string CaptureOnce(const std::string& command, int serial) {
  const std::string path =
      "/tmp/qm-floor-" + std::to_string(::getpid()) + "-" + std::to_string(serial) + ".txt";
  ::close(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
  static_cast<void>(std::system((command + " >'" + path + "'").c_str()));  // NOLINT
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY);
  struct stat info {};
  if (fd >= 0 && ::fstat(fd, &info) == 0) {
    text.resize(static_cast<std::size_t>(info.st_size));
    std::size_t got = 0;
    while (got < text.size()) {
      const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    ::close(fd);
  }
  ::unlink(path.c_str());
  return quellmark::JoinCapturedLines(text);
}

double CpuSeconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const int repeat = std::atoi(argv[1]);
  for (int i = 0; i < repeat; ++i) {
    const std::string text = CaptureOnce(argv[2], i);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
  }
  std::fflush(stdout);
  rusage self{};
  ::getrusage(RUSAGE_SELF, &self);
  std::fprintf(stderr, "cpu %.6f\n", CpuSeconds(self.ru_utime) + CpuSeconds(self.ru_stime));
  return 0;
}
