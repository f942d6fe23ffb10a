#include "exec/host.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>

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
