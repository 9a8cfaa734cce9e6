// The reopen of a done node: restored statuses from the plan rung, the cascade
// through auto-closed ancestors, the warning on an ancestor done on its own,
// the mutation's report and the legacy archive lookup.

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "graph/model/settings.h"
#include "graph/store/testing/graph_test_util.h"
#include "graph/writes/reopen.h"

namespace reopen_test {

namespace wf = jiv::backlog::workflows;
namespace gs = jiv::graph_store;
using gs::Json;
using gs::Rows;
using jiv::testing::tree;
using jiv::testing::write_file;

// Takes a std::string because some tests splice the path of the test tree into the JSON text.
Rows rows_of(const std::string& text) {
  Rows rows;
  for (auto& r : Json::parse(text)) rows.push_back(r);
  return rows;
}

// A missing id fails the test with the id named but does not stop it: the caller gets a static
// null value, so the returned reference stays valid.
const Json& row(const Rows& rows, const char* id) {
  static const Json none;
  const Json* r = gs::find_row(rows, id);
  EXPECT_NE(r, nullptr) << id;
  return r ? *r : none;
}

TEST(ReopenStatuses, FromEachPlansRung) {
  const auto plans = tree() / "plans";
  write_file(plans / "idea.md", "---\nstatus: idea\n---\n# I\n");
  write_file(plans / "ready.md", "---\nstatus: ready\n---\n# R\n");
  write_file(plans / "design.md", "---\nstatus: design\n---\n# D\n");
  const std::string p = plans.string();
  // Each row covers another way to name a plan: a path with a fragment, a plain path, a file that
  // does not exist, and a relative path resolved through `cwd`. The top row names n as its parent,
  // which closes a loop the walk must leave.
  Rows rows = rows_of(R"([
    {"id":"n","parent":"p","plan_path":")" + p + R"(/ready.md#step"},
    {"id":"p","parent":"g","plan_path":")" + p + R"(/idea.md"},
    {"id":"g","parent":"top","plan_path":")" + p + R"(/missing.md"},
    {"id":"top","parent":"n","plan_path":"design.md","cwd":")" + p + R"("}])");
  const wf::ReopenStatuses s = wf::reopen_statuses(rows, "n");
  // "design" is past "idea", so top returns to ready, while the missing file sends g to idea.
  EXPECT_EQ(s, (wf::ReopenStatuses{{"n", "ready"}, {"p", "idea"}, {"g", "idea"}, {"top", "ready"}}));
  // A planless node returns to ideas; the walk ends at a missing parent.
  Rows planless = rows_of(R"([{"id":"n","parent":"gone"}])");
  // The id "gone" has no row and therefore gets no entry in the map.
  EXPECT_EQ(wf::reopen_statuses(planless, "n"), (wf::ReopenStatuses{{"n", "idea"}}));
  // Two nodes of one plan both take its status.
  Rows same = rows_of(R"([{"id":"a","parent":"b","plan_path":")" + p + R"(/flip.md"},
                          {"id":"b","plan_path":")" + p + R"(/flip.md"}])");
  // The plan is written after the rows are built but before the call, because reopen_statuses is
  // what reads it.
  write_file(plans / "flip.md", "---\nstatus: ready\n---\n");
  EXPECT_EQ(wf::reopen_statuses(same, "a"), (wf::ReopenStatuses{{"a", "ready"}, {"b", "ready"}}));
}

TEST(ReopenNode, ClearsTheNodeAndTheAutoClosedAncestorsOnly) {
  // The chain runs n, p, g, top, root. Both p and g carry the cascade's note, g with extra text
  // after it, top was closed by hand, and root carries the cascade's note again but lies above
  // top.
  Rows rows = rows_of(R"j([
    {"id":"n","parent":"p","status":"done","completed_at":"t","completion_note":"mine","closed_by":{"session":null},
     "reopen_warning":{"child":"x"}},
    {"id":"p","parent":"g","status":"done","completed_at":"t","completion_note":"auto-closed: all children complete"},
    {"id":"g","parent":"top","status":"done","completed_at":"t",
     "completion_note":"auto-closed: all children complete; own plan deliverables UNVERIFIED (plan_path set, no PR)"},
    {"id":"top","parent":"root","status":"done","completed_at":"t","completion_note":"shipped by hand"},
    {"id":"root","status":"done","completed_at":"t","completion_note":"auto-closed: all children complete"}])j");
  wf::ReopenReport report;
  // The map leaves p out on purpose, to exercise the fallback to "idea" beside g, which has an
  // entry.
  auto change = wf::reopen_node("n", "wrong close", {{"n", "ready"}, {"g", "ready"}}, report);
  auto r = change(rows);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  // The order is from the nearest ancestor upwards.
  EXPECT_EQ(report.cascade, (std::vector<std::string>{"p", "g"}));
  EXPECT_EQ(report.warned, (std::vector<std::string>{"top"}));
  EXPECT_EQ(report.node_id, "n");
  const Json& n = row(rows, "n");
  EXPECT_EQ(n["status"], "ready");
  EXPECT_TRUE(n["completed_at"].is_null());
  EXPECT_TRUE(n["completion_note"].is_null());
  EXPECT_TRUE(n["closed_by"].is_null());
  EXPECT_EQ(n["reopened_reason"], "wrong close");
  // A warning left by an earlier reopen goes away once the node itself is reopened.
  EXPECT_FALSE(n.contains("reopen_warning"));
  EXPECT_EQ(row(rows, "p")["status"], "idea");  // absent from the statuses
  EXPECT_EQ(row(rows, "p")["reopened_reason"], "child n reopened");
  EXPECT_EQ(row(rows, "g")["status"], "ready");
  EXPECT_EQ(row(rows, "g")["reopened_reason"], "child n reopened");
  const Json& top = row(rows, "top");
  // A warned ancestor stays done and gains nothing but the warning.
  EXPECT_EQ(top["status"], "done");
  EXPECT_EQ(top["reopen_warning"]["child"], "g");  // the nearest reopened node
  EXPECT_TRUE(top["reopen_warning"]["at"].is_string());
  EXPECT_EQ(row(rows, "root")["status"], "done");  // beyond the warned ancestor
}

TEST(ReopenNode, EdgesOfTheWalk) {
  struct Case {
    const char* name;
    const char* rows;
    // The ancestors expected to be reopened and those expected to be warned, in the order the walk
    // meets them.
    std::vector<std::string> cascade, warned;
    // The child the warning on p must name, or null when no ancestor is to be warned.
    const char* warned_child;
  };
  // The cases cover the four ways the walk ends: a note one colon short of the prefix, a parent
  // that is not done, a done parent with no note at all, and a loop in which p and q are each
  // reopened once.
  const std::vector<Case> cases = {
      {"a note of exactly auto-closed is the parent's own",
       R"([{"id":"n","parent":"p","completed_at":"t"},{"id":"p","completed_at":"t","completion_note":"auto-closed"}])",
       {}, {"p"}, "n"},
      {"an open parent ends the walk",
       R"([{"id":"n","parent":"p","completed_at":"t"},{"id":"p","completion_note":"auto-closed: x"}])", {}, {}, nullptr},
      {"a parent done without a note is warned",
       R"([{"id":"n","parent":"p","completed_at":"t"},{"id":"p","completed_at":"t"}])", {}, {"p"}, "n"},
      {"a loop of auto-closed parents ends",
       R"([{"id":"n","parent":"p","completed_at":"t"},
           {"id":"p","parent":"q","completed_at":"t","completion_note":"auto-closed: x"},
           {"id":"q","parent":"p","completed_at":"t","completion_note":"auto-closed: x"}])",
       {"p", "q"}, {}, nullptr},
  };
  for (const auto& c : cases) {
    Rows rows = rows_of(c.rows);
    wf::ReopenReport report;
    // This asserts only that the change gave no error; what it did is checked through the report.
    // The empty map sends each reopened node to "idea".
    ASSERT_TRUE(wf::reopen_node("n", "r", {}, report)(rows));
    EXPECT_EQ(report.cascade, c.cascade) << c.name;
    EXPECT_EQ(report.warned, c.warned) << c.name;
    if (c.warned_child) {
      EXPECT_EQ(row(rows, "p")["reopen_warning"]["child"], c.warned_child) << c.name;
    }
  }
}

TEST(ReopenNode, RefusalsAndARetryReplaceTheReport) {
  wf::ReopenReport report;
  // One change is called on several sets of rows in turn, as a store does when it tries again,
  // with the same report throughout.
  auto change = wf::reopen_node("n", "r", {}, report);
  // False and null both count as not done.
  for (const char* text : {R"([{"id":"n","completed_at":false}])", R"([{"id":"n","completed_at":null}])"}) {
    Rows rows = rows_of(text);
    const Rows before = rows;
    auto r = change(rows);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_TRUE(report.not_done) << text;
    // A refusal must leave the rows exactly as they were, not just answer false.
    EXPECT_EQ(rows, before);
  }
  Rows none = rows_of(R"([{"id":"m"}])");
  ASSERT_TRUE(change(none));
  EXPECT_TRUE(report.not_found);
  // The calls before this one set `not_done`, so finding it false shows that each call starts from
  // a fresh report.
  EXPECT_FALSE(report.not_done);
  Rows done = rows_of(R"([{"id":"n","completed_at":"t"}])");
  ASSERT_TRUE(change(done));
  // The same holds for `not_found`, which the call just before had set.
  EXPECT_FALSE(report.not_found);
  EXPECT_EQ(report.node_id, "n");
}

TEST(Recompute, WritesOnlyOnAGraphWithRows) {
  Rows empty;
  // With no rows there is nothing to derive, so the change answers false and asks for no write.
  EXPECT_FALSE(*wf::recompute_rows()(empty));
  Rows one = rows_of(R"([{"id":"n"}])");
  EXPECT_TRUE(*wf::recompute_rows()(one));
  // The answer is true although the row is unchanged; the change exists to cause a write, not an
  // edit.
  EXPECT_EQ(one, rows_of(R"([{"id":"n"}])"));
}

TEST(ArchivedEntry, ExactThenAUniquePrefixOfTheBuiltinForm) {
  const auto graph = tree() / "state" / "graph.json";
  // The archive has not been written yet, so even a well-formed reference finds nothing.
  EXPECT_EQ(wf::archived_entry(graph, "ab-1234"), std::nullopt);  // no archive
  // The archive lies in the directory of the graph file; the graph file itself is not needed for
  // the lookup.
  write_file(graph.parent_path() / "graph-archive.json",
             R"({"entries":[{"id":"ab-12340000","completed_at":"2026-01-01"},{"id":"ab-99990000","updated":"u"},
                            {"id":"ab-99991111"},{"id":"zz-1"}]})");
  EXPECT_EQ((*wf::archived_entry(graph, "ab-12340000"))["id"], "ab-12340000");
  // Seven characters with the built-in prefix are within the 3 to 10 allowed, and just one id
  // starts with them.
  EXPECT_EQ((*wf::archived_entry(graph, "ab-1234"))["id"], "ab-12340000");
  EXPECT_EQ(wf::archived_entry(graph, "ab-9999"), std::nullopt);  // two match
  // The text is too short and lacks the built-in prefix, so it does not match although only one id
  // starts with it.
  EXPECT_EQ(wf::archived_entry(graph, "zz"), std::nullopt);
  // An exact id is found whatever its prefix.
  EXPECT_EQ((*wf::archived_entry(graph, "zz-1"))["id"], "zz-1");
  // The three lookups go down the order of preference: completion time, then update time, then the
  // fixed word when the entry has neither.
  EXPECT_EQ(wf::archived_since(*wf::archived_entry(graph, "ab-1234")), "2026-01-01");
  EXPECT_EQ(wf::archived_since(*wf::archived_entry(graph, "ab-99990000")), "u");
  EXPECT_EQ(wf::archived_since(*wf::archived_entry(graph, "ab-99991111")), "unknown");
}

}  // namespace reopen_test
