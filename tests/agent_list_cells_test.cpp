// `jiv-agents list` through a real daemon: the served rows' contradiction keys
// and the table's MODEL and PR cells made from them, from registry rows
// written beforehand.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/testkit/result_assert.h"
#include "client/rpc/client_render.h"
#include "daemon_support.h"
#include "registry/state/update.h"

namespace jiv::testing {
namespace {

using daemon_support::agents_home;
using json_text::Json;

// Starts from the daemon environment and gives the harness and session variables no value, so a
// run from inside an agent session should behave like one from a plain shell.
RunOptions opts() {
  RunOptions o = daemon_support::daemon_env();
  for (const char* v : {"JIV_HARNESS_NAME", "JIV_HARNESS_SESSION_ID", "CODEX_THREAD_ID", "CLAUDE_CODE_SESSION_ID",
                        "CLAUDECODE", "JIV_AGENT_SELF", "JIV_NODE"})
    o.env[v] = std::nullopt;
  o.env["JIV_SPAWN_GATE"] = "0";
  o.env["JIV_TEST_HERMETIC"] = "1";
  o.env["JIV_AGENTS_NO_STARTUP_RECONCILE"] = "1";
  o.cwd = tree();
  return o;
}

// Builds a live codex row with no pid, model or node. Each test adds just the fields it checks,
// and the missing pid is what the liveness assertions below rely on. The session id derives from
// the name, so "bare" gets "s-bare" and rows with different names never share one.
state::RegistryEntry codex_row(const std::string& name) {
  state::RegistryEntry r;
  r.name = name;
  r.harness = "codex";
  r.harness_session_id = "s-" + name;
  r.cwd = tree().string();
  r.status = state::AgentStatus::Live;
  r.created_at = "2026-01-01T00:00:00Z";
  return r;
}

TEST(AgentListCells, TableCellsAndServedRowKeys) {
  daemon_support::DaemonReaper reaper;
  auto model = codex_row("withmodel");
  model.model = "gpt-5";
  model.model_basis = "route";
  auto requested = codex_row("asked");
  requested.requested_model = "o3";
  auto bare = codex_row("bare");
  bare.node = "n-missing";
  ASSERT_OK(state::update_registry(agents_home() / "registry.json", [&](state::Registry& reg) {
    for (const auto& r : {model, requested, bare}) reg.agents.push_back(r);
  }));
  // The table is printed on a terminal only: it is rendered here from the rows
  // the real daemon served, as the verb renders them.
  auto listed = run({bin("jiv-agents").string(), "list", "--json", "--no-discovered"}, opts());
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  auto doc = json_text::parse(listed.out);
  ASSERT_TRUE(doc) << listed.out;
  ASSERT_EQ((*doc)["agents"].size(), 3u) << listed.out;
  const std::string table =
      client_render::render_list_table((*doc)["agents"], {}, std::nullopt, std::nullopt, nullptr);
  // Cuts out the table line holding a name. The spaces around the name keep it from matching
  // inside a longer word. In "H\n asked x\n" the match is at 2 and the newline before it at 1, so
  // the cut starts at 2 and runs 8 characters, giving " asked x". On the first line rfind returns
  // npos, and adding 1 wraps to 0. An absent name gives an empty string, which fails the
  // expectations below.
  auto line_of = [&](const std::string& name) {
    auto at = table.find(" " + name + " ");
    if (at == std::string::npos) return std::string();
    auto start = table.rfind('\n', at);
    return table.substr(start + 1, table.find('\n', at) - start - 1);
  };
  // The three rows cover the MODEL cell's cases: a recorded model shown with its basis, a model
  // that was only requested, and neither.
  EXPECT_NE(line_of("withmodel").find("gpt-5 (route)"), std::string::npos) << table;
  EXPECT_NE(line_of("asked").find("o3 (requested)"), std::string::npos) << table;
  EXPECT_NE(line_of("bare").find("- (unrequested)"), std::string::npos) << table;
  // This row has no node at all, which the table words differently from a node that is set but
  // unknown.
  EXPECT_NE(line_of("withmodel").find("- (no-node)"), std::string::npos) << table;
  // A node the graph does not know has no pull request.
  EXPECT_NE(line_of("bare").find(" none "), std::string::npos) << table;
  // With no pid stored, the basis keys give the reason, and the pid keys are left out of the row
  // instead of being served as null.
  for (const auto& a : (*doc)["agents"]) {
    EXPECT_EQ(a["live_status_basis"], "not-probed") << a.dump();
    EXPECT_EQ(a["liveness_origin_basis"], "pid-absent") << a.dump();
    EXPECT_FALSE(a.contains("pid_start_time") || a.contains("pid_alive")) << a.dump();
  }
}

// The session metrics follow the context figures in every row the running
// daemon serves, under the keys the list's readers take.
TEST(AgentListCells, SessionMetricKeysInTheirOrder) {
  daemon_support::DaemonReaper reaper;
  auto row = codex_row("metered");
  row.session_id = "sess-metered";
  // The only metric given a value; the others must still be served, so that a reader finds every
  // key.
  row.context_used_pct = 12;
  ASSERT_OK(state::update_registry(agents_home() / "registry.json",
                                   [&](state::Registry& reg) { reg.agents.push_back(row); }));
  auto listed = run({bin("jiv-agents").string(), "list", "--json", "--no-discovered"}, opts());
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  auto doc = json_text::parse(listed.out);
  ASSERT_TRUE(doc) << listed.out;
  ASSERT_EQ((*doc)["agents"].size(), 1u) << listed.out;
  const Json& served = (*doc)["agents"][0];
  std::vector<std::string> keys;
  // Collects the keys in iteration order. The expected list is not alphabetical, so the comparison
  // can pass only while Json keeps the order of the served document.
  for (auto it = served.begin(); it != served.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> metrics = {"context_used_pct",   "context_used_tokens", "context_window_tokens",
                                            "context_measured_at", "session_cost_cents", "session_tokens",
                                            "cost_measured_at",   "compaction_count"};
  auto first = std::find(keys.begin(), keys.end(), metrics.front());
  ASSERT_NE(first, keys.end()) << listed.out;
  // Guards the range built next: with fewer keys left than metrics, its end iterator would run
  // past the vector.
  ASSERT_GE(static_cast<std::size_t>(keys.end() - first), metrics.size()) << listed.out;
  // Compares one contiguous run, so a missing key, a swapped pair or a foreign key in between each
  // fails.
  EXPECT_EQ(std::vector<std::string>(first, first + static_cast<std::ptrdiff_t>(metrics.size())), metrics) << listed.out;
  EXPECT_EQ(served["context_used_pct"], 12);
  // Unmeasured metrics are null, not zero, so a reader can tell no reading from a reading of 0.
  EXPECT_TRUE(served["session_cost_cents"].is_null() && served["compaction_count"].is_null()) << listed.out;
}

}  // namespace
}  // namespace jiv::testing
