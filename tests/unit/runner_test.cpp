#include "exec/runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "exec/host.h"
#include "exec/shell_word.h"
#include "process/stop.h"
#include "scratch_dir.h"

namespace quellmark {
namespace {

using namespace std::string_literals;

std::vector<std::string> Entries(const std::string& directory) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

class RunnerTest : public ::testing::Test {
 protected:
  ScratchDir dir;
  ScratchDir temp;
  ScopedTempEnv env{temp.path};

  // A command that prints exactly `bytes` on standard output.
  std::string PrintCommand(const std::string& bytes) {
    const std::string path = dir.path + "/output";
    std::ofstream(path, std::ios::binary) << bytes;
    return "cat " + QuoteShellWord(path);
  }
};

TEST_F(RunnerTest, CapturesStandardOutputJoinedAndLeavesNoFile) {
  struct Case {
    std::string printed;
    std::string captured;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"a\nb\n", "a\rb"},
      {"a\r\nb", "a\rb"},
      {"\n\na\n", "a"},
      {"a\n\nb\n", "a\r\rb"},
      {"a\n\n", "a\r"},
      {"a\n\rb", "a\r\rb"},
      {"x\0y\x1az\n"s, "x\0y\x1az"s},
      {std::string(1000, 'L') + "\n", std::string(1000, 'L')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.printed));
    EXPECT_EQ(RunAndCapture(PrintCommand(c.printed)), c.captured);
    EXPECT_TRUE(Entries(temp.path).empty());
  }
}

TEST_F(RunnerTest, OnlyTheLastCommandsStandardOutputCountsWhateverItsStatus) {
  EXPECT_EQ(RunAndCapture("{ echo out; echo err >&2; }"), "out");
  EXPECT_EQ(RunAndCapture("sh -c 'echo err >&2'"), "");
  EXPECT_EQ(RunAndCapture("sh -c 'echo partial; exit 3'"), "partial");
  // The redirection binds to the last command of a list.
  EXPECT_EQ(RunAndCapture("echo first >/dev/null; echo second"), "second");
  EXPECT_EQ(RunAndCapture("printf 'one\\ntwo\\n' | tr a-z A-Z"), "ONE\rTWO");
  EXPECT_EQ(RunAndCapture("/nonexistent/program 2>/dev/null"), "");
  EXPECT_TRUE(Entries(temp.path).empty());
}

TEST_F(RunnerTest, TempDirectoryWithBlanksQuotesAndDollarsIsOneShellWord) {
  const std::string odd = temp.path + "/it's a $HOME `x` dir";
  ASSERT_EQ(::mkdir(odd.c_str(), 0700), 0);
  ScopedTempEnv odd_env(odd);
  EXPECT_EQ(RunAndCapture("echo landed"), "landed");
  EXPECT_TRUE(Entries(odd).empty());
}

TEST_F(RunnerTest, MissingTempDirectoryRunsNothingAndGivesEmptyText) {
  ScopedTempEnv missing_env(temp.path + "/missing");
  const std::string marker = dir.path + "/ran";
  EXPECT_EQ(RunAndCapture("echo hi; touch " + QuoteShellWord(marker)), "");
  EXPECT_NE(::access(marker.c_str(), F_OK), 0) << "the shell must not run a command whose "
                                                  "redirection fails";
}

// A command that puts something else at its capture file's name while it runs,
// as anyone who may rename entries in the folder could: the output is still
// read from the file the tool created, and what stands at the name is left.
TEST_F(RunnerTest, ASwappedCaptureFileYieldsTheCommandsOwnOutputAndIsLeftAlone) {
  const std::string secret = dir.path + "/secret";
  std::ofstream(secret) << "root-only bytes\n";
  const std::string swap =
      "{ echo own; f=$(ls " + QuoteShellWord(temp.path) + "/QMTEMP*); rm \"$f\"; ";
  const std::string cases[] = {
      "ln -s " + QuoteShellWord(secret) + " \"$f\"",
      "mkfifo \"$f\"",
      "ln -s /dev/zero \"$f\"",
  };
  for (const std::string& planting : cases) {
    SCOPED_TRACE(planting);
    EXPECT_EQ(RunAndCapture(swap + planting + "; }"), "own");
    const std::vector<std::string> left = Entries(temp.path);
    ASSERT_EQ(left.size(), 1U);
    EXPECT_EQ(::unlink((temp.path + "/" + left.front()).c_str()), 0);
  }
}

// A signal the shell sends to itself tests the shell (a Mac's sh, bash,
// ignores SIGQUIT in every shell; dash only when interactive): the shell execs
// the program that sends it, so the command ends by that signal under any sh.
TEST(InterruptingSignalTest, OnlyACommandEndedBySigintOrSigquit) {
  EXPECT_EQ(InterruptingSignal(RunShell("exec /bin/kill -s INT $$")), SIGINT);
  EXPECT_EQ(InterruptingSignal(RunShell("exec /bin/kill -s QUIT $$")), SIGQUIT);
  EXPECT_EQ(InterruptingSignal(RunShell("exec /bin/kill -s TERM $$")), 0);
  EXPECT_EQ(InterruptingSignal(RunShell("exit 130")), 0);
  EXPECT_EQ(InterruptingSignal(-1), 0);
}

// The stop flag belongs to the process, so each stop runs in a child of its own.
TEST_F(RunnerTest, AStopWhileACommandRunsLetsItFinishThenUnwindsAndDeletesTheFile) {
  struct Case {
    const char* command;
    int signal_number;
  };
  const Case cases[] = {
      {"kill -TERM $PPID; echo finished >&2", SIGTERM},
      {"kill -HUP $PPID", SIGHUP},
      // What the interrupt key does at a terminal: the command dies of it.
      {"exec /bin/kill -s INT $$", SIGINT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EXIT(
        {
          InstallStopHandlers();
          try {
            RunAndCapture(c.command);
          } catch (const StopRequest& stop) {
            std::_Exit(stop.signal_number == c.signal_number && Entries(temp.path).empty() ? 0 : 1);
          }
          std::_Exit(2);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
          InstallStopHandlers();
          ::raise(SIGTERM);
          try {
            RunAndCapture("echo ran >&2");
          } catch (const StopRequest&) {
            std::_Exit(0);
          }
          std::_Exit(2);
        },
        ::testing::ExitedWithCode(0), "^$")
        << "no command starts after a stop";
  }
}

TEST(ShellStartFailureTest, TellsAShellThatNeverRanFromACommandThatFailed) {
  struct Case {
    int status;
    int error_number;
    int failure;
  };
  const Case cases[] = {
      {-1, EAGAIN, EAGAIN},        // macOS: system() returns -1
      {-1, 0, ECHILD},             // -1 with no reason left behind
      {127 << 8, EAGAIN, EAGAIN},  // glibc: a failed posix_spawn
      {127 << 8, ENOMEM, ENOMEM},
      {127 << 8, 0, 0},       // the shell ran and found no such command
      {127 << 8, EINTR, 0},   // glibc retried its wait
      {127 << 8, ENOSYS, 0},  // glibc fell back from clone3
      {0, EAGAIN, 0},
      {1 << 8, EAGAIN, 0},
      {SIGKILL, EAGAIN, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.status << " " << c.error_number);
    EXPECT_EQ(ShellStartFailure(c.status, c.error_number), c.failure);
  }
}

TEST_F(RunnerTest, AReadErrorKeepsNothingSilentAndEndsTheText) {
  const std::string path = dir.path + "/capture";
  std::ofstream(path) << "some output\n";
  const auto read_opened_with = [&path](int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    const CaptureText captured = ReadCaptureFile(fd);
    ::close(fd);
    return captured;
  };
  const CaptureText unreadable = read_opened_with(O_WRONLY);
  EXPECT_EQ(unreadable.text, "");
  EXPECT_EQ(unreadable.failure, "Bad file descriptor");
  const CaptureText whole = read_opened_with(O_RDWR);
  EXPECT_EQ(whole.text, "some output");
  EXPECT_EQ(whole.failure, "");
}

TEST(RunShellTest, ReturnsTheShellsStatusUnchanged) {
  EXPECT_EQ(RunShell("exit 0"), 0);
  EXPECT_EQ(RunShell("exit 3"), 3 << 8);
}

}  // namespace
}  // namespace quellmark
