/*
 * Pins the arithmetic and the lenient parsing behind a drain's budget, then the verdicts drawn
 * from it. The budget and verdict cases are tables fed with literal JSON or hand-built budgets, so
 * they need no running gate. The last two tests go through node resolution and a seeded graph,
 * with a small script standing in for the program's own reader.
 */
#include "backlog/advance/caps.h"

#include <gtest/gtest.h>

#include "backlog/advance_base/testing/seams.h"
#include "base/testkit/test_env.h"
#include "graph/store/testing/graph_test_util.h"

namespace jiv::backlog::advance_verb::caps_test {
namespace {

namespace t = jiv::testing;

// Each case compares the binding lane, fleet room and lane map separately, so a failure shows
// which part went wrong.
TEST(DrainBudget, FromProbeAnswers) {
  struct Case {
    const char* name;
    std::string answer;
    Budget want;
  };
  // The fleet entry has the most room, 9, yet must not appear in the map. B comes before A in the
  // text, but 2 is less than 3, so B binds whatever the order.
  const char* lanes = R"("lanes":{"fleet":{"cap":9,"live":0},"B":{"cap":2,"live":0},"A":{"cap":4,"live":1}})";
  for (const Case& c : std::vector<Case>{
           {"a refusal leaves no fleet room", R"({"verdict":"refused","max_live":8,"live_workers":1})", {}},
           {"an unknown verdict too", R"({"verdict":"unknown","max_live":8,"live_workers":1})", {}},
           {"more live than allowed is negative room", R"({"verdict":"admit","max_live":8,"live_workers":10})",
            {std::nullopt, -2, {}, {}}},
           {"the tightest lane binds, the fleet lane is no lane",
            std::string(R"({"max_live":5,"live_workers":1,)") + lanes + "}",
            {"B", 4, {{"A", 3}, {"B", 2}}, {}}},
           {"equal rooms bind the first name", R"({"lanes":{"B":{"cap":3,"live":0},"A":{"cap":4,"live":1}}})",
            {"A", 0, {{"A", 3}, {"B", 3}}, {}}},
           {"fractional, text or missing counts are left out",
            R"({"lanes":{"A":{"cap":2.5,"live":0},"B":{"cap":"4","live":0},"C":{"cap":4},"D":{"cap":1,"live":1}}})",
            {"D", 0, {{"D", 0}}, {}}},
           {"a fractional or oversized fleet count is 0",
            R"({"max_live":8.5,"live_workers":18446744073709551615,"lanes":[1]})", {}},
       }) {
    // The trace adds the case name to any failure inside the loop body.
    SCOPED_TRACE(c.name);
    Budget got = budget_from_answer(Json::parse(c.answer));
    EXPECT_EQ(got.binding, c.want.binding);
    EXPECT_EQ(got.fleet, c.want.fleet);
    EXPECT_EQ(got.vendor_remaining, c.want.vendor_remaining);
    // The probe knows nothing of this drain, so the per-lane counts must start empty.
    EXPECT_TRUE(got.dispatched_by_vendor.empty());
  }
}

TEST(DrainBudget, CapVerdicts) {
  // A's room of 3 is used up by its 3 counted dispatches, while B has room 2 and no count, so the
  // two lanes answer differently for the same drain total.
  Budget lanes{"B", 5, {{"A", 3}, {"B", 2}}, {{"A", 3}}};
  Budget unbound{std::nullopt, 5, {}, {}};
  struct Case {
    const char* name;
    std::optional<std::string> vendor;
    Budget budget;
    std::int64_t dispatched;
    CapVerdict want;
  };
  // The total of 3 with vendor B still leaves headroom 2, because a known lane ignores the total
  // and reads its own count. With no vendor the total is used instead: 2 - 2 = 0 caps, 2 - 1 = 1
  // does not.
  for (const Case& c : std::vector<Case>{
           {"no fleet room caps first, without a vendor", "A", Budget{}, 0, {std::nullopt, true, 0}},
           {"negative fleet room", "A", Budget{std::nullopt, -2, {}, {}}, 0, {std::nullopt, true, -2}},
           {"the drain's dispatches fill the fleet", "B", lanes, 5, {std::nullopt, true, 0}},
           {"a lane filled by this drain's counts", "A", lanes, 3, {"A", true, 0}},
           {"a lane with room", "B", lanes, 3, {"B", false, 2}},
           {"an uncapped lane is never capped by its lane", "C", lanes, 4, {"C", false, std::nullopt}},
           {"an unknown vendor meets the tightest lane with the drain's count", std::nullopt, lanes, 2,
            {std::nullopt, true, 0}},
           {"an unknown vendor with room in the tightest lane", std::nullopt, lanes, 1, {std::nullopt, false, 1}},
           {"an unknown vendor and no lane", std::nullopt, unbound, 1, {std::nullopt, false, std::nullopt}},
       }) {
    EXPECT_EQ(cap_verdict_for(c.vendor, c.budget, c.dispatched), c.want) << c.name;
  }
}

// Shows the fallback end to end: node_vendor gives nothing, and cap_verdict then charges the
// drain's total to the binding lane.
TEST(DrainBudget, ANodeThatDoesNotResolveIsJudgedAgainstTheTightestLane) {
  Json node{{"id", "ab-1"}, {"title", "T"}};  // no dispatch_verb key: the resolution refuses
  EXPECT_FALSE(node_vendor(node, std::nullopt, std::nullopt));
  // The fleet has room 5, so after 1 or 2 dispatches it is lane B that decides.
  Budget b{"B", 5, {{"B", 2}}, {}};
  EXPECT_EQ(cap_verdict(node, b, 2, std::nullopt, std::nullopt), (CapVerdict{std::nullopt, true, 0}));
  EXPECT_EQ(cap_verdict(node, b, 1, std::nullopt, std::nullopt), (CapVerdict{std::nullopt, false, 1}));
}

TEST(DrainRows, ReadsTheGraphAndSelectsWithinAScope) {
  // The held questions come from the program's own selection reader: none are held.
  std::filesystem::path own = t::tree() / "own.sh";
  // The script prints an ok status with an empty answer whatever arguments it gets.
  t::write_file(own, "#!/bin/sh\necho '{\"status\":\"ok\",\"answer\":{}}'\n");
  // The file must be made executable before the scope below puts it in place of the program.
  std::filesystem::permissions(own, std::filesystem::perms::owner_all);
  advance::testing::OwnProgramScope own_program(own.string());
  jiv::graph_test::seed({Json{{"id", "ab-e1"}, {"title", "epic"}}, Json{{"id", "ab-c1"}, {"title", "child"}}});
  auto all = rows();
  ASSERT_TRUE(all) << all.error();
  // ASSERT stops the test here, as the indexing that follows needs the rows to exist.
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0]["id"], "ab-e1");
  // A scope that names no node is an error carrying the id itself, not an empty list that would
  // look like finished work.
  auto unknown = ready(*all, std::nullopt, std::string("ab-zz"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "ab-zz");
}

}  // namespace
}  // namespace jiv::backlog::advance_verb::caps_test
