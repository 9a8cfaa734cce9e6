#include "protocol/wire/drift.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::drift {
namespace {

namespace fs = std::filesystem;

TEST(Drift, FingerprintFollowsTheFile) {
  auto f = testing::tree() / "prog";
  testing::write_file(f, "one");
  auto a = ExeFingerprint::of(f);
  ASSERT_TRUE(a);
  EXPECT_EQ(self_drift(*a), Outcome::same);
  fs::last_write_time(f, fs::last_write_time(f) + std::chrono::seconds(5));
  EXPECT_EQ(self_drift(*a), Outcome::drift);
  fs::remove(f);
  EXPECT_EQ(self_drift(*a), Outcome::undetermined);
  EXPECT_EQ(classify(std::nullopt, a), Outcome::undetermined);
  EXPECT_TRUE(ExeFingerprint::current());
}

TEST(Drift, Warning) {
  EXPECT_FALSE(drift_warning(DriftState::fresh, 5));
  EXPECT_EQ(*drift_warning(DriftState::drifted, 42),
            "jiv agents: the running daemon (pid 42) is an older build than the installed binary; run `jiv agents "
            "restart` to pick up the new build (it restarts the daemon only and keeps PTY workers).");
  EXPECT_EQ(drift_warning(DriftState::drifted, std::nullopt)->substr(0, 30), "jiv agents: the running daemon");
}

}  // namespace
}  // namespace jiv::drift
