/*
 * Runs one table of raw outputs through JoinCapturedLines and through the piecewise path of
 * FeedCapturedBytes and TakeJoinedText, so the two cannot drift apart, and checks ContainsText on
 * raw bytes.
 */
#include "exec/captured_output.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quellmark {
namespace {

using namespace std::string_literals;

struct JoinCase {
  std::string output;
  std::string joined;
};

// A CR goes in only once the joined text is non-empty, so leading empty lines vanish ("\n\na\n"
// gives "a") while later ones stay ("a\n\n" gives "a\r"). Literals holding a NUL need the s
// suffix, or the string would end there.
const std::vector<JoinCase> kJoinCases = {
    {"", ""},
    {"\n\r\n\r", ""},
    {"a\nb\n", "a\rb"},
    {"a\r\nb", "a\rb"},
    {"a\rb", "a\rb"},
    {"\n\na\n", "a"},
    {"a\n\nb\n", "a\r\rb"},
    {"a\n\n", "a\r"},
    {"a\n\rb", "a\r\rb"},    // LF then CR: two endings
    {"a\r\r\nb", "a\r\rb"},  // CR, then CR LF
    {"a\r\n\r\n", "a\r"},
    {"\0\n"s, "\0"s},  // a line holding only NUL is not empty
    {"x\0y\x1az\n"s, "x\0y\x1az"s},
    {"\x80\xff\n", "\x80\xff"},
    {"a\nb\nc", "a\rb\rc"},
};

TEST(CapturedOutputTest, JoinsLinesByTheRules) {
  for (const JoinCase& c : kJoinCases) {
    SCOPED_TRACE(testing::PrintToString(c.output));
    EXPECT_EQ(JoinCapturedLines(c.output), c.joined);
  }
}

// The capture file is read in chunks: every split point must give the same text.
TEST(CapturedOutputTest, AnySplitIntoPiecesGivesTheSameText) {
  for (const JoinCase& c : kJoinCases) {
    // The cut runs up to size() inclusive, so either piece may be empty. For "a\r\nb", cut 2 parts
    // CR from LF, which must still count as one ending.
    for (std::size_t cut = 0; cut <= c.output.size(); ++cut) {
      SCOPED_TRACE(testing::PrintToString(c.output) + " cut at " + std::to_string(cut));
      LineJoinState state;
      FeedCapturedBytes(state, std::string_view(c.output).substr(0, cut));
      FeedCapturedBytes(state, std::string_view(c.output).substr(cut));
      EXPECT_EQ(TakeJoinedText(state), c.joined);
    }
  }
}

TEST(CapturedOutputTest, LongLinesComeBackWhole) {
  const std::string line(100000, 'x');
  EXPECT_EQ(JoinCapturedLines(line + "\n" + line), line + "\r" + line);
}

TEST(ContainsTextTest, ExactContiguousBytes) {
  EXPECT_TRUE(ContainsText("usage: launchctl", "usage: launchctl"));
  EXPECT_TRUE(ContainsText("a\0unknown"s, "unknown"));
  EXPECT_TRUE(ContainsText("x\0y"s, "\0y"s));
  EXPECT_FALSE(ContainsText("Unknown", "unknown"));
  EXPECT_FALSE(ContainsText("unknow", "unknown"));
  // An empty needle is not found, unlike with std::string::find.
  EXPECT_FALSE(ContainsText("anything", ""));
  EXPECT_FALSE(ContainsText("", ""));
}

}  // namespace
}  // namespace quellmark
