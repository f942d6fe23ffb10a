#include "exec/temp_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "scratch_dir.h"

namespace quellmark {
namespace {

TEST(TempDirectoryTest, FirstNonEmptyVariableWithATrailingSeparator) {
  struct Case {
    const char* temp;
    const char* tmp;
    const char* tmpdir;
    const char* directory;
  };
  const Case cases[] = {
      {nullptr, nullptr, nullptr, "/tmp/"},
      {"", "", "", "/tmp/"},
      {"/a", nullptr, "/b/", "/a/"},
      {"", "/c", nullptr, "/c/"},
      {nullptr, nullptr, "/var/tmp/x", "/var/tmp/x/"},
      {nullptr, nullptr, "C:\\t\\", "C:\\t\\"},
      {"/d//", nullptr, nullptr, "/d//"},
      {"rel", nullptr, nullptr, "rel/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directory);
    EXPECT_EQ(ChooseTempDirectory(c.temp, c.tmp, c.tmpdir), c.directory);
  }
}

TEST(TempFileCandidateTest, PrefixNumberThreadAttemptExtension) {
  EXPECT_EQ(TempFileCandidate(54881, 1, ".txt"), "QMTEMP54881-1-1.txt");
  EXPECT_EQ(TempFileCandidate(0, 1000, ".txt"), "QMTEMP0-1-1000.txt");
  EXPECT_EQ(TempFileCandidate(99999, 12, ""), "QMTEMP99999-1-12");
}

TEST(ScaleDrawTest, UpperHalfOfTheProductWithTheBound) {
  EXPECT_EQ(ScaleDraw(0, 100000), 0U);
  EXPECT_EQ(ScaleDraw(2357136044U, 100000), 54881U);
  EXPECT_EQ(ScaleDraw(0xFFFFFFFFU, 100000), 99999U);
  EXPECT_EQ(ScaleDraw(0x80000000U, 100000), 50000U);
}

// Files created in a private directory: the first draw of this process is not
// known here, so only properties that hold for any draw are checked.
TEST(MakeTempFileNameTest, CreatesAnEmptyPrivateFileExclusively) {
  ScratchDir dir;
  ScopedTempEnv env(dir.path);
  const std::string path = MakeTempFileName(".txt");
  ASSERT_EQ(path.rfind(dir.path + "/QMTEMP", 0), 0U) << path;
  EXPECT_NE(path.find("-1-1.txt"), std::string::npos) << path;
  struct stat info {};
  ASSERT_EQ(::lstat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_size, 0);
  EXPECT_EQ(info.st_mode & 0777, 0600U);
}

TEST(MakeTempFileNameTest, MissingDirectoryGivesTheFirstCandidateWithoutAFile) {
  ScratchDir dir;
  const std::string missing = dir.path + "/missing";
  ScopedTempEnv env(missing + "\\");
  const std::string path = MakeTempFileName(".txt");
  EXPECT_EQ(path.rfind(missing + "\\/QMTEMP", 0), 0U) << path;
  EXPECT_NE(path.find("-1-1.txt"), std::string::npos) << path;
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace quellmark
