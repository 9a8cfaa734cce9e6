// The park and stale sweeps against a given clock, with a real loops sentinel
// and fleet breaker written by the test, and the journal read back.
#include "daemon/sweeps/sweeps.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "daemon/context/context.h"
#include "fleet/incident/fleet_incident.h"
#include "journal/event_store/query.h"
#include "journal/events/events.h"
#include "loops/pause/loops_pause.h"

namespace jiv::daemon::sweeps {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using Json = json_text::Json;

constexpr int64_t kNow = 1'790'812'800;

struct Sweeps : ::testing::Test {
  paths::AgentsHome home = paths::AgentsHome::from_env();
  events::EventEmitter emitter{home.events_jsonl(), "daemon"};
  int runs = 0;

  void SetUp() override { fs::create_directories(home.path()); }

  fs::path file(const std::string& name) const { return home.path() / name; }
  void stamp(const std::string& name, int64_t at) const { t::write_file(file(name), std::to_string(at)); }
  std::string stamp_text(const std::string& name) const {
    return fs::exists(file(name)) ? t::read_file(file(name)) : "(none)";
  }
  std::vector<Json> events(const std::string& type) const {
    event_store::EventQuery q;
    q.types = {type};
    auto rows = event_store::query_events(home.events_jsonl(), q);
    std::vector<Json> out;
    if (rows)
      for (const auto& r : *rows)
        if (auto v = json_text::parse(r.line)) out.push_back((*v)["data"]);
    return out;
  }
  bool park(int64_t now, ParkSweepResult result = {true, 1, 2, 5}) {
    return park_sweep(home, emitter, now, [&] {
      ++runs;
      return result;
    });
  }
  bool stale(int64_t now, std::optional<std::string> output) {
    return stale_sweep(home, emitter, now, [&] {
      ++runs;
      return output;
    });
  }
  void pause_loops() const {
    t::write_file(*loops_pause::sentinel_path(), R"({"who":"ada","paused_at":1,"expires_at":null,"reason":"upgrade"})");
  }
  void stop_fleet(int times) const {
    for (int i = 0; i < times; ++i)
      ASSERT_TRUE(fleet_incident::write_transition_with_metadata(fleet_incident::fleet_stop_path(home), "stopped",
                                                                 std::string("drill"), std::string("op"), {"spawns"},
                                                                 {}));
  }
};

TEST(Stamps, ReadingAndDueness) {
  const std::vector<std::pair<std::string, std::optional<int64_t>>> reads = {
      {"1790812800", kNow}, {" +5\n", 5}, {"-3", -3}, {"12abc", std::nullopt}, {"", std::nullopt},
      {"99999999999999999999", std::nullopt}, {"1.5", std::nullopt}};
  for (const auto& [text, want] : reads) {
    t::write_file(t::tree() / "s", text);
    EXPECT_EQ(read_stamp(t::tree() / "s"), want) << text;
  }
  EXPECT_EQ(read_stamp(t::tree() / "missing"), std::nullopt);
  fs::create_directories(t::tree() / "dir");
  EXPECT_EQ(read_stamp(t::tree() / "dir"), std::nullopt);
  EXPECT_FALSE(due(kNow - 599, kNow, 600));
  EXPECT_TRUE(due(kNow - 600, kNow, 600));
  EXPECT_FALSE(due(kNow + 10, kNow, 600));  // a stamp in the future waits a full period past it
  EXPECT_TRUE(due(std::nullopt, kNow, 600));
  EXPECT_FALSE(due(std::nullopt, 599, 600));
  EXPECT_TRUE(due(INT64_MIN, kNow, 600));    // saturates instead of wrapping
  EXPECT_FALSE(due(INT64_MAX, -kNow, 600));
}

TEST_F(Sweeps, ParkRunsOnceAPeriod) {
  stamp("park-sweep.stamp", kNow - 599);
  EXPECT_FALSE(park(kNow));
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(events("park_sweep").empty());
  stamp("park-sweep.stamp", kNow - 600);
  EXPECT_TRUE(park(kNow));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(stamp_text("park-sweep.stamp"), std::to_string(kNow));
  EXPECT_FALSE(park(kNow + 599));
  EXPECT_TRUE(park(kNow + 600, ParkSweepResult{false, 9, 9, 9}));
  auto got = events("park_sweep");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].dump(), R"({"outcome":"ok","unparked":1,"handled":2,"total":5})");
  EXPECT_EQ(got[1].dump(), R"({"outcome":"error"})");
}

TEST_F(Sweeps, AGarbledStampIsDueAtOnce) {
  t::write_file(file("park-sweep.stamp"), "yesterday");
  EXPECT_TRUE(park(kNow));
}

TEST_F(Sweeps, ParkStandsAsideWhileTheLoopsArePaused) {
  pause_loops();
  EXPECT_FALSE(park(kNow));
  EXPECT_FALSE(park(kNow + 300));
  EXPECT_EQ(runs, 0);
  auto got = events("park_sweep");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].dump(), R"({"outcome":"skipped","reason":"loops_paused"})");
  EXPECT_EQ(stamp_text("park-sweep.skipstamp"), std::to_string(kNow));
  EXPECT_EQ(stamp_text("park-sweep.stamp"), "(none)");
  EXPECT_FALSE(park(kNow + 600));
  EXPECT_EQ(events("park_sweep").size(), 2u);
  // The work stamp never moved, so the first tick after the pause runs the work.
  fs::remove(*loops_pause::sentinel_path());
  EXPECT_TRUE(park(kNow + 601));
  EXPECT_EQ(runs, 1);
}

TEST_F(Sweeps, StaleRunsOnceInSixHours) {
  stamp("stale-escalate.stamp", kNow - 21'599);
  EXPECT_FALSE(stale(kNow, "{\"stale_count\": 1, \"oldest_h\": 2, \"outcome\": \"x\"}"));
  EXPECT_EQ(runs, 0);
  stamp("stale-escalate.stamp", kNow - 21'600);
  EXPECT_TRUE(stale(kNow, "scanning...\n{\"stale_count\": 2, \"oldest_h\": -4, \"outcome\": \"escalated\"}\n"));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(stamp_text("stale-escalate.stamp"), std::to_string(kNow));
  auto got = events("stale_sweep");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].dump(), R"({"stale_count":2,"oldest_h":-4,"outcome":"escalated"})");
}

TEST_F(Sweeps, AFailedEscalationStillStartsAPeriod) {
  const std::vector<std::optional<std::string>> outputs = {
      std::nullopt, "{broken\n{\"stale_count\": 1, \"oldest_h\": 1, \"outcome\": \"x\"}\n",
      "{\"stale_count\": -1, \"oldest_h\": 1, \"outcome\": \"x\"}", "nothing useful"};
  int64_t now = kNow;
  for (const auto& out : outputs) {
    EXPECT_FALSE(stale(now, out)) << out.value_or("(none)");
    EXPECT_EQ(stamp_text("stale-escalate.stamp"), std::to_string(now));
    now += 21'600;
  }
  auto got = events("stale_sweep");
  ASSERT_EQ(got.size(), outputs.size());
  for (const auto& e : got) EXPECT_EQ(e.dump(), R"({"error":"unreadable-summary"})");
}

TEST_F(Sweeps, StaleSkipsAFleetStopWithItsGeneration) {
  stop_fleet(7);
  EXPECT_FALSE(stale(kNow, "{}"));
  EXPECT_FALSE(stale(kNow + 21'599, "{}"));
  EXPECT_EQ(runs, 0);
  auto got = events("stale_sweep");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].dump(),
            R"({"outcome":"skipped","reason":"fleet_stop","detail":"fleet incident stopped at generation 7: drill"})");
  EXPECT_EQ(stamp_text("stale-escalate.skipstamp"), std::to_string(kNow));
  EXPECT_EQ(stamp_text("stale-escalate.stamp"), "(none)");
}

TEST_F(Sweeps, AnUnreadableBreakerCountsAsPaused) {
  t::write_file(fleet_incident::fleet_stop_path(home), "{not json");
  EXPECT_FALSE(park(kNow));
  auto got = events("park_sweep");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["reason"], "fleet_stop_unavailable");
}

TEST_F(Sweeps, AllRootsOfAnUnreadableRegistryAreNone) {
  t::write_file(home.registry_json(), "{not json");
  auto r = sweep_all_roots(home);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.unparked + r.handled + r.total, 0u);
}

TEST_F(Sweeps, TheStaleArmAsksTheFrontEndOnceAPeriod) {
  const auto fake = t::tree() / "fake";
  fs::create_directories(fake / "stale");
  t::write_file(fake / "stale" / "a", "30");
  t::EnvScope env({{"JIV_BIN", t::fake_bin("jiv-py").string()}, {"JIV_FAKE_DIR", fake.string()}});
  const daemon::Ctx ctx{std::nullopt, home, {}, {}, std::nullopt, {}};
  run_stale_arm(ctx);
  run_stale_arm(ctx);
  auto got = events("stale_sweep");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].dump(), R"({"stale_count":1,"oldest_h":30,"outcome":"escalated"})");
  EXPECT_TRUE(read_stamp(file("stale-escalate.stamp")));
}

}  // namespace
}  // namespace jiv::daemon::sweeps
