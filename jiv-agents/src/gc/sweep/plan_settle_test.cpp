/*
 * Checks the stamping step alone on hand-made rows, then the whole plan on a seeded graph. The
 * first test shows which row and which list entry a stamp lands on when ids or numbers repeat. The
 * second plans twice over one graph, with a reader that says merged and one that learns nothing,
 * and reads the graph back to show that planning left it unchanged.
 */
#include "gc/sweep/plan_settle.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "graph/store/testing/graph_test_util.h"
#include "home/paths/paths.h"

namespace jiv::gc_sweep::plan_settle_tests {
namespace {

using json_text::Json;
using additional_prs::PrStamp;

TEST(ApplyStamps, EachStampFillsTheFirstUnsettledPlaceOfItsNode) {
  // Node n3 has three entries numbered 7: one settled, one without a URL and one with a URL in
  // other letter case and with a trailing slash. Together they separate matching by number from
  // matching by URL.
  std::vector<Json> rows = {
      Json{{"id", "n1"}},
      Json{{"id", "n1"}, {"merge_status", nullptr}},  // a second row of one id is not the stamp's
      Json{{"id", "n2"}, {"merge_status", "closed"}},
      Json{{"id", "n3"},
           {"additional_prs", Json::array({Json{{"number", 7}, {"merge_status", "merged"}},
                                           Json{{"number", 7}},
                                           Json{{"number", 7}, {"url", "https://github.com/A/B/pull/7/"}},
                                           Json{{"number", 8}}})}},
  };
  // The stamp fields are node, URL, state, primary flag and number. The last stamp names n9, which
  // has no row, so it must be dropped without touching the others.
  apply_stamps(rows, {PrStamp{"n1", "", "merged", true, 1}, PrStamp{"n2", "", "merged", true, 2},
                      PrStamp{"n3", "https://github.com/a/b/pull/7", "closed", false, 7},
                      PrStamp{"n3", "", "merged", false, 7}, PrStamp{"n9", "", "merged", true, 9}});
  EXPECT_EQ(rows[0]["merge_status"], "merged");
  EXPECT_TRUE(rows[1]["merge_status"].is_null());
  EXPECT_EQ(rows[2]["merge_status"], "closed") << "a recorded state is not overwritten";
  const Json& list = rows[3]["additional_prs"];
  EXPECT_EQ(list[0]["merge_status"], "merged");
  // The URL stamp skips the entry without a URL; the one without a URL takes the first unsettled entry.
  EXPECT_EQ(list[1]["merge_status"], "merged");
  // The URL stamp came first and passed over entries 0 and 1, so "closed" lands here, and the
  // later stamp without a URL finds entry 1 still unsettled.
  EXPECT_EQ(list[2]["merge_status"], "closed");
  EXPECT_FALSE(list[3].contains("merge_status"));
}

// A dry run sees the do rows the stamps would make stale, and writes nothing.
TEST(PlanSettle, TheStaleRowsAsTheGraphWouldStandOnceStamped) {
  const auto home = paths::AgentsHome::from_env();
  // The node is done but its execute session has no ended_at, and its PR 5 has no recorded merge.
  // Only the planned stamp can therefore make the session's row stale.
  Json node{{"id", "ab-1111"},
            {"status", "done"},
            {"completed_at", "2026-01-01T02:00:00Z"},
            {"cwd", "/w"},
            {"pr_number", 5},
            {"sessions", Json::array({Json{{"phase", "execute"},
                                           {"harness", "codex"},
                                           {"session_id", "S1"},
                                           {"started_at", "2026-01-01T00:00:00Z"}}})}};
  graph_test::seed({node});
  auto merged = [](const std::string&, const std::filesystem::path&) { return additional_prs::PrState::merged; };
  auto [stale, stamps] = plan_settle(home, merged);
  ASSERT_EQ(stale.size(), 1u);
  EXPECT_EQ(stale[0].node, "ab-1111");
  EXPECT_EQ(stale[0].harness, "codex");
  EXPECT_EQ(stale[0].session_id, "S1");
  EXPECT_EQ(stamps, (std::vector<PrStamp>{{"ab-1111", "", "merged", true, 5}}));

  // An unknown state must yield no stamp, which leaves the node unmerged and its open session out
  // of the stale list.
  auto unread = [](const std::string&, const std::filesystem::path&) { return additional_prs::PrState::unknown; };
  auto [none, no_stamps] = plan_settle(home, unread);
  EXPECT_TRUE(none.empty()) << "unmerged by the graph's records, and nothing learned";
  EXPECT_TRUE(no_stamps.empty());
  auto rows = read_graph_rows(home);
  ASSERT_TRUE(rows);
  EXPECT_TRUE((*rows)[0]["merge_status"].is_null()) << "the plan wrote nothing";
}

}  // namespace
}  // namespace jiv::gc_sweep::plan_settle_tests
