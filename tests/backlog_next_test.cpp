// `backlog next` end to end through the built program: the selection over a
// real graph store, the claim walk against the real claims store, the
// receipts, the failures of its table and the hand-off under another backend.
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"
#include "claims/store/lease.h"
#include "graph/model/settings.h"
#include "graph/store/graph_store.h"
#include "graph/store/testing/graph_test_util.h"

namespace jiv::testing {
namespace {

namespace fs = std::filesystem;
using json_text::Json;

void seed(const std::vector<Json>& rows) { graph_test::seed_at(backlog::settings::graph_path(), rows); }

Json node(const std::string& id, Json extra = Json::object()) {
  Json row = {{"id", id},           {"title", "Node " + id},  {"status", "ready"}, {"type", "task"},
              {"project", "proj"},  {"difficulty", "low"},    {"created_at", time_text::now_rfc3339_ms()},
              {"touched_at", time_text::now_rfc3339_ms()}};
  for (auto& [k, v] : extra.items()) row[k] = v;
  return row;
}

struct BacklogNext : ::testing::Test {
  fs::path fake = tree() / "fake";
  fs::path work = tree() / "work";

  void SetUp() override { fs::create_directories(work); }

  RunOptions opts() const {
    RunOptions o;
    o.env["JIV_PY"] = fake_bin("jiv-py").string();
    o.env["JIV_CLAUDE_BIN"] = fake_bin("claude").string();
    o.env["JIV_FAKE_DIR"] = fake.string();
    o.env["FAKE_CLAUDE_AGENTS_JSON"] = R"({"agents":[]})";
    o.env["CLAUDE_DIR_OVERRIDE"] = (tree() / "claude").string();
    o.env["CLAUDE_CONFIG_DIR"] = (tree() / "claude").string();
    o.env["JIV_TRACKER_BACKEND"] = std::nullopt;
    o.cwd = work;
    return o;
  }

  // Runs the verb with standard error and output merged, to see their order.
  ProcResult next(const std::vector<std::string>& words, RunOptions o) const {
    std::string cmd = "exec '" + bin("jiv-agents").string() + "' backlog next";
    for (const auto& w : words) cmd += " '" + w + "'";
    cmd += " 2>&1";
    return run({"/bin/sh", "-c", cmd}, o);
  }
  ProcResult next(const std::vector<std::string>& words) const { return next(words, opts()); }
  ProcResult next_split(const std::vector<std::string>& words, RunOptions o) const {
    std::vector<std::string> argv = {bin("jiv-agents").string(), "backlog", "next"};
    argv.insert(argv.end(), words.begin(), words.end());
    return run(argv, o);
  }
};

TEST_F(BacklogNext, BadWordsGiveTheUsageLine) {
  const std::string usage =
      "usage: jiv-agents backlog next [--project P] [--all] [--ideas] [--include-deferred] [--roadmap-id R] "
      "[--parent ID] [--mission M] [--claim SESSION]\n";
  for (const auto& words : std::vector<std::vector<std::string>>{{"--claim"}, {"--json"}, {"-AI"}, {"--project=x"}}) {
    auto r = next_split(words, opts());
    EXPECT_EQ(r.exit_code, 2) << words[0];
    EXPECT_EQ(r.err, usage) << words[0];
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(BacklogNext, EmptyBacklogIsNull) {
  auto r = next_split({"--all"}, opts());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "null\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(BacklogNext, PrintsTheSummaryOfTheFirstNode) {
  seed({node("ab-0001", {{"priority", "p1"}}), node("ab-0002"), node("ab-0003", {{"project", "other"}})});
  auto r = next_split({"--project", "proj"}, opts());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto doc = Json::parse(r.out);
  EXPECT_EQ(doc["id"], "ab-0001");
  EXPECT_EQ(doc.size(), 23u);
  std::vector<std::string> keys;
  for (auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys.front(), "slug");
  EXPECT_EQ(keys.back(), "rank");
  EXPECT_EQ(r.out.substr(0, 4), "{\n  ");  // two-space indentation
  // Writes nothing to the backlog and takes no claim.
  auto listed = claims::list("node:", std::nullopt, false);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
}

TEST_F(BacklogNext, SaysWhyBeforeItsAnswer) {
  seed({node("ab-0001", {{"status", "idea"}, {"difficulty", nullptr}}), node("ab-0002", {{"status", "design"}, {"plan_path", "plans/x.md"}})});
  auto none = next({"--all"});
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_EQ(none.out, "excluded ab-0001: plan-less\nexcluded ab-0002: design\nnull\n");
  // A node stranded under a finished parent is reported ahead of the chosen node.
  seed({node("ab-e003", {{"type", "epic"}, {"status", "done"}, {"completed_at", "2026-01-01T00:00:00Z"}}),
        node("ab-0004", {{"parent", "ab-e003"}}), node("ab-0005", {{"priority", "p0"}})});
  auto chosen = next({"--all"});
  EXPECT_EQ(chosen.exit_code, 0);
  const std::string lead =
      "stranded ab-0004: dead-ancestor\n1 node(s) stranded under terminal parents; `jiv backlog reconcile` "
      "re-parents them\n";
  ASSERT_EQ(chosen.out.substr(0, lead.size()), lead) << chosen.out;
  EXPECT_EQ(Json::parse(chosen.out.substr(lead.size()))["id"], "ab-0005");
}

TEST_F(BacklogNext, ClaimWalksPastAHeldNode) {
  seed({node("ab-0001", {{"priority", "p0"}}), node("ab-0002", {{"priority", "p1"}})});
  claims::AcquireOpts held;
  held.ttl_ms = 900000;
  ASSERT_TRUE(claims::acquire("node:ab-0001", "someone-else", held).acquired());
  // The claimed node is excluded before the walk; a node claimed between selection and walk is skipped by it.
  auto r = next_split({"--all", "--claim", "sess-1"}, opts());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Json::parse(r.out)["id"], "ab-0002");
  auto listed = claims::list("node:", std::nullopt, false);
  ASSERT_TRUE(listed);
  std::map<std::string, std::string> holders;
  for (const auto& c : *listed) holders[c.key] = c.holder;
  EXPECT_EQ(holders["node:ab-0002"], "sess-1");
  // Everything claimed by others: null. The receipts read the rows again after
  // the walk, where the live claims show both nodes in progress: no candidates.
  auto none = next({"--all", "--claim", "sess-2"});
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_EQ(none.out, "null\n");
}

TEST_F(BacklogNext, TwoClaimsStartedTogetherNeverShareANode) {
  seed({node("ab-0001"), node("ab-0002")});
  for (int round = 0; round < 3; ++round) {
    auto o = opts();
    ProcResult a, b;
    std::thread ta([&] { a = next_split({"--all", "--claim", "A" + std::to_string(round)}, o); });
    std::thread tb([&] { b = next_split({"--all", "--claim", "B" + std::to_string(round)}, o); });
    ta.join();
    tb.join();
    ASSERT_EQ(a.exit_code, 0) << a.err;
    ASSERT_EQ(b.exit_code, 0) << b.err;
    auto id = [](const ProcResult& r) { return r.out == "null\n" ? std::string("null") : Json::parse(r.out)["id"].get<std::string>(); };
    if (round == 0) {
      EXPECT_NE(id(a), id(b));
      EXPECT_NE(id(a), "null");
    } else {
      // Later rounds find every node claimed by the first.
      EXPECT_EQ(id(a), "null");
      EXPECT_EQ(id(b), "null");
    }
  }
}

TEST_F(BacklogNext, ParentScope) {
  seed({node("ab-e001aaaa", {{"type", "epic"}, {"status", "in_progress"}}), node("ab-0002", {{"parent", "ab-e001aaaa"}}),
        node("ab-0003")});
  auto r = next_split({"--all", "--parent", "ab-e001"}, opts());  // a unique short id is widened
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Json::parse(r.out)["id"], "ab-0002");
  auto lonely = next({"--all", "--parent", "ab-0003"});
  EXPECT_EQ(lonely.exit_code, 0);
  EXPECT_EQ(lonely.out, "no children under ab-0003\nnull\n");
  auto missing = next_split({"--all", "--parent", "ab-ffff"}, opts());
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, "Error: no such node 'ab-ffff'\n");
}

TEST_F(BacklogNext, FailuresOfItsTable) {
  seed({node("ab-0001")});
  // A roster row that is not an object puts the live workers out of sight.
  auto o = opts();
  o.env["FAKE_CLAUDE_AGENTS_JSON"] = "[3]";
  auto roster = next_split({"--all"}, o);
  EXPECT_EQ(roster.exit_code, 1);
  EXPECT_EQ(roster.err, "Error: claude agents --json row 0 is not an object; skipped; selection refused\n");
  EXPECT_EQ(roster.out, "");

  // A claims root that is a file cannot be listed.
  write_file(tree() / "claims-file", "x");
  auto no_claims_opts = opts();
  no_claims_opts.env["JIV_CLAIMS_ROOT"] = (tree() / "claims-file").string();
  auto no_claims = next_split({"--all"}, no_claims_opts);
  EXPECT_EQ(no_claims.exit_code, 1);
  EXPECT_EQ(no_claims.err.rfind("Error: live claim state is unavailable (", 0), 0u) << no_claims.err;
  EXPECT_NE(no_claims.err.find("); selection refused\n"), std::string::npos) << no_claims.err;

  // A graph store that cannot be read, with and without the prelude.
  const fs::path graph = backlog::settings::graph_path();
  fs::path db = graph.parent_path() / "graph.db";
  ASSERT_TRUE(fs::exists(db)) << db;
  fs::remove(db);
  fs::remove(graph.parent_path() / "graph.db-wal");
  fs::remove(graph.parent_path() / "graph.db-shm");
  fs::create_directories(db);  // a directory where the store belongs
  auto prelude = next_split({}, opts());
  EXPECT_EQ(prelude.exit_code, 1);
  EXPECT_EQ(prelude.err.rfind("Error: graph unreadable: sqlite: ", 0), 0u) << prelude.err;
  EXPECT_NE(prelude.err.find("; selection refused\n"), std::string::npos) << prelude.err;
  auto no_prelude = next_split({"--all"}, opts());
  EXPECT_EQ(no_prelude.exit_code, 1);
  EXPECT_EQ(no_prelude.err.rfind("Error: graph unreadable: ", 0), 0u) << no_prelude.err;
  EXPECT_NE(no_prelude.err.find("; selection refused\n"), std::string::npos) << no_prelude.err;
}

TEST_F(BacklogNext, ForwardedUnderAnotherBackend) {
  auto o = opts();
  o.env["JIV_TRACKER_BACKEND"] = "linear";
  auto r = next_split({"--all", "--claim", "S"}, o);
  EXPECT_EQ(r.out, "jiv-py (stand-in): backlog next\n");
  std::ifstream in(fake / "calls.jsonl");
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  auto call = Json::parse(line);
  EXPECT_EQ(call["argv"], Json::array({"backlog", "next", "--all", "--claim", "S"})) << line;
  // Bad words are refused before the hand-off.
  EXPECT_EQ(next_split({"--bogus"}, o).exit_code, 2);
}

}  // namespace
}  // namespace jiv::testing
