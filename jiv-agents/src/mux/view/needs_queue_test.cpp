// The needs queue: which agents and fold items wait on the operator, in what
// order, under which agent; and the sideline's status sort that reads it.

#include "mux/view/needs_queue.h"

#include <gtest/gtest.h>

#include "mux/view/testing/chrome_screen.h"
#include "mux/view/view.h"

namespace jiv::client {
namespace {

using chrome_screen::squad_agent;
using chrome_screen::two_pane_screen;
using proto::AgentBadge;
using proto::AgentRow;

AgentRow queue_agent(std::string name, std::optional<AgentBadge> badge, uint64_t pane = 1) {
  auto a = squad_agent(std::move(name), pane);
  a.badge = badge;
  return a;
}

// The evidence is built from the session id, so the text of a queue row tells which fold item it
// came from.
FoldItem fold_item(std::string kind, std::string session, std::string ts, bool live = true) {
  FoldItem f;
  f.kind = std::move(kind);
  f.session_id = std::move(session);
  f.ts = std::move(ts);
  f.evidence = "evidence of " + f.session_id;
  f.live = live;
  return f;
}

// Writes the queue as `name:rank` pairs in order, so a single comparison checks membership, order
// and rank together.
std::string queue_names(const std::vector<NeedRow>& q) {
  std::string s;
  for (const auto& n : q) s += (s.empty() ? "" : " ") + n.name + ":" + std::to_string(n.rank);
  return s;
}

// The input is out of order on purpose. `s-budget` has the earliest stamp yet comes after every
// question, because rank is compared first. `s-zed` and `s-abe` share a stamp and arrive in the
// wrong order, so the name has to settle it. `Budget_stop` is dropped because kinds are compared
// with case. The agents that are seen, exited or working add no row.
TEST(NeedsQueue, RanksComeFirstWhateverTheStampsThenStampsThenNames) {
  auto prompted = queue_agent("prompted", AgentBadge::blocked);
  prompted.answerable = proto::AnswerablePrompt{"Proceed?", {{"1", "Yes", {}}}, {}, 0};
  auto finished = queue_agent("finished", AgentBadge::done);
  auto seen = queue_agent("seen", AgentBadge::done);
  seen.seen = true;
  auto gone = queue_agent("gone", AgentBadge::blocked);
  gone.exited = true;
  const std::vector<AgentRow> agents = {finished, queue_agent("focus", AgentBadge::blocked), prompted, seen, gone,
                                        queue_agent("busy", AgentBadge::working)};
  const std::vector<FoldItem> fold = {
      fold_item("budget_stop", "s-budget", "2026-01-01T00:00:00.000Z"),
      fold_item("operator_question", "s-late", "2026-03-01T00:00:00.000Z"),
      fold_item("mail_question", "s-mail", "2026-09-01T00:00:00.000Z"),
      fold_item("operator_question", "s-zed", "2026-02-01T00:00:00.000Z"),
      fold_item("operator_question", "s-abe", "2026-02-01T00:00:00.000Z"),
      fold_item("stale_claims", "s-stale", "2026-08-01T00:00:00.000Z"),
      fold_item("carveout_stale", "s-carve", "2026-07-01T00:00:00.000Z"),
      fold_item("review_wedged", "s-wedged", ""),
      fold_item("Budget_stop", "s-case", ""),
      fold_item("something_else", "s-other", ""),
  };
  EXPECT_EQ(queue_names(needs_queue(agents, fold)),
            "s-abe:0 s-zed:0 s-late:0 s-carve:1 s-stale:1 s-mail:2 prompted:3 focus:4 s-wedged:5 s-budget:6 "
            "finished:7");
  EXPECT_EQ(queue_names(needs_queue(agents, std::nullopt)), "prompted:3 focus:4 finished:7")
      << "no fold held: the agents alone";
  EXPECT_TRUE(needs_queue({}, std::nullopt).empty());
}

TEST(NeedsQueue, AnAgentRowTakesItsPlaceItsPromptAndItsReasonOrTheKindsText) {
  auto prompted = queue_agent("prompted", AgentBadge::blocked, 4);
  prompted.answerable = proto::AnswerablePrompt{"Proceed?", {{"1", "Yes", {}}}, {}, 0};
  prompted.tab = 11;
  prompted.node = "n-9";
  auto explained = queue_agent("explained", AgentBadge::blocked);
  explained.reason = "waits on the lock";
  // `explained` and `focus` share rank 4 and have no stamp, so their names decide that `explained`
  // comes first.
  const auto q = needs_queue({prompted, explained, queue_agent("focus", AgentBadge::blocked),
                              queue_agent("finished", AgentBadge::done)},
                             std::nullopt);
  ASSERT_EQ(q.size(), 4u);
  EXPECT_EQ(q[0].text, "needs an answer");
  EXPECT_EQ(q[0].pane, 4u);
  // Nothing in this test sets a workspace: the 7 comes from `squad_agent`.
  EXPECT_EQ(q[0].workspace, 7u);
  EXPECT_EQ(q[0].tab, 11u);
  EXPECT_EQ(q[0].node, "n-9");
  EXPECT_EQ(q[0].key, "prompted");
  EXPECT_EQ(q[0].ts, "");
  ASSERT_TRUE(q[0].prompt);
  EXPECT_EQ(q[0].prompt->prompt, "Proceed?");
  EXPECT_EQ(q[1].name, "explained");
  EXPECT_EQ(q[1].text, "waits on the lock");
  EXPECT_EQ(q[2].text, "needs focus");
  EXPECT_FALSE(q[2].prompt);
  EXPECT_EQ(q[3].text, "done, unseen");
}

TEST(NeedsQueue, AFoldItemIsShownUnderTheAgentItNamesOrOnlyWhileLive) {
  auto worker = queue_agent("worker", AgentBadge::working, 2);
  // This directory name is what the wedged item's node is matched against. The agent's own `node`,
  // set below to the same text, is only copied into the row.
  worker.cwd_base = "n-77";
  worker.tab = 10;
  worker.node = "n-77";
  auto wedged = fold_item("review_wedged", "sess-1", "2026-01-02T00:00:00.000Z", false);
  wedged.node = "n-77";
  // Both items that belong to the worker are not live, which shows that a matched item is listed
  // all the same. `live` counts only when no agent matches.
  auto by_name = fold_item("budget_stop", "sess-2", "", false);
  by_name.name = "worker";
  auto dead = fold_item("stale_claims", "sess-3", "", false);
  // The stamps `1`, `2` and `3` fix the order of the three unmatched rows, which share a rank.
  // Each shows the next fallback for the name shown: the item's name, then its node, then its
  // session id.
  auto live_named = fold_item("stale_claims", "sess-4", "1", true);
  live_named.name = "ghost";
  live_named.node = "n-1";
  auto live_node = fold_item("stale_claims", "sess-5", "2", true);
  live_node.node = "n-2";
  const auto live_bare = fold_item("stale_claims", "sess-6", "3", true);
  const auto q = needs_queue({worker}, std::vector<FoldItem>{wedged, by_name, dead, live_named, live_node, live_bare});
  ASSERT_EQ(queue_names(q), "ghost:1 n-2:1 sess-6:1 worker:5 worker:6") << "sess-3 matches nobody and is not live";
  const NeedRow& w = q[3];
  EXPECT_EQ(w.pane, 2u);
  EXPECT_EQ(w.tab, 10u);
  EXPECT_EQ(w.node, "n-77");
  EXPECT_EQ(w.key, "sess-1");
  EXPECT_EQ(w.text, "evidence of sess-1");
  EXPECT_EQ(w.ts, "2026-01-02T00:00:00.000Z");
  EXPECT_FALSE(w.prompt);
  EXPECT_FALSE(q[0].pane) << "a session the layout does not show has no place";
  EXPECT_FALSE(q[0].node);
  EXPECT_EQ(q[0].key, "sess-4");
}

// Alpha is in the queue twice, with rank 6 for the budget stop and 7 for being done. `need_ranks`
// keeps the first entry for a name, so this holds only because the queue is already sorted.
TEST(NeedsQueue, EachAgentsRankIsItsFirstAndLowestEntry) {
  auto a = queue_agent("alpha", AgentBadge::done);
  auto stop = fold_item("budget_stop", "s", "");
  stop.name = "alpha";
  const auto ranks = need_ranks(needs_queue({a, queue_agent("beta", AgentBadge::blocked)}, std::vector<FoldItem>{stop}));
  EXPECT_EQ(ranks, (std::map<std::string, uint8_t>{{"alpha", 6}, {"beta", 4}}));
}

// Names of the agent rows in the sideline's painted order.
std::string sideline_order(const View& v) {
  std::string s;
  // Other kinds of row are painted here too, and `agent` is read only for agent rows.
  for (const auto& r : v.painted_rows())
    if (r.kind == DisplayRow::Kind::AgentItem) s += (s.empty() ? "" : " ") + r.agent->name;
  return s;
}

TEST(NeedsQueue, TheStatusSortPutsAnAgentTheFoldNeedsFirstOnceTheFoldLands) {
  View v = two_pane_screen({queue_agent("alpha", AgentBadge::working), queue_agent("beta", AgentBadge::working, 2)});
  v.sort = {view_store::AgentSortColumn::Status, false};
  // Both agents are working, so neither has a need and alpha leads. Reading the order here also
  // lets the view build its rows before the fold arrives; the later check then proves that they
  // are built again.
  ASSERT_EQ(sideline_order(v), "alpha beta");
  auto stop = fold_item("budget_stop", "s", "");
  stop.name = "beta";
  const uint64_t before = v.needs_generation();
  v.set_needs_fold(std::vector<FoldItem>{stop});
  EXPECT_GT(v.needs_generation(), before);
  EXPECT_EQ(sideline_order(v), "beta alpha") << "the rows kept from before the fold are stale";
  // Dropping the fold must also discard the kept rows, or beta would stay first.
  v.set_needs_fold(std::nullopt);
  EXPECT_EQ(sideline_order(v), "alpha beta");
}

}  // namespace
}  // namespace jiv::client
