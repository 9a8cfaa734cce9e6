/*
 * Drives the lane slot calls against a claim store on disk. One test follows a single slot through
 * acquiring, lookup, a refused second holder, release and a reconcile that finds nothing; its
 * checks depend on their order, since each reads what the earlier calls left under the same root.
 * The other feeds inputs that must come back as Invalid with their exact message.
 */
#include "claims/lanes/lanes.h"

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "claims/store/claim_db.h"

namespace jiv::claims::lanes {
namespace {

namespace t = jiv::testing;
using Json = nlohmann::ordered_json;

TEST(LaneSlots, UnderANamedRootTheSlotCarriesTheCallersReasonAndMetadata) {
  const auto root = std::optional<std::filesystem::path>(t::tree() / "repo");
  ASSERT_OK_AND_ASSIGN(auto got, acquire_lane_slot(2, "n-7", 120'000, "dispatch lane",
                                                   Json::parse(R"({"lane_id":"stale","node":"n-7"})"), root));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->key, "lane-slot:0");
  EXPECT_EQ(got->holder, "parallel-lane:n-7");
  EXPECT_EQ(got->reason, "dispatch lane");
  EXPECT_EQ(got->pid, static_cast<std::int32_t>(::getpid()));
  // The caller's lane_id "stale" is replaced by the lane's own id, while the node key passes
  // through.
  EXPECT_EQ(got->metadata, Json::parse(R"({"lane_id":"n-7","node":"n-7"})"));
  ASSERT_OK_AND_ASSIGN(auto in_root, claim_store::rows_in(*root / ".jiv" / "claims", std::string("lane-slot:")));
  ASSERT_EQ(in_root.size(), 1u);
  EXPECT_EQ(in_root[0], *got);
  // The home's directory holds none of the root's slots.
  EXPECT_EQ(active_lane_count(std::nullopt).value(), 0u);
  EXPECT_EQ(active_lane_count(root).value(), 1u);
  EXPECT_EQ(find_lane_slot("n-7", root).value(), "lane-slot:0");
  EXPECT_EQ(find_lane_slot("n-8", root).value(), std::nullopt);

  // Naming the key pins the attempt to slot 0; with a cap of 2, acquire_lane_slot could have moved
  // on to slot 1 instead of failing.
  auto taken = acquire_one("lane-slot:0", lane_holder("n-8"), 120'000, std::nullopt, Json::object(), root);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().kind, LaneError::Kind::Held);
  EXPECT_EQ(taken.error().message(), "claim held by parallel-lane:n-7");

  ASSERT_OK(release_lane_slot("n-7", root));
  EXPECT_EQ(active_lane_count(root).value(), 0u);
  // A lane without a slot gets an empty answer here, not an error.
  EXPECT_EQ(reconcile_lane_slot("n-7", 1, root).value(), std::nullopt);
}

TEST(LaneSlots, RefusedInputsAreInvalidNotStoreFailures) {
  struct Case {
    std::uint64_t cap;
    const char* lane;
    std::optional<std::int64_t> ttl;
    const char* want;
  };
  // The two TTLs lie one millisecond outside either end of the range, which is inclusive.
  const Case cases[] = {
      {2, "", std::nullopt, "lane_id must be non-empty"},
      {0, "a", std::nullopt, "max_lanes must be >= 1, got 0"},
      {2, "a", 59'999, "ttl_ms=59999 out of range [60000, 86400000]"},
      {2, "a", 86'400'001, "ttl_ms=86400001 out of range [60000, 86400000]"},
  };
  for (const auto& c : cases) {
    auto got = acquire_lane_slot(c.cap, c.lane, c.ttl, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().kind, LaneError::Kind::Invalid) << c.want;
    EXPECT_EQ(got.error().message(), c.want);
  }
  EXPECT_EQ(reconcile_lane_slot("", 1, std::nullopt).error().message(), "lane_id must be non-empty");
}

}  // namespace
}  // namespace jiv::claims::lanes
