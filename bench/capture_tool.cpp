// The tool's own path for one command, as a program with the floor's
// interface: RunAndCapture, then WriteLine and the final flush.
//   capture_tool REPEAT COMMAND   (prints "cpu SECONDS" of its own on stderr)
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "exec/host.h"
#include "process/console.h"
#include "process/host_console.h"

namespace {

double CpuSeconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  quellmark::PrepareConsole();
  const int repeat = std::atoi(argv[1]);
  for (int i = 0; i < repeat; ++i) quellmark::WriteLine(quellmark::RunAndCapture(argv[2]));
  quellmark::FlushConsole();
  rusage self{};
  ::getrusage(RUSAGE_SELF, &self);
  std::fprintf(stderr, "cpu %.6f\n", CpuSeconds(self.ru_utime) + CpuSeconds(self.ru_stime));
  return 0;
}
