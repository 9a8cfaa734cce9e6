/*
 * Runs drain against a small graph and journal with launches faked, then checks its three outputs
 * side by side: the report, the journal events and the stored epic row. DrainWorld supplies the
 * fake launch, the room and the readers for rows and events, while the free helpers build rows,
 * arguments and launch failures and flatten a report for comparison. A test fixes rows, room and
 * failures before it calls drain, because the hooks and the fake read them during the walk. Some
 * tests also delete the journal's folder first, so that earlier events do not count.
 */
#include "backlog/advance/drain.h"

#include <gtest/gtest.h>

#include "backlog/advance/caps.h"
#include "backlog/advance/testing/world.h"
#include "backlog/advance_base/testing/seams.h"
#include "backlog/dispatch/testing/seams.h"
#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"
#include "graph/store/graph_store.h"
#include "graph/store/testing/graph_test_util.h"
#include "journal/event_store/query.h"

namespace jiv::backlog::advance_verb::drain_test {
namespace {

namespace t = jiv::testing;
namespace fs = std::filesystem;
namespace at = advance::testing;
namespace dt = advance_dispatch::testing;
using SpawnAnswer = Result<advance_dispatch::Spawned, advance::SpawnFailure>;

// One drain's world: a graph, the journal, project "app" mapped to a root, and
// a launch answered per node by the test.
struct DrainWorld : testing::World {
  // A node without an entry launches successfully, so a test lists just the refusals it wants.
  std::map<std::string, advance::SpawnFailure> failures;  // node id -> its launch failure
  std::vector<std::string> launched;
  // The fake releases the request's claim before it answers, whether the answer is a success or a
  // failure, since no real session exists to own it. The lambda captures this, so a DrainWorld has
  // to stay at the address where it was built.
  dt::SpawnScope spawn{[this](const advance_dispatch::SpawnRequest& req) -> SpawnAnswer {
    (void)claim_store::release(req.claim_key, req.claim_holder, std::nullopt, std::nullopt);
    // Noted before the failure lookup, so a refused launch counts as an attempt too: the epic walk
    // expects ab-c002 and ab-c005 in this list although both fail.
    launched.push_back(req.node_id);
    if (auto f = failures.find(req.node_id); f != failures.end()) return Err(f->second);
    // Dropping three characters turns ab-c001 into c001, which gives the short id sc001 that the
    // report check expects.
    return advance_dispatch::Spawned{"s" + req.node_id.substr(3), Json{{"note", {"on " + req.node_id}}}};
  }};
  // Ten places are more than any test here has children, so capacity does not interfere unless a
  // test replaces this value.
  Budget room{std::nullopt, 10, {}, {}};
  // The hook returns room as it stands when drain asks, so a test can change w.room between two
  // drains and keep the same hooks. The lease hook is left empty, and the walk then goes on
  // without that check.
  DrainHooks hooks{{}, [this] { return room; }};

  static Json child(const std::string& id, const std::string& parent, const std::optional<std::string>& project) {
    Json row{{"id", id}, {"title", "child " + id}, {"status", "ready"}, {"parent", parent},
             {"created_at", time_text::rfc3339_seconds(time_text::now())}};
    // An absent project leaves the key out instead of storing null; the no-project skip is tested
    // with such a row.
    if (project) row["project"] = *project;
    return row;
  }
  std::vector<Json> events(const std::string& type) const {
    std::vector<Json> out;
    // The query names no types and the filter is applied below; a failed query gives an empty
    // list, just like a journal without matching events.
    auto rows = event_store::query_events(journal, event_store::EventQuery::of_types({}));
    if (rows)
      for (const auto& r : *rows)
        if (r.type == type) out.push_back(Json::parse(r.line)["data"]);
    return out;
  }
  Json stored(const std::string& id) const {
    auto all = rows();
    for (const auto& r : *all)
      if (r["id"] == id) return r;
    // A null answer means that no row has this id.
    return nullptr;
  }
};

Args epic_args(const std::string& id) {
  Args a;
  a.epic = id;
  return a;
}

std::vector<std::string> reasons_of(const Json& report) {
  std::vector<std::string> out;
  // Joins each child into one string such as ab-c002:skipped:capacity-refused, with "-" for a null
  // reason, so that a single vector comparison covers order, decision and reason.
  for (const auto& c : report["children"])
    out.push_back(c["node_id"].get<std::string>() + ":" + c["decision"].get<std::string>() + ":" +
                  (c["reason"].is_string() ? c["reason"].get<std::string>() : "-"));
  return out;
}

advance::SpawnFailure gate_failure(std::int32_t code, const std::string& detail) {
  advance::SpawnFailure f;
  f.exit_code = code;
  f.detail = detail;
  // Only code 78 is classed as slot_queue. In the epic walk below the drain goes on after the 78
  // of ab-c002 but stops after the 84 of ab-c005.
  f.cls = code == 78 ? advance::SpawnFailure::Class::slot_queue : advance::SpawnFailure::Class::other;
  return f;
}

// The graph holds exactly `fresh` afterwards.
void replace_rows(std::vector<Json> fresh) {
  graph_store::Rows rows(fresh.begin(), fresh.end());
  graph_store::apply_defaults(rows, false);
  graph_store::MutationStep step = [&](graph_store::Rows& stored) -> Result<graph_store::StepAnswer, graph_store::StoreError> {
    // The step ignores what was stored and overwrites it, so rows left by an earlier case cannot
    // leak into the next one.
    stored = rows;
    return graph_store::StepAnswer::write;
  };
  auto out = graph_store::mutate_rows(graph_test::graph(), std::chrono::seconds(10), std::nullopt, nullptr, step);
  // A failed ASSERT leaves this helper but not the calling test, which carries on with the failure
  // recorded.
  ASSERT_TRUE(out) << out.error().message();
}

Json epic_row(const std::string& id) { return Json{{"id", id}, {"title", "epic"}, {"status", "ready"}}; }

// The six children cover one outcome each: ab-c001 launches, ab-c002 is refused but lets the walk
// go on, ab-c003 has no project, ab-c004 names a project without a root, and ab-c005 meets the
// refusal that stops the walk. ab-c006 then inherits that reason without a launch attempt, so it
// is in the report but not in launched.
TEST(Drain, AnEpicWalkSwitchesTheMissionOnAndStopsAtTheFirstStoppingRefusal) {
  DrainWorld w;
  w.failures["ab-c002"] = gate_failure(78, "spawn-gate: slot queue");
  w.failures["ab-c005"] = gate_failure(84, "spawn-gate: fleet full");
  jiv::graph_test::seed({epic_row("ab-e0001"), DrainWorld::child("ab-c001", "ab-e0001", "app"),
                         DrainWorld::child("ab-c002", "ab-e0001", "app"),
                         DrainWorld::child("ab-c003", "ab-e0001", std::nullopt),
                         DrainWorld::child("ab-c004", "ab-e0001", "elsewhere"),
                         DrainWorld::child("ab-c005", "ab-e0001", "app"),
                         DrainWorld::child("ab-c006", "ab-e0001", "app")});
  auto report = drain(epic_args("ab-e0001"), w.hooks);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ((*report)["epic_id"], "ab-e0001");
  EXPECT_TRUE((*report)["error"].is_null());
  EXPECT_EQ((*report)["activated"], true);
  EXPECT_EQ((*report)["deactivated"], false);
  EXPECT_EQ((*report)["all_done"], false);
  EXPECT_EQ((*report)["dispatched"], Json::array({"ab-c001"}));
  EXPECT_EQ(reasons_of(*report),
            (std::vector<std::string>{"ab-c001:dispatched:-", "ab-c002:skipped:capacity-refused",
                                      "ab-c003:skipped:no-project", "ab-c004:skipped:unmapped-project",
                                      "ab-c005:skipped:state-root-ungranted", "ab-c006:skipped:state-root-ungranted"}));
  EXPECT_EQ(w.launched, (std::vector<std::string>{"ab-c001", "ab-c002", "ab-c005"})) << "nothing after the stop";
  const Json& children = (*report)["children"];
  // Comparing the dumped text also fixes the key order and the explicit nulls, which a comparison
  // by field would let slip.
  EXPECT_EQ(children[0].dump(), R"({"node_id":"ab-c001","decision":"dispatched","reason":null,"detail":null,)"
                                R"("short_id":"sc001","substrate":null,"notes":["on ab-c001"]})");
  EXPECT_EQ(children[3]["detail"], "elsewhere");
  EXPECT_EQ(children[5].dump(), R"({"node_id":"ab-c006","decision":"skipped","reason":"state-root-ungranted",)"
                                R"("detail":null,"short_id":null,"substrate":null,"notes":[]})");
  EXPECT_EQ(w.stored("ab-e0001")["mission_active"], true);
  EXPECT_EQ(w.events("mission_activated"), (std::vector<Json>{Json{{"epic_id", "ab-e0001"}}}));
  auto skips = w.events("advance_skipped");
  std::vector<std::string> drain_skips;
  for (const auto& e : skips)
    if (!e.contains("exit_code")) drain_skips.push_back(e.dump());  // converge's own refusals carry the code
  // The skip of ab-c006 carries attempted false, which tells an inherited stop from the refusal
  // that ab-c005 met itself.
  EXPECT_EQ(drain_skips,
            (std::vector<std::string>{
                R"({"reason":"no-project","node_id":"ab-c003","mission":"ab-e0001","detail":""})",
                R"({"reason":"unmapped-project","node_id":"ab-c004","mission":"ab-e0001","detail":"elsewhere"})",
                R"({"reason":"state-root-ungranted","node_id":"ab-c006","mission":"ab-e0001","attempted":false})"}));
  EXPECT_EQ(w.events("advance_dispatched")[0]["mission"], "ab-e0001");
  EXPECT_EQ(w.events("advance_dispatched")[0]["cross_project"], true);

  // The switch already on: no second activation, yet the walk is reported.
  w.failures.clear();
  auto again = drain(epic_args("ab-e000"), w.hooks);  // a unique short id names the epic
  ASSERT_TRUE(again) << again.error();
  // The report says activated whenever the switch is on after the walk began, even if this drain
  // did not flip it; the event count staying at 1 shows that nothing was written again.
  EXPECT_EQ((*again)["activated"], true);
  EXPECT_EQ(w.events("mission_activated").size(), 1u);
}

// Each case ends before any launch, and the combined flags pin the order of the checks. A missing
// container wins over --stop, --stop wins over disabled auto-continue, and disabled auto-continue
// wins over completion.
TEST(Drain, EarlyOutcomes) {
  struct Case {
    std::string name;
    std::vector<Json> rows;
    Args args;
    bool auto_continue;
    std::string report;
    std::vector<std::string> events;  // "type data" of the drain's own events
    // Null stands for an epic row without the mission_active key, which is what switching off
    // leaves behind; a stored false would fail the comparison.
    Json mission_after;
  };
  auto args = [](const std::string& epic, std::function<void(Args&)> set = {}) {
    Args a = epic_args(epic);
    if (set) set(a);
    return a;
  };
  Json active = epic_row("ab-e0001");
  active["mission_active"] = true;
  Json done = DrainWorld::child("ab-c001", "ab-e0001", "app");
  done["status"] = "done";
  done["completed_at"] = "2026-01-01T00:00:00Z";
  // The child used with this epic is still ready, so completion can come from the epic's own
  // completed_at alone, and the event says epic_closed true.
  Json closed_epic = epic_row("ab-e0001");
  closed_epic["completed_at"] = "2026-01-02T00:00:00Z";
  closed_epic["mission_active"] = true;
  const Json open_child = DrainWorld::child("ab-c001", "ab-e0001", "app");
  // Shared tail of the reports that end in an error. It starts with a comma because each case
  // writes epic_id and error in front of it.
  const std::string early = R"(,"activated":false,"deactivated":false,"all_done":false,"dispatched":[],"children":[]})";
  for (const Case& c : std::vector<Case>{
           {"an unknown epic", {epic_row("ab-e0001"), open_child}, args("ab-f000"), true,
            R"({"epic_id":"ab-f000","error":"no-such-node")" + early, {}, nullptr},
           {"an ambiguous short id", {epic_row("ab-e0001"), epic_row("ab-e0002"), open_child}, args("ab-e000"), true,
            R"({"epic_id":"ab-e000","error":"no-such-node")" + early, {}, nullptr},
           {"no descendants, even with --stop", {active}, args("ab-e0001", [](Args& a) { a.stop = true; }), true,
            R"({"epic_id":"ab-e0001","error":"not-a-container")" + early, {}, true},
           {"--stop with the switch off, and auto-continue off",
            {epic_row("ab-e0001"), open_child}, args("ab-e0001", [](Args& a) { a.stop = true; }), false,
            R"({"epic_id":"ab-e0001","error":null,"activated":false,"deactivated":true,"all_done":false,)"
            R"("dispatched":[],"children":[]})",
            {R"(mission_deactivated {"epic_id":"ab-e0001","reason":"stop"})"}, nullptr},
           {"auto-continue off leaves a complete epic alone", {active, done}, args("ab-e0001"), false,
            R"({"epic_id":"ab-e0001","error":"disabled")" + early,
            {R"(advance_skipped {"reason":"disabled","mission":"ab-e0001","rank":"env"})"}, true},
           {"complete through its children, also under --continuation", {active, done},
            args("ab-e0001", [](Args& a) { a.continuation = true; }), true,
            R"({"epic_id":"ab-e0001","error":null,"activated":false,"deactivated":true,"all_done":true,)"
            R"("dispatched":[],"children":[]})",
            {R"(mission_deactivated {"epic_id":"ab-e0001","reason":"complete","epic_closed":false})"}, nullptr},
           {"complete through its own close", {closed_epic, open_child}, args("ab-e0001"), true,
            R"({"epic_id":"ab-e0001","error":null,"activated":false,"deactivated":true,"all_done":true,)"
            R"("dispatched":[],"children":[]})",
            {R"(mission_deactivated {"epic_id":"ab-e0001","reason":"complete","epic_closed":true})"}, nullptr},
           {"--continuation with the switch off", {epic_row("ab-e0001"), open_child},
            args("ab-e0001", [](Args& a) { a.continuation = true; }), true,
            R"({"epic_id":"ab-e0001","error":null,"activated":false,"deactivated":true,"all_done":false,)"
            R"("dispatched":[],"children":[]})",
            {}, nullptr},
           {"--max 0 walks nothing", {epic_row("ab-e0001"), open_child}, args("ab-e0001", [](Args& a) { a.max = 0; }),
            true,
            R"({"epic_id":"ab-e0001","error":null,"activated":true,"deactivated":false,"all_done":false,)"
            R"("dispatched":[],"children":[]})",
            {R"(mission_activated {"epic_id":"ab-e0001"})"}, true},
       }) {
    SCOPED_TRACE(c.name);
    DrainWorld w;
    // Set per case and undone at the end of the loop body, so one case's switch does not reach the
    // next.
    t::EnvScope ac("JIV_AUTO_CONTINUE", c.auto_continue ? "1" : "0");
    fs::remove_all(w.journal.parent_path());
    replace_rows(c.rows);
    auto report = drain(c.args, w.hooks);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->dump(), c.report);
    std::vector<std::string> got;
    // Events are collected type by type in this fixed order, not in journal order, so a case with
    // several types has to list them the same way.
    for (const char* type : {"mission_activated", "mission_deactivated", "advance_skipped"})
      for (const auto& e : w.events(type)) got.push_back(std::string(type) + " " + e.dump());
    EXPECT_EQ(got, c.events);
    Json row = w.stored("ab-e0001");
    EXPECT_EQ(row.contains("mission_active") ? row["mission_active"] : Json(nullptr), c.mission_after);
    EXPECT_TRUE(w.launched.empty());
  }
}

// The limits differ in what happens to the remaining nodes. --max 2 ends the walk, so ab-c003 is
// missing from the report, while exhausted room or a lost lease still reports every later node as
// skipped.
TEST(Drain, WalkLimits) {
  struct Case {
    std::string name;
    std::function<void(Args&)> set;
    Budget room;
    std::function<bool()> keep_flight;
    std::vector<std::string> children, dispatched;
  };
  // Lives outside the table because the lease hook captures it by reference. The first call makes
  // it 1 and passes, the second makes it 2 and fails, so one node launches and the other two are
  // reported as flight-lost.
  int renewals = 0;
  for (const Case& c : std::vector<Case>{
           {"--max ends the walk after that many dispatches", [](Args& a) { a.max = 2; }, {std::nullopt, 10, {}, {}},
            {}, {"ab-c001:dispatched:-", "ab-c002:dispatched:-"}, {"ab-c001", "ab-c002"}},
           {"the fleet room caps every later node, and the walk goes on", {}, {std::nullopt, 1, {}, {}}, {},
            {"ab-c001:dispatched:-", "ab-c002:skipped:lane-cap", "ab-c003:skipped:lane-cap"}, {"ab-c001"}},
           {"an unknown vendor meets the tightest lane", {}, {"B", 10, {{"B", 2}}, {}}, {},
            {"ab-c001:dispatched:-", "ab-c002:dispatched:-", "ab-c003:skipped:lane-cap"}, {"ab-c001", "ab-c002"}},
           {"a lost lease dispatches nothing more",
            {}, {std::nullopt, 10, {}, {}}, [&] { return ++renewals < 2; },
            {"ab-c001:dispatched:-", "ab-c002:skipped:flight-lost", "ab-c003:skipped:flight-lost"}, {"ab-c001"}},
       }) {
    SCOPED_TRACE(c.name);
    DrainWorld w;
    // Restarts the count for this case, since the hook depends on how often it has been called.
    renewals = 0;
    fs::remove_all(w.journal.parent_path());
    replace_rows({epic_row("ab-e0001"), DrainWorld::child("ab-c001", "ab-e0001", "app"),
                  DrainWorld::child("ab-c002", "ab-e0001", "app"), DrainWorld::child("ab-c003", "ab-e0001", "app")});
    Args a = epic_args("ab-e0001");
    if (c.set) c.set(a);
    w.room = c.room;
    w.hooks.keep_flight = c.keep_flight;
    auto report = drain(a, w.hooks);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(reasons_of(*report), c.children);
    EXPECT_EQ((*report)["dispatched"], Json(c.dispatched));
    EXPECT_EQ(w.launched, c.dispatched);
  }
  // This block writes no rows itself and walks the graph as it stands once the world is built.
  DrainWorld w;
  w.room = {std::nullopt, 1, {}, {}};
  auto report = drain(epic_args("ab-e0001"), w.hooks);
  ASSERT_TRUE(report);
  // One place minus the first dispatch leaves headroom 0, and the detail names the fleet as the
  // limit because the room lists no lanes.
  EXPECT_EQ((*report)["children"][1]["detail"], "app: lane=fleet headroom=0 (spawn gate)");
}

// Of the four rows just ab-c002 qualifies: ab-c001 has a parent, ab-c003 belongs to another
// project, and the epic row names no project. An empty parent string counts as no parent.
TEST(Drain, ALooseDrainWalksOnlyParentlessNodesOfItsProject) {
  DrainWorld w;
  replace_rows({epic_row("ab-e0001"), DrainWorld::child("ab-c001", "ab-e0001", "app"),
                DrainWorld::child("ab-c002", "", "app"), DrainWorld::child("ab-c003", "", "other")});
  Args a;
  a.loose = true;
  a.project = "app";
  // The tightest lane lowers the fleet room of a loose drain.
  w.room = {"B", 10, {{"B", 0}}, {}};
  auto capped = drain(a, w.hooks);
  ASSERT_TRUE(capped) << capped.error();
  EXPECT_EQ(reasons_of(*capped), (std::vector<std::string>{"ab-c002:skipped:lane-cap"}));
  w.room = {std::nullopt, 10, {}, {}};
  auto report = drain(a, w.hooks);
  ASSERT_TRUE(report) << report.error();
  // A loose drain has no epic, so the epic_id field carries the project name.
  EXPECT_EQ((*report)["epic_id"], "app");
  EXPECT_EQ((*report)["activated"], false);
  EXPECT_EQ(reasons_of(*report), (std::vector<std::string>{"ab-c002:dispatched:-"}));
  EXPECT_EQ(w.events("advance_dispatched").back()["cross_project"], false);
  // No mission is involved in a loose drain, so the epic that shares the graph must keep its row
  // without the switch.
  EXPECT_FALSE(w.stored("ab-e0001").contains("mission_active"));

  t::EnvScope off("JIV_AUTO_CONTINUE", "0");
  // The two drains above may have written skip events, so the journal is removed before the
  // emptiness check.
  fs::remove_all(w.journal.parent_path());
  auto disabled = drain(a, w.hooks);
  ASSERT_TRUE(disabled);
  EXPECT_EQ((*disabled)["error"], "disabled");
  EXPECT_TRUE(w.events("advance_skipped").empty()) << "a loose drain journals nothing when disabled";
}

}  // namespace
}  // namespace jiv::backlog::advance_verb::drain_test
