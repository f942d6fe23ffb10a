#include "exec/runner.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "exec/shell_word.h"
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

TEST(RunShellTest, ReturnsTheShellsStatusUnchanged) {
  EXPECT_EQ(RunShell("exit 0"), 0);
  EXPECT_EQ(RunShell("exit 3"), 3 << 8);
}

}  // namespace
}  // namespace quellmark
