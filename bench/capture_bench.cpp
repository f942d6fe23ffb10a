// The cost of capturing a command's output, against running the same command
// with its output thrown away, and the tool's own share of a command's cost.
// Every figure is a ratio of measurements taken side by side in this run.
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "exec/runner.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The best of `rounds` wall times: the least disturbed by the rest of the machine.
template <typename F>
double BestTime(int rounds, F&& f) {
  double best = 1e30;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    f();
    best = std::min(best, Seconds(Clock::now() - start));
  }
  return best;
}

double CpuSeconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

int failures = 0;

void Figure(const char* what, double value, double goal, const char* unit = "") {
  const bool met = value <= goal;
  if (!met) ++failures;
  std::printf("%-58s %9.3f%s  goal <= %.2f%s  %s\n", what, value, unit, goal, unit,
              met ? "met" : "MISSED");
}

// `bytes` of output: short lines of a few bytes, or lines of 64 KiB.
std::string Producer(long bytes, bool long_lines) {
  const std::string line_source =
      long_lines ? "yes \"$(head -c 65535 /dev/zero | tr '\\0' x)\"" : "yes abc";
  return line_source + " | head -c " + std::to_string(bytes);
}

// Peak resident memory of a child process that captures `command`, in bytes.
long PeakMemoryOfCapture(const std::string& command) {
  const pid_t child = fork();
  if (child == 0) {
    const std::string output = quellmark::RunAndCapture(command);
    _exit(output.empty() ? 1 : 0);
  }
  int status = 0;
  rusage usage{};
  wait4(child, &status, 0, &usage);
  return usage.ru_maxrss * 1024L;  // kilobytes on Linux
}

}  // namespace

int main() {
  std::printf("Every figure is a ratio of two measurements taken side by side in this run.\n\n");
  constexpr long kMiB = 1L << 20;
  constexpr long kMB = 1000L * 1000L;
  std::printf("Capture cost: RunAndCapture against system() with output to /dev/null\n");
  for (const bool long_lines : {false, true}) {
    double time_10 = 0;
    double time_100 = 0;
    for (const long size : {1 * kMB, 10 * kMB, 100 * kMB}) {
      const std::string command = Producer(size, long_lines);
      const int rounds = size >= 100 * kMB ? 3 : 7;
      const double plain = BestTime(rounds, [&] {
        static_cast<void>(std::system((command + " >/dev/null").c_str()));  // NOLINT
      });
      const double captured = BestTime(rounds, [&] {
        const std::string output = quellmark::RunAndCapture(command);
        if (output.empty()) std::abort();
      });
      if (size == 10 * kMB) time_10 = captured;
      if (size == 100 * kMB) time_100 = captured;
      // The floor of any capture that returns the text: the same amount of
      // fresh memory, allocated and written once.
      const double floor = BestTime(rounds, [&] {
        std::string memory(static_cast<std::size_t>(size), 'x');
        if (memory[static_cast<std::size_t>(size) / 2] != 'x') std::abort();
      });
      std::printf("  %3ld MB: discarded %7.1f ms, captured %7.1f ms, fresh memory alone %6.1f ms\n",
                  size / kMB, plain * 1e3, captured * 1e3, floor * 1e3);
      char what[96];
      std::snprintf(what, sizeof what, "  %3ld MB, %s: captured / discarded", size / kMB,
                    long_lines ? "64 KiB lines" : "short lines ");
      Figure(what, captured / plain, 1.5);
    }
    Figure(long_lines ? "  scaling, 64 KiB lines: 100 MB time / 10 MB time"
                      : "  scaling, short lines: 100 MB time / 10 MB time",
           time_100 / time_10, 11.0);
  }

  std::printf("\nPeak memory capturing 100 MB, against (1.2 x output + 16 MiB)\n");
  for (const bool long_lines : {false, true}) {
    const long peak = PeakMemoryOfCapture(Producer(100 * kMB, long_lines));
    const double budget = 1.2 * static_cast<double>(100 * kMB) + 16.0 * kMiB;
    Figure(long_lines ? "  64 KiB lines: peak / budget" : "  short lines: peak / budget",
           static_cast<double>(peak) / budget, 1.0);
  }

  std::printf("\nThe tool's own CPU time per command, as a share of the command's whole cost\n");
  {
    rusage self_before{};
    rusage children_before{};
    getrusage(RUSAGE_SELF, &self_before);
    getrusage(RUSAGE_CHILDREN, &children_before);
    constexpr int kCommands = 300;
    for (int i = 0; i < kCommands; ++i) static_cast<void>(quellmark::RunAndCapture("echo ok"));
    rusage self_after{};
    rusage children_after{};
    getrusage(RUSAGE_SELF, &self_after);
    getrusage(RUSAGE_CHILDREN, &children_after);
    const double own = CpuSeconds(self_after.ru_utime) - CpuSeconds(self_before.ru_utime) +
                       CpuSeconds(self_after.ru_stime) - CpuSeconds(self_before.ru_stime);
    const double children =
        CpuSeconds(children_after.ru_utime) - CpuSeconds(children_before.ru_utime) +
        CpuSeconds(children_after.ru_stime) - CpuSeconds(children_before.ru_stime);
    std::printf("  %d commands: own %.1f ms, the shells' %.1f ms\n", kCommands, own * 1e3,
                children * 1e3);
    Figure("  own CPU / (own + shells' CPU), in percent", 100.0 * own / (own + children), 3.0, "%");
  }
  std::printf("\n%s\n", failures == 0 ? "capture_bench: every goal met"
                                      : "capture_bench: some goals MISSED (see above)");
  return 0;
}
