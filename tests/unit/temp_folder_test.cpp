/*
 * Checks which folders are accepted for temporary files. FolderRuleBreach is tested as a pure rule
 * on owner, mode and effective user; UnsafeTempFolderReason is then run on real folders, links and
 * files that the fixture's tests build as root. Both answer with an empty string when there is no
 * breach, and otherwise with a sentence naming the folder.
 */
#include "exec/temp_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "scratch_dir.h"

namespace quellmark {
namespace {

constexpr uid_t kRoot = 0;
constexpr uid_t kTool = 501;  // the effective user, when not root
constexpr uid_t kOther = 65534;

TEST(FolderRuleTest, OwnerRootOrSelfAndNoForeignWriteUnlessSticky) {
  struct Case {
    uid_t owner;
    mode_t mode;
    const char* breach;  // "" when the folder is safe
  };
  // The effective user is passed in as kTool, so root's folders pass by the rule and not because
  // the test runs as root. The sticky bit excuses write access for others (01777 passes, 0777 does
  // not) but never a foreign owner.
  const Case cases[] = {
      {kRoot, 0755, ""},
      {kRoot, 0700, ""},
      {kTool, 0700, ""},
      {kRoot, 01777, ""},  // /tmp
      {kRoot, 01775, ""},  // sticky, group-writable
      {kRoot, 0777, "/f is writable by group or others and not sticky"},
      {kRoot, 0775, "/f is writable by group or others and not sticky"},
      {kRoot, 0757, "/f is writable by group or others and not sticky"},
      {kOther, 0700, "/f is owned by user 65534"},
      {kOther, 01777, "/f is owned by user 65534"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.owner << " " << std::oct << c.mode);
    EXPECT_EQ(FolderRuleBreach("/f", c.owner, c.mode, kTool), c.breach);
  }
}

// On real folders: the walk resolves links and checks every folder up to "/".
// Giving folders to another user needs root.
class TempFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, though the members below are already
    // constructed by then.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders to another user";
  }
  ScratchDir dir;  // /tmp/qm-test-*, root's, 0700, below the sticky /tmp
  // The breaches name real folders: /tmp itself may be a link (macOS).
  std::string real_dir = RealDir();

  // Initializes real_dir, so dir must stay declared before it. With a null buffer realpath
  // allocates the result, which is copied before being freed.
  std::string RealDir() const {
    char* resolved = ::realpath(dir.path.c_str(), nullptr);
    std::string path = resolved != nullptr ? resolved : "";
    std::free(resolved);
    return path;
  }

  std::string Folder(const std::string& name, mode_t mode, uid_t owner = 0) {
    const std::string path = real_dir + "/" + name;
    EXPECT_EQ(::mkdir(path.c_str(), 0700), 0);
    // The umask can clear bits from the mode given to mkdir, so chmod sets the exact one, such as
    // 0777 or 01777.
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    EXPECT_EQ(::chown(path.c_str(), owner, owner), 0);
    return path;
  }
};

TEST_F(TempFolderTest, SafeFoldersAndThoseThatAreNoFoldersAtAllGiveNoReason) {
  const std::string root_only = Folder("root-only", 0700);
  const std::string sticky = Folder("sticky", 01777);
  const std::string link = dir.path + "/link";
  ASSERT_EQ(::symlink(root_only.c_str(), link.c_str()), 0);
  const std::string file = dir.path + "/file";
  std::ofstream(file) << "x";
  // An empty reason does not mean the folder is usable: a missing path and a plain file give one
  // too.
  for (const std::string& safe : {root_only + "/", sticky, link + "/", dir.path + "/missing/",
                                  file + "/", std::string("/tmp/")}) {
    EXPECT_EQ(UnsafeTempFolderReason(safe), "") << safe;
  }
}

TEST_F(TempFolderTest, ABreachOnTheFolderOrAnyFolderAboveItIsNamed) {
  const std::string other = Folder("other", 0700, kOther);
  const std::string open = Folder("open", 0777);
  const std::string group = Folder("group", 0770);
  // This folder would pass by itself, being root's with mode 0700; the breach reported for it is
  // its parent's.
  const std::string inside = other + "/root-inside";
  ASSERT_EQ(::mkdir(inside.c_str(), 0700), 0);
  const std::string link = real_dir + "/link-to-open";
  ASSERT_EQ(::symlink(open.c_str(), link.c_str()), 0);

  EXPECT_EQ(UnsafeTempFolderReason(other + "/"), other + " is owned by user 65534");
  EXPECT_EQ(UnsafeTempFolderReason(open), open + " is writable by group or others and not sticky");
  EXPECT_EQ(UnsafeTempFolderReason(group + "/"),
            group + " is writable by group or others and not sticky");
  EXPECT_EQ(UnsafeTempFolderReason(inside + "/"), other + " is owned by user 65534");
  // The reason names the folder the link leads to, not the link.
  EXPECT_EQ(UnsafeTempFolderReason(link + "/"),
            open + " is writable by group or others and not sticky");
}

}  // namespace
}  // namespace quellmark
