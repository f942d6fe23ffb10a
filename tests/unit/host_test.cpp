#include "exec/host.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>

#include "process/console.h"
#include "process/stop.h"
#include "scratch_dir.h"

namespace quellmark {
namespace {

TEST(PathExistsTest, FollowsLinksAndAcceptsAnyKindOfObject) {
  ScratchDir dir;
  const std::string file = dir.path + "/file";
  const std::string folder = dir.path + "/folder";
  std::ofstream(file) << "x";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(file.c_str(), (dir.path + "/to-file").c_str()), 0);
  ASSERT_EQ(::symlink((dir.path + "/nothing").c_str(), (dir.path + "/dangling").c_str()), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0), 0);  // permission bits play no part

  EXPECT_TRUE(PathExists(file));
  EXPECT_TRUE(PathExists(folder));
  EXPECT_TRUE(PathExists(dir.path + "/to-file"));
  EXPECT_FALSE(PathExists(dir.path + "/dangling"));
  EXPECT_FALSE(PathExists(dir.path + "/nothing"));
  EXPECT_FALSE(PathExists(""));
}

// Only "no such file" means absent without a word: any other reason the
// system cannot answer is said, then taken as absent.
TEST(PathExistsTest, SaysWhenTheSystemCannotTell) {
  ScratchDir dir;
  const std::string loop = dir.path + "/loop";
  ASSERT_EQ(::symlink(loop.c_str(), loop.c_str()), 0);
  EXPECT_EXIT(
      {
        const bool exists = PathExists(loop) || PathExists(dir.path + "/absent/x");
        FlushConsole();
        std::_Exit(exists ? 1 : 0);
      },
      ::testing::ExitedWithCode(0),
      "^quellmark-daemon-setup: cannot tell whether /tmp/qm-test-[^/]*/loop exists: Too many "
      "levels of symbolic links; taking it as absent\n$");
}

// The executable's destination is removed before the copy only where the copy
// will make a fresh file in its place.
TEST(ClearCopyDestinationTest, RemovesARegularDestinationOnlyForARegularSourceOtherThanIt) {
  struct Case {
    const char* name;
    const char* source;       // made by the case: "file", "dir", "link" or none
    const char* destination;  // likewise
    bool removed;
  };
  const Case cases[] = {
      {"a file over a file", "file", "file", true},
      {"a link to a file over a file", "link", "file", true},
      {"a missing source", nullptr, "file", false},
      {"a folder as source", "dir", "file", false},
      {"a link at the destination", "file", "link", false},
      {"a folder at the destination", "file", "dir", false},
      {"nothing at the destination", "file", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string target = dir.path + "/target";
    std::ofstream(target) << "t";
    auto make = [&](const char* kind, const std::string& path) {
      if (kind == nullptr) return;
      const std::string what = kind;
      if (what == "file") std::ofstream(path) << "x";
      if (what == "dir") {
        ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
      }
      if (what == "link") {
        ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
      }
    };
    const std::string source = dir.path + "/source";
    const std::string destination = dir.path + "/destination";
    make(c.source, source);
    make(c.destination, destination);
    ClearCopyDestination(source, destination);
    struct stat info {};
    EXPECT_EQ(::lstat(destination.c_str(), &info) != 0, c.removed || c.destination == nullptr);
    EXPECT_EQ(::access(target.c_str(), F_OK), 0) << "a link's target is never touched";
  }
}

TEST(ClearCopyDestinationTest, KeepsTheFileWhenSourceAndDestinationAreOne) {
  ScratchDir dir;
  const std::string file = dir.path + "/QuellmarkRS";
  std::ofstream(file) << "x";
  ClearCopyDestination(file, file);
  ClearCopyDestination(dir.path + "/./QuellmarkRS", file);
  EXPECT_EQ(::access(file.c_str(), F_OK), 0);
}

extern "C" void CountAlarm(int /*signal*/) {}

// A signal that interrupts the sleep must not shorten the pause.
TEST(PauseTest, ResumesAfterAnInterruptingSignal) {
  struct sigaction action {};
  struct sigaction previous {};
  action.sa_handler = CountAlarm;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: nanosleep returns EINTR
  ASSERT_EQ(::sigaction(SIGALRM, &action, &previous), 0);
  itimerval timer{};
  timer.it_value.tv_usec = 30000;
  timer.it_interval.tv_usec = 30000;  // several interruptions during the pause
  ASSERT_EQ(::setitimer(ITIMER_REAL, &timer, nullptr), 0);

  const auto start = std::chrono::steady_clock::now();
  PauseMilliseconds(200);
  const auto elapsed = std::chrono::steady_clock::now() - start;

  const itimerval off{};
  ::setitimer(ITIMER_REAL, &off, nullptr);
  ::sigaction(SIGALRM, &previous, nullptr);
  EXPECT_GE(elapsed, std::chrono::milliseconds(200));
}

// A stop signal cuts the pause short: the wait of an old launchd must not hold
// up a run that was asked to end.
TEST(PauseTest, AStopSignalEndsThePauseAtOnce) {
  EXPECT_EXIT(
      {
        InstallStopHandlers();
        const pid_t parent = ::getpid();
        if (::fork() == 0) {
          ::usleep(50000);
          ::kill(parent, SIGTERM);
          std::_Exit(0);
        }
        const auto start = std::chrono::steady_clock::now();
        try {
          PauseMilliseconds(10000);
        } catch (const StopRequest& stop) {
          const bool soon = std::chrono::steady_clock::now() - start < std::chrono::seconds(5);
          std::_Exit(stop.signal_number == SIGTERM && soon ? 0 : 1);
        }
        std::_Exit(2);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quellmark
