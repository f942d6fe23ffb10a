/*
 * Pins how the argument store behaves: words stay byte for byte, the count leaves out argv[0], and
 * a second KeepArguments replaces what the first one kept.
 */
#include "process/arguments.h"

#include <gtest/gtest.h>

namespace quellmark {
namespace {

TEST(ArgumentsTest, KeptAsTheyCameAndEmptyBeyondTheLast) {
  const char* argv[] = {"tool", " REMOVE ", "", "a\nb"};
  KeepArguments(4, argv);
  EXPECT_EQ(ArgumentCount(), 3);
  EXPECT_EQ(Argument(1), " REMOVE ");
  EXPECT_EQ(Argument(2), "");
  EXPECT_EQ(Argument(3), "a\nb");
  EXPECT_EQ(Argument(4), "");
  EXPECT_EQ(Argument(0), "");
  KeepArguments(1, argv);
  EXPECT_EQ(ArgumentCount(), 0);
  EXPECT_EQ(Argument(1), "");
}

}  // namespace
}  // namespace quellmark
