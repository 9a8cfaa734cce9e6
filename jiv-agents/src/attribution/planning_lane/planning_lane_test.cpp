/*
 * Checks both planning functions on small in-memory tables, with no files or registry involved.
 * The first test runs a table of cases through unfinished; the second puts one shared index and
 * one set of records before signals, under different session ids and agent names. Together they
 * pin when a session counts as planning and what evidence finishes a node.
 */
#include "attribution/planning_lane/planning_lane.h"

#include <gtest/gtest.h>

namespace jiv::planning_lane {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;
using Ids = std::vector<std::string>;

TEST(PlanningLane, Unfinished) {
  struct Case {
    std::string label;
    Pairs pairs;
    Ids settled, vouched;
    bool release;
    std::optional<std::pair<std::string, std::string>> want;
  };
  // An empty want means nothing is left unfinished. In the third case A passes, so the answer has
  // to be B, which shows that the walk goes on past finished nodes.
  const std::vector<Case> cases = {
      {"no pairs", {}, {}, {}, false, std::nullopt},
      {"released", {{"A", "design"}}, {}, {}, true, std::nullopt},
      {"settled and forward, then an idea", {{"A", "done"}, {"B", "design"}}, {"A"}, {}, false,
       std::pair{std::string("B"), std::string("design")}},
      {"forward alone does not finish an unsettled node", {{"A", "ready"}}, {}, {}, false,
       std::pair{std::string("A"), std::string("ready")}},
      {"forward and vouched", {{"A", "ready"}}, {}, {"A"}, false, std::nullopt},
      {"vouched but not forward", {{"A", "blocked"}}, {}, {"A"}, false,
       std::pair{std::string("A"), std::string("blocked")}},
      {"settled but not forward", {{"A", "idea"}}, {"A"}, {"A"}, false,
       std::pair{std::string("A"), std::string("idea")}},
      {"deferred while settled", {{"A", "deferred"}}, {"A"}, {}, false, std::nullopt},
      {"superseded while unsettled", {{"A", "superseded"}}, {}, {}, false, std::nullopt},
      {"each forward word", {{"A", "shipped"}, {"B", "in_review"}, {"C", "in_progress"}}, {"A", "B", "C"}, {}, false,
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(unfinished(c.pairs, c.settled, c.vouched, c.release), c.want) << c.label;
}

TEST(PlanningLane, Signals) {
  // The "ses_" id keeps its capitals here while the records below hold it in lower case; the last
  // block of the test rests on that difference.
  graph_store::SessionIndex index = {
      {"s-think", {{"nd-aaaa", "design"}, {"nd-bbbb", "ready"}}},
      {"ses_MiXed", {{"nd-cccc", "ready"}}},
      {"s-exec", {{"nd-dddd", "ready"}}},
  };
  SessionRecords records;
  // One planning phase among others is enough, so s-think counts although "execute" comes first,
  // while s-exec has no planning phase at all.
  records.phases = {{"s-think", {"execute", "think"}}, {"s-exec", {"execute"}}, {"ses_mixed", {"blueprint"}}};
  records.ended = {{"s-think", {"nd-aaaa"}}, {"ses_mixed", {"nd-cccc"}}};
  records.plans = {{"s-think", {"nd-bbbb"}}};

  // The upper-case id must reach the lower-case keys. The agent name plays no part, because the
  // recorded phase already decides.
  auto think = signals(index, records, "S-THINK", "w");
  ASSERT_TRUE(think);
  EXPECT_EQ(think->nodes, (Pairs{{"nd-aaaa", "design"}, {"nd-bbbb", "ready"}}));
  EXPECT_EQ(think->ended, Ids{"nd-aaaa"});
  EXPECT_EQ(think->plans, Ids{"nd-bbbb"});

  // Only "execute" recorded and a "t" dispatch name: not planning.
  EXPECT_EQ(signals(index, records, "s-exec", "t-abc123-fix-opus"), std::nullopt);
  // No phases recorded, but a "bp" dispatch name: planning, with nothing recorded.
  auto bp = signals(index, records, "s-none", "bp-ab-1f2e3d4c-slug");
  ASSERT_TRUE(bp);
  // Equality compares all three lists, so this also shows that nodes, ended and plans are empty.
  EXPECT_EQ(*bp, PlanningSignals{});
  // A "ses_" id is looked up fully lower-cased: the index, which keeps such ids
  // in their case, yields no pairs, while the lower-cased entries are found.
  auto mixed = signals(index, records, "ses_MiXed", "w");
  ASSERT_TRUE(mixed);
  EXPECT_TRUE(mixed->nodes.empty());
  // Ended records can exist beside an empty node list, so an empty list of nodes does not mean
  // that nothing was recorded.
  EXPECT_EQ(mixed->ended, Ids{"nd-cccc"});
}

}  // namespace
}  // namespace jiv::planning_lane
