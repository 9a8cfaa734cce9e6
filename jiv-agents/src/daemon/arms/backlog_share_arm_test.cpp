#include "daemon/arms/backlog_share_arm.h"

#include <gtest/gtest.h>

#include <sstream>

namespace jiv::backlog_share_arm {
namespace {

namespace fs = std::filesystem;

TEST(BacklogShareArm, OffOrNoStoreDoesNothingABrokenSettingPrintsOnce) {
  std::atomic<bool> warned{false};
  std::ostringstream err;
  int steps = 0;
  Step count = [&](const fs::path&) -> Result<void, std::string> {
    ++steps;
    return {};
  };
  run_with(std::optional<store_remote::Remote>{}, warned, err, "/g/graph.json", count, count);
  EXPECT_EQ(steps, 0);
  EXPECT_EQ(err.str(), "");
  for (int i = 0; i < 3; ++i)
    run_with(Err(store_remote::RemoteError{"store.remote_url: bad"}), warned, err, "/g/graph.json", count, count);
  EXPECT_EQ(steps, 0);
  EXPECT_EQ(err.str(), "backlog-share: store.remote_url: bad\n");
}

TEST(BacklogShareArm, AFailingFlushIsFollowedByTheSyncEachFailureItsLine) {
  struct Case {
    bool flush_ok, sync_ok;
    std::string want;
  } cases[] = {
      {true, true, ""},
      {false, true, "backlog-share: flush: primary gone\n"},
      {false, false, "backlog-share: flush: primary gone\nbacklog-share: sync: primary gone\n"},
      {true, false, "backlog-share: sync: primary gone\n"},
  };
  auto remote = *store_remote::Remote::parse("http://127.0.0.1:9");
  for (const auto& c : cases) {
    std::atomic<bool> warned{false};
    std::ostringstream err;
    std::vector<std::string> order;
    auto step = [&](const char* name, bool ok) -> Step {
      return [&order, name, ok](const fs::path& p) -> Result<void, std::string> {
        order.push_back(std::string(name) + " " + p.string());
        if (!ok) return Err(std::string("primary gone"));
        return {};
      };
    };
    run_with(remote, warned, err, "/g/graph.json", step("flush", c.flush_ok), step("sync", c.sync_ok));
    EXPECT_EQ(order, (std::vector<std::string>{"flush /g/graph.json", "sync /g/graph.json"}));
    EXPECT_EQ(err.str(), c.want);
  }
}

}  // namespace
}  // namespace jiv::backlog_share_arm
