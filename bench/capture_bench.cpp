// The cost of capture against the floor of the tool's own design (see
// capture_floor.cpp), the two timed alternately, round by round, so that a
// disturbance of the machine falls on both. Each figure is the median of the
// per-round ratios, printed with their minimum. Peak memory is held against
// (1.2 x output + 16 MiB). The figure against a plain system() writing to
// /dev/null is printed for information only: it skips the file, the read and
// holding the text, so no program of this design can come near it.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace {

using Clock = std::chrono::steady_clock;

struct Run {
  double seconds = 0;
  double own_cpu = 0;
  long peak_bytes = 0;
};

// Runs `argv` with standard output on /dev/null and standard error into a
// pipe, from which the program's "cpu SECONDS" line is read.
Run RunProgram(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int err[2];
  if (::pipe(err) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addclose(&actions, err[0]);
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  ::close(err[1]);
  std::string said;
  char buffer[256];
  ssize_t n = 0;
  while ((n = ::read(err[0], buffer, sizeof buffer)) > 0)
    said.append(buffer, static_cast<std::size_t>(n));
  ::close(err[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  Run run;
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const std::size_t at = said.rfind("cpu ");
  if (at != std::string::npos) run.own_cpu = std::atof(said.c_str() + at + 4);
  run.peak_bytes = usage.ru_maxrss * 1024L;  // kilobytes on Linux
  return run;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 != 0 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// A smoke run (--smoke) makes one round of each part and judges no goal:
// the gate runs it so that no part rots unseen.
void Figure(const char* what, const std::vector<double>& ratios, double goal, bool smoke) {
  const double median = Median(ratios);
  const double least = *std::min_element(ratios.begin(), ratios.end());
  const char* verdict = median <= goal ? "met" : "MISSED";
  if (smoke) verdict = "(smoke: not judged)";
  std::printf("%-52s median %6.3f  min %6.3f  goal <= %.2f  %s\n", what, median, least, goal,
              verdict);
}

// `bytes` of output in short lines.
std::string Producer(long bytes) { return "yes abc | head -c " + std::to_string(bytes); }

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = argc == 2 && std::string(argv[1]) == "--smoke";
  const std::string tool = QM_CAPTURE_TOOL;
  const std::string floor = QM_CAPTURE_FLOOR;
  constexpr long kMB = 1000L * 1000L;
  constexpr long kMiB = 1L << 20;

  std::printf("Capture: the tool's path against the floor, alternately, round by round\n");
  for (const long size : {1 * kMB, 10 * kMB, 100 * kMB}) {
    const std::string command = Producer(size);
    const int rounds = smoke ? 1 : size >= 100 * kMB ? 5 : 11;
    std::vector<double> ratios;
    std::vector<double> floor_to_null;
    long tool_peak = 0;
    for (int round = 0; round < rounds; ++round) {
      const Run t = RunProgram({tool, "1", command});
      const Run f = RunProgram({floor, "1", command});
      const Run null = RunProgram({"/bin/sh", "-c", command + " >/dev/null; echo 'cpu 0' >&2"});
      ratios.push_back(t.seconds / f.seconds);
      floor_to_null.push_back(f.seconds / null.seconds);
      tool_peak = std::max(tool_peak, t.peak_bytes);
    }
    char what[96];
    std::snprintf(what, sizeof what, "  %3ld MB: tool / floor", size / kMB);
    Figure(what, ratios, 1.05, smoke);
    std::printf("  %3ld MB: for information, floor / system() to /dev/null: median %.3f\n",
                size / kMB, Median(floor_to_null));
    if (size == 100 * kMB) {
      const double budget = 1.2 * static_cast<double>(size) + 16.0 * kMiB;
      Figure("  100 MB: peak memory / (1.2 x output + 16 MiB)",
             {static_cast<double>(tool_peak) / budget}, 1.0, smoke);
    }
  }

  std::printf("\nOwn CPU per command (200 runs of `echo ok`), alternately\n");
  {
    std::vector<double> ratios;
    for (int round = 0; round < (smoke ? 1 : 7); ++round) {
      const Run t = RunProgram({tool, "200", "echo ok"});
      const Run f = RunProgram({floor, "200", "echo ok"});
      if (f.own_cpu > 0) ratios.push_back(t.own_cpu / f.own_cpu);
    }
    if (!ratios.empty()) Figure("  tool own CPU / floor own CPU", ratios, 1.05, smoke);
  }
  return 0;
}
