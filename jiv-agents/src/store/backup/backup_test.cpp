/*
 * Exercises the stamp's length and one directory through two rotations, the second starting from
 * the ten files the first left behind.
 */
#include "store/backup/backup.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/testkit/test_env.h"

namespace jiv {
namespace {

// Eight date digits, the T, six time digits and nine of nanoseconds make 24.
TEST(Backups, StampIsSecondsAndNineDigitsOfNanoseconds) { EXPECT_EQ(backup::backup_stamp().size(), 24u); }

TEST(Backups, RotationKeepsTenAndSetsACollapseAside) {
  auto dir = jiv::testing::tree() / "backups";
  for (int i = 0; i < 12; ++i) jiv::testing::write_file(dir / ("graph.db.2024" + std::to_string(10 + i)), "xxxx");
  EXPECT_FALSE(backup::rotate_backups(dir, "graph.db."));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 10);
  jiv::testing::write_file(dir / "graph.db.202430", std::string(1000, 'x'));
  // A tenth of the previous 1000 bytes, exactly the size that still counts as a collapse.
  jiv::testing::write_file(dir / "graph.db.202431", std::string(100, 'x'));
  auto aside = backup::rotate_backups(dir, "graph.db.");
  ASSERT_TRUE(aside);
  EXPECT_EQ(aside->filename(), "pre-shrink.graph.db.202430");
  EXPECT_TRUE(std::filesystem::exists(*aside));
}

}  // namespace
}  // namespace jiv
