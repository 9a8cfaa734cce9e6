#include "daemon/reap/retire_interval.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::gc {
namespace {

namespace fs = std::filesystem;

// The cell holds what the configuration said when it was seeded and what the
// last sweep read; an empty cell reads as 300 s.
TEST(RetireInterval, TheCellIsSeededFromConfigAndRefreshedBySweeps) {
  const fs::path root = testing::tree() / "repo";
  testing::EnvScope env({{"JIV_AGENTS_RETIRE_INTERVAL_SECS", std::nullopt}});
  testing::write_file(root / ".jiv" / "config.toml", "[agents]\nretire_interval_s = 42\n");
  RetireIntervalCell empty;
  EXPECT_EQ(retire_interval_snapshot(empty), std::chrono::seconds(300));

  auto cell = seed_retire_interval_cell(root);
  EXPECT_EQ(retire_interval_snapshot(*cell), std::chrono::seconds(42));

  testing::write_file(root / ".jiv" / "config.toml", "[agents]\nretire_interval_s = 77\n");
  EXPECT_EQ(retire_interval_snapshot(*cell), std::chrono::seconds(42)) << "the tick never reads configuration";
  store_retire_interval(*cell, configured_retire_interval(root));
  EXPECT_EQ(retire_interval_snapshot(*cell), std::chrono::seconds(77));
  store_retire_interval(empty, configured_retire_interval(root));
  EXPECT_EQ(retire_interval_snapshot(empty), std::chrono::seconds(77));
}

}  // namespace
}  // namespace jiv::gc
