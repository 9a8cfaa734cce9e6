/*
 * Feeds hand-written JSON sources to the functions that build the work queues' rows and compares
 * what comes back, often as dumped text, so key order and left-out keys are pinned too. Each test
 * starts from inputs in which every source was read and then replaces the ones it is about.
 * Indexes are derived from the inputs, so a test that changes claims or graph rows builds them
 * again before the next call. A scope gate takes the scope at its construction and collects the
 * names of queues with unattributed rows, so each gated call gets a fresh one.
 */
#include "board/queues/rows.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "board/queues/testing/inputs.h"

namespace q = jiv::org_board::queues;
using jiv::json_text::Json;
using jiv::org_board::SourceRead;

namespace {

// Starting from sources that were read matters: a failed claims read empties some queues outright,
// which would hide the filter under test.
q::BoardInputs rows_read() { return q::testing::all_read(); }

}  // namespace

TEST(QueueRows, MergeablePrsAreActionableOnlyWhenTheirGateSaysReady) {
  auto in = rows_read();
  // PR 3 has no entry in the gates below. Its readiness is therefore unknown, not false: `ready`
  // comes out null, the row is not actionable, and its number goes to `ready_unknown`.
  in.prs = SourceRead::read(Json::parse(R"([{"number":1,"title":"a"},{"number":2,"title":"b"},{"number":3,"title":"c"}])"));
  in.pr_gates = SourceRead::read(Json::parse(R"([{"number":1,"ready":true,"ready_blockers":[]},
                                                 {"number":2,"ready":false,"ready_blockers":["ci"]}])"));
  q::ScopeGate gate(in.scope);
  const auto m = q::mergeable_pr_rows(in, gate);
  ASSERT_EQ(m.rows.size(), 3u);
  EXPECT_EQ(m.rows[0].dump(), R"({"number":1,"title":"a","ready":true,"ready_blockers":[],"actionable":true})");
  EXPECT_EQ(m.rows[1]["ready_blockers"], Json::array({"ci"}));
  EXPECT_EQ(m.rows[1]["actionable"], false);
  EXPECT_EQ(m.rows[2].dump(), R"({"number":3,"title":"c","ready":null,"ready_blockers":[],"actionable":false})");
  EXPECT_EQ(m.ready, 1u);
  EXPECT_EQ(m.ready_unknown, (std::set<std::int64_t>{3}));
  // PR 1 is ready, yet it is listed for auto merge only once `autonomous_merge` is switched on
  // below.
  EXPECT_TRUE(m.auto_merge.empty());
  // With autonomous merge a ready PR's node is the merge queue's, not the undriven one's.
  in.autonomous_merge = true;
  q::ScopeGate again(in.scope);
  EXPECT_EQ(q::mergeable_pr_rows(in, again).auto_merge, (std::set<std::int64_t>{1}));
}

TEST(QueueRows, UndrivenPrsLeaveContainedTerminalGatedAndDrivenNodesOut) {
  auto in = rows_read();
  const Json nodes = Json::parse(R"([
    {"id":"n1","priority":"p1","title":"one","status":"open","pr_number":10,"pr_url":"u10"},
    {"id":"n2","priority":"p1","title":"two","status":"done","pr_number":11},
    {"id":"n3","priority":"p1","title":"three","status":"open","pr_number":12},
    {"id":"n4","priority":"p1","title":"four","status":"open","pr_number":99},
    {"id":"n5","priority":"p1","title":"five","status":"blocked","pr_number":13}])");
  in.pr_nodes = SourceRead::read(nodes);
  // The graph gets its own copy of the nodes, so rows pushed to one list do not appear in the
  // other.
  std::vector<Json> graph(nodes.begin(), nodes.end());
  // Only the graph row of n6 carries `contained_in`. The row pushed to `pr_nodes` below lacks it,
  // so n6 can be left out only by looking its id up in the graph.
  graph.push_back(Json::parse(R"({"id":"n6","contained_in":"E1","pr_number":14})"));
  in.graph_rows = graph;
  in.pr_nodes.value->push_back(Json::parse(R"({"id":"n6","priority":"p1","status":"open","pr_number":14})"));
  q::MergeableRows merge;
  // Stands in for the result of `mergeable_pr_rows`: 12 is n3's PR, whose readiness is not known
  // yet.
  merge.ready_unknown = {12};
  // Built after the last change to the rows, because the indexes hold raw pointers to rows and
  // would not show later additions.
  const auto ix = q::build_indexes(in);
  q::ScopeGate gate(in.scope);
  const auto rows = q::undriven_pr_rows(in, ix, merge, gate);
  std::vector<std::string> ids;
  for (const auto& r : rows) ids.push_back(r["id"]);
  // n2 is done, n3's PR waits on its gate, n5 is blocked and n6 is contained.
  EXPECT_EQ(ids, (std::vector<std::string>{"n1", "n4"}));
  EXPECT_EQ(rows[0].dump(), R"({"id":"n1","priority":"p1","title":"one","status":"open","pr_number":10,"pr_url":"u10"})");
  // Unread claims leave the queue empty.
  in.claims = SourceRead::failed("claims broke");
  q::ScopeGate g2(in.scope);
  EXPECT_TRUE(q::undriven_pr_rows(in, q::build_indexes(in), merge, g2).empty());
}

TEST(QueueRows, TheNodeQueuesTakeHighPriorityRowsOnly) {
  auto in = rows_read();
  // Priorities are matched by case: b's "P1" is dropped while a's "p1" stays. The numeric id 7
  // checks that a row is not lost on a fleet board just because its id is no string.
  in.undispatched_rows =
      SourceRead::read(Json::parse(R"([{"id":"a","priority":"p1","title":"A","extra":1},{"id":"b","priority":"P1"},
                                       {"id":"c","priority":"p0"},{"id":7,"priority":"p0"}])"));
  // c is p0 and would pass on priority, so its absence below is due to the hold alone.
  in.held = {{"c", "q1"}};
  q::ScopeGate fleet(in.scope);
  const auto rows = q::undispatched_rows(in, fleet);
  ASSERT_EQ(rows.size(), 2u);
  // The row is rebuilt from the queue's own keys, so `extra` does not come through.
  EXPECT_EQ(rows[0].dump(), R"({"id":"a","priority":"p1","title":"A"})");
  EXPECT_EQ(rows[1]["id"], 7);
  // On a team board a row without a string id is unattributed.
  in.scope = std::set<std::string>{"a"};
  q::ScopeGate team(in.scope);
  // Only a is left: row 7 cannot be matched against the scope, so it is dropped and its queue's
  // name is recorded instead.
  EXPECT_EQ(q::undispatched_rows(in, team).size(), 1u);
  EXPECT_EQ(team.unattributed(), std::vector<std::string>{"undispatched"});
}

TEST(QueueRows, UnplannedAndUnheldProgressRows) {
  auto in = rows_read();
  // b already names a plan and c has an uppercase priority, which leaves a.
  in.ready = SourceRead::read(Json::parse(R"([{"id":"a","priority":"p1","plan_path":""},
                                              {"id":"b","priority":"p1","plan_path":"plans/b.md"},
                                              {"id":"c","priority":"P1"}])"));
  const auto ix = q::build_indexes(in);
  q::ScopeGate gate(in.scope);
  const auto unplanned = q::unplanned_rows(in, ix, gate);
  ASSERT_EQ(unplanned.size(), 1u);
  // Keys the source row lacks are written as null rather than omitted, and `plan_path` itself is
  // not carried over.
  EXPECT_EQ(unplanned[0].dump(),
            R"({"id":"a","priority":"p1","title":null,"difficulty":null,"size":null,"tags":null,"dispatch_verb":null})");

  // No claims exist, so none of these nodes is held. d1 stays because its `completed_at` starts
  // with "deferred:" and does not count as completion. d2 has a real time, d3 has the bare word
  // without the colon, d4 already has a PR, and d5 is only p2.
  in.graph_rows = std::vector<Json>{
      Json::parse(R"({"id":"d1","priority":"p1","status":"in_progress","completed_at":"deferred:2025-01-01"})"),
      Json::parse(R"({"id":"d2","priority":"p1","status":"in_progress","completed_at":"2025-01-01T00:00:00Z"})"),
      Json::parse(R"({"id":"d3","priority":"p1","status":"in_progress","completed_at":"deferred"})"),
      Json::parse(R"({"id":"d4","priority":"p1","status":"in_progress","pr_number":4})"),
      Json::parse(R"({"id":"d5","priority":"p2","status":"in_progress"})")};
  const auto ix2 = q::build_indexes(in);
  q::ScopeGate g2(in.scope);
  const auto unheld = q::unheld_progress_rows(in, ix2, g2);
  ASSERT_EQ(unheld.size(), 1u);
  EXPECT_EQ(unheld[0]["id"], "d1");
  // Without claims nobody can tell which nodes are unheld, so the queue reports nothing instead of
  // every node in progress.
  in.claims = SourceRead::failed("no claims");
  q::ScopeGate g3(in.scope);
  EXPECT_TRUE(q::unheld_progress_rows(in, q::build_indexes(in), g3).empty());
}

TEST(QueueRows, StrandedTreesNeedWorkAnHourIdleAndAGraphRow) {
  auto in = rows_read();
  in.graph_rows = std::vector<Json>{Json::parse(R"({"id":"ab12-c3d4","priority":"p1","status":"open"})")};
  // The numbers are dirty, unpushed and idle minutes, in that order.
  auto tree = [](int dirty, int unpushed, int idle, const char* id) {
    return Json{{"tree", "/t"}, {"branch", ""}, {"dirty", dirty}, {"unpushed", unpushed},
                {"idle_minutes", idle}, {"id", id}, {"resumable", false}};
  };
  // The first two trees differ by one minute, which fixes the limit at 60 inclusive, and unpushed
  // work alone is enough. The third has idled 600 minutes but holds no work; the fourth has work,
  // but no graph row has its id.
  in.stranded = SourceRead::read(Json::array({tree(0, 3, 60, "ab12-c3d4"), tree(0, 3, 59, "ab12-c3d4"),
                                              tree(0, 0, 600, "ab12-c3d4"), tree(2, 0, 90, "ffff-0000")}));
  q::ScopeGate gate(in.scope);
  const auto rows = q::stranded_tree_rows(in, q::build_indexes(in), gate);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], tree(0, 3, 60, "ab12-c3d4"));
}

TEST(QueueRows, ClaimsWhoseHolderIsDeadAreStale) {
  auto in = rows_read();
  in.claims = SourceRead::read(Json::parse(R"([{"key":"node:a","holder":"claude:s1","state":"stale"},
                                               {"key":"lane:x","holder":"claude:s1","state":"stale"},
                                               {"key":"node:b","holder":"claude:s2","state":"stale"}])"));
  jiv::truth_record::TruthProbe gone;
  gone.state = "gone";
  // Activity is keyed by the part of the holder after the colon. s2 has no entry, so node:b stays
  // out although its claim also says "stale": the state alone does not prove the holder dead.
  in.holder_activity = {{"s1", gone}};
  q::ScopeGate fleet(in.scope);
  const auto rows = q::stale_claim_rows(in, fleet);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].dump(), R"({"key":"node:a","holder":"claude:s1","state":"stale"})");
  EXPECT_EQ(rows[1]["key"], "lane:x");
  in.scope = std::set<std::string>{"a"};
  q::ScopeGate team(in.scope);
  // lane:x names no node, so on a team board it cannot be matched to the scope and is counted as
  // unattributed.
  EXPECT_EQ(q::stale_claim_rows(in, team).size(), 1u);
  EXPECT_EQ(team.unattributed(), std::vector<std::string>{"stale_claim"});
}

TEST(QueueRows, TheSideQueues) {
  auto in = rows_read();
  in.lane = SourceRead::read(Json::parse(R"([
      {"text":"open","node":null,"parked":null,"done":false,"line":1},
      {"text":"stamped","node":"ab12","parked":null,"done":false,"line":2},
      {"text":"parked","node":null,"parked":"why","done":false,"line":3},
      {"text":"done parked","node":null,"parked":"why","done":true,"line":4},
      {"text":"done","node":null,"parked":null,"done":true,"line":5}])"));
  const auto lane = q::operator_lane_rows(in);
  // A line already stamped with a node is left out as well, and the surviving row keeps just its
  // text and line.
  EXPECT_EQ(Json(lane.rows).dump(), R"([{"text":"open","line":1}])");
  EXPECT_EQ(lane.parked, 2u);

  Json by = Json::object();
  // Two projects with 5 and eight with 1 make the total of 18. Eight projects get a row each and
  // the last two fold into one `elided_projects` row, hence nine rows.
  for (int i = 0; i < 10; ++i) by["p" + std::to_string(i)] = i < 2 ? 5 : 1;
  in.outstanding = SourceRead::read(Json{{"captures", {{"by_project", by}, {"total", 18}}},
                                         {"carveouts", {{"by_kind", Json::object()}, {"total", 4}}}});
  const auto [captures, capture_total] = q::capture_rows(in);
  ASSERT_EQ(captures.size(), 9u);
  EXPECT_EQ(captures[0].dump(), R"({"project":"p0","n":5})");
  EXPECT_EQ(captures[2].dump(), R"({"project":"p2","n":1})");
  EXPECT_EQ(captures[8].dump(), R"({"elided_projects":2})");
  EXPECT_EQ(capture_total, 18u);
  const auto [carveouts, carveout_total] = q::carveout_rows(in);
  EXPECT_TRUE(carveouts.empty());
  // The total is taken from the leg, not summed from the kinds, so it is 4 even with no rows.
  EXPECT_EQ(carveout_total, 4u);

  // The root is /work/repo. t2's path shares its leading text but not the whole component, so it
  // counts as elsewhere; t3 has no cwd and is kept.
  in.fleet_tasks = SourceRead::read(Json::parse(R"([{"id":"t1","cwd":"/work/repo/sub"},{"id":"t2","cwd":"/work/repo2"},
                                                    {"id":"t3"}])"));
  const auto [tasks, elsewhere] = q::fleet_task_rows(in);
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[1]["id"], "t3");
  EXPECT_EQ(elsewhere, 1u);

  in.needs = SourceRead::read(Json::parse(R"([{"kind":"operator_question","name":"n","node":null},
                                              {"kind":"unreachable","name":"w","node":null}])"));
  in.scope = std::set<std::string>{"a"};
  q::ScopeGate team(in.scope);
  const auto unreachable = q::unreachable_worker_rows(in, team);
  ASSERT_EQ(unreachable.size(), 1u);
  EXPECT_EQ(unreachable[0]["kind"], "unreachable");
  // A worker without a node passes the team gate and is not recorded as unattributed.
  EXPECT_TRUE(team.unattributed().empty());
  EXPECT_TRUE(q::verdict_rows_from(Json::object()).empty());
}

TEST(QueueRows, StalledHoldersAndSiblingDrivers) {
  auto in = rows_read();
  // s1 is idle and holds both a and b, but b is done, so only a is stalled.
  in.claims = SourceRead::read(Json::parse(R"([{"key":"node:a","holder":"claude:s1","state":"live"},
                                               {"key":"node:b","holder":"claude:s1","state":"live"},
                                               {"key":"node:n2","holder":"claude:s2","state":"live"}])"));
  jiv::truth_record::TruthProbe silent, working;
  silent.state = "idle";
  working.state = "working";
  working.reachability = "reachable";
  in.holder_activity = {{"s1", silent}, {"s2", working}};
  in.claimed_nodes = SourceRead::read(Json::parse(R"([{"id":"a","priority":"p1","status":"in_progress","title":"A"},
                                                      {"id":"b","priority":"p1","status":"done"}])"));
  const auto ix = q::build_indexes(in);
  q::ScopeGate gate(in.scope);
  const auto stalled = q::stalled_holder_rows(in, ix, gate);
  ASSERT_EQ(stalled.size(), 1u);
  EXPECT_EQ(stalled[0].dump(),
            R"({"id":"a","priority":"p1","title":"A","holder":"claude:s1","worker":"s1","claim_state":"live"})");

  // Two nodes on one PR: the driven one keeps the other out of undriven_pr.
  in.pr_nodes = SourceRead::read(Json::parse(R"([{"id":"n1","priority":"p1","status":"open","pr_number":10}])"));
  // n2 appears in the graph but not in `pr_nodes`. Its working holder s2 is what marks PR 10 as
  // driven and so keeps n1 out.
  in.graph_rows = std::vector<Json>{Json::parse(R"({"id":"n1","priority":"p1","status":"open","pr_number":10})"),
                                    Json::parse(R"({"id":"n2","priority":"p1","status":"open","pr_number":10})")};
  const auto ix2 = q::build_indexes(in);
  q::ScopeGate g2(in.scope);
  EXPECT_TRUE(q::undriven_pr_rows(in, ix2, {}, g2).empty());
  in.holder_activity.erase("s2");
  // With the claim and the activity of s2 both gone, nothing drives PR 10 and n1 returns.
  in.claims = SourceRead::read(Json::array());
  const auto ix3 = q::build_indexes(in);
  q::ScopeGate g3(in.scope);
  EXPECT_EQ(q::undriven_pr_rows(in, ix3, {}, g3).size(), 1u);
}
