/*
 * Checks how a capture file's name is built and what becomes of the file from creation to removal.
 * Directory choice, candidate format and draw scaling are tested on fixed inputs. The other tests
 * create real files, with ScopedTempEnv directing MakeTempFileName to a ScratchDir, and hand the
 * opened CaptureFile to DiscardCaptureFile.
 */
#include "exec/temp_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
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
  // Null and empty both count as unset, and the first value left wins, so "/a" beats "/b/". A
  // slash is added only if the last character is neither slash nor backslash.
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

// 0x80000000 is 2^31, and 2^31 * 100000 = 50000 * 2^32, so the upper 32 bits hold 50000. Even the
// largest draw stays below the bound.
TEST(ScaleDrawTest, UpperHalfOfTheProductWithTheBound) {
  EXPECT_EQ(ScaleDraw(0, 100000), 0U);
  EXPECT_EQ(ScaleDraw(2357136044U, 100000), 54881U);
  EXPECT_EQ(ScaleDraw(0xFFFFFFFFU, 100000), 99999U);
  EXPECT_EQ(ScaleDraw(0x80000000U, 100000), 50000U);
}

// Files created in a private directory: the first draw of this process is not
// known here, so only properties that hold for any draw are checked.
TEST(MakeTempFileNameTest, CreatesAnEmptyPrivateFileAndKeepsItOpenReadWrite) {
  ScratchDir dir;
  ScopedTempEnv env(dir.path);
  const CaptureFile file = MakeTempFileName(".txt");
  ASSERT_EQ(file.path.rfind(dir.path + "/QMTEMP", 0), 0U) << file.path;
  EXPECT_NE(file.path.find("-1-1.txt"), std::string::npos) << file.path;
  EXPECT_EQ(file.refusal, "");
  ASSERT_GE(file.fd, 0);
  EXPECT_EQ(::fcntl(file.fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(::fcntl(file.fd, F_GETFL) & O_ACCMODE, O_RDWR);
  struct stat info {};
  ASSERT_EQ(::lstat(file.path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_size, 0);
  EXPECT_EQ(info.st_mode & 0777, 0600U);
  DiscardCaptureFile(file);
  EXPECT_NE(::access(file.path.c_str(), F_OK), 0);
}

TEST(MakeTempFileNameTest, RefusedCreationGivesTheFirstCandidateWithTheReason) {
  ScratchDir dir;
  const std::string missing = dir.path + "/missing";
  // A backslash is an ordinary name character on POSIX, so a slash must still follow it in the
  // path.
  ScopedTempEnv env(missing + "\\");
  const CaptureFile file = MakeTempFileName(".txt");
  EXPECT_EQ(file.path.rfind(missing + "\\/QMTEMP", 0), 0U) << file.path;
  EXPECT_NE(file.path.find("-1-1.txt"), std::string::npos) << file.path;
  EXPECT_EQ(file.fd, -1);
  EXPECT_EQ(file.refusal, std::strerror(ENOENT));
  EXPECT_NE(::access(file.path.c_str(), F_OK), 0);
}

// Whatever stands at the name once the file was swapped away is not ours.
TEST(DiscardCaptureFileTest, RemovesTheNameOnlyWhileItNamesTheCreatedFile) {
  ScratchDir dir;
  ScopedTempEnv env(dir.path);
  const CaptureFile file = MakeTempFileName(".txt");
  ASSERT_GE(file.fd, 0);
  ASSERT_EQ(::rename(file.path.c_str(), (dir.path + "/moved").c_str()), 0);
  ASSERT_EQ(::symlink("moved", file.path.c_str()), 0);  // even a link to the file itself
  // The descriptor still refers to the renamed file, and the link leads there too. A comparison
  // that followed links would find a match and remove the link.
  DiscardCaptureFile(file);
  struct stat info {};
  ASSERT_EQ(::lstat(file.path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  EXPECT_EQ(::fcntl(file.fd, F_GETFD), -1) << "the descriptor is closed";
}

TEST(MakeTempFileNameTest, AnUnsafeFolderIsPassedOverForTmp) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  ScratchDir dir;
  // Root can write here whoever owns the folder, so the fallback to /tmp shows a check of the
  // folder itself, not a failed create.
  ASSERT_EQ(::chown(dir.path.c_str(), 65534, 65534), 0);
  ScopedTempEnv env(dir.path);
  const CaptureFile file = MakeTempFileName(".txt");
  EXPECT_EQ(file.path.rfind("/tmp/QMTEMP", 0), 0U) << file.path;
  EXPECT_GE(file.fd, 0);
  // This file lies outside the scratch directory, so it has to be removed here.
  DiscardCaptureFile(file);
}

}  // namespace
}  // namespace quellmark
