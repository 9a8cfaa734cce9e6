/*
 * Tests how a hold on tests is placed when the machine is overloaded: what gets written to the
 * stop file, when an existing file is left alone, and how an oversized span is refused. Each case
 * calls hold_for_runaway on a home of its own and then reads the files back from disk. The
 * presence of test-pause.json serves as the sign that the reconcile step ran too.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/testkit/test_env.h"
#include "fleet/incident/fleet_incident.h"
#include "fleet/test_hold/test_hold.h"
#include "home/paths/paths.h"

namespace jiv::test_hold {
namespace runaway_hold_test {

namespace t = jiv::testing;
namespace fs = std::filesystem;
namespace fi = jiv::fleet_incident;

uint64_t wall_secs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Each name gives a separate directory, so cases share neither a stop file nor a pause store.
paths::AgentsHome runaway_home(const std::string& name) { return paths::AgentsHome::at(t::tree() / name / "agents"); }

// Reports success without sending anything, so the tests stay off the real announcement path.
Result<std::string, std::string> quiet_send(const std::string&) { return std::string("m-1"); }

TEST(RunawayHold, WithoutAStopTestsAloneAreHeldInTheWatchsNameForTheSpan) {
  const auto home = runaway_home("fresh");
  // The clock is read on both sides of the call, so the expiry must fall between before + 1800 and
  // after + 1800, however long the call takes.
  const uint64_t before = wall_secs();
  auto r = hold_for_runaway(home, "Machine overloaded: drill", 1800, quiet_send);
  const uint64_t after = wall_secs();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, std::optional<std::string>("tests held first (generation 1, 0 ended)"));
  auto v = fi::read_at(fi::fleet_stop_path(home));
  ASSERT_TRUE(std::holds_alternative<fi::Stopped>(v));
  const auto& rec = std::get<fi::Stopped>(v).record;
  EXPECT_EQ(rec.scopes, std::vector<std::string>{"tests"});
  EXPECT_EQ(rec.origin, "machine_watch");
  EXPECT_EQ(rec.changed_by, "machine_watch");
  EXPECT_EQ(rec.reason, "Machine overloaded: drill");
  ASSERT_TRUE(rec.expires_at);
  EXPECT_GE(*rec.expires_at, before + 1800);
  EXPECT_LE(*rec.expires_at, after + 1800);
  EXPECT_TRUE(fs::exists(home.path() / "test-pause.json")) << "the reconcile acted on the hold at once";
}

// What is in the stop file decides whether a hold is placed over it.
TEST(RunawayHold, AStopInForceOrAnUnreadableFileIsLeftAloneAndALapsedOneIsReplaced) {
  struct Case {
    std::string name;
    std::string text;  ///< the stop file before the call
    bool placed;
  };
  // Its expires_at lies in the past, so the stop no longer counts although its state still says
  // "stopped".
  const std::string lapsed =
      R"({"version":1,"state":"stopped","generation":4,"changed_at":"2020-01-01T00:00:00Z","changed_by":"op",)"
      R"("reason":"old","holds":["spawns"],"expires_at":"2020-01-01T00:30:00Z"})";
  // Has no expires_at, so its age alone does not end it.
  const std::string in_force =
      R"({"version":1,"state":"stopped","generation":4,"changed_at":"2020-01-01T00:00:00Z","changed_by":"op",)"
      R"("reason":"drill","holds":["spawns"]})";
  const std::string cleared =
      R"({"version":1,"state":"clear","generation":7,"changed_at":"2020-01-01T00:00:00Z","changed_by":"op","reason":"ok"})";
  const std::vector<Case> cases = {
      {"lapsed", lapsed, true},
      {"inforce", in_force, false},
      {"cleared", cleared, true},
      {"broken", "{not json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto home = runaway_home(c.name);
    const fs::path stop = fi::fleet_stop_path(home);
    t::write_file(stop, c.text);
    auto r = hold_for_runaway(home, "Machine overloaded", 1800, quiet_send);
    ASSERT_TRUE(r) << r.error();
    // The file must stay the same byte for byte, and without a pause store it is clear that no
    // reconcile ran.
    if (!c.placed) {
      EXPECT_EQ(*r, std::nullopt);
      EXPECT_EQ(t::read_file(stop), c.text);
      EXPECT_FALSE(fs::exists(home.path() / "test-pause.json"));
      continue;
    }
    ASSERT_TRUE(r->has_value());
    auto v = fi::read_at(stop);
    ASSERT_TRUE(std::holds_alternative<fi::Stopped>(v));
    const auto gen = std::get<fi::Stopped>(v).record.generation;
    // The old records hold generations 4 and 7, so the check is only for a higher number than 4;
    // the text below must then name the number that was stored.
    EXPECT_GT(gen, 4u);
    EXPECT_EQ(**r, "tests held first (generation " + std::to_string(gen) + ", 0 ended)");
  }
}

TEST(RunawayHold, ASpanPastTheLastRepresentableTimeIsAnErrorAndWritesNothing) {
  const auto home = runaway_home("toolong");
  // The first value is stopped by the check that guards the step from seconds to milliseconds. The
  // second just passes it and is refused when the expiry is worked out. Both give the same
  // message.
  for (uint64_t ttl : {UINT64_MAX, UINT64_MAX / 1000}) {
    auto r = hold_for_runaway(home, "Machine overloaded", ttl, quiet_send);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "TTL is too large");
  }
  EXPECT_FALSE(fs::exists(fi::fleet_stop_path(home)));
}

}  // namespace runaway_hold_test
}  // namespace jiv::test_hold
