#include "board/org/read_board.h"

#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "board/org/org_board.h"
#include "board/org/run_board.h"
#include "board/org/threaded.h"
#include "home/paths/paths.h"
#include "board/scope/scope.h"
#include "graph/store/testing/bench_graph.h"
#include "loopcheck/reads/read_bounds.h"

namespace t = jiv::testing;
namespace fs = std::filesystem;
using jiv::json_text::Json;
namespace ob = jiv::org_board;
namespace lt = jiv::lead_termination;

namespace {

// Keeps the order of the keys, so comparisons check the order in which sources were recorded as
// well as their presence.
std::vector<std::string> keys_of(const Json& obj) {
  std::vector<std::string> out;
  for (const auto& [k, v] : obj.items()) out.push_back(k);
  return out;
}

// A backlog of one epic with one task, in project Alpha.
void seed_graph() {
  auto node = [](const std::string& id, const std::string& type, std::optional<std::string> parent) {
    Json n = Json::object();
    n["id"] = id;
    n["title"] = "node " + id;
    n["type"] = type;
    n["status"] = "ready";
    n["project"] = "Alpha";
    if (parent) n["parent"] = *parent;
    return n;
  };
  jiv::graph_store::Rows rows{node("E1", "epic", std::nullopt), node("T1", "task", "E1")};
  jiv::graph_store::apply_defaults(rows, false);
  // A failed assertion here leaves this helper and not the calling test, which then goes on
  // without a graph.
  auto err = jiv::graph_bench::write(ob::scope::graph_json_path(), rows);
  ASSERT_FALSE(err) << *err;
}

// `body` must be empty or end in a newline, because the closing "---" is appended directly to it.
// Each call overwrites the same manifest.
fs::path manifest(const std::string& body) {
  const fs::path p = t::tree() / "lead" / "manifest.md";
  t::write_file(p, "---\njiv_id: L1\n" + body + "---\n");
  return p;
}

// The entries a scope exit is expected to have. The middle three, "worked" to "undispatched", come
// from the threaded read and so precede "prs".
const std::vector<std::string> kSourcesUpToLane = {"claims", "claimed_nodes", "drivers",     "worked",
                                                   "pr_gate", "undispatched", "prs",         "ready",
                                                   "outstanding", "holder_activity", "lane"};

}  // namespace

TEST(RunBoard, FlagErrorsExitTwoBeforeAnythingIsRead) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--state"}, "jiv-agents board: --state needs a path\n"},
      {{"-J", "--budget-ms", "-5"}, "jiv-agents board: --budget-ms needs a millisecond integer\n"},
      {{"--budget-ms", "1.5"}, "jiv-agents board: --budget-ms needs a millisecond integer\n"},
      {{"--budget-ms", "+"}, "jiv-agents board: --budget-ms needs a millisecond integer\n"},
      {{"--budget-ms", "18446744073709551616"}, "jiv-agents board: --budget-ms needs a millisecond integer\n"},
      {{"--budget-ms"}, "jiv-agents board: --budget-ms needs a millisecond integer\n"},
      {{"--max-pr-reads", ""}, "jiv-agents board: --max-pr-reads needs an integer\n"},
      {{"--json", "foo"}, "jiv-agents board: unknown flag foo\n"},
      {{"foo", "--state"}, "jiv-agents board: unknown flag foo\n"},
  };
  // 18446744073709551616 is 2^64, one more than the budget's type can hold. In the last case the
  // unknown word is reported and not the missing path after it.
  for (const auto& [words, want] : cases) {
    std::ostringstream out, err;
    int reads = 0;
    EXPECT_EQ(ob::run_board(words, out, err, [&](const ob::BoardOpts&) { return ++reads, Json::object(); }), 2)
        << want;
    EXPECT_EQ(err.str(), want);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(reads, 0) << want;
  }
}

TEST(RunBoard, TheDocumentsExitCodeIsTheVerbs) {
  struct Case {
    std::vector<std::string> words;
    Json doc;
    int want;
  };
  // Just an integer `exit_code` is passed on. Missing, the text "0", the float 0.0 or a document
  // that is no object all give 1, so a malformed board is not taken for success.
  const Case cases[] = {
      {{}, Json{{"exit_code", 0}}, 0},
      {{"-J"}, Json{{"exit_code", 1}}, 1},
      {{"--json"}, Json{{"exit_code", 0}}, 0},
      {{}, Json::object(), 1},
      {{}, Json{{"exit_code", "0"}}, 1},
      {{}, Json{{"exit_code", 0.0}}, 1},
      {{}, Json::array(), 1},
  };
  for (const auto& c : cases) {
    std::ostringstream out, err;
    ob::BoardOpts seen;
    EXPECT_EQ(ob::run_board(c.words, out, err,
                            [&](const ob::BoardOpts& o) {
                              seen = o;
                              return c.doc;
                            }),
              c.want)
        << c.doc.dump();
    // The document is printed whole with one newline, whatever the exit code.
    EXPECT_EQ(out.str(), c.doc.dump() + "\n");
    EXPECT_EQ(err.str(), "");
    // -J and --json change nothing the read is asked.
    EXPECT_EQ(seen.budget_ms, 30000u);
    EXPECT_EQ(seen.max_pr_reads, 50u);
    EXPECT_FALSE(seen.state);
    EXPECT_FALSE(seen.cwd);
  }
  std::ostringstream out, err;
  ob::BoardOpts seen;
  // A leading plus is accepted, so "+7" gives 7, and the second `--state` replaces the first.
  ob::run_board({"--state", "a", "--budget-ms", "+7", "--max-pr-reads", "3", "--state", "b"}, out, err,
                [&](const ob::BoardOpts& o) {
                  seen = o;
                  return Json::object();
                });
  EXPECT_EQ(seen.state, fs::path("b"));
  EXPECT_EQ(seen.budget_ms, 7u);
  EXPECT_EQ(seen.max_pr_reads, 3u);
}

// With 1000 ms no source is admitted, not even the graph that was just seeded. The board must
// still come out with its 16 queues and say what was not read.
TEST(ReadBoard, ABudgetWithNoSecondToSpareAdmitsNoSource) {
  seed_graph();
  ob::BoardOpts opts;
  opts.cwd = t::tree();
  opts.budget_ms = 1000;
  const Json doc = ob::read_board(opts);
  // A full board has "over_budget" among its keys, which the scope exit's document lacks.
  EXPECT_EQ(keys_of(doc), (std::vector<std::string>{"actionable", "unreadable", "over_budget", "queues", "warnings",
                                                    "exit_code", "sources"}));
  EXPECT_EQ(doc["queues"].size(), 16u);
  EXPECT_EQ(doc["exit_code"], 1);
  EXPECT_EQ(doc["warnings"][0], "graph not read: board budget exhausted");
  EXPECT_EQ(doc["sources"]["claims"],
            (Json{{"ok", false}, {"truncated", true}, {"error", "not-read: board budget exhausted before any source"}}));
  // The one refused source that leaves no entry; its missing key is the expected result.
  EXPECT_FALSE(doc["sources"].contains("drivers"));
  // Entries exist for refused sources and for the steps that run without admission, such as the
  // lane and the tasks.
  EXPECT_EQ(keys_of(doc["sources"]),
            (std::vector<std::string>{"claims", "claimed_nodes", "worked", "pr_gate", "undispatched", "prs", "ready",
                                      "outstanding", "holder_activity", "lane", "blocked_child", "stranded",
                                      "tasks"}));
  for (const char* name : {"undispatched", "stale_claim"}) {
    // Without this flag the loop would pass silently if the queue were absent.
    bool found = false;
    for (const auto& q : doc["queues"])
      if (q["name"] == name) {
        found = true;
        EXPECT_EQ(q["status"], "over_budget") << name;
      }
    EXPECT_TRUE(found) << name;
  }
}

TEST(ReadBoard, AFleetBoardReadsTheStoresItHasAndSaysWhichItCannot) {
  seed_graph();
  // Points at a program that does not exist, so the sources which need it fail the same way on any
  // machine.
  const t::EnvScope py("JIV_PY", (t::tree() / "no-jiv-py").string());
  ob::BoardOpts opts;
  opts.cwd = t::tree();
  const Json doc = ob::read_board(opts);
  EXPECT_EQ(doc["queues"].size(), 16u);
  // With no `state` there is no scope exit, so the entries of the last three steps follow the
  // lane.
  std::vector<std::string> keys = kSourcesUpToLane;
  keys.insert(keys.end(), {"blocked_child", "stranded", "tasks"});
  EXPECT_EQ(keys_of(doc["sources"]), keys);
  EXPECT_EQ(doc["sources"]["claims"]["ok"], true) << doc["sources"]["claims"];
  EXPECT_EQ(doc["sources"]["tasks"]["ok"], true) << doc["sources"]["tasks"];
  // The stores of this machine are read; the outside programs the test
  // environment lacks are named in their sources' errors.
  for (const char* read : {"claimed_nodes", "drivers", "worked", "undispatched", "ready", "holder_activity", "lane"})
    EXPECT_EQ(doc["sources"][read]["ok"], true) << read << ": " << doc["sources"][read];
  // The error has to name the program that could not be run, not just say that something failed.
  EXPECT_NE(doc["sources"]["outstanding"]["error"].get<std::string>().find("no-jiv-py"), std::string::npos)
      << doc["sources"]["outstanding"];
  // The tree is no checkout: gh cannot list its PRs, whether or not this machine has gh.
  EXPECT_EQ(doc["sources"]["prs"]["ok"], false) << doc["sources"]["prs"];
  // Both queues must be readable although some outside programs are absent.
  for (const auto& q : doc["queues"])
    if (q["name"] == "unplanned" || q["name"] == "unheld_progress") {
      EXPECT_EQ(q["status"], "ok") << q;
    }
  EXPECT_EQ(doc["exit_code"], 1);
}

// The probe is a plain function and cannot capture, so the ids it was asked for are left in this
// global.
std::vector<std::string> g_probed;
jiv::truth_record::ProbeResult record_probe(const std::vector<std::string>& ids, jiv::truth_record::Deadline) {
  g_probed = ids;
  return {};
}

TEST(ReadBoard, OnlyTheFirstTwentyFourDriverRowsAreProbed) {
  seed_graph();
  Json agents = Json::array();
  // 25 agents, one more than the cap of 24, all on T1. As T1 has no pull request, the sort that
  // puts such drivers first has nothing to move and the registry order stays.
  for (int i = 0; i < 25; ++i)
    agents.push_back(Json{{"name", "w" + std::to_string(i)}, {"cwd", "/w"}, {"harness", "claude"},
                          {"harness_session_id", "claude:s" + std::to_string(i)}, {"status", "live"},
                          {"substrate", "pane"}, {"log_path", "/w/log"}, {"node", "T1"}});
  t::write_file(jiv::paths::AgentsHome::from_env().registry_json(),
                Json{{"schema_version", 40}, {"agents", agents}}.dump());
  ob::set_truth_probe(&record_probe);
  ob::BoardOpts opts;
  opts.cwd = t::tree();
  const Json doc = ob::read_board(opts);
  ob::set_truth_probe(nullptr);
  ASSERT_EQ(doc["sources"]["drivers"]["ok"], true) << doc["sources"]["drivers"];
  const auto& warnings = doc["warnings"];
  EXPECT_NE(std::find(warnings.begin(), warnings.end(),
                      Json("drivers: capped at 24 of 25 node-stamped rows; the unprobed tail reads unmeasured")),
            warnings.end())
      << warnings;
  // The first 24 driver tokens in registry order, their prefix cut; the worked
  // rows (read from the same registry) may add their workers' tokens after them.
  ASSERT_GE(g_probed.size(), 24u);
  // Agent w0 was written with "claude:s0", and the probe is asked for "s0".
  for (int i = 0; i < 24; ++i) EXPECT_EQ(g_probed[i], "s" + std::to_string(i));
}

// Covers the ways a scope can stay unknown: absent or empty in the manifest, no graph to compile
// it against, and a text that does not compile. The last part is the counterpart, a scope that
// compiles and gives the full team board.
TEST(ReadBoard, ATeamBoardWhoseScopeCannotBeKnownIsOneUnreadableScopeQueue) {
  struct Case {
    const char* what;
    std::string body;
    bool graph;
    std::uint64_t budget_ms;
    std::string source;  // "" for the manifest's path
    std::string error_starts;
  };
  const Case cases[] = {
      {"no scope line", "name: lead\n", true, 30000, "", "lead manifest has no scope"},
      {"an empty scope", "scope: \"\"\n", true, 30000, "", "lead manifest has no scope"},
      {"no graph", "scope: E1\n", false, 30000, "lead manifest scope E1",
       "graph unreadable, so scope E1 is unknown: graph unreadable: "},
      {"a graph the budget did not admit", "scope: E1\n", true, 1000, "lead manifest scope E1",
       "graph unreadable, so scope E1 is unknown: board budget exhausted"},
      {"a scope that does not compile", "scope: ,\n", true, 30000, "lead manifest scope ,", ""},
  };
  for (const auto& c : cases) {
    // A home for each case, so the graph seeded by one is not found by the case that must have
    // none.
    t::EnvScope home({{"JIV_HOME", (t::tree() / c.what).string()}});
    if (c.graph)
      seed_graph();
    else  // a store that cannot be opened
      fs::create_directories(ob::scope::graph_json_path());
    ob::BoardOpts opts;
    opts.cwd = t::tree();
    opts.budget_ms = c.budget_ms;
    opts.state = manifest(c.body);
    const Json doc = ob::read_board(opts);
    EXPECT_EQ(keys_of(doc),
              (std::vector<std::string>{"actionable", "unreadable", "queues", "warnings", "exit_code", "sources"}))
        << c.what;
    ASSERT_EQ(doc["queues"].size(), 1u) << c.what;
    const Json& q = doc["queues"][0];
    EXPECT_EQ(q["name"], "scope") << c.what;
    EXPECT_EQ(q["status"], "unreadable") << c.what;
    // Before a scope text is known the queue names the manifest's path, afterwards the scope.
    EXPECT_EQ(q["source"], c.source.empty() ? opts.state->string() : c.source) << c.what;
    const std::string error = q["error"].get<std::string>();
    // Tests for a prefix, as the rest of the message may vary. An empty prefix matches anything,
    // so for the scope that does not compile the check below is the one that counts.
    EXPECT_EQ(error.rfind(c.error_starts, 0), 0u) << c.what << ": " << error;
    EXPECT_FALSE(error.empty()) << c.what;
    EXPECT_EQ(doc["exit_code"], 1) << c.what;
    auto written = keys_of(doc["sources"]);
    // With 1000 ms the drivers are refused and leave no entry. Putting the key back in third place
    // lets the same list serve all cases.
    if (c.budget_ms == 1000) written.insert(written.begin() + 2, "drivers");
    EXPECT_EQ(written, kSourcesUpToLane) << c.what;
  }
  // The scope compiles: the team's board, with what fell outside it.
  const fs::path config = t::tree() / "cfg" / "config.toml";
  // Gives the project Alpha, to which both seeded nodes belong, a path for the scope's
  // compilation.
  t::write_file(config, "[work.workspaces.main]\nprojects = [{name=\"Alpha\",path=\"/a\"}]\n");
  t::EnvScope env({{"JIV_CONFIG", config.string()}});
  seed_graph();
  ob::BoardOpts opts;
  opts.cwd = t::tree();
  opts.state = manifest("scope: E1\n");
  const Json doc = ob::read_board(opts);
  // The usual 16 queues and one more at the end, whose source names the scope.
  ASSERT_EQ(doc["queues"].size(), 17u);
  EXPECT_EQ(doc["queues"][16]["source"], "lead manifest scope E1");
}

TEST(OrgBoard, ReducesTheDocumentToTheStopsReading) {
  // Mixes the queue kinds on purpose: a question queue that is not actionable, two actionable
  // ones, one not actionable, one unreadable with rows, one over budget and one without a name.
  // The stated count of 4 differs from the five rows that survive, which shows that it is copied
  // and not recomputed.
  const Json board = Json::parse(R"({"actionable": 4, "queues": [
    {"name": "operator_question", "status": "ok", "actionable": false,
     "rows": [{"session_id": "s1"}, {"session_id": 3}, {"id": "q"}]},
    {"name": "undispatched", "status": "ok", "actionable": true, "verb": "/jiv:target",
     "rows": [{"id": "n1"}, {"id": "n2", "actionable": false}, {"key": "node:k"}]},
    {"name": "mergeable_pr", "status": "ok", "actionable": true, "verb": "",
     "rows": [{"number": 7}, "bare", {"title": "x"}]},
    {"name": "fleet_task", "status": "ok", "actionable": false, "rows": [{"id": "f"}]},
    {"name": "stale_claim", "status": "unreadable", "error": "claims broke", "actionable": true, "rows": [{"id": "z"}]},
    {"name": "unplanned", "status": "over_budget", "actionable": true},
    {"status": "unreadable"}
  ]})");
  auto b = lt::reduce_org_board(board);
  ASSERT_TRUE(b) << b.error().text;
  using S = std::vector<std::string>;
  // n2 is out by its own false flag, f by its queue's, and z because its queue is unreadable. The
  // last label is the entire row, for want of an id, key or number.
  EXPECT_EQ(b->rows, (S{"undispatched:n1", "undispatched:node:k", "mergeable_pr:7", "mergeable_pr:bare",
                        R"(mergeable_pr:{"title":"x"})"}));
  EXPECT_EQ(b->target_rows, (S{"undispatched:n1", "undispatched:node:k"}));
  EXPECT_EQ(b->first_row, "undispatched:n1");
  // The number 3 is no session id, and the row without one is passed over.
  EXPECT_EQ(b->question_sessions, S{"s1"});
  // The over-budget queue is worded "not read", and a queue without name or error still leaves a
  // note.
  EXPECT_EQ(b->not_read, (S{"stale_claim is unreadable: claims broke", "unplanned not read: ", "? is unreadable: "}));
  EXPECT_EQ(b->actionable, 4);
  EXPECT_TRUE(b->any_unreadable);
  // False although other queues are unreadable: this flag follows the question queue alone.
  EXPECT_FALSE(b->questions_unreadable);

  auto q = lt::reduce_org_board(Json::parse(R"({"actionable": 0, "queues": [
    {"name": "operator_question", "status": "unreadable", "error": "e"}]})"));
  ASSERT_TRUE(q);
  EXPECT_TRUE(q->questions_unreadable);
  // A negative count is a valid signed integer, and `queues` of the wrong type is read as having
  // none.
  auto empty = lt::reduce_org_board(Json{{"actionable", -2}, {"queues", "x"}});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->rows.empty());
  EXPECT_FALSE(empty->any_unreadable);
  EXPECT_EQ(empty->actionable, -2);

  // 2^63 is one above the largest signed 64-bit value and must be refused, not wrapped to a
  // negative count.
  for (const Json& bad : {Json::object(), Json{{"actionable", "4"}}, Json{{"actionable", 1.5}},
                          Json{{"actionable", std::uint64_t{1} << 63}}, Json::array()}) {
    auto r = lt::reduce_org_board(bad);
    ASSERT_FALSE(r) << bad.dump();
    EXPECT_EQ(r.error().text,
              "unparseable board payload: the collector returned a shape parse_org_board_value cannot read");
  }
}

TEST(OrgBoard, TheLeadsBoardIsReadUnderTheStopGatesBudget) {
  namespace rb = jiv::loopcheck::read_bounds;
  const fs::path m = manifest("name: lead\n");
  rb::arm_at(5000, std::chrono::steady_clock::now() - std::chrono::seconds(1));
  auto spent = lt::read_org_board("jiv", t::tree(), m);
  // Disarmed before the assertions: a failing one leaves the test, and the gate would stay armed
  // for whatever runs next.
  rb::disarm();
  ASSERT_FALSE(spent);
  EXPECT_EQ(spent.error().text, "lead board not read: the fire budget was spent before the board");
  EXPECT_FALSE(spent.error().not_built);

  auto b = lt::read_org_board("jiv", t::tree(), m);
  ASSERT_TRUE(b) << b.error().text;
  // The manifest has no scope, so the early exit's single queue is what the reduction sees: one
  // note and no rows, yet a count of 1, so the board does not pass for finished.
  EXPECT_EQ(b->not_read, std::vector<std::string>{"scope is unreadable: lead manifest has no scope"});
  EXPECT_TRUE(b->any_unreadable);
  EXPECT_EQ(b->actionable, 1);
}
