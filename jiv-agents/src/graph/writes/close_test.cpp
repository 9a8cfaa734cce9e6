// The close of a node: completion fields, the parent cascade, re-parenting,
// the ledger roll-up, the reopen-precedence rules and the close mutation, on
// rows in memory and on a real store.

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "claims/store/claims.h"
#include "graph/model/settings.h"
#include "graph/store/testing/graph_test_util.h"
#include "graph/writes/close.h"
#include "registry/identity/session_ambient.h"

namespace close_test {

namespace wf = jiv::backlog::workflows;
namespace gs = jiv::graph_store;
using gs::Json;
using gs::Rows;

// The text must be a JSON array. Row order is kept, which the tests depend on where the order of
// results is checked.
Rows rows_of(const char* text) {
  Rows rows;
  for (auto& r : Json::parse(text)) rows.push_back(r);
  return rows;
}

// A missing id is recorded as a failure, and a shared null value stands in so that the returned
// reference is valid. Otherwise the reference points into the given rows.
const Json& row(const Rows& rows, const char* id) {
  const Json* r = gs::find_row(rows, id);
  EXPECT_NE(r, nullptr) << id;
  static const Json none;
  return r ? *r : none;
}

// ---- completion fields --------------------------------------------------------------

TEST(CompletionFields, ApplyMarksDoneAndClearsTheWorkFields) {
  // Both flag values run over the same fixture, since only merge_status may differ between them.
  for (bool merged : {false, true}) {
    Json r = Json::parse(R"({"id":"a","locked_by":"x","locked_at":"t","deferred_at":"t","deferred_reason":"r",
                             "deferred_kind":"k","queued_at":"t","queued_reason":"q","title":"T","status":"ready"})");
    wf::apply_completion_fields(r, merged);
    for (const char* k : {"locked_by", "locked_at", "deferred_at", "deferred_reason", "queued_at", "queued_reason"})
      EXPECT_TRUE(r[k].is_null()) << k;
    EXPECT_FALSE(r.contains("deferred_kind"));
    EXPECT_EQ(r["status"], "done");
    // The stamp is the current time, so only its type is checked.
    EXPECT_TRUE(r["completed_at"].is_string());
    // The fixture has no merge_status, so a plain close must not add one.
    EXPECT_EQ(r.contains("merge_status"), merged);
    // The note is left to the caller; the cascade, for one, writes its own.
    EXPECT_FALSE(r.contains("completion_note"));
    // Not an agent: no handle, and the actor is the user.
    EXPECT_EQ(r["closed_by"], Json::parse(R"({"session":null,"actor_kind":"user"})"));
    EXPECT_EQ(r["title"], "T");
  }
}

// Who closes, as a close outside any scope stamps it now.
Json closer_now() {
  // An empty row is enough, because closed_by does not depend on the row's content.
  Json r = Json::object();
  wf::apply_completion_fields(r, false);
  return r["closed_by"];
}

TEST(CompletionFields, AClosingScopeStampsEveryCloseWithTheActorOfItsFirst) {
  // The known session markers and harness variables are unset first, so that the session running
  // the tests cannot decide the ambient identity. One variable is then given a known value.
  std::map<std::string, std::optional<std::string>> vars;
  for (const auto& m : jiv::spawn_context::kSessionMarkers) vars[m.variable] = std::nullopt;
  vars["JIV_HARNESS_NAME"] = std::nullopt;
  vars["JIV_HARNESS_SESSION_ID"] = std::nullopt;
  vars["CLAUDE_CODE_SESSION_ID"] = "11111111-1111-4111-8111-111111111111";
  jiv::testing::EnvScope first(vars);
  // Taken outside any scope, this is the actor that the later closes are compared with.
  const Json a = closer_now();
  ASSERT_TRUE(a["session"].is_string()) << a.dump();
  Json closed_in_scope, closed_nested, closed_after_nested;
  Json b;
  {
    wf::OneClosingActor closing;
    // This first close inside the scope fixes its actor. It has to come before the variable
    // changes below, or the scope would resolve to the second identity.
    EXPECT_EQ(closer_now(), a);
    // The identity changes during the pass: the pass keeps the actor of its first close.
    jiv::testing::EnvScope second("CLAUDE_CODE_SESSION_ID", "22222222-2222-4222-8222-222222222222");
    closed_in_scope = closer_now();
    {
      // The inner scope has no actor yet, so its first close picks up the changed identity instead
      // of borrowing the outer scope's.
      wf::OneClosingActor inner;
      closed_nested = closer_now();
    }
    closed_after_nested = closer_now();
    {
      // A scope without a close resolves nothing, but its end must still put the outer scope back;
      // the close after it checks that.
      wf::OneClosingActor unused;
    }
    b = closer_now();
  }
  // The three closes made directly in the outer scope agree, although the variable changed and two
  // inner scopes came and went between them.
  EXPECT_EQ(closed_in_scope, a);
  EXPECT_EQ(closed_after_nested, a);
  EXPECT_EQ(b, a);
  // An inner scope resolves at its own first close; outside every scope each close resolves anew.
  ASSERT_TRUE(closed_nested["session"].is_string());
  // The nested close must differ, which also shows that the change of variable really changes the
  // identity.
  EXPECT_NE(closed_nested["session"], a["session"]);
  // The second variable scope has ended by now, so a fresh resolve finds the first identity again.
  EXPECT_EQ(closer_now(), a);
  jiv::testing::EnvScope third("CLAUDE_CODE_SESSION_ID", "22222222-2222-4222-8222-222222222222");
  // With no closing scope left, the change of variable takes effect at once. The whole closed_by
  // object is compared, not just the session.
  EXPECT_EQ(closer_now(), closed_nested);
}

TEST(CompletionFields, ClearUndoesTheClose) {
  // The stamps here are placeholders: clearing overwrites the fields without reading what they
  // held.
  Json r = Json::parse(R"({"id":"a","status":"done","completed_at":"t","completion_note":"n",
                           "reopen_warning":{"child":"c"},"closed_by":{"session":null}})");
  wf::clear_completion_fields(r, "wrong", "ready");
  // Null and absent are told apart on purpose: the completion fields stay as nulls, while
  // reopen_warning must be gone from the row.
  EXPECT_TRUE(r["completed_at"].is_null());
  EXPECT_TRUE(r["completion_note"].is_null());
  EXPECT_TRUE(r["reopened_at"].is_string());
  EXPECT_EQ(r["reopened_reason"], "wrong");
  EXPECT_FALSE(r.contains("reopen_warning"));
  EXPECT_TRUE(r["closed_by"].is_null());
  EXPECT_EQ(r["status"], "ready");
}

TEST(CompletionFields, AutoClosedNote) {
  const std::string unverified =
      "auto-closed: all children complete; own plan deliverables UNVERIFIED (plan_path set, no PR)";
  const std::string plain = "auto-closed: all children complete";
  // The rows vary the two inputs of the note. A plan with -1, 4.0 or "4" as its number has no
  // usable pull request, while 0 is accepted as one. Without a plan there is nothing to verify, so
  // false, null and a missing path give the plain note.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {R"({"plan_path":"p.md"})", unverified},
      {R"({"plan_path":"p.md","pr_number":-1})", unverified},
      {R"({"plan_path":"p.md","pr_number":4.0})", unverified},
      {R"({"plan_path":"p.md","pr_number":"4"})", unverified},
      {R"({"plan_path":"p.md","pr_number":0})", plain},
      {R"({"plan_path":""})", unverified},  // "" is truthy
      {R"({"plan_path":false})", plain},
      {R"({"plan_path":null})", plain},
      {R"({})", plain},
  };
  for (const auto& [text, note] : cases) EXPECT_EQ(wf::auto_closed_note(Json::parse(text)), note) << text;
}

// ---- reopen precedence ------------------------------------------------------------------

TEST(ReopenPrecedence, OverAMerge) {
  // Each case is a row, a merge time and whether the reopen wins.
  struct Case {
    const char* row;
    std::string merge;
    bool outranks;
  };
  // The first six rows have a readable reopen, which loses to an equal or later merge and wins
  // over a merge time that is unreadable or blank. Then "yesterday" cannot be parsed but still
  // wins, even with a merge given. A blank stamp, a number and a missing field record no reopen,
  // so they lose.
  const std::vector<Case> cases = {
      {R"({"reopened_at":"2026-01-02T00:00:00Z"})", "2026-01-01T00:00:00Z", true},
      {R"({"reopened_at":"2026-01-02T00:00:00Z"})", "2026-01-02T00:00:00Z", false},  // equal instants
      {R"({"reopened_at":"2026-01-02T01:00:00+01:00"})", "2026-01-02T00:00:00Z", false},  // offsets applied
      {R"({"reopened_at":"2026-01-02T00:00:00Z"})", "2026-01-03T00:00:00Z", false},
      {R"({"reopened_at":"2026-01-02T00:00:00Z"})", "not a time", true},
      {R"({"reopened_at":"2026-01-02T00:00:00Z"})", "  ", true},
      {R"({"reopened_at":"yesterday"})", "2026-01-03T00:00:00Z", true},
      {R"({"reopened_at":"  "})", "2026-01-03T00:00:00Z", false},
      {R"({"reopened_at":5})", "2026-01-03T00:00:00Z", false},
      {R"({})", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(wf::reopen_outranks_merge(Json::parse(c.row), c.merge), c.outranks) << c.row << " " << c.merge;
}

TEST(ReopenPrecedence, OverChildCloses) {
  const Json reopened = Json::parse(R"({"reopened_at":"2026-01-02T00:00:00Z"})");
  // Builds one child per entry; a null pointer makes a child with no completed_at at all.
  auto kids = [](std::vector<const char*> closes) {
    std::vector<Json> out;
    for (const char* c : closes) out.push_back(c ? Json{{"completed_at", c}} : Json::object());
    return out;
  };
  // With no children there is no close that could be later than the reopen.
  EXPECT_TRUE(wf::reopen_outranks_child_closes(reopened, {}));
  // The missing, unparseable and blank closes are passed over, and the one readable close is
  // earlier than the reopen.
  EXPECT_TRUE(wf::reopen_outranks_child_closes(reopened, kids({"2026-01-01T00:00:00Z", nullptr, "junk", " "})));
  // A close at the very instant of the reopen counts against it, and one such child is enough.
  EXPECT_FALSE(wf::reopen_outranks_child_closes(reopened, kids({"2026-01-01T00:00:00Z", "2026-01-02T00:00:00Z"})));
  EXPECT_FALSE(wf::reopen_outranks_child_closes(reopened, kids({"2026-01-03T00:00:00+00:00"})));
  // The reopen cannot be read, so it wins even though the child closed years after the other dates
  // used here.
  EXPECT_TRUE(wf::reopen_outranks_child_closes(Json::parse(R"({"reopened_at":"junk"})"), kids({"2030-01-01T00:00:00Z"})));
  // Without a reopen stamp the answer is false, however old the close.
  EXPECT_FALSE(wf::reopen_outranks_child_closes(Json::object(), kids({"2020-01-01T00:00:00Z"})));
}

// ---- cascade ----------------------------------------------------------------------------

TEST(Cascade, ClosesFinishedAncestorsNearestFirst) {
  // Here g holds p and s, and p holds n and d. The closed n lets p close, as the deferred d does
  // not hold it. Then g closes, because s was closed already and p has just been stamped.
  Rows rows = rows_of(R"([
    {"id":"g","title":"G","plan_path":"g.md","pr_number":3,"mission_active":true},
    {"id":"p","parent":"g","title":"P","plan_path":"p.md","mission_active":true,"reopen_warning":{"child":"n"}},
    {"id":"n","parent":"p","title":"N","completed_at":"2026-01-01T00:00:00Z"},
    {"id":"d","parent":"p","title":"deferred sibling","deferred_at":"2026-01-01T00:00:00Z"},
    {"id":"s","parent":"g","title":"closed sibling","completed_at":"2026-01-01T00:00:00Z"}])");
  EXPECT_EQ(wf::cascade_close_parents(rows, "n"), (std::vector<std::string>{"p", "g"}));
  const Json& p = row(rows, "p");
  EXPECT_EQ(p["status"], "done");
  // This parent has a plan and no pull request, so its note says that its own work is unverified.
  EXPECT_EQ(p["completion_note"],
            "auto-closed: all children complete; own plan deliverables UNVERIFIED (plan_path set, no PR)");
  EXPECT_FALSE(p.contains("mission_active"));
  // The warning named n, the node the cascade started from.
  EXPECT_FALSE(p.contains("reopen_warning"));
  // The same rule gives the plain note here, since g has a pull request number beside its plan.
  EXPECT_EQ(row(rows, "g")["completion_note"], "auto-closed: all children complete");
  EXPECT_FALSE(row(rows, "g").contains("mission_active"));
}

TEST(Cascade, StopsWhereTheAncestorIsNotFinished) {
  struct Case {
    const char* name;
    const char* rows;
    std::vector<std::string> closed;
  };
  // A completed_at of "t" is no time, yet it marks a row as closed, because closing asks whether
  // the field is truthy. Times are parsed only for the reopen rule, so the case that tests it uses
  // real ones.
  const std::vector<Case> cases = {
      {"an open sibling", R"([{"id":"p"},{"id":"n","parent":"p","completed_at":"t"},{"id":"o","parent":"p"}])", {}},
      {"only superseded children besides",
       R"([{"id":"p"},{"id":"n","parent":"p","completed_at":"t","status":"superseded"},
           {"id":"o","parent":"p","superseded_by":"x"}])",
       {}},
      {"reopened after its children closed",
       R"([{"id":"p","reopened_at":"2026-01-05T00:00:00Z"},{"id":"n","parent":"p","completed_at":"2026-01-01T00:00:00Z"}])",
       {}},
      {"already closed", R"([{"id":"p","completed_at":"t"},{"id":"n","parent":"p","completed_at":"t"}])", {}},
      {"a missing parent", R"([{"id":"n","parent":"gone","completed_at":"t"}])", {}},
      {"a live child the parent supersedes itself",
       R"([{"id":"p"},{"id":"n","parent":"p","completed_at":"t"},
           {"id":"o","parent":"p","superseded_by":"p","supersession":{"verified_at":null}}])",
       {"p"}},
  };
  for (const auto& c : cases) {
    // Rows are built anew for each case, because a cascade changes them in place.
    Rows rows = rows_of(c.rows);
    EXPECT_EQ(wf::cascade_close_parents(rows, "n"), c.closed) << c.name;
  }
}

TEST(Cascade, KeepsANoteOfItsOwnAndClearsTheWarningWhereItStops) {
  // The grandparent's warning names n, not p, so it is cleared by the id the cascade started from.
  // The open child o is what keeps g from closing.
  Rows rows = rows_of(R"([
    {"id":"g","reopen_warning":{"child":"n"}},
    {"id":"p","parent":"g","completion_note":"shipped with the epic"},
    {"id":"o","parent":"g"},
    {"id":"n","parent":"p","completed_at":"t"}])");
  EXPECT_EQ(wf::cascade_close_parents(rows, "n"), (std::vector<std::string>{"p"}));
  // A note that is present and not empty is not replaced by the automatic one.
  EXPECT_EQ(row(rows, "p")["completion_note"], "shipped with the epic");
  EXPECT_FALSE(row(rows, "g").contains("reopen_warning"));  // the walk stopped there, the warning went
  // Clearing the warning must not be taken for a close: g stays open.
  EXPECT_FALSE(row(rows, "g").contains("completed_at"));
}

TEST(Cascade, AParentLoopEnds) {
  // The members of a loop are each other's children, so a live one holds the
  // walk at once; a closed self-parent stops it as already closed.
  Rows rows = rows_of(R"([{"id":"a","parent":"b"},{"id":"b","parent":"a"},{"id":"n","parent":"a","completed_at":"t"}])");
  // The children of a are b and n. As b is still open, the walk ends at its first level and closes
  // nothing.
  EXPECT_TRUE(wf::cascade_close_parents(rows, "n").empty());
  // Here a is listed among its own children and is open, so it holds itself open.
  Rows self = rows_of(R"([{"id":"a","parent":"a"},{"id":"n","parent":"a","completed_at":"t"}])");
  EXPECT_TRUE(wf::cascade_close_parents(self, "n").empty());
}

// ---- re-parenting -------------------------------------------------------------------------

TEST(Reparent, MovesLiveChildrenToTheNearestLiveAncestor) {
  // Of the four children, c2 is closed and c3 is contained, so only c1 and c4 are live and move.
  // Their new parent is top, because mid is closed and is stepped over.
  Rows rows = rows_of(R"([
    {"id":"top"},
    {"id":"mid","parent":"top","completed_at":"t"},
    {"id":"n","parent":"mid"},
    {"id":"c1","parent":"n"},
    {"id":"c2","parent":"n","completed_at":"t"},
    {"id":"c3","parent":"n","contained_in":"n"},
    {"id":"c4","parent":"n"}])");
  auto moves = wf::reparent_live_children(rows, "n");
  // The moves follow the order of the rows, which also fixes the order of the names in the
  // receipt.
  EXPECT_EQ(moves, (std::vector<wf::Reparent>{{"c1", "top"}, {"c4", "top"}}));
  EXPECT_EQ(row(rows, "c1")["parent"], "top");
  // Children that are not live keep pointing at the closing node.
  EXPECT_EQ(row(rows, "c2")["parent"], "n");
  EXPECT_EQ(row(rows, "c3")["parent"], "n");
  EXPECT_EQ(wf::reparent_receipt(moves), "re-parented 2 stranded child(ren) under terminal parents: c1 -> top, c4 -> top");
}

TEST(Reparent, WithoutALiveAncestorChildrenLoseTheirParent) {
  // The only ancestor is closed and has no parent of its own, so the search runs out.
  Rows rows = rows_of(R"([{"id":"top","completed_at":"t"},{"id":"n","parent":"top"},{"id":"c","parent":"n"}])");
  auto moves = wf::reparent_live_children(rows, "n");
  EXPECT_EQ(moves, (std::vector<wf::Reparent>{{"c", std::nullopt}}));
  // The parent field stays in the row as null, which is not the same as being removed.
  EXPECT_TRUE(row(rows, "c")["parent"].is_null());
  EXPECT_EQ(wf::reparent_receipt(moves), "re-parented 1 stranded child(ren) under terminal parents: c -> (none)");
  // The search goes from n to its closed parent a and from there back to n, where it must stop
  // without choosing the closing node itself.
  Rows loop = rows_of(R"([{"id":"a","parent":"n","completed_at":"t"},{"id":"n","parent":"a"},{"id":"c","parent":"n"}])");
  EXPECT_EQ(wf::reparent_live_children(loop, "n"), (std::vector<wf::Reparent>{{"c", std::nullopt}}));
}

// ---- ledger roll-up -------------------------------------------------------------------------

TEST(Rollup, FoldsTheMatchingEntries) {
  // The blanks around the path are deliberate: normalizing has to remove them before it can match
  // the ledger.
  const Json node = Json::parse(R"({"id":"n","plan_path":" plans/a.md "})");
  // Three entries match: the one with a fragment, the one with trailing slashes and the exact one.
  // The "./" spelling and the other plan do not, and their costs of 9 and 100 would show in the
  // total if they did.
  const Json ledger = Json::parse(R"([
    {"plan_path":"plans/a.md#step","cost_usd":0.12345,"jiv_id":"j1","session_id":"s1","completed":"2026-01-02","points":null},
    {"plan_path":"./plans/a.md","cost_usd":9,"session_id":"other"},
    {"plan_path":"plans/a.md//","session_id":"s2","started":"2026-01-03","points":0},
    {"plan_path":"plans/a.md","cost_usd":1,"sessions":["a","b"],"completed":"2026-01-03","points":5},
    {"plan_path":"plans/b.md","cost_usd":100}])");
  const wf::Rollup r = wf::rollup_from_document(node, ledger);
  EXPECT_TRUE(r.has_cost);
  // The sum is 0.1235 + 0 + 1, the first term being 0.12345 rounded to four places.
  EXPECT_DOUBLE_EQ(r.cost_usd, 1.1235);
  // The records show the fallbacks in turn: jiv_id is preferred to session_id, a missing cost
  // becomes 0.0, started stands in for completed, and a sessions list gives its first member.
  EXPECT_EQ(Json(r.cost_sessions), Json::parse(R"([
    {"session_id":"j1","cost_usd":0.1235,"timestamp":"2026-01-02"},
    {"session_id":"s2","cost_usd":0.0,"timestamp":"2026-01-03"},
    {"session_id":"a","cost_usd":1.0,"timestamp":"2026-01-03"}])"));
  // Equal recency keys: the later entry wins, and its last session is taken.
  EXPECT_EQ(r.session, "b");
  // The first entry's null is skipped and the second's 0 is taken, so the 5 that follows is not
  // reached.
  EXPECT_EQ(r.points, Json(0));
  // The same entries under "entries".
  const wf::Rollup wrapped = wf::rollup_from_document(node, Json{{"entries", ledger}});
  EXPECT_EQ(Json(wrapped.cost_sessions), Json(r.cost_sessions));
}

TEST(Rollup, RoundsEachRecordAndTheTotal) {
  struct Case {
    std::vector<double> costs;
    std::vector<double> records;
    double total;
  };
  // The second case tells the two ways of rounding apart: rounding each cost gives 0.0002, while
  // rounding only the sum would give 0.0001. The third has one cost that rounds away to nothing,
  // and the last shows that a negative half also rounds away from zero.
  const std::vector<Case> cases = {
      {{0.12345}, {0.1235}, 0.1235},
      {{0.00005, 0.00005}, {0.0001, 0.0001}, 0.0002},
      {{0.00004, 0.00006}, {0.0, 0.0001}, 0.0001},
      {{-0.00005}, {-0.0001}, -0.0001},
  };
  const Json node = Json::parse(R"({"plan_path":"p.md"})");
  for (const auto& c : cases) {
    Json ledger = Json::array();
    for (double cost : c.costs) ledger.push_back(Json{{"plan_path", "p.md"}, {"cost_usd", cost}});
    const wf::Rollup r = wf::rollup_from_document(node, ledger);
    // An assertion, because the loop below indexes both lists by the same counter.
    ASSERT_EQ(r.cost_sessions.size(), c.records.size());
    for (std::size_t i = 0; i < c.records.size(); ++i)
      EXPECT_DOUBLE_EQ(r.cost_sessions[i]["cost_usd"].get<double>(), c.records[i]) << c.costs[i];
    EXPECT_DOUBLE_EQ(r.cost_usd, c.total);
  }
}

TEST(Rollup, EmptyForContainedPlanlessOrUnmatchedNodes) {
  // This entry would match "p.md", so the contained node below comes out empty because of its
  // owner and not for lack of an entry.
  const Json ledger = Json::parse(R"([{"plan_path":"p.md","cost_usd":1,"session_id":"s"}])");
  // In order: contained, an empty plan path, no plan path, a plan the ledger does not know, and a
  // value that is not an object.
  for (const char* node : {R"({"plan_path":"p.md","contained_in":"owner"})", R"({"plan_path":""})", R"({})",
                           R"({"plan_path":"q.md"})", R"("not a row")"}) {
    const wf::Rollup r = wf::rollup_from_document(Json::parse(node), ledger);
    EXPECT_FALSE(r.has_cost) << node;
    EXPECT_TRUE(r.cost_sessions.empty());
    EXPECT_FALSE(r.session);
    EXPECT_FALSE(r.points);
  }
  // An entries field that is not a list is treated as no ledger.
  EXPECT_FALSE(wf::rollup_from_document(Json::parse(R"({"plan_path":"p.md"})"), Json{{"entries", 5}}).has_cost);
}

TEST(Rollup, ReadsTheLedgerOfTheStateDirectory) {
  const Json node = Json::parse(R"({"plan_path":"p.md"})");
  // The three stages build on one another: no file, then a file that is not JSON, then a valid
  // one. Each write replaces the file before it, so the order has to stay.
  EXPECT_FALSE(wf::rollup_from_ledger(node).has_cost);  // no ledger yet
  auto dir = jiv::backlog::settings::state_dir();
  ASSERT_TRUE(dir);
  // Malformed text must give the empty roll-up and not an exception.
  jiv::testing::write_file(*dir / "ledger.json", "{not json");
  EXPECT_FALSE(wf::rollup_from_ledger(node).has_cost);
  jiv::testing::write_file(*dir / "ledger.json", R"({"entries":[{"plan_path":"p.md","cost_usd":2.5,"jiv_id":"j"}]})");
  const wf::Rollup r = wf::rollup_from_ledger(node);
  EXPECT_TRUE(r.has_cost);
  EXPECT_DOUBLE_EQ(r.cost_usd, 2.5);
  EXPECT_EQ(r.session, "j");
}

// ---- the close mutation -----------------------------------------------------------------------

struct Closed {
  // The mutation's own answer: whether there is something to write.
  bool wrote;
  wf::CloseReport report;
};

// Runs the mutation directly on rows in memory, without a store. The mutation refers to the local
// report, so it must not be called after this function returns; the caller gets a copy of the
// report.
Closed close(Rows& rows, wf::CloseInput in) {
  wf::CloseReport report;
  auto change = wf::close_node(std::move(in), report);
  auto r = change(rows);
  // A refusal is still a success that carries false, so an error result fails the test in every
  // case.
  EXPECT_TRUE(r);
  return {r && *r, report};
}

// The roll-up and the ambient session stay empty unless a test sets them.
wf::CloseInput input(const char* id, bool force = false) {
  wf::CloseInput in;
  in.id = id;
  in.force = force;
  return in;
}

TEST(CloseNode, RefusalsChangeNothing) {
  struct Case {
    const char* name;
    const char* rows;
    bool not_found, already_done;
    std::optional<std::vector<std::string>> live;
  };
  // In the last case c2 is missing from the expected list because a deferred child is not live. By
  // contrast c3 is listed: it names a successor, but its supersession record has a null
  // verified_at, so it still blocks.
  const std::vector<Case> cases = {
      {"missing", R"([{"id":"x"}])", true, false, std::nullopt},
      {"a prefix is no id here", R"([{"id":"ab-12345678"}])", true, false, std::nullopt},
      {"already done", R"([{"id":"n","completed_at":"2026-01-01"}])", false, true, std::nullopt},
      {"live children", R"([{"id":"n"},{"id":"c1","parent":"n"},{"id":"c2","parent":"n","deferred_at":"t"},
                            {"id":"c3","parent":"n","superseded_by":"z","supersession":{"verified_at":null}},
                            {"id":"c4","parent":"n"}])",
       false, false, std::vector<std::string>{"c1", "c3", "c4"}},
  };
  for (const auto& c : cases) {
    Rows rows = rows_of(c.rows);
    // A full copy, so that the comparison after the call catches a change to any field of any row.
    const Rows before = rows;
    // Only the prefix case asks for a shortened id; the mutation matches whole ids.
    const char* id = std::string_view(c.name) == "a prefix is no id here" ? "ab-1234" : "n";
    Closed out = close(rows, input(id));
    EXPECT_FALSE(out.wrote) << c.name;
    EXPECT_EQ(rows, before) << c.name;
    EXPECT_EQ(out.report.not_found, c.not_found) << c.name;
    EXPECT_EQ(out.report.already_done, c.already_done) << c.name;
    EXPECT_EQ(out.report.live_children, c.live) << c.name;
  }
}

TEST(CloseNode, ClosesWhatDoesNotBlock) {
  // completed_at false is no close; a contained live child and a child
  // superseded without a supersession record do not block.
  Rows rows = rows_of(R"([
    {"id":"n","completed_at":false,"plan_path":"p.md","parent":"p"},
    {"id":"c1","parent":"n","contained_in":"n"},
    {"id":"c2","parent":"n","superseded_by":"z"},
    {"id":"p"}])");
  // No force is given, so success shows that neither child was counted as live.
  Closed out = close(rows, input("n"));
  EXPECT_TRUE(out.wrote);
  EXPECT_EQ(row(rows, "n")["status"], "done");
  // A contained child is not moved, since there was nothing to re-parent.
  EXPECT_EQ(row(rows, "c1")["parent"], "n");
  EXPECT_EQ(out.report.plan_path, "p.md");
  EXPECT_TRUE(out.report.reparented.empty());
  // The only child of p is n, which this same call has just closed, so the cascade reaches p.
  EXPECT_EQ(out.report.closed_parents, (std::vector<std::string>{"p"}));
}

TEST(CloseNode, ForceReparentsAndTheMergedFlagIsOnlyGiven) {
  Rows rows = rows_of(R"([{"id":"n"},{"id":"c","parent":"n"}])");
  wf::CloseInput in = input("n", true);
  // The input is passed by value, so it can be changed and used again below.
  Closed out = close(rows, in);
  EXPECT_TRUE(out.wrote);
  // The closing node has no parent, so the moved child ends up without one.
  EXPECT_EQ(out.report.reparented, (std::vector<wf::Reparent>{{"c", std::nullopt}}));
  // A forced close is not a merge: the status is written only when the input says so.
  EXPECT_FALSE(row(rows, "n").contains("merge_status"));
  Rows merged = rows_of(R"([{"id":"n"}])");
  // Force is still set here, but without children it has nothing to do.
  in.merged = true;
  close(merged, in);
  EXPECT_EQ(row(merged, "n")["merge_status"], "merged");
}

TEST(CloseNode, CreditsTheRollUpOnlyWhereTheRowHasNothing) {
  // Each field of the roll-up is filled, so whatever a row keeps must come from the row itself.
  wf::Rollup roll;
  roll.has_cost = true;
  roll.cost_usd = 3.5;
  roll.cost_sessions = {Json{{"session_id", "s"}, {"cost_usd", 3.5}, {"timestamp", nullptr}}};
  roll.session = "from-ledger";
  roll.points = Json(8);
  struct Case {
    const char* row;
    Json cost, sessions, points;
  };
  const Json listed = Json(roll.cost_sessions);
  // A row with nothing takes all three values. Set values are kept even when they are 0. The
  // string "12" is not a number, the empty list and the string "junk" hold no sessions, and null
  // points count as unset, so those are replaced.
  const std::vector<Case> cases = {
      {R"({"id":"n"})", 3.5, listed, 8},
      {R"({"id":"n","cost_usd":0,"cost_sessions":[{"x":1}],"points":0})", 0, Json::parse(R"([{"x":1}])"), 0},
      {R"({"id":"n","cost_usd":"12","cost_sessions":[],"points":null})", 3.5, listed, 8},
      {R"({"id":"n","cost_sessions":"junk"})", 3.5, listed, 8},
  };
  for (const auto& c : cases) {
    Rows rows{Json::parse(c.row)};
    wf::CloseInput in = input("n");
    in.rollup = roll;
    close(rows, in);
    EXPECT_EQ(rows[0]["cost_usd"], c.cost) << c.row;
    EXPECT_EQ(rows[0]["cost_sessions"], c.sessions) << c.row;
    EXPECT_EQ(rows[0]["points"], c.points) << c.row;
  }
  Rows none{Json::parse(R"({"id":"n"})")};
  close(none, input("n"));  // the empty roll-up writes none of them
  for (const char* k : {"cost_usd", "cost_sessions", "points", "session_id"}) EXPECT_FALSE(none[0].contains(k)) << k;
}

TEST(CloseNode, TheSessionCreditedFollowsItsPrecedence) {
  struct Case {
    const char* name;
    bool claim;
    const char* row;
    std::optional<std::string> ambient, ledger;
    std::optional<std::string> credited, stored;
  };
  // Credited is what the report names and stored is what the row holds afterwards. They differ
  // only in the first case, where the claim gets the credit and the row keeps its own session.
  // Each later case takes away the source that won before it.
  const std::vector<Case> cases = {
      {"claim over the row's own", true, R"({"id":"n","session_id":"B"})", "amb", "led", "sess-A", "B"},
      {"claim on a row without one", true, R"({"id":"n"})", std::nullopt, std::nullopt, "sess-A", "sess-A"},
      {"the row's own", false, R"({"id":"n","session_id":"B"})", "amb", "led", "B", "B"},
      {"the ambient session", false, R"({"id":"n"})", "amb", "led", "amb", "amb"},
      {"the ledger's", false, R"({"id":"n"})", std::nullopt, "led", "led", "led"},
      {"nothing", false, R"({"id":"n"})", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.claim) {
      jiv::claims::AcquireOpts opts;
      // The identity's session differs from the holder name given to acquire, so the expected
      // "sess-A" shows that the harness session is preferred to the holder.
      opts.identity = jiv::claims::Identity{"sess-A", "claude"};
      opts.pid = getpid();
      ASSERT_TRUE(jiv::claims::acquire("node:n", "worker-1", opts).acquired());
    }
    Rows rows{Json::parse(c.row)};
    wf::CloseInput in = input("n");
    in.ambient_session = c.ambient;
    in.rollup.session = c.ledger;
    Closed out = close(rows, in);
    EXPECT_EQ(out.report.session, c.credited) << c.name;
    EXPECT_EQ(gs::s_str(rows[0], "session_id"), c.stored) << c.name;
    // The claim is released within the same case, as the cases that follow use the same node and
    // expect no claim on it.
    if (c.claim) {
      ASSERT_TRUE(jiv::claims::release("node:n", "worker-1", std::nullopt, std::nullopt));
    }
  }
}

TEST(CloseNode, ARetriedAttemptReplacesEverySlot) {
  // One report and one mutation serve all the attempts below, so a slot left over from an earlier
  // attempt would show.
  wf::CloseReport report;
  auto change = wf::close_node(input("n"), report);
  // The child is live and force is not set, so this attempt is refused and fills live_children.
  Rows first = rows_of(R"([{"id":"n","parent":"p","plan_path":"a.md"},{"id":"c","parent":"n"},{"id":"p"}])");
  ASSERT_TRUE(change(first));
  EXPECT_TRUE(report.live_children);
  // The store runs the change again on fresh rows, where another writer had
  // meanwhile closed the child.
  Rows fresh = rows_of(R"([{"id":"n","parent":"p"},{"id":"c","parent":"n","completed_at":"t"},{"id":"p"}])");
  auto again = change(fresh);
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
  EXPECT_FALSE(report.live_children);
  // The fresh row carries no plan path, so none may be reported, although the first attempt's row
  // had one.
  EXPECT_FALSE(report.plan_path);
  EXPECT_EQ(report.closed_parents, (std::vector<std::string>{"p"}));
  // And on rows where another writer closed the node itself first.
  Rows closed = rows_of(R"([{"id":"n","completed_at":"t"}])");
  ASSERT_TRUE(change(closed));
  // The last attempt fills a different slot, and the parent closed by the second attempt must be
  // gone from the report.
  EXPECT_TRUE(report.already_done);
  EXPECT_TRUE(report.closed_parents.empty());
}

TEST(CloseNode, OnAStoreTheCascadeIsWrittenInTheSameWrite) {
  // The parent has no plan and no note, so it should get the plain automatic note. The child's
  // note is its own and does not pass to the parent.
  jiv::graph_test::seed(rows_of(R"([
    {"id":"ab-00000001","title":"Epic"},
    {"id":"ab-00000002","title":"Child","parent":"ab-00000001","completion_note":"done by hand"}])"));
  wf::CloseReport report;
  // One write is asked for, naming only the child, yet the parent's change must be stored with it.
  auto wrote = jiv::backlog::mutate_single_row(jiv::graph_test::graph(), "backlog_done",
                                               wf::close_node(input("ab-00000002"), report));
  ASSERT_TRUE(wrote) << wrote.error().message();
  EXPECT_TRUE(*wrote);
  // The rows are read back from the store, so the checks below see what was saved and not the copy
  // the mutation worked on.
  auto rows = gs::read_rows(jiv::graph_test::graph());
  ASSERT_TRUE(rows);
  EXPECT_EQ(row(*rows, "ab-00000002")["status"], "done");
  EXPECT_EQ(row(*rows, "ab-00000001")["status"], "done");
  EXPECT_EQ(row(*rows, "ab-00000001")["completion_note"], "auto-closed: all children complete");
  EXPECT_EQ(report.closed_parents, (std::vector<std::string>{"ab-00000001"}));
}

}  // namespace close_test
