#include "backlog/advance/verb.h"

#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "backlog/advance/testing/seams.h"
#include "backlog/advance/testing/world.h"
#include "backlog/advance_base/testing/seams.h"
#include "backlog/dispatch/testing/seams.h"
#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"
#include "claims/store/lease.h"
#include "graph/store/testing/graph_test_util.h"

namespace jiv::backlog::advance_verb::verb_test {
namespace {

namespace t = jiv::testing;
namespace fs = std::filesystem;
namespace at = advance::testing;
namespace dt = advance_dispatch::testing;
using Json = nlohmann::ordered_json;
using SpawnAnswer = Result<advance_dispatch::Spawned, advance::SpawnFailure>;

// A drain through the verb whose launches take a while on its lease's clock:
// the budget fixed, and each launch watches the lease.
struct LeaseWorld : testing::World {
  // Room for ten launches against three children, so the budget is not what stops a walk.
  testing::DrainBudgetScope room{Budget{std::nullopt, 10, {}, {}}};
  std::int64_t clock_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
  // The function reads clock_ms through this object, so adding to the field moves the drain's time
  // at once. The claim store does not use this clock.
  testing::FlightClockScope clock{[this] { return clock_ms; }};
  // Must equal what flight_key builds for the seeded epic, or expiry would look at a claim nobody
  // takes.
  const std::string key = "flight:backlog-advance:epic:ab-e0001";

  LeaseWorld() {
    auto now = time_text::rfc3339_seconds(time_text::now());
    std::vector<Json> rows{Json{{"id", "ab-e0001"}, {"title", "epic"}, {"status", "ready"}}};
    for (const char* id : {"ab-c001", "ab-c002", "ab-c003"})
      rows.push_back(Json{{"id", id}, {"title", id}, {"status", "ready"}, {"parent", "ab-e0001"},
                          {"project", "app"}, {"created_at", now}});
    graph_test::seed(rows);
  }
  std::optional<std::int64_t> expiry() const {
    auto rec = claims::status(key, std::nullopt).second;
    return rec ? rec->expires_at : std::nullopt;
  }
};

TEST(DrainLease, ADrainThatOutlivesHalfItsLeaseRenewsIt) {
  LeaseWorld w;
  std::vector<std::optional<std::int64_t>> seen;
  dt::SpawnScope spawn([&](const advance_dispatch::SpawnRequest& req) -> SpawnAnswer {
    (void)claim_store::release(req.claim_key, req.claim_holder, std::nullopt, std::nullopt);
    // Read before the clock moves, so each entry shows the lease as it stood when that launch
    // began.
    seen.push_back(w.expiry());
    // More than half the lease passes during each launch; the store's own clock moves on a little.
    w.clock_ms += 16 * 60 * 1000;
    // The store stamps expiry from its own clock, so without a pause two renewals could fall in
    // the same millisecond and the strict comparisons below would fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return advance_dispatch::Spawned{"s" + req.node_id.substr(3), Json::object()};
  });
  ::testing::internal::CaptureStdout();
  int status = run({"--epic", "ab-e0001"});
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "epic ab-e0001: dispatched 3\n");
  ASSERT_EQ(seen.size(), 3u);
  ASSERT_TRUE(seen[0] && seen[1] && seen[2]) << "the lease is held through the walk";
  EXPECT_GT(*seen[1], *seen[0]) << "renewed before the second converge";
  EXPECT_GT(*seen[2], *seen[1]);
  EXPECT_FALSE(w.expiry()) << "released at the end";
}

TEST(DrainLease, ALostLeaseStopsTheWalkAndARivalKeepsTheScope) {
  LeaseWorld w;
  int launches = 0;
  dt::SpawnScope spawn([&](const advance_dispatch::SpawnRequest& req) -> SpawnAnswer {
    (void)claim_store::release(req.claim_key, req.claim_holder, std::nullopt, std::nullopt);
    // Releasing by force and then acquiring as another holder leaves the drain believing in a
    // lease it has lost.
    ++launches;
    // The lease lapses during the launch and a rival drain takes the scope.
    (void)claim_store::force_release(w.key, "test", std::nullopt);
    claims::AcquireOpts o;
    o.ttl_ms = 120000;
    o.identity = claims::Identity{};
    // The parent's pid gives the rival a live process distinct from this one.
    o.pid = static_cast<std::int32_t>(::getppid());
    EXPECT_TRUE(claims::acquire(w.key, "advance:rival", o).acquired());
    // Sixteen of thirty minutes pass, so the drain must try to renew before the next child. With
    // more than half left it would not ask the store and would not notice the rival.
    w.clock_ms += 16 * 60 * 1000;
    return advance_dispatch::Spawned{"s" + req.node_id.substr(3), Json::object()};
  });
  ::testing::internal::CaptureStdout();
  int status = run({"--epic", "ab-e0001", "--json"});
  Json report = Json::parse(::testing::internal::GetCapturedStdout());
  EXPECT_EQ(status, 0);
  EXPECT_EQ(launches, 1) << "no dispatch after the lease is lost";
  EXPECT_EQ(report["dispatched"], Json::array({"ab-c001"}));
  ASSERT_EQ(report["children"].size(), 3u);
  // The children not reached stay in the report with a reason.
  EXPECT_EQ(report["children"][1]["reason"], "flight-lost");
  EXPECT_EQ(report["children"][2]["reason"], "flight-lost");
  EXPECT_EQ(claims::status(w.key, std::nullopt).second->holder, "advance:rival") << "the rival's lease is left alone";
}

}  // namespace
}  // namespace jiv::backlog::advance_verb::verb_test
