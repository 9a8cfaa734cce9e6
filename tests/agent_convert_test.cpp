// `jiv-agents resume NAME --substrate thread` end to end: the client's request,
// a lazily started daemon classifying the row against the mux stand-in, and
// the answers of a dry run, a row already on the thread lane and a refusal.
#include <nlohmann/json.hpp>

#include "base/testkit/child_processes.h"
#include "base/testkit/result_assert.h"
#include "daemon_support.h"
#include "registry/state/update.h"

namespace jiv::testing {
namespace {

using namespace daemon_support;
using json_text::Json;

const std::string kSid = "019b0c1d-2e3f-7a4b-8c5d-6e7f8a9b0c1d";

RunOptions opts() {
  RunOptions o = daemon_env();
  o.env["JIV_BIN"] = fake_bin("jiv").string();
  o.env["JIV_FAKE_DIR"] = (tree() / "fake").string();
  return o;
}

ProcResult agents(std::vector<std::string> args) {
  args.insert(args.begin(), bin("jiv-agents").string());
  return run(args, opts());
}

// Builds a busy pane row at main:7. The caller picks only name, harness, session and pid, and a
// row for another lane must undo the pane fields itself.
state::RegistryEntry row(const std::string& name, const std::string& harness, std::string sid, uint32_t pid) {
  state::RegistryEntry e;
  e.name = name;
  e.cwd = tree().string();
  e.harness = harness;
  e.harness_session_id = std::move(sid);
  e.substrate = "pane";
  e.mux = state::MuxRef{"main", 7};
  e.pid = pid;
  e.status = state::AgentStatus::Busy;
  e.created_at = "2026-12-19T10:00:00Z";
  return e;
}

TEST(AgentConvert, ADryRunAnswersThePlanThroughTheDaemon) {
  DaemonReaper reaper;
  ChildProcesses kids;
  const auto child = static_cast<uint32_t>(kids.sleeper());
  // A thread row has no pane, so the mux reference inherited from row() is cleared along with the
  // substrate change.
  auto thread = row("t1", "codex", "019b0c1d-0000-7a4b-8c5d-6e7f8a9b0c1d", child);
  thread.substrate = "thread";
  thread.mux.reset();
  ASSERT_OK(state::update_registry(agents_home() / "registry.json", [&](state::Registry& r) {
    r.agents = {row("w1", "codex", kSid, child), thread, row("g1", "gemini", "019b0c1d-1111-7a4b-8c5d-6e7f8a9b0c1d", 9)};
  }));
  // Pane 7 lists the same child pid that w1's row records, so the stored pane and the running
  // process agree when the row is classified.
  write_file(tree() / "fake" / "answers" / "mux-pane-ls-main",
             Json::array({Json{{"pane_id", 7}, {"child_pid", child}}}).dump());

  auto r = agents({"resume", "w1", "--substrate", "thread", "--dry-run"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto plan = json_text::parse(r.out);
  ASSERT_TRUE(plan && plan->is_object()) << r.out;
  EXPECT_EQ((*plan)["outcome"], "dry-run");
  EXPECT_EQ((*plan)["strategy"], "server-resume");
  EXPECT_EQ((*plan)["pane"], (Json{{"session", "main"}, {"pane_id", 7}}));
  EXPECT_EQ((*plan)["child_pid"], child);
  // rfind with position 0 matches only at the start, so this pins the receipt's first two lines
  // and leaves the rest open.
  EXPECT_EQ((*plan)["receipt"].get<std::string>().rfind("convert w1 (codex)\n  strategy:     server-resume\n", 0), 0u);
  // Signal 0 delivers nothing; it only reports whether the pid still exists.
  EXPECT_TRUE(::kill(static_cast<pid_t>(child), 0) == 0) << "a dry run stops nothing";
  auto phases = events_of("agent_convert_phase");
  ASSERT_EQ(phases.size(), 1u);
  EXPECT_EQ(phases[0]["data"]["phase"], "classified-dry-run");

  // No --dry-run here: a row already on the thread lane succeeds without a conversion.
  auto done = agents({"resume", "t1", "--substrate", "thread"});
  ASSERT_EQ(done.exit_code, 0) << done.err;
  EXPECT_EQ((*json_text::parse(done.out))["outcome"], "already-a-thread");

  auto refused = agents({"resume", "g1", "--substrate", "thread"});
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_NE(refused.err.find("g1 runs on gemini, which declares no pane-to-thread conversion: "), std::string::npos)
      << refused.err;
  // Still the single event from the dry run: neither the already-a-thread answer nor the refusal
  // journaled a phase.
  EXPECT_EQ(events_of("agent_convert_phase").size(), 1u);
}

}  // namespace
}  // namespace jiv::testing
