#include "exec/shell_word.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "exec/host.h"

namespace quellmark {
namespace {

TEST(ShellWordTest, SingleQuotesAroundAndEachInnerQuoteEscaped) {
  EXPECT_EQ(QuoteShellWord(""), "''");
  EXPECT_EQ(QuoteShellWord("a b"), "'a b'");
  EXPECT_EQ(QuoteShellWord("it's"), "'it'\\''s'");
  EXPECT_EQ(QuoteShellWord("''"), "''\\'''\\'''");
  EXPECT_EQ(QuoteShellWord("$(x) `y` \\ \"z\"\n"), "'$(x) `y` \\ \"z\"\n'");
}

std::string HexBytes(const std::string& value) {
  std::string hex;
  for (const char c : value) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned char>(c));
    hex += pair;
  }
  return hex;
}

// What the real /bin/sh makes of the word is what counts. The bytes come back
// as hex, so line endings in the value survive the capture.
TEST(ShellWordTest, RealShellGivesBackEveryByte) {
  std::vector<std::string> values = {
      "", "'", "\\", "''", "'\"$`\\!*?[]{}()<>|&;#~ \t\n\r\x01\x1a\x7f\x80\xff'' -x --", "-n"};
  std::mt19937 random(12345);
  for (int i = 0; i < 30; ++i) {
    std::string value(random() % 40, '\0');
    for (char& c : value) c = static_cast<char>(1 + random() % 255);
    values.push_back(value);
  }
  for (const std::string& value : values) {
    SCOPED_TRACE(testing::PrintToString(value));
    const std::string echoed =
        RunAndCapture("printf '%s' " + QuoteShellWord(value) + " | od -An -v -tx1 | tr -d ' \\n'");
    EXPECT_EQ(echoed, HexBytes(value));
  }
}

}  // namespace
}  // namespace quellmark
