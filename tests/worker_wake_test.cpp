// The worker wake pass as the built `jiv-agents worker-wake --dry-run` runs it
// over a real registry, backlog and rollouts: each spawned Codex worker's
// verdict, and nothing sent, resumed or journaled.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"
#include "daemon_support.h"
#include "graph/store/testing/graph_test_util.h"
#include "registry/state/update.h"

namespace jiv::testing {
namespace {

namespace fs = std::filesystem;
using daemon_support::agents_home;
using nlohmann::json;

fs::path fakes() { return tree() / "fake"; }

// A rollout whose last turn ended complete `quiet_s` seconds ago.
fs::path rollout(const std::string& sid, std::int64_t quiet_s) {
  const auto at = time_text::now() - std::chrono::seconds(quiet_s);
  json start = {{"timestamp", time_text::rfc3339_ms(at - std::chrono::seconds(5))},
                {"type", "event_msg"},
                {"payload", {{"type", "task_started"}}}};
  json done = {{"timestamp", time_text::rfc3339_ms(at)},
               {"type", "event_msg"},
               {"payload", {{"type", "task_complete"}, {"last_agent_message", "pushed the fix"}}}};
  const fs::path p = tree() / "rollouts" / (sid + ".jsonl");
  write_file(p, start.dump() + "\n" + done.dump() + "\n");
  return p;
}

state::RegistryEntry worker(const std::string& name, const std::string& sid, std::int64_t quiet_s) {
  auto e = state::RegistryEntry::make(sid, {});
  e.name = name;
  e.cwd = tree().string();
  e.harness = "codex";
  e.origin = "spawn";
  e.status = state::AgentStatus::Idle;
  e.spawned_by_session = "lead-session";
  // Its process is gone, so a wake would resume it.
  e.pid = 999'999'999;
  e.transcript_path = rollout(sid, quiet_s).string();
  return e;
}

json node(const std::string& id, const std::string& sid, const std::string& status) {
  return {{"id", id},
          {"title", id},
          {"status", status},
          {"sessions", json::array({{{"phase", "execute"},
                                     {"harness", "codex"},
                                     {"session_id", sid},
                                     {"started_at", "2026-01-01T00:00:00Z"}}})}};
}

TEST(WorkerWakeVerb, DryRunJudgesEachWorkerAndTouchesNothing) {
  auto claude = worker("w-claude", "s-claude", 5000);
  claude.harness = "claude";
  ASSERT_TRUE(state::update_registry(agents_home() / "registry.json", [&](state::Registry& r) {
    r.agents = {worker("w-quiet", "s-quiet", 5000), worker("w-young", "s-young", 60), claude,
                worker("w-finished", "s-finished", 5000), worker("w-review", "s-review", 5000)};
  }));
  // A finished node's worker session is closed with it.
  json finished = node("n-finished", "s-finished", "done");
  finished["sessions"][0]["ended_at"] = "2026-01-02T00:00:00Z";
  json review = node("n-review", "s-review", "in_review");
  review["pr_number"] = 7;
  graph_test::seed({node("n-quiet", "s-quiet", "in_progress"), node("n-young", "s-young", "ready"),
                    node("n-claude", "s-claude", "in_progress"), finished, review});
  const std::string journal_before = read_file(agents_home() / "events.jsonl");
  const std::string rollout_before = read_file(tree() / "rollouts" / "s-quiet.jsonl");

  RunOptions o;
  for (const char* v : {"JIV_AGENT_SELF", "CODEX_THREAD_ID", "JIV_HARNESS_SESSION_ID", "JIV_PANE", "JIV_SESSION"})
    o.env[v] = std::nullopt;
  o.env["JIV_BIN"] = bin("jiv").string();
  o.env["JIV_FAKE_DIR"] = fakes().string();
  o.env["JIV_MUX_DIR"] = (tree() / "mux").string();
  o.env["JIV_AGENTS_DAEMON_BIN"] = "/bin/false";
  o.cwd = tree();
  auto r = run({bin("jiv-agents").string(), "worker-wake", "--dry-run"}, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The quiet time is counted from the rollout's last turn to the verb's own
  // clock, which may have passed a second boundary or more since the seeding.
  std::string out = r.out;
  const std::string mark = "quiet=";
  if (auto at = out.find(mark); at != std::string::npos) {
    const auto end = out.find('s', at);
    const long quiet = std::stol(out.substr(at + mark.size(), end - at - mark.size()));
    EXPECT_GE(quiet, 5000) << out;
    out.replace(at + mark.size(), end - at - mark.size(), "5000");
  }
  EXPECT_EQ(out,
            "worker-wake w-quiet: recover node=n-quiet quiet=5000s via=resume execution=ready (dry-run)\n"
            "worker-wake w-young: skip not_overdue\n"
            "worker-wake w-finished: skip node_missing_terminal_or_ambiguous\n"
            "worker-wake w-review: skip pr_status_unmeasured pr=7\n"
            "worker-wake: eligible=1 dry-run=true\n");
  // Nothing resumed, mailed or journaled.
  EXPECT_FALSE(fs::exists(fakes() / "calls.jsonl"));
  EXPECT_EQ(read_file(agents_home() / "events.jsonl"), journal_before);
  EXPECT_EQ(read_file(tree() / "rollouts" / "s-quiet.jsonl"), rollout_before);

  auto usage = run({bin("jiv-agents").string(), "worker-wake"}, o);
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_EQ(usage.err, "usage: jiv-agents worker-wake --dry-run\n");
}

}  // namespace
}  // namespace jiv::testing
