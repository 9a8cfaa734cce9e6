#include "fleet/test_hold/test_hold.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/testkit/test_env.h"
#include "fleet/incident/fleet_incident.h"
#include "home/paths/paths.h"

namespace jiv::test_hold {
namespace test_hold_test {

namespace t = jiv::testing;
namespace fs = std::filesystem;

std::vector<std::string>& sent() {
  static std::vector<std::string> s;
  return s;
}

Result<std::string, std::string> record_send(const std::string& body) {
  sent().push_back(body);
  return std::string("m-") + std::to_string(sent().size());
}

Result<std::string, std::string> failing_send(const std::string&) { return Err(std::string("no live recipient")); }

paths::AgentsHome home() { return paths::AgentsHome::at(t::tree() / "agents"); }

void breaker(const std::string& state, const std::vector<std::string>& holds, const std::string& author = "op") {
  auto r = fleet_incident::write_transition_with_metadata(fleet_incident::fleet_stop_path(home()), state,
                                                          std::string("drill"), author, holds, {});
  ASSERT_TRUE(r) << r.error();
}

fs::path store() { return home().path() / "test-pause.json"; }

TEST(TestHold, AHoldIsAnnouncedOnceAndItsLiftOnce) {
  sent().clear();
  breaker("stopped", {"spawns", "tests"});
  auto first = reconcile(home(), record_send);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->line(), "tests: paused 0, resumed 0, killed 0; announced m-1");
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0], "Tests are held by op (drill). Keep coding. Do not rerun tests. Wait for the all-clear.");
  ASSERT_TRUE(fs::exists(store()));
  auto again = reconcile(home(), record_send);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->line(), std::nullopt);
  EXPECT_EQ(sent().size(), 1u);
  auto kept = parse_pause(t::read_file(store()));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->announced, "m-1");

  breaker("stopped", {"merges"});
  auto lifted = reconcile(home(), record_send);
  ASSERT_TRUE(lifted);
  ASSERT_EQ(sent().size(), 2u);
  EXPECT_EQ(sent()[1], "All clear: the test hold is lifted. Tests may run again.");
  EXPECT_FALSE(fs::exists(store()));
  auto idle = reconcile(home(), record_send);
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->line(), std::nullopt);
  EXPECT_EQ(sent().size(), 2u);
}

TEST(TestHold, AMachineWatchStopLeadsWithItsReasonAndAFailedAnnouncementIsReported) {
  breaker("stopped", {}, "machine_watch");
  auto r = reconcile(home(), failing_send);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->line(), "tests: paused 0, resumed 0, killed 0; announcement failed: no live recipient");
  auto kept = parse_pause(t::read_file(store()));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->announced, std::nullopt);
  EXPECT_EQ(t::read_file(store()).find("\"announced\":null"), t::read_file(store()).find("\"announced\""));
}

TEST(TestHold, AnUnreadableBreakerChangesNothing) {
  t::write_file(store(), R"({"generation":1,"paused":[],"announced":null})");
  t::write_file(fleet_incident::fleet_stop_path(home()), "{broken");
  auto r = reconcile(home(), record_send);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->line(), std::nullopt);
  EXPECT_EQ(t::read_file(store()), R"({"generation":1,"paused":[],"announced":null})");
}

TEST(TestHold, TheStoreRoundTripsAndRefusesOtherShapes) {
  PauseState s{4, {{12, 34}}, std::string("id")};
  EXPECT_EQ(pause_text(s), R"({"generation":4,"paused":[[12,34]],"announced":"id"})");
  auto back = parse_pause(pause_text(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->paused, s.paused);
  struct Case {
    const char* text;
    bool reads;
  } cases[] = {
      {R"({"generation":3,"paused":[]})", true},
      {R"({"generation":3,"paused":[],"extra":{"any":[1]}})", true},
      {R"([3,[[1,2]]])", true},
      {R"([3,[],"id"])", true},
      {"{}", false},
      {R"({"generation":3})", false},
      {R"({"generation":1,"paused":[[1]],"announced":null})", false},
      {R"({"generation":-1,"paused":[],"announced":null})", false},
      {R"({"generation":1,"paused":[[4294967296,1]]})", false},
      {R"({"generation":1,"paused":[],"announced":5})", false},
      {"[3]", false},
      {"\"x\"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_pause(c.text).has_value(), c.reads) << c.text;
}

}  // namespace test_hold_test
}  // namespace jiv::test_hold
