/*
 * Checks the board document that build_board makes, together with the scope gate and holder_token.
 * The board tests start from all_read(), where each source was read, then fill or spoil a few
 * fields and look up the affected queue with queue_named(). Many names, notes and warnings are
 * compared as exact text and in order, so a change of wording or order in the document shows up
 * here. build_board takes its inputs by const reference, so a test can build a board, change one
 * field and build again.
 */
#include "board/queues/board.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "board/queues/testing/inputs.h"

namespace q = jiv::org_board::queues;
using jiv::json_text::Json;
using jiv::org_board::SourceRead;

namespace {

// The order matters as well as the names: the first test compares this list element by element
// with the queues in the document. A team board adds its out_of_scope queue after these, at index
// 16.
const char* const kQueueNames[] = {
    "operator_lane",  "undispatched",      "unplanned",  "stalled_holder",   "unheld_progress", "blocked_child",
    "undriven_pr",    "stranded_tree",     "mergeable_pr", "stale_claim",    "operator_question", "fleet_task",
    "carveout_pending", "capture_pending", "failed_verdict", "unreachable_worker",
};

// Every source read, with values of the types the queues expect.
q::BoardInputs all_read() { return q::testing::all_read(Json{{"verdicts", Json::array()}}); }

// The result points into doc, so the document must outlive it. A missing name records a failure
// and returns a static null, which gives the reference something valid to point at after the
// function returns.
const Json& queue_named(const Json& doc, const std::string& name) {
  for (const auto& q : doc["queues"])
    if (q["name"] == name) return q;
  static const Json none;
  ADD_FAILURE() << "no queue " << name;
  return none;
}

std::vector<std::string> names_of(const Json& doc) {
  std::vector<std::string> out;
  for (const auto& q : doc["queues"]) out.push_back(q["name"].get<std::string>());
  return out;
}

}  // namespace

TEST(BuildBoard, AFleetBoardOfReadSourcesHasSixteenQueuesAndExitsZero) {
  auto in = all_read();
  in.warnings = {"from the read"};
  const Json doc = q::build_board(in);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"actionable", "unreadable", "over_budget", "queues", "warnings",
                                            "exit_code"}));
  EXPECT_EQ(names_of(doc), std::vector<std::string>(std::begin(kQueueNames), std::end(kQueueNames)));
  EXPECT_EQ(doc["exit_code"], 0);
  EXPECT_EQ(doc["unreadable"], 0);
  EXPECT_EQ(doc["over_budget"], 0);
  EXPECT_EQ(doc["warnings"], Json::array({"from the read"}));
  const Json& lane = queue_named(doc, "operator_lane");
  EXPECT_TRUE(lane["actionable"].get<bool>());
  EXPECT_EQ(lane["count"], 0);
  // rfind with position 0 can match only at the very start, so this is a prefix test that leaves
  // the rest of the path open.
  EXPECT_EQ(lane["source"].get<std::string>().rfind("cat /", 0), 0u) << lane["source"];
  EXPECT_EQ(queue_named(doc, "undispatched")["source"],
            "jiv backlog undispatched --json + jiv agents claim list -J --include-stale --prefix node:");
  EXPECT_EQ(queue_named(doc, "failed_verdict")["verb"], "jiv inbox outstanding");
  // Report-only until the configuration lets the lead merge.
  EXPECT_FALSE(queue_named(doc, "mergeable_pr")["actionable"].get<bool>());
  EXPECT_NE(queue_named(doc, "mergeable_pr")["note"], "");
  in.autonomous_merge = true;
  const Json merging = q::build_board(in);
  EXPECT_TRUE(queue_named(merging, "mergeable_pr")["actionable"].get<bool>());
  EXPECT_EQ(queue_named(merging, "mergeable_pr")["note"], "");
}

// A scope alone narrows the board but adds no queue; the seventeenth appears once manifest_scope
// gives it a name to show.
TEST(BuildBoard, ATeamBoardShowsItsOutOfScopeQueueOnlyWithAManifestScope) {
  auto in = all_read();
  in.scope = std::set<std::string>{"n1"};
  const Json unnamed = q::build_board(in);
  EXPECT_EQ(unnamed["queues"].size(), 16u);
  const Json& lane = queue_named(unnamed, "operator_lane");
  EXPECT_FALSE(lane["actionable"].get<bool>());
  EXPECT_TRUE(lane["note"].get<std::string>().ends_with("cannot attribute them to its subtree")) << lane["note"];

  in.manifest_scope = "alpha";
  const Json named = q::build_board(in);
  // ASSERT rather than EXPECT, because index 16 is read next and must not be touched on a shorter
  // list.
  ASSERT_EQ(named["queues"].size(), 17u);
  const Json& out = named["queues"][16];
  EXPECT_EQ(out["name"], "out_of_scope");
  EXPECT_EQ(out["source"], "lead manifest scope alpha");
  EXPECT_EQ(out["note"], "report-only: outside team scope alpha");
  EXPECT_EQ(out["status"], "ok");
  EXPECT_EQ(out["count"], 0);
  EXPECT_EQ(named["exit_code"], 0);
}

// An unread source must give a null count and no rows, since a 0 would read as "no work".
// exit_code becomes 1 even when the spoiled queue is report-only, while the floor warning names
// actionable queues alone.
TEST(BuildBoard, UnreadSourcesMakeTheirQueuesUncountedAndTheCountAFloor) {
  struct Case {
    const char* what;
    std::function<void(q::BoardInputs&)> spoil;
    std::vector<std::pair<std::string, std::string>> status;  // queue -> status it must show
    std::string error_of_first;                               // the error of the first queue in `status`
    std::string floor;                          // the floor warning's names, "" for none
  };
  const Case cases[] = {
      {"a report-only queue is unreadable but names no floor",
       [](auto& in) { in.fleet_tasks = SourceRead::failed("journal gone"); },
       {{"fleet_task", "unreadable"}},
       "journal gone",
       ""},
      // Two failing parts, one cut by the budget: the first part's reason; cut only when every failing part is.
      {"two failing parts of a joined read",
       [](auto& in) {
         // The second argument marks the read as cut by the budget. "worked" failed without being
         // cut, which is enough to make the queue unreadable although the text it shows is that of
         // a cut read.
         in.ready = SourceRead::failed("not-read: board budget exhausted after truth probe", true);
         in.worked = SourceRead::failed("worked rows broke");
       },
       {{"unplanned", "unreadable"}},
       "not-read: board budget exhausted after truth probe",
       "unplanned"},
      {"undispatched is cut when either part is",
       [](auto& in) {
         // The error comes from the first part and the status from the second: undispatched_rows
         // failed outright, yet the cut claims read makes the queue over_budget. Claims feed five
         // more queues, hence the six names in the floor warning.
         in.undispatched_rows = SourceRead::failed("undispatched broke");
         in.claims = SourceRead::failed("not-read: board budget exhausted before any source", true);
       },
       {{"undispatched", "over_budget"}, {"stale_claim", "over_budget"}, {"stalled_holder", "over_budget"}},
       "undispatched broke",
       "stale_claim, stalled_holder, undispatched, undriven_pr, unheld_progress, unplanned"},
      {"no graph, never budget-cut",
       [](auto& in) { in.graph_rows.reset(); },
       {{"unheld_progress", "unreadable"}, {"stranded_tree", "unreadable"}},
       "graph unreadable",
       "unheld_progress"},
      {"the holder activity",
       [](auto& in) {
         // The holder activity is no SourceRead: its error and its cut flag are separate fields,
         // so both are set here to describe a read the budget cut.
         in.holder_activity_error = "truth probe: cut";
         in.holder_activity_over_budget = true;
       },
       {{"stale_claim", "over_budget"}, {"unplanned", "over_budget"}},
       "truth probe: cut",
       "stale_claim, stalled_holder, undriven_pr, unheld_progress, unplanned"},
  };
  for (const auto& c : cases) {
    auto in = all_read();
    c.spoil(in);
    const Json doc = q::build_board(in);
    EXPECT_EQ(doc["exit_code"], 1) << c.what;
    for (const auto& [name, status] : c.status) {
      const Json& qu = queue_named(doc, name);
      EXPECT_EQ(qu["status"], status) << c.what << ": " << name;
      EXPECT_TRUE(qu["count"].is_null()) << c.what << ": " << name;
      EXPECT_TRUE(qu["rows"].empty()) << c.what << ": " << name;
    }
    EXPECT_EQ(queue_named(doc, c.status.front().first)["error"], c.error_of_first) << c.what;
    std::string floor;
    for (const auto& w : doc["warnings"])
      if (w.get<std::string>().starts_with("actionable is a floor: ")) floor = w.get<std::string>();
    if (c.floor.empty()) {
      EXPECT_EQ(floor, "") << c.what;
    } else {
      // The number of names is the commas plus one: "unplanned" has no comma and gives 1, the list
      // of six has five and gives 6.
      const auto n = std::count(c.floor.begin(), c.floor.end(), ',') + 1;
      EXPECT_EQ(floor, "actionable is a floor: " + std::to_string(n) + " actionable queue(s) unreadable and uncounted (" +
                           c.floor + ")")
          << c.what;
      EXPECT_EQ(doc["warnings"].back(), floor) << c.what << ": the floor warning comes last";
    }
  }
  // The reason of the first failing part, in the queue's order of parts.
  auto in = all_read();
  in.drivers = SourceRead::failed("registry unreadable: x");
  in.claimed_nodes = SourceRead::failed("claimed broke");
  // The board is a temporary that lives until the end of this statement, so the reference from
  // queue_named can be used here but could not be kept.
  EXPECT_EQ(queue_named(q::build_board(in), "stalled_holder")["error"], "claimed broke");
}

TEST(BuildBoard, TheWarningsOfTheOutstandingReadAndTheHolderActivity) {
  auto in = all_read();
  in.outstanding = SourceRead::read(Json{{"roots", {{"carveouts", {{"root", "/srv/r"}}}}}});
  // tok-b holds two claims behind different prefixes and is listed once. tok-a has a live claim on
  // a p1 node and is listed, while tok-c, live on a p2 node, is not. tok-m has an activity entry,
  // and node:n has no holder to name. That leaves tok-a and tok-b, the 2 in the warning.
  in.claims = SourceRead::read(Json::array({
      {{"key", "node:a"}, {"holder", "pid:tok-b"}, {"state", "stale"}},
      {{"key", "node:urgent"}, {"holder", "tok-a"}, {"state", "live"}},
      {{"key", "node:calm"}, {"holder", "tok-c"}, {"state", "live"}},
      {{"key", "node:a2"}, {"holder", "x:tok-b"}, {"state", "corrupted"}},
      {{"key", "node:m"}, {"holder", "tok-m"}, {"state", "stale"}},
      {{"key", "node:n"}, {"state", "stale"}},
  }));
  in.claimed_nodes = SourceRead::read(
      Json::array({{{"id", "urgent"}, {"priority", "p1"}}, {{"id", "calm"}, {"priority", "p2"}}}));
  // An entry with a default value is enough: being in the map is what counts as measured.
  in.holder_activity = {{"tok-m", {}}};
  const Json doc = q::build_board(in);
  EXPECT_EQ(doc["warnings"],
            Json::array({"holder_activity: 2 holder(s) unmeasured: tok-a, tok-b",
                         "the outstanding read carries no verdicts leg; the installed jiv Python is older than this "
                         "binary (jiv doctor update)"}));
  EXPECT_EQ(queue_named(doc, "carveout_pending")["note"], "report-only: the sweep is a human verb; root /srv/r");
  // An unread holder activity measures nobody, so it warns of nobody.
  in.holder_activity_error = "probe failed";
  EXPECT_FALSE(q::build_board(in)["warnings"][0].get<std::string>().starts_with("holder_activity"));
}

// The gate keeps a reference to the optional it is given, so "fleet" and "team" are named locals
// that outlive their gates. Without a scope even a row with a null node passes, and nothing is
// counted.
TEST(ScopeGate, KeepsTheTeamsRowsAndSetsAsideTheRest) {
  const std::optional<std::set<std::string>> fleet;
  q::ScopeGate open(fleet);
  EXPECT_TRUE(open.pass("undispatched", Json(nullptr), Json::object()));
  EXPECT_FALSE(q::unattributed_warning(open));

  const std::optional<std::set<std::string>> team = std::set<std::string>{"n1"};
  q::ScopeGate gate(team);
  // Three rows here and the two undispatched ones below make the 5 of the warning, which names
  // each queue once however many rows it lost.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(gate.pass("mergeable_pr", Json(), Json{{"number", i}}));
  // An id that is not a string counts as no node.
  EXPECT_FALSE(gate.pass("undispatched", Json(7), Json::object()));
  EXPECT_FALSE(gate.pass("undispatched", Json(), Json::object()));
  // A worker without a node is still a worker the lead cannot reach.
  EXPECT_TRUE(gate.pass("unreachable_worker", Json(), Json{{"kind", "x"}}));
  EXPECT_TRUE(gate.pass("undispatched", Json("n1"), Json::object()));
  EXPECT_FALSE(gate.pass("unplanned", Json("n2"), Json{{"title", "Two"}}));
  // A null title is left out of the row set aside, so the entry expected below has no "title" key.
  EXPECT_FALSE(gate.pass("stale_claim", Json("n3"), Json{{"title", nullptr}}));
  EXPECT_EQ(q::unattributed_warning(gate),
            "unattributed: 5 row(s) with no node binding dropped from this scoped board (mergeable_pr, undispatched)");
  EXPECT_EQ(Json(gate.out_of_scope()), Json::array({{{"queue", "unplanned"}, {"id", "n2"}, {"title", "Two"}},
                                                    {{"queue", "stale_claim"}, {"id", "n3"}}}));
}

// Only the first colon cuts: "pid:a:b" gives "a:b", with the second colon kept. A holder that is
// missing or not a string gives an empty token rather than a failure.
TEST(HolderToken, TheHolderAfterItsFirstColon) {
  const std::pair<Json, std::string> cases[] = {
      {{{"holder", "pid:a:b"}}, "a:b"}, {{{"holder", "plain"}}, "plain"}, {{{"holder", 4}}, ""},
      {Json::object(), ""},             {{{"holder", ":"}}, ""},
  };
  for (const auto& [claim, want] : cases) EXPECT_EQ(jiv::org_board::classify::holder_token(claim), want) << claim.dump();
}

TEST(BuildBoard, TheCountsAndNotesTheRowsGive) {
  for (const bool merge : {false, true}) {
    auto in = all_read();
    in.autonomous_merge = merge;
    in.prs = SourceRead::read(Json::parse(R"([{"number":1,"title":"a"},{"number":2,"title":"b"}])"));
    // PR 1 has a gate row that says ready and PR 2 has none, so the queue lists 2 rows but counts
    // 1.
    in.pr_gates = SourceRead::read(Json::parse(R"([{"number":1,"ready":true,"ready_blockers":[]}])"));
    in.lane = SourceRead::read(Json::parse(R"([{"text":"x","node":null,"parked":"why","done":true,"line":1}])"));
    // The task's cwd lies outside the repo root, so it appears only as the 1 in the note.
    in.fleet_tasks = SourceRead::read(Json::parse(R"([{"id":"t","cwd":"/elsewhere"}])"));
    const Json doc = q::build_board(in);
    const Json& m = queue_named(doc, "mergeable_pr");
    EXPECT_EQ(m["count"], 1);
    EXPECT_EQ(m["rows"].size(), 2u);
    EXPECT_EQ(m["actionable"], merge);
    // A report-only queue adds nothing to the total, so the ready PR counts here only when merging
    // is allowed.
    EXPECT_EQ(doc["actionable"], merge ? 1 : 0);
    EXPECT_NE(queue_named(doc, "operator_lane")["note"].get<std::string>().find(" 1 parked, reasons are in the file."),
              std::string::npos);
    EXPECT_EQ(queue_named(doc, "fleet_task")["note"],
              "report-only: a lane runs each row's command; the row closes when its condition clears or its node "
              "closes; 1 held for another repo");
  }
}
