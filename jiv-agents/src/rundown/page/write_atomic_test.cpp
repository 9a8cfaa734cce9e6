/*
 * Publishes pages into the test tree and checks their bytes, their mode and the names left beside
 * them. Failures are provoked by putting files and directories in the way, not by permissions, so
 * they occur for root as well. Error texts are compared by prefix, which leaves out the system's
 * own wording.
 */
#include "rundown/page/write_atomic.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "base/testkit/test_env.h"

namespace jiv::rundown {
namespace {

namespace fs = std::filesystem;
using jiv::testing::tree;

TEST(RundownWriteAtomic, ThePageIsReplacedWholeByRename) {
  const fs::path page = tree() / "new" / "dir" / "fleet.html";
  ASSERT_TRUE(write_atomic(page, "first"));
  // The first file still exists while its replacement is created, so its inode number cannot be
  // reused and a changed number proves a new file.
  struct stat before {};
  ASSERT_EQ(::stat(page.c_str(), &before), 0);
  ASSERT_TRUE(write_atomic(page, "second"));
  struct stat after {};
  ASSERT_EQ(::stat(page.c_str(), &after), 0);
  EXPECT_EQ(jiv::testing::read_file(page), "second");
  EXPECT_NE(before.st_ino, after.st_ino) << "a new file renamed into place, not the old one rewritten";
  EXPECT_EQ(after.st_mode & 0777, 0600u);
  EXPECT_EQ(jiv::testing::files_under(page.parent_path()).size(), 1u) << "no temporary left beside it";
}

TEST(RundownWriteAtomic, EachFailingStepNamesItselfAndThePath) {
  // A parent that is a file cannot be created.
  jiv::testing::write_file(tree() / "blocker", "x");
  auto create = write_atomic(tree() / "blocker" / "page.html", "x");
  ASSERT_FALSE(create);
  EXPECT_EQ(create.error().rfind("cannot create " + (tree() / "blocker").string() + ": ", 0), 0u) << create.error();
  // A target that is a non-empty directory cannot be replaced.
  const fs::path dir = tree() / "taken.html";
  jiv::testing::write_file(dir / "inside", "x");
  auto publish = write_atomic(dir, "x");
  ASSERT_FALSE(publish);
  EXPECT_EQ(publish.error().rfind("cannot publish " + dir.string() + ": ", 0), 0u) << publish.error();
  EXPECT_FALSE(fs::exists(tree() / ("taken.tmp." + std::to_string(::getpid())))) << "the temporary is removed";
}

TEST(RundownWriteAtomic, TheTemporaryReplacesOnlyTheLastExtensionAndAnUnwritableOneFailsAsAWrite) {
  const std::string pid = std::to_string(::getpid());
  struct Case {
    std::string target, temporary;
  };
  // Only the last extension gives way: "a.tar.gz" loses ".gz" but keeps ".tar", and "out", having
  // none, gains one.
  for (const auto& c : std::vector<Case>{{"rundown.html", "rundown.tmp." + pid},
                                         {"out", "out.tmp." + pid},
                                         {"a.tar.gz", "a.tar.tmp." + pid}}) {
    const fs::path dir = tree() / ("case-" + c.target);
    jiv::testing::write_file(dir / c.target, "old");
    // A directory in the temporary's place cannot be created over.
    jiv::testing::write_file(dir / c.temporary / "held", "x");
    // The unlink does not remove a directory and the exclusive open refuses a name in use, so the
    // call fails before the target is touched.
    auto wrote = write_atomic(dir / c.target, "new");
    ASSERT_FALSE(wrote) << c.target;
    EXPECT_EQ(wrote.error().rfind("cannot write " + (dir / c.temporary).string() + ": ", 0), 0u) << wrote.error();
    EXPECT_EQ(jiv::testing::read_file(dir / c.target), "old");
    // The same call succeeds once the obstacle is gone, which ties the failure to that exact
    // temporary name.
    fs::remove_all(dir / c.temporary);
    ASSERT_TRUE(write_atomic(dir / c.target, "new")) << c.target;
    EXPECT_EQ(jiv::testing::read_file(dir / c.target), "new");
  }
}

}  // namespace
}  // namespace jiv::rundown
