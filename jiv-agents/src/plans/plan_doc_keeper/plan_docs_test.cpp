/*
 * Drives the `plan_docs` operations through `handle_plan_docs`, as the keeper does, and compares
 * the answers with direct library calls, fixed JSON or the resulting files. The fixture holds one
 * store state per test, which a test may alter or replace before sending requests. Request errors
 * are checked on the returned error, while failed commands are checked by `exit` inside a
 * successful answer. Plans, graphs and journals live under the test tree.
 */
#include "plans/plan_doc_keeper/plan_docs.h"

#include <chrono>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "graph/keeper_serve/store_exec.h"
#include "graph/store/testing/graph_test_util.h"
#include "journal/event_store/journal_text.h"
#include "plans/plan_doc/codec.h"
#include "plans/plan_doc/lock.h"
#include "plans/plan_stamp/plan_stamp.h"

namespace jiv::plan_doc::keeper {
namespace {

namespace fs = std::filesystem;
using json_text::Json;
using jiv::testing::read_file;
using jiv::testing::tree;
using jiv::testing::write_file;

// `front` must be empty or end in a line feed, because the closing fence follows it directly.
fs::path keeper_plan(const std::string& name, const std::string& front) {
  const fs::path p = tree() / "kplans" / name;
  write_file(p, "---\n" + front + "---\n# Plan\n");
  return p;
}

// The plan text with its shipping time blanked, for comparing two stamps.
std::string without_times(std::string text) {
  auto at = text.find("shipped_at: ");
  // Cuts from the key to the end of its line and leaves the line feed, so both texts keep an empty
  // line in the same place.
  if (at != std::string::npos) text.erase(at, text.find('\n', at) - at);
  return text;
}

Json node_row(const std::string& id, Json extra = Json::object()) {
  Json n = {{"id", id}, {"title", "Node " + id}};
  // Keys in `extra` overwrite the defaults, so a row can replace its title as well as add fields.
  for (auto it = extra.begin(); it != extra.end(); ++it) n[it.key()] = it.value();
  return n;
}

// Each test starts with its own store state over the test graph. `fresh` is separate from `SetUp`
// so that a test can build another state after changing the graph, or over a different file.
class PlanDocsOp : public ::testing::Test {
 protected:
  void SetUp() override { st = fresh(jiv::graph_test::graph()); }
  std::shared_ptr<graph_keeper::StoreState> fresh(const fs::path& graph) {
    return store_exec::fresh_store_state(graph, false, std::chrono::seconds(5), std::nullopt);
  }
  // For requests that must be answered, which includes commands that fail with a non-zero `exit`.
  // If the request itself fails, the test is marked as failed and goes on with a null value.
  Json ok(const Json& params) {
    auto r = handle_plan_docs(*st, params);
    EXPECT_TRUE(r) << params.dump() << " " << (r ? "" : r.error().message);
    return r ? *r : Json();
  }
  std::shared_ptr<graph_keeper::StoreState> st;
};

TEST_F(PlanDocsOp, RequestErrorsAreInvalidWithTheirTexts) {
  // Null parameters, a missing `op` and a numeric `op` all read as an empty name. A `plan_path` of
  // the wrong type gives the same text as a missing one, and the quoted name has its quote and
  // line feed escaped.
  const std::pair<Json, std::string> cases[] = {
      {Json(nullptr), "unknown plan_docs op \"\""},
      {Json::object(), "unknown plan_docs op \"\""},
      {Json{{"op", 3}}, "unknown plan_docs op \"\""},
      {Json{{"op", "Stamp"}}, "unknown plan_docs op \"Stamp\""},
      {Json{{"op", "x\"\n"}}, "unknown plan_docs op \"x\\\"\\n\""},
      {Json{{"op", "stamp"}, {"plan_path", 1}}, "plan_docs stamp needs plan_path"},
      {Json{{"op", "graduate"}}, "plan_docs graduate needs plan_path"},
      {Json{{"op", "set_expected"}}, "plan_docs set_expected needs plan_path"},
      {Json{{"op", "waves"}}, "plan_docs waves needs epic_id"},
      {Json{{"op", "project"}, {"ids", "N1"}}, "plan_docs project needs ids"},
      {Json{{"op", "reconcile_status"}}, "plan_docs reconcile_status needs plans_dir"},
  };
  for (const auto& [params, message] : cases) {
    auto r = handle_plan_docs(*st, params);
    ASSERT_FALSE(r) << params.dump();
    EXPECT_EQ(r.error().kind, "invalid") << params.dump();
    EXPECT_EQ(r.error().message, message) << params.dump();
  }
}

TEST_F(PlanDocsOp, StampAndGraduateMatchTheLibraryAndJournalToTheKeeperEvents) {
  const std::string front = "status: design\n";
  fs::path ours = keeper_plan("ours.md", front);
  // The control copy: it starts with the same text but is changed by calling the library directly,
  // so any difference comes from the request layer.
  fs::path lib = keeper_plan("lib.md", front);
  st->events = tree() / "keeper-events.jsonl";
  // The 7 among the urls is dropped, which leaves the two that `expected_url_count` and the direct
  // call name. The relative plan path is found through `cwd`.
  Json answer = ok({{"op", "stamp"},
                    {"plan_path", "ours.md"},
                    {"cwd", (tree() / "kplans").string()},
                    {"session_id", "s-1"},
                    {"urls", Json::array({"https://example.test/pr/1", 7, "https://example.test/pr/2"})},
                    {"expected_url_count", 2}});
  auto direct = stamp::cmd_stamp(lib, "s-1", {"https://example.test/pr/1", "https://example.test/pr/2"}, 2, false,
                                 tree() / "lib-events.jsonl");
  EXPECT_EQ(answer, op_result(direct.code, direct.output));
  // The two stamps are made at different moments, so the shipping time must be left out of the
  // comparison.
  EXPECT_EQ(without_times(read_file(ours)), without_times(read_file(lib)));
  // The request names no `events_path`, so the event has to land in the journal set on the store
  // state.
  EXPECT_NE(event_store::journal_text(tree() / "keeper-events.jsonl", {"plan_stamped"}).find("\"plan_stamped\""), std::string::npos);

  // The keeper's journal is still set here, so finding the event in own.jsonl shows that the
  // request's path wins.
  Json grad = ok({{"op", "graduate"}, {"plan_path", ours.string()}, {"events_path", (tree() / "own.jsonl").string()}});
  auto direct_grad = stamp::cmd_graduate(lib, false, std::nullopt);
  EXPECT_EQ(grad, op_result(direct_grad.code, direct_grad.output));
  // Compares the two files with each other instead of demanding "done", so the check holds
  // whatever status the library settles on.
  EXPECT_EQ(read_file(ours).find("status: done") != std::string::npos,
            read_file(lib).find("status: done") != std::string::npos);
  EXPECT_NE(event_store::journal_text(tree() / "own.jsonl", {"plan_graduated"}).find("\"plan_graduated\""), std::string::npos);

  // Stamping a plan that does not exist gives exit 1, where set_expected gives 3 for the same
  // condition.
  Json missing = ok({{"op", "stamp"}, {"plan_path", (tree() / "none.md").string()}, {"dry_run", true}});
  EXPECT_EQ(missing["exit"], 1);
  EXPECT_EQ(missing["warnings"], Json::array({missing["message"]}));
}

TEST(PlanDocsResult, WarningOnlyForAFailureWithAMessage) {
  EXPECT_EQ(op_result(0, "note"), Json::parse(R"({"exit":0,"message":"note","warnings":[]})"));
  // A failed command without a message must not produce an empty warning.
  EXPECT_EQ(op_result(3, ""), Json::parse(R"({"exit":3,"message":"","warnings":[]})"));
  EXPECT_EQ(op_result(-1, "bad"), Json::parse(R"({"exit":-1,"message":"bad","warnings":["bad"]})"));
}

TEST_F(PlanDocsOp, SetExpectedOutcomes) {
  fs::path p = keeper_plan("exp.md", "title: t\nexpected_url_count: 1\n");
  const std::string before = read_file(p);
  write_file(tree() / "kplans" / "broken.md", "---\nno colon\n---\n");
  struct Case {
    Json params;
    int exit;
    std::string status;
    std::string message_prefix;
  };
  const std::string zero = "error: --count must be >= 1 (got 0)";
  // A missing, a negative and a fractional count all reach the command as 0, hence the shared
  // message. A plan that does not exist is "skipped" with exit 3, while an unreadable one is
  // "failed" with exit 1. The last row has a valid count but is a dry run.
  const std::vector<Case> cases = {
      {{{"plan_path", p.string()}}, 2, "failed", zero},
      {{{"plan_path", p.string()}, {"count", -4}}, 2, "failed", zero},
      {{{"plan_path", p.string()}, {"count", 2.5}}, 2, "failed", zero},
      {{{"plan_path", (tree() / "gone.md").string()}, {"count", 3}}, 3, "skipped",
       "error: Plan path does not exist: "},
      {{{"plan_path", "broken.md"}, {"cwd", (tree() / "kplans").string()}, {"count", 3}}, 1, "failed",
       "error: Malformed frontmatter"},
      {{{"plan_path", p.string()}, {"count", 3}, {"dry_run", true}}, 0, "ok", ""},
  };
  // Copied by value because `op` is added to the parameters.
  for (auto c : cases) {
    c.params["op"] = "set_expected";
    Json r = ok(c.params);
    EXPECT_EQ(r["exit"], c.exit) << c.params.dump();
    EXPECT_EQ(r["status"], c.status) << c.params.dump();
    EXPECT_TRUE(r["message"].get<std::string>().starts_with(c.message_prefix)) << r.dump();
    if (c.message_prefix.empty()) {
      EXPECT_EQ(r["message"], "");
    }
    // Holds for each row, including the dry run that answers "ok": exp.md must not change.
    EXPECT_EQ(read_file(p), before) << c.params.dump();
  }
  {
    // While the test holds the plan's lock, the command must give up with an error. The inner
    // block ends the hold before the real write below, which needs the same lock.
    auto held = lock::PlanDocLock::acquire(p, std::chrono::seconds(2));
    ASSERT_TRUE(held);
    Json busy = ok({{"op", "set_expected"}, {"plan_path", p.string()}, {"count", 3}});
    EXPECT_EQ(busy["exit"], 1);
    EXPECT_EQ(busy["status"], "failed");
    EXPECT_FALSE(busy["message"].get<std::string>().empty());
  }
  Json done = ok({{"op", "set_expected"}, {"plan_path", p.string()}, {"count", 3}});
  // This operation answers with `status` and has no `warnings` key.
  EXPECT_EQ(done, Json::parse(R"({"exit":0,"message":"","status":"ok"})"));
  // The count is replaced where it stood; the title and the body stay as they were.
  EXPECT_EQ(read_file(p), "---\ntitle: t\nexpected_url_count: 3\n---\n# Plan\n");
}

TEST_F(PlanDocsOp, ArgvMapsACommandLine) {
  struct Case {
    std::string verb;
    std::vector<std::string> args;
    std::string error;  ///< empty when the mapping succeeds
  };
  // Some rows fix the order of the checks: a trailing "--bogus" lacks a value before it is an
  // unknown flag, and "ship" without a path is told about the path before the verb.
  const std::vector<Case> bad = {
      {"stamp", {"--plan-path"}, "error: --plan-path needs a value"},
      {"stamp", {"--plan-path", "p.md", "--bogus"}, "error: --bogus needs a value"},
      {"stamp", {"--plan-path", "p.md", "--bogus", "v"}, "error: unknown stamp flag \"--bogus\""},
      {"set-expected", {"--count", "-1", "--plan-path", "p.md"}, "error: --count needs an integer, got \"-1\""},
      {"set-expected", {"--count", "", "--plan-path", "p.md"}, "error: --count needs an integer, got \"\""},
      {"set-expected", {"--count", "7x", "--plan-path", "p.md"}, "error: --count needs an integer, got \"7x\""},
      {"stamp", {"--expected-url-count", "++1", "--plan-path", "p.md"},
       "error: --expected-url-count needs an integer, got \"++1\""},
      {"ship", {"--dry-run"}, "error: ship needs --plan-path"},
      {"ship", {"--plan-path", "p.md"}, "error: unknown plan verb \"ship\""},
  };
  // Each bad line is tried twice: mapped directly, where it is an error text, and through the
  // `argv` operation, where the same text must come back as an answer with exit 2.
  for (const auto& c : bad) {
    auto mapped = argv_params(Json{{"verb", c.verb}, {"args", c.args}});
    ASSERT_FALSE(mapped) << c.verb;
    EXPECT_EQ(mapped.error(), c.error);
    EXPECT_EQ(ok({{"op", "argv"}, {"verb", c.verb}, {"args", c.args}}), op_result(2, c.error));
  }
  // The 9 is removed before flags and values are paired, so "--plan-path" still lines up with
  // "a.md". The later "b.md" then replaces it, both urls are kept and "+7" becomes 7.
  auto mapped = argv_params(Json{{"verb", "stamp"},
                                 {"cwd", 5},
                                 {"args", Json::array({"--url", "u1", 9, "--plan-path", "a.md", "--url", "u2",
                                                       "--plan-path", "b.md", "--expected-url-count", "+7",
                                                       "--session-id", "s", "--dry-run"})}});
  ASSERT_TRUE(mapped) << mapped.error();
  // Comparing the dumped text also fixes the key order, which is the order of first insertion:
  // `plan_path` keeps its place when its value is overwritten, and `op` and `urls` come last.
  EXPECT_EQ(mapped->dump(),
            R"({"cwd":5,"plan_path":"b.md","expected_url_count":7,"session_id":"s","dry_run":true,"op":"stamp","urls":["u1","u2"]})");
  EXPECT_EQ((*mapped)["op"], "stamp");
  EXPECT_EQ((*mapped)["urls"], Json::array({"u1", "u2"}));
  EXPECT_EQ((*mapped)["plan_path"], "b.md");
  EXPECT_EQ((*mapped)["expected_url_count"], 7);
  EXPECT_EQ((*mapped)["session_id"], "s");
  EXPECT_EQ((*mapped)["dry_run"], true);
  EXPECT_EQ((*mapped)["cwd"], 5);
  // A key the request did not give is left out, not set to null.
  EXPECT_FALSE(mapped->contains("events_path"));

  fs::path p = keeper_plan("argv.md", "title: t\n");
  const std::string before = read_file(p);
  Json dry = ok({{"op", "argv"},
                 {"verb", "set-expected"},
                 {"cwd", (tree() / "kplans").string()},
                 {"args", Json::array({"--plan-path", "argv.md", "--count", "3", "--dry-run"})}});
  // The same command sent as `set_expected` would carry `status`; through `argv` it has the common
  // three keys.
  EXPECT_EQ(dry, Json::parse(R"({"exit":0,"message":"","warnings":[]})"));
  EXPECT_EQ(read_file(p), before);
  // Without `cwd` the relative path is taken against the process's working directory.
  Json gone = ok({{"op", "argv"}, {"verb", "set-expected"}, {"args", Json::array({"--plan-path", "nope.md", "--count", "3"})}});
  EXPECT_EQ(gone["exit"], 3);
  EXPECT_EQ(gone["warnings"], Json::array({gone["message"]}));
  EXPECT_FALSE(gone.contains("status"));
  Json set = ok({{"op", "argv"}, {"verb", "set-expected"}, {"args", Json::array({"--plan-path", p.string(), "--count", "+7"})}});
  EXPECT_EQ(set["exit"], 0);
  EXPECT_EQ(read_file(p), "---\ntitle: t\nexpected_url_count: 7\n---\n# Plan\n");
}

TEST_F(PlanDocsOp, WavesAndProjectOverTheKeeperEntries) {
  write_file(tree() / "repo" / "plans" / "b.md", "---\nstatus: design\n---\nbody\n");
  // B waits on A and both are children of E, while Z belongs to another parent and must stay out
  // of the answer. B's plan path is relative, which the projection checks below depend on.
  jiv::graph_test::seed({node_row("E", {{"type", "epic"}}), node_row("B", {{"parent", "E"}, {"blocked_by", {"A"}},
                                                                            {"plan_path", "plans/b.md"}}),
                         node_row("A", {{"parent", "E"}}), node_row("Z", {{"parent", "other"}})});
  // The state from `SetUp` was made before the graph was seeded, so a new one is built to read
  // these rows.
  st = fresh(jiv::graph_test::graph());
  Json waves = ok({{"op", "waves"}, {"epic_id", "E"}});
  // The epic itself gets no wave, only its children do.
  EXPECT_EQ(waves.dump(), R"({"wave_by_id":{"A":0,"B":1},"max_wave":1})");

  // Neither id is a string, so the list is empty after filtering, and that is an answer rather
  // than an error.
  Json none = ok({{"op", "project"}, {"ids", Json::array({1, nullptr})}});
  EXPECT_EQ(none, Json::parse(R"({"rewritten":0,"warnings":[]})"));
  // `cwd` supplies the root that turns "plans/b.md" into a real file, so one plan is rewritten and
  // gains a `wave` field.
  Json rooted = ok({{"op", "project"}, {"ids", {"B"}}, {"cwd", (tree() / "repo").string()}});
  EXPECT_EQ(rooted["warnings"], Json::array());
  EXPECT_EQ(rooted["rewritten"], 1);
  EXPECT_NE(read_file(tree() / "repo" / "plans" / "b.md").find("wave: "), std::string::npos);
  // With neither `root` nor `cwd` the relative path leads to no plan, and the request still
  // succeeds with one warning.
  Json rootless = ok({{"op", "project"}, {"ids", {"B"}}});
  EXPECT_EQ(rootless["rewritten"], 0);
  EXPECT_EQ(rootless["warnings"].size(), 1u);
}

TEST_F(PlanDocsOp, StoreErrorsFailEntryReadsButNotAnEmptyProjection) {
  write_file(tree() / "bad-graph.json", "{ not json");
  auto broken = fresh(tree() / "bad-graph.json");
  // An empty id list must be answered without reading the store, so it works over the broken
  // graph.
  Json empty = Json{{"op", "project"}, {"ids", Json::array()}};
  auto r = handle_plan_docs(*broken, empty);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Json::parse(R"({"rewritten":0,"warnings":[]})"));
  // The error of a direct read is the reference: both operations below have to pass on its kind
  // and message unchanged.
  auto direct = graph_keeper::cached_entries(*broken, false);
  ASSERT_FALSE(direct) << "the broken store reads";
  for (const Json& params : {Json{{"op", "project"}, {"ids", {"B"}}}, Json{{"op", "waves"}, {"epic_id", "E"}}}) {
    auto failed = handle_plan_docs(*broken, params);
    ASSERT_FALSE(failed) << params.dump();
    EXPECT_EQ(failed.error().kind, direct.error().kind);
    EXPECT_EQ(failed.error().message, direct.error().message);
  }
}

}  // namespace
}  // namespace jiv::plan_doc::keeper
