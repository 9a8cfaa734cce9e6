// `jiv agents top --json` and `jiv-agents census --workers --json` over a
// seeded home: real children behind the registry and the Claude roster, a
// held worker claim, a subagent transcript; and the view while another process
// rewrites the registry and the roster.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/testkit/child_processes.h"
#include "base/testkit/result_assert.h"
#include "claims/store/lease.h"
#include "daemon_support.h"
#include "os/atomic_file/atomic_file.h"
#include "os/census/census.h"
#include "registry/state/update.h"

namespace jiv::testing {
namespace {

namespace fs = std::filesystem;
using daemon_support::agents_home;
using json_text::Json;

// Checks the worker view by running jiv-agents and jiv against a registry, a roster, a transcript
// and claims seeded in the temporary tree. The path helpers are used both by the seeding and by
// the child environment, so both sides look at the same places. Sleeping children lend their pids
// to the rows and claims and have to stay alive during the runs. Every test seeds first; then one
// compares the documents and the text view field by field, one compares answers before and after a
// daemon starts, and one runs the census beside a writing thread.
fs::path claims_root() { return tree() / "claims-root"; }
fs::path claude_daemon_dir() { return tree() / "claude-daemon"; }
fs::path projects_dir() { return tree() / "claude-projects"; }

RunOptions top_env() {
  RunOptions o = daemon_support::daemon_env();
  // The tests may themselves be started from a harness session or a CI job, whose variables would
  // otherwise reach the child.
  for (const char* v : {"JIV_HARNESS_NAME", "JIV_HARNESS_SESSION_ID", "CODEX_THREAD_ID", "CLAUDE_CODE_SESSION_ID",
                        "CLAUDECODE", "JIV_AGENT_SELF", "JIV_NODE", "CI"})
    o.env[v] = std::nullopt;
  o.env["HOME"] = (tree() / "home").string();
  o.env["JIV_CLAIMS_ROOT"] = claims_root().string();
  o.env["JIV_CLAUDE_DAEMON_DIR"] = claude_daemon_dir().string();
  o.env["JIV_CLAUDE_PROJECTS_DIR"] = projects_dir().string();
  // This file is written by seed(), so the environment is of use only once seeding is done.
  o.env["JIV_CONFIG"] = (tree() / "top.toml").string();
  o.env["JIV_SPAWN_GATE"] = "0";
  o.env["JIV_TEST_HERMETIC"] = "1";
  o.cwd = tree();
  o.timeout_ms = 120'000;
  return o;
}

// Node and session id are derived from the name, so "one" gives "ab-one" and "s-one"; the first
// test relies on the node form. A row without a pid is one that no process backs.
state::RegistryEntry row(const std::string& name, state::AgentStatus status, std::optional<std::uint32_t> pid) {
  state::RegistryEntry r;
  r.name = name;
  r.harness = "codex";
  r.harness_session_id = "s-" + name;
  r.cwd = tree().string();
  r.status = status;
  r.pid = pid;
  r.node = "ab-" + name;
  r.created_at = "2026-01-01T00:00:00Z";
  return r;
}

// The session is pasted in without JSON escaping, so it must hold no quote or backslash.
std::string roster_text(std::uint32_t pid, const std::string& session) {
  return R"({"proto":2,"workers":{"k1":{"sessionId":")" + session + R"(","pid":)" + std::to_string(pid) +
         R"(,"cwd":"/w"}}})";
}

// Returns void because the fatal ASSERT macros inside it leave the function with a plain return.
void seed(ChildProcesses& kids) {
  const auto worker_pid = static_cast<std::uint32_t>(kids.sleeper());
  const auto roster_pid = static_cast<std::uint32_t>(kids.sleeper());
  ASSERT_OK(state::update_registry(agents_home() / "registry.json", [&](state::Registry& reg) {
    auto one = row("one", state::AgentStatus::Busy, worker_pid);
    one.provider = "openai";
    // A pid can be used again by a later process; the start time beside it tells the two apart.
    one.pid_start_time = census::start_time_micros(worker_pid);
    reg.agents.push_back(one);
    reg.agents.push_back(row("claimed", state::AgentStatus::Idle, std::nullopt));
    // The pid is alive but the status is Exited, and the view is expected to leave the row out, so
    // a live pid alone does not make a worker.
    reg.agents.push_back(row("gone", state::AgentStatus::Exited, worker_pid));
  }));
  // The limit of 2 comes back below as the lane's cap, and as "1/2" in the text view.
  write_file(tree() / "top.toml", "[agents]\n[agents.provider_limits]\nopenai = 2\n");
  // The view names this worker by the part of the session id before the first dash, c0ffee12.
  write_file(claude_daemon_dir() / "roster.json", roster_text(roster_pid, "c0ffee12-3456-7890"));
  write_file(projects_dir() / "proj" / "c0ffee12-3456-7890" / "subagents" / "agent-helper.jsonl",
             R"({"agentId":"helper","sessionId":"c0ffee12-3456-7890","gitBranch":"main","cwd":"/w"})" "\n");
  // The registry row "claimed" counts by its worker claim; "queued" has no row yet.
  EnvScope root("JIV_CLAIMS_ROOT", claims_root().string());
  claims::AcquireOpts opts;
  opts.root = claims_root();
  opts.pid = static_cast<std::int32_t>(worker_pid);
  // One hour, far beyond the two minutes allowed for a run, so the claims do not lapse midway.
  opts.ttl_ms = 3'600'000;
  // The key is "worker:" and a row's name. This one matches a row, while the next matches none and
  // is the single slot claim the test counts.
  ASSERT_TRUE(claims::acquire("worker:claimed", "lead-x", opts).acquired());
  ASSERT_TRUE(claims::acquire("worker:queued", "lead-x", opts).acquired());
}

// Sorted, so that comparisons do not depend on the order of the rows.
std::vector<std::string> names(const Json& doc) {
  std::vector<std::string> out;
  for (const auto& w : doc["workers"]) out.push_back(w["name"]);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(TopCli, TheDocumentCarriesTheCheckInsKeys) {
  daemon_support::DaemonReaper reaper;
  ChildProcesses kids;
  seed(kids);
  const RunOptions env = top_env();
  auto census = run({bin("jiv-agents").string(), "census", "--workers", "--json", "--subagents"}, env);
  ASSERT_EQ(census.exit_code, 0) << census.err;
  auto doc = json_text::parse(census.out);
  ASSERT_TRUE(doc && doc->is_object()) << census.out;
  // Of the three registry rows "gone" is missing, the roster adds c0ffee12, and "queued" is a
  // claim but no worker.
  EXPECT_EQ(names(*doc), (std::vector<std::string>{"c0ffee12", "claimed", "one"})) << census.out;
  for (const auto& w : (*doc)["workers"])
    for (const char* key : {"name", "handle", "status", "status_age_s", "node"})
      EXPECT_TRUE(w.contains(key)) << key << " " << w.dump();
  for (const auto& w : (*doc)["workers"])
    if (w["name"] == "one") {
      EXPECT_EQ(w["node"], "ab-one");
      EXPECT_EQ(w["node_basis"], "registry");
      EXPECT_TRUE(w["rss_mb"].is_number_unsigned()) << w.dump();
    }
  EXPECT_EQ((*doc)["slot_claims"], 1) << "the claim of a counted row is no queued slot";
  // The spawn gate's own answer, as its lane rows.
  bool openai = false;
  for (const auto& lane : (*doc)["lanes"])
    if (lane["provider"] == "openai") {
      openai = true;
      EXPECT_EQ(lane["cap"], 2) << lane.dump();
      // Only "one" was seeded with a provider, so "claimed" is a worker without counting in this
      // lane; 1 of 2 is not full.
      EXPECT_EQ(lane["count"], 1) << lane.dump();
      EXPECT_EQ(lane["holders"], Json::array({"one"})) << lane.dump();
      EXPECT_EQ(lane["full"], false) << lane.dump();
    }
  // Without this flag a document with no openai lane would skip the checks above and pass.
  EXPECT_TRUE(openai) << (*doc)["lanes"].dump();
  ASSERT_TRUE((*doc)["subagents"].is_array());
  ASSERT_EQ((*doc)["subagents"].size(), 1u);
  EXPECT_EQ((*doc)["subagents"][0]["verdict"], "active");
  EXPECT_EQ((*doc)["subagents"][0]["parent"], "c0ffee12");
  EXPECT_TRUE((*doc)["warnings"].is_array());
  // In alphabetical order "workers" would come after "warnings", so this holds only while the
  // document keeps its own key order.
  EXPECT_EQ(doc->rbegin().key(), "warnings");

  // The umbrella's `agents top` is the same view.
  auto top = run({bin("jiv").string(), "agents", "top", "--json", "--subagents"}, env);
  ASSERT_EQ(top.exit_code, 0) << top.err;
  auto again = json_text::parse(top.out);
  ASSERT_TRUE(again && again->is_object()) << top.out;
  EXPECT_EQ(names(*again), names(*doc));

  auto text = run({bin("jiv").string(), "agents", "top"}, env);
  ASSERT_EQ(text.exit_code, 0) << text.err;
  // The leading newline ties the match to the start of a line.
  EXPECT_NE(text.out.find("\nclaude  c0ffee12"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("(+1 queued headless slot claim(s))"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("LANES  openai        1/2  ok  holders: one\n"), std::string::npos) << text.out;
  auto bad = run({bin("jiv").string(), "agents", "top", "-j"}, env);
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(bad.err, "jiv agents top: unknown flag -j\n");
}

TEST(TopCli, WithTheRealDaemonAnsweringTheTruth) {
  daemon_support::DaemonReaper reaper;
  ChildProcesses kids;
  seed(kids);
  // The daemon's start-up reconcile would settle the claim-only row first.
  RunOptions env = top_env();
  env.env["JIV_AGENTS_NO_STARTUP_RECONCILE"] = "1";
  // Has to run before the daemon is started, as it is the answer the served one is compared with.
  auto alone = run({bin("jiv-agents").string(), "census", "--workers", "--json"}, env);
  ASSERT_EQ(alone.exit_code, 0) << alone.err;
  const pid_t daemon = daemon_support::start_daemon(env);
  ASSERT_GT(daemon, 0);
  auto served = run({bin("jiv-agents").string(), "census", "--workers", "--json"}, env);
  ASSERT_EQ(served.exit_code, 0) << served.err;
  auto a = json_text::parse(alone.out), b = json_text::parse(served.out);
  ASSERT_TRUE(a && b) << alone.out << served.out;
  EXPECT_EQ(names(*b), names(*a));
  // The truth of each row is the same whoever measured it.
  auto statuses = [](const Json& doc) {
    // Keyed by name, so row order plays no part in the comparison.
    std::map<std::string, std::string> out;
    for (const auto& w : doc["workers"]) out[w["name"]] = w["status"];
    return out;
  };
  EXPECT_EQ(statuses(*b), statuses(*a));
  EXPECT_TRUE(daemon_support::alive(daemon));
}

TEST(TopCli, TheViewHoldsWhileTheRegistryAndRosterAreRewritten) {
  daemon_support::DaemonReaper reaper;
  ChildProcesses kids;
  seed(kids);
  const auto extra = static_cast<std::uint32_t>(kids.sleeper());
  std::atomic<bool> stop{false};
  std::atomic<int> rewrites{0};
  std::thread writer([&] {
    // At least 500 rewrites, and on until the last run has ended.
    for (int i = 0; i < 500 || !stop; ++i) {
      auto r = state::update_registry(agents_home() / "registry.json", [&](state::Registry& reg) {
        // Odd rounds add a row and even rounds take one off only above three, so the registry
        // swings between three and four rows and the seeded three stay.
        if (i % 2)
          reg.agents.push_back(row("extra-" + std::to_string(i), state::AgentStatus::Busy, extra));
        else if (reg.agents.size() > 3)
          reg.agents.pop_back();
      });
      EXPECT_TRUE(r) << i;
      const std::string text = roster_text(extra, "r" + std::to_string(i) + "-x");
      EXPECT_TRUE(atomic_file::write_file_atomic(claude_daemon_dir() / "roster.json", text)) << i;
      ++rewrites;
    }
  });
  const RunOptions env = top_env();
  // The checks in this loop are EXPECT and not ASSERT. A fatal one would return before the join,
  // and destroying a joinable std::thread ends the whole process.
  for (int runs = 0; runs < 8; ++runs) {
    auto r = run({bin("jiv-agents").string(), "census", "--workers", "--json"}, env);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    auto doc = json_text::parse(r.out);
    // Only the shape is checked, as the rows change from run to run.
    EXPECT_TRUE(doc && doc->is_object() && (*doc)["workers"].is_array()) << r.out;
  }
  stop = true;
  // The lambda uses locals of this test by reference, so the thread has to end before they go
  // away.
  writer.join();
  EXPECT_GE(rewrites, 500);
}

}  // namespace
}  // namespace jiv::testing
