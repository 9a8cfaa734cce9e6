// The reconcile pass seen from outside: the daemon's start-up task moves the rows
// of dead stand-in processes and keeps the live ones, and `jiv-agents reconcile`
// runs a pass on request and answers its counts.
#include <signal.h>
#include <sys/wait.h>

#include "daemon/context/registry_access.h"
#include "daemon_support.h"
#include "registry/state/update.h"

using namespace jiv;
using namespace jiv::testing;
using namespace jiv::testing::daemon_support;
using namespace std::chrono_literals;

namespace {

// Builds a Busy row bound to its process by pid and start time together. The start time is read
// here, so the process must still exist when this is called; that is why the test adds both rows
// before it kills one.
state::RegistryEntry pane_row(const std::string& name, pid_t pid) {
  state::RegistryEntry e;
  e.name = name;
  e.cwd = "/w";
  e.harness = "grok";
  e.harness_session_id = name + "-0000-4000-8000-000000000000";
  e.status = state::AgentStatus::Busy;
  e.mux = state::MuxRef{"s", {}};
  e.pid = static_cast<uint32_t>(pid);
  e.pid_start_time = process_proof::process_start_time(static_cast<uint32_t>(pid));
  return e;
}

// The child never returns into the test: pause() comes back after a handled signal, so the loop
// puts it to sleep again. The caller owns the process and has to kill it and wait for it.
pid_t sleeper() {
  pid_t p = fork();
  if (p == 0) {
    for (;;) pause();
  }
  return p;
}

// A registry that fails to load and a name with no row both give nullopt, which equals no status,
// so the comparisons in the tests fail in either case.
std::optional<state::AgentStatus> status_of(const std::string& name) {
  auto reg = daemon::load_registry_asserted(agents_home() / "registry.json");
  if (!reg) return std::nullopt;
  for (const auto& row : reg->agents)
    if (row.name == name) return row.status;
  return std::nullopt;
}

}  // namespace

TEST(Reconcile, StartUpMovesDeadRowsAndTheVerbAnswersItsCounts) {
  DaemonReaper reaper;
  pid_t live = sleeper(), dead = sleeper();
  ASSERT_TRUE(state::update_registry(agents_home() / "registry.json", [&](state::Registry& r) {
    r.agents.push_back(pane_row("alive", live));
    r.agents.push_back(pane_row("gone", dead));
  }));
  kill(dead, SIGKILL);
  // Until it is waited for, a killed child stays a zombie that still holds its pid. Reaping it
  // makes the process really gone before the daemon starts.
  waitpid(dead, nullptr, 0);

  start_daemon();
  ASSERT_TRUE(wait_for([] { return !events_of("startup_reconcile_done").empty(); }, 20s));
  auto done = events_of("startup_reconcile_done");
  EXPECT_EQ(done[0]["data"]["updated"], 1);
  EXPECT_EQ(status_of("gone"), state::AgentStatus::Exited);
  EXPECT_EQ(status_of("alive"), state::AgentStatus::Busy);
  EXPECT_EQ(events_of("keeper_sweep_done").size(), 1u);

  // The start-up pass is already over, so this death is left for the requested pass to find.
  kill(live, SIGKILL);
  waitpid(live, nullptr, 0);
  auto r = run({bin("jiv-agents").string(), "reconcile", "--json"}, daemon_env());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto answer = json_text::parse(r.out);
  ASSERT_TRUE(answer) << r.out;
  // Both rows count as scanned, including "gone", which is already Exited.
  EXPECT_EQ((*answer)["scanned"], 2);
  EXPECT_EQ((*answer)["skipped"], Json::array());
  auto passes = events_of("reconcile_done");
  // The start-up pass and the requested one each journal this event. The second reports one
  // update, "alive", because "gone" was moved by the first.
  ASSERT_EQ(passes.size(), 2u);
  EXPECT_EQ(passes[1]["data"]["updated"], 1);
  EXPECT_EQ(status_of("alive"), state::AgentStatus::Exited);
}

TEST(Reconcile, StartUpTaskIsOffWhenTheSwitchSaysSo) {
  DaemonReaper reaper;
  auto env = daemon_env();
  env.env["JIV_AGENTS_NO_STARTUP_RECONCILE"] = "1";
  auto r = run({bin("jiv-agents").string(), "list", "--json", "--no-discovered"}, env);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The request below is served after start-up; by then a running task would have journaled.
  auto again = run({bin("jiv-agents").string(), "reconcile", "--json"}, env);
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_TRUE(events_of("keeper_sweep_done").empty());
  EXPECT_TRUE(events_of("startup_reconcile_done").empty());
  // The one pass is the requested one; with the start-up task on, the test above sees two.
  EXPECT_EQ(events_of("reconcile_done").size(), 1u);
}
