/*
 * Checks how two path parts are joined with a given separator.
 */
#include "exec/path.h"

#include <gtest/gtest.h>

namespace quellmark {
namespace {

TEST(JoinPathTest, AddsOrDropsOneSeparatorAtTheSeam) {
  struct Case {
    const char* directory;
    const char* name;
    const char* joined;
  };
  // At most one separator goes: "/a//" and "/b" give "/a//b". An empty side adds none, and a
  // backslash does not count as one.
  const Case cases[] = {
      {"/a/", "/b", "/a/b"}, {"/a/", "b", "/a/b"},    {"/a", "/b", "/a/b"},
      {"/a", "b", "/a/b"},   {"/a//", "/b", "/a//b"}, {"", "b", "b"},
      {"", "/b", "/b"},      {"/a", "", "/a"},        {"", "", ""},
      {"x\\", "b", "x\\/b"}, {"/", "/", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.directory) + " + " + c.name);
    EXPECT_EQ(JoinPath(c.directory, c.name, "/"), c.joined);
  }
}

}  // namespace
}  // namespace quellmark
