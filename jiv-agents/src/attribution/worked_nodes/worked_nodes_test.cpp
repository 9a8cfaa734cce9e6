/*
 * Checks the worked-nodes answers and refusals against a scratch registry, graph and claims store,
 * comparing exit code, output and error text. Most tests build their data with rec, node and
 * agent, write the stores, and then send a request through ask, which calls the function in
 * process with a rows file. The last test starts the built program instead and feeds it standard
 * input. Stores have to be written before asking, because each run reads them anew.
 */
#include "attribution/worked_nodes/worked_nodes.h"

#include <unistd.h>

#include <sstream>

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "claims/store/claims_root.h"
#include "claims/store/lease.h"
#include "graph/store/testing/graph_test_util.h"
#include "home/paths/paths.h"
#include "os/process_proof/process_proof.h"

namespace jiv::worked_nodes {
namespace {

using json_text::Json;
using testing::tree;
using testing::write_file;

struct Answer {
  int code;
  std::string out, err;
};

// Each call overwrites the same request.json, and the streams are local, so answers of successive
// calls do not mix.
Answer ask(const std::string& request) {
  write_file(tree() / "request.json", request);
  std::ostringstream out, err;
  int code = run_worked_nodes({"--rows-file", (tree() / "request.json").string()}, out, err);
  return {code, out.str(), err.str()};
}

// An unended record leaves ended_at out altogether. Passing an empty harness makes a record that
// has started and not ended, yet does not count as an open seat.
Json rec(const std::string& sid, const std::string& phase, bool ended, const std::string& harness = "claude") {
  Json r = {{"session_id", sid}, {"phase", phase}, {"started_at", "2026-12-01T00:00:00Z"}, {"harness", harness}};
  if (ended) r["ended_at"] = "2026-12-01T01:00:00Z";
  return r;
}

Json node(const std::string& id, const std::string& status, std::optional<Json> sessions) {
  Json n = {{"id", id}, {"status", status}};
  // With nullopt the key is left out, not written as null.
  if (sessions) n["sessions"] = *sessions;
  return n;
}

// Replaces the whole registry. An empty list still yields a document that loads, which the tests
// without agents need to get past the registry check.
void write_registry(std::vector<Json> agents) {
  Json doc{{"schema_version", 40}, {"agents", agents}};
  write_file(paths::AgentsHome::from_env().registry_json(), doc.dump());
}

// Carries no role_level, so the agent is not taken for a lead; tests add such extra fields to the
// returned object.
Json agent(const std::string& name, const std::string& session) {
  return Json{{"name", name},     {"cwd", "/w"},        {"harness", "claude"}, {"harness_session_id", session},
              {"status", "live"}, {"substrate", "pane"}, {"log_path", "/w/log"}};
}

TEST(WorkedNodes, RequestErrorsExitTwoBeforeAnyStore) {
  struct Case {
    std::string request;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"{}", "worked-nodes: payload carries no rows array\n"},
      {R"({"rows": {}})", "worked-nodes: payload carries no rows array\n"},
      {"[]", "worked-nodes: payload carries no rows array\n"},
      {R"({"rows": [{"name": "a"}, 3]})", "worked-nodes: payload row is not an object\n"},
  };
  // No graph or registry is written: a store read would refuse with 3 instead.
  std::filesystem::create_directories(tree() / "graph-blocker");
  // In the last case the first row is well formed, which shows that one bad row later in the list
  // refuses the entire request.
  for (const auto& c : cases) {
    auto got = ask(c.request);
    EXPECT_EQ(got.code, 2) << c.request;
    EXPECT_EQ(got.err, c.err) << c.request;
    EXPECT_EQ(got.out, "") << c.request;
  }
  auto bad = ask("{nope");
  EXPECT_EQ(bad.code, 2);
  // Only the start is compared, because the rest of the message is the parser's own wording.
  EXPECT_EQ(bad.err.rfind("worked-nodes: payload is not valid JSON: ", 0), 0u) << bad.err;

  std::ostringstream out, err;
  EXPECT_EQ(run_worked_nodes({"--rows-file", (tree() / "absent.json").string()}, out, err), 2);
  EXPECT_EQ(err.str().rfind("worked-nodes: rows file unreadable: ", 0), 0u) << err.str();
  EXPECT_EQ(out.str(), "");
}

TEST(WorkedNodes, EmptyRowsAnswerAnEmptyMap) {
  write_registry({});
  // s1 has a live seat here, but no request row carries that session, so there is no label to
  // credit. The answer is then an empty object, not a missing key.
  graph_test::seed({node("nd-aaaa", "ready", Json::array({rec("s1", "do", false)}))});
  // A fatal assertion inside a helper returns from that helper only, so the test has to stop
  // itself when seeding failed.
  if (HasFatalFailure()) return;
  auto got = ask(R"({"rows": []})");
  EXPECT_EQ(got.code, 0) << got.err;
  EXPECT_EQ(got.out, "{\"worked\":{}}\n");
}

TEST(WorkedNodes, CreditFromSeatsClaimsAndDeclarations) {
  auto me = static_cast<std::uint32_t>(getpid());
  Json claimer = agent("claimer", "s-claim");
  // Names this test process with its real start time, a process sure to be running while the
  // question is asked.
  claimer["pid"] = me;
  claimer["pid_start_time"] = *process_proof::process_start_time(me);
  Json lead = agent("lead", "s-lead");
  // Any level that is not null marks a lead. This agent has both a live seat on nd-aaaa and a
  // declaration of it, so its absence from the answer covers the exclusion in both passes.
  lead["role_level"] = 2;
  write_registry({claimer, lead, agent("plain", "s-other")});
  graph_test::seed({
      // Live seats of s-seat (declares this node), s-claim (declares another
      // node but holds a live claim here), s-wander (declares another, no claim).
      node("nd-aaaa", "in_progress",
           Json::array({rec("s-seat", "do", false), rec("s-claim", "do", false), rec("s-wander", "do", false),
                        rec("s-lead", "do", false)})),
      // s-ended's only record here ended: its declaration is not credited.
      node("nd-bbbb", "ready", Json::array({rec("s-ended", "do", true), rec("s-ship", "ship", false)})),
      // Ended nodes are never credited, a declaration without a session included.
      node("nd-dddd", "done", Json::array({rec("s-d", "do", true)})),
      node("nd-eeee", "superseded", Json::array({rec("s-e", "do", true)})),
      // A ship record neither seats nor closes: the declaration stands.
      node("nd-ffff", "ready", Json::array({rec("s-ship", "ship", true)})),
      // A record without a harness is not a live seat; it closes the session.
      node("nd-gggg", "ready", Json::array({rec("s-noharness", "do", false, "")})),
  });
  if (HasFatalFailure()) return;
  claims::AcquireOpts opts;
  opts.root = claims_root::global_claims_root();
  // Ten minutes, so the claim does not lapse while the test runs.
  opts.ttl_ms = 600'000;
  opts.pid = static_cast<std::int32_t>(me);
  // Credit runs over the session, not the holder's name: s-claim is what ties this claim to the
  // live seat on nd-aaaa.
  opts.identity = claims::Identity{"s-claim", "claude"};
  ASSERT_TRUE(claims::acquire("node:nd-aaaa", "claimer", opts).acquired());

  // Only the first row gives a label, so the others are reported by name. The row `free` has no
  // session, so the ended record on nd-bbbb cannot count against it, while `ended` is dropped for
  // exactly that record. nd-cccc is not in the graph and so cannot appear.
  Json rows = Json::array({
      {{"name", "seat"}, {"label", "Seat"}, {"session", "s-seat"}, {"node", "nd-aaaa"}},
      {{"name", "claimer"}, {"session", "s-claim"}, {"node", "nd-cccc"}},
      {{"name", "wander"}, {"session", "s-wander"}, {"node", "nd-cccc"}},
      {{"name", "lead"}, {"session", "s-lead"}, {"node", "nd-aaaa"}},
      {{"name", "ended"}, {"session", "s-ended"}, {"node", "nd-bbbb"}},
      {{"name", "free"}, {"node", "nd-bbbb"}},
      {{"name", "gone"}, {"node", "nd-dddd"}},
      {{"name", "replaced"}, {"node", "nd-eeee"}},
      {{"name", "shipper"}, {"session", "s-ship"}, {"node", "nd-ffff"}},
      {{"name", "noharness"}, {"session", "s-noharness"}, {"node", "nd-gggg"}},
  });
  auto got = ask(Json{{"rows", rows}}.dump());
  ASSERT_EQ(got.code, 0) << got.err;
  // On nd-aaaa, Seat comes in by its declaration and claimer by its claim, in the order of the
  // seats; wander has neither. nd-gggg is missing because the record without a harness closed its
  // only declarer.
  EXPECT_EQ(got.out, "{\"worked\":{\"nd-aaaa\":[\"Seat\",\"claimer\"],\"nd-bbbb\":[\"free\"],\"nd-ffff\":[\"shipper\"]}}\n");
}

TEST(WorkedNodes, TheLaterRowOfASessionIsFoundThroughSeats) {
  write_registry({});
  graph_test::seed({node("nd-aaaa", "ready", Json::array({rec("s1", "do", false)}))});
  if (HasFatalFailure()) return;
  // Through the seat only the later row is seen (it declares another node, so
  // no credit); the earlier row is still credited by its own declaration.
  auto got = ask(R"({"rows": [{"name": "first", "session": "s1", "node": "nd-aaaa"},
                              {"name": "second", "session": "s1", "node": "nd-zzzz"}]})");
  // Session s1 resolves to `second`, which declares nd-zzzz and holds no claim, so the seat pass
  // credits nobody. The declaration pass then finds `first`, whose session is live and not closed.
  ASSERT_EQ(got.code, 0) << got.err;
  EXPECT_EQ(got.out, "{\"worked\":{\"nd-aaaa\":[\"first\"]}}\n");
  got = ask(R"({"rows": [{"name": "first", "session": "s1", "node": "nd-zzzz"},
                         {"name": "second", "session": "s1", "node": "nd-aaaa"}]})");
  ASSERT_EQ(got.code, 0) << got.err;
  // Now `second` is found through the seat and again by its declaration, yet its label appears
  // once. `first` declares a node outside the graph.
  EXPECT_EQ(got.out, "{\"worked\":{\"nd-aaaa\":[\"second\"]}}\n");
}

TEST(WorkedNodes, UnreadableStoresRefuseWithThree) {
  graph_test::seed({node("nd-aaaa", "ready", Json::array({rec("s1", "do", false)}))});
  if (HasFatalFailure()) return;
  // The graph is seeded and readable, and it is read before the registry, so this refusal can only
  // come from the registry.
  write_file(paths::AgentsHome::from_env().registry_json(), "{not a registry");
  // Even a request with no rows is refused, since the stores are read before any row is judged.
  auto got = ask(R"({"rows": []})");
  EXPECT_EQ(got.code, 3);
  EXPECT_EQ(got.out, "");
  // The middle of the message is the registry loader's own text, so only its two ends are checked.
  EXPECT_NE(got.err.find("; refusing to answer free\n"), std::string::npos) << got.err;
  EXPECT_EQ(got.err.rfind("worked-nodes: ", 0), 0u) << got.err;
}

TEST(WorkedNodes, AnUnreadableGraphRefusesWithThree) {
  // A registry that loads leaves the graph as the one store at fault.
  write_registry({});
  write_file(graph_test::graph(), "this is not a database, only text long enough to be read as a header......");
  auto got = ask(R"({"rows": []})");
  EXPECT_EQ(got.code, 3);
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err, "worked-nodes: graph read failed; refusing to answer free\n");
}

// The program's door reads its request from standard input, also for "--rows-file -".
TEST(WorkedNodes, TheVerbReadsStandardInput) {
  write_registry({});
  graph_test::seed({node("nd-aaaa", "ready", Json::array({rec("s1", "do", false)}))});
  if (HasFatalFailure()) return;
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int code;
    std::string out, err;
  };
  // The third case names an absent file and then repeats the flag with nothing after it. The last
  // flag decides, so standard input is read and the absent path is not opened; otherwise the exit
  // code would be 2.
  const std::vector<Case> cases = {
      {{}, R"({"rows": [{"name": "a", "session": "s1", "node": "nd-aaaa"}]})", 0,
       "{\"worked\":{\"nd-aaaa\":[\"a\"]}}\n", ""},
      {{"--rows-file", "-"}, R"({"rows": []})", 0, "{\"worked\":{}}\n", ""},
      {{"--rows-file", (tree() / "absent").string(), "--rows-file"}, R"({"rows": []})", 0, "{\"worked\":{}}\n", ""},
      {{}, R"({"rows": 1})", 2, "", "worked-nodes: payload carries no rows array\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {testing::bin("jiv-agents").string(), "worked-nodes"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    testing::RunOptions opts;
    opts.input = c.input;
    // Runs the verb as a separate process, so the exit code and both streams are seen as a caller
    // of the program gets them.
    auto got = testing::run(argv, opts);
    EXPECT_EQ(got.exit_code, c.code) << c.input << got.err;
    EXPECT_EQ(got.out, c.out) << c.input;
    EXPECT_EQ(got.err, c.err) << c.input;
  }
}

}  // namespace
}  // namespace jiv::worked_nodes
