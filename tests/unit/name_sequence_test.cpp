// The name generator lives for the whole process, so this story runs in one
// test, in one process, from the first draw on.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>

#include "exec/error.h"
#include "exec/temp_file.h"
#include "scratch_dir.h"

namespace quellmark {
namespace {

// The first outputs of MT19937 seeded with 0, scaled below 100000, computed
// independently of the C++ library's engine.
constexpr std::uint32_t kFirstNumbers[] = {54881, 59284, 71518, 84426, 60276};
constexpr std::uint32_t kThousandthNumber = 70860;  // draw 1000 of the sequence
constexpr std::uint32_t kThousandAndFirst = 31038;

std::string Candidate(const std::string& dir, std::uint32_t number, int attempt) {
  return dir + "/" + TempFileCandidate(number, attempt, ".txt");
}

// The path of a fresh capture file, which stays in place: later calls must
// find its name taken.
std::string ReservedPath() {
  const CaptureFile file = MakeTempFileName(".txt");
  ::close(file.fd);
  return file.path;
}

TEST(NameSequenceTest, EveryRunDrawsTheSameSequenceOneDrawPerAttempt) {
  ScratchDir dir;
  ScopedTempEnv env(dir.path);

  // Two calls that take their first candidates: draws 1 and 2.
  const std::string first = ReservedPath();
  EXPECT_EQ(first, Candidate(dir.path, kFirstNumbers[0], 1));
  EXPECT_EQ(ReservedPath(), Candidate(dir.path, kFirstNumbers[1], 1));

  // A dangling link at the next first candidate makes it taken, and stays.
  const std::string planted = Candidate(dir.path, kFirstNumbers[2], 1);
  ASSERT_EQ(::symlink("/nonexistent/target", planted.c_str()), 0);
  EXPECT_EQ(ReservedPath(), Candidate(dir.path, kFirstNumbers[3], 2));
  struct stat info {};
  ASSERT_EQ(::lstat(planted.c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  EXPECT_NE(::access("/nonexistent/target", F_OK), 0);

  // The next call starts again at attempt 1, with the fifth draw.
  EXPECT_EQ(ReservedPath(), Candidate(dir.path, kFirstNumbers[4], 1));
}

TEST(NameSequenceTest, AllThousandCandidatesTakenFailsAfterExactlyThousandDraws) {
  // Runs in a process of its own (ctest starts one per test), so the sequence
  // starts at the first draw; make every candidate of the first call taken.
  ScratchDir dir;
  ScopedTempEnv env(dir.path);
  std::mt19937 model(0);
  std::uint32_t last = 0;
  for (int attempt = 1; attempt <= TempFileAttempts; ++attempt) {
    last = ScaleDraw(static_cast<std::uint32_t>(model()), TempNameNumberBound);
    const std::string path = Candidate(dir.path, last, attempt);
    ::close(::open(path.c_str(), O_WRONLY | O_CREAT, 0600));
  }
  ASSERT_EQ(last, kThousandthNumber);
  if (::testing::GTEST_FLAG(filter).find("AllThousand") == std::string::npos) {
    GTEST_SKIP() << "needs a fresh process: run through ctest";
  }
  try {
    MakeTempFileName(".txt");
    FAIL() << "expected the failure";
  } catch (const Exception& failure) {
    EXPECT_STREQ(failure.what(), "No temp file name can be generated");
  }
  // The next call draws the 1001st number: no 1001st candidate was formed.
  EXPECT_EQ(ReservedPath(), Candidate(dir.path, kThousandAndFirst, 1));
}

}  // namespace
}  // namespace quellmark
