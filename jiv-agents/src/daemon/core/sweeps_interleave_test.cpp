// The per-tick sweeps and the agents' own reports share the registry: each
// writes only its own fields in one transaction, so none loses another's.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "base/testkit/test_env.h"
#include "daemon/context/registry_access.h"
#include "daemon/reconcile/liveness_timer.h"
#include "daemon/reconcile/pass.h"
#include "daemon/terminal_stop/terminal_stop_sweep.h"
#include "daemon/tool_activity/tool_activity.h"
#include "mail/inject/hold_clock.h"
#include "registry/state/update.h"

namespace jiv::daemon {
namespace sweeps_interleave_testing {

namespace fs = std::filesystem;

// The same id names the transcript, the roster's worker, the registry row and the terminal-stop
// file, so all the sweeps meet on one row.
constexpr const char* kSession = "0b5c2a44-1111-4222-8333-944445555666";
// One complete transcript line holding a single tool use, so each append must raise the row's
// tool_calls by exactly one.
const std::string kUse = R"({"message":{"content":[{"type":"tool_use"}]}})" "\n";

struct Fleet {
  paths::AgentsHome home = paths::AgentsHome::from_env();
  fs::path projects = testing::tree() / "projects";
  fs::path transcript = projects / "-w" / (std::string(kSession) + ".jsonl");
  fs::path daemon_dir = testing::tree() / "claude-daemon";
  // Declared after projects and daemon_dir because members are initialised in declaration order
  // and this one reads both.
  testing::EnvScope env{{{"JIV_CLAUDE_PROJECTS_DIR", projects.string()}, {"JIV_CLAUDE_DAEMON_DIR", daemon_dir.string()}}};

  Fleet() {
    // The transcript starts empty, so the tool calls counted later are only those a test appends.
    testing::write_file(transcript, "");
    testing::write_file(daemon_dir / "roster.json",
                        std::string(R"({"proto":1,"supervisorPid":50,"workers":{"w":{"sessionId":")") + kSession +
                            R"(","pid":7001}}})");
    auto w = state::update_registry(home.registry_json(), [](state::Registry& reg) {
      state::RegistryEntry r;
      r.name = "worker";
      r.cwd = "/w";
      r.harness = "claude";
      r.harness_session_id = kSession;
      r.status = state::AgentStatus::Busy;
      reg.agents.push_back(r);
    });
    EXPECT_TRUE(w) << w.error().message();
  }

  // An agent's report: its own field, in its own transaction.
  void report(uint32_t n) {
    // Adding 10 keeps the seconds at two digits: report 7 writes :17Z and report 25 writes :35Z.
    // An n above 49 would leave the range of valid seconds.
    auto w = state::update_registry(home.registry_json(), [&](state::Registry& reg) {
      if (auto* r = reg.find_mut("worker")) r->last_message_at = "2026-01-01T00:00:" + std::to_string(10 + n) + "Z";
    });
    // A failed assertion here returns from report only; the calling test or thread carries on.
    ASSERT_TRUE(w) << w.error().message();
  }

  // Starts from the live seams and replaces the lookups of the outside world with empty answers.
  // The hook runs inside the session probe, which is how a test gets a report committed after the
  // pass has read the registry and before it commits.
  reconcile::PassSeams quiet_pass(const std::function<void()>& between = nullptr) {
    auto s = reconcile::live_seams();
    s.load_roster = [] { return reconcile::BgRoster{}; };
    s.rollout_index = [] { return std::optional<reconcile::RolloutIndex>(); };
    s.socket_index = [] { return std::map<std::string, std::string>{}; };
    s.codex_session_for_pid = [](uint32_t) { return std::optional<std::string>(); };
    // The hook is captured by value because the seam is called after quiet_pass has returned, when
    // a defaulted argument no longer exists.
    s.probe_sessions = [between](const std::vector<state::RegistryEntry>&) {
      if (between) between();
      return reconcile::SessionTruths{};
    };
    return s;
  }

  // Does the same for the stop sweep: no targets are captured, no survivors are ended, and the
  // stop command reports finished with status 0 without running. The hook fires inside that
  // command, while the sweep is still under way.
  terminal_stop_sweep::SweepSeams quiet_stop(const std::function<void()>& between = nullptr) {
    auto s = terminal_stop_sweep::live_seams();
    s.capture = [](const std::string&, const std::string&) {
      return Result<std::vector<claude_stop::Target>, std::string>(std::vector<claude_stop::Target>{});
    };
    s.claude_stop = [between](const std::string&) {
      if (between) between();
      lifecycle_stop::ClaudeStopOutcome ok;
      ok.kind = lifecycle_stop::ClaudeStopOutcome::Kind::finished;
      ok.status = 0;
      return ok;
    };
    s.end_survivors = [](const std::vector<claude_stop::Target>&) { return claude_stop::Survivors{}; };
    return s;
  }

  state::RegistryEntry row() {
    auto reg = load_registry_asserted(home.registry_json());
    EXPECT_TRUE(reg);
    // A missing or empty registry gives a default row instead of indexing past the end, so the
    // caller's own expectations fail rather than the process.
    return reg && !reg->agents.empty() ? reg->agents[0] : state::RegistryEntry{};
  }
};

// A report committed while a sweep is between its read and its commit is kept
// by the sweep's commit, and the sweep's own fields land beside it.
TEST(SweepsInterleave, AReportBetweenASweepsReadAndCommitSurvives) {
  Fleet f;
  // Report 7 commits in the middle of this pass. A pass that wrote back the whole row it had read
  // earlier would lose the :17Z checked below.
  auto pass = reconcile::run_reconcile_sweep(f.home, Emitter{f.home.events_jsonl(), "daemon"},
                                             [](const state::RegistryEntry&) { return false; }, true,
                                             f.quiet_pass([&] { f.report(7); }));
  ASSERT_TRUE(pass) << pass.error();
  auto r = f.row();
  EXPECT_EQ(r.last_message_at, "2026-01-01T00:00:17Z");
  EXPECT_TRUE(r.last_reconciled_at);

  // The sweep finds the stopped session by this file's name, so it must exist before the sweep
  // runs; its text becomes the stop reason, as the next test checks.
  testing::write_file(f.home.path() / "terminal-stop" / kSession, "finished");
  terminal_stop_sweep::terminal_stop_sweep(f.home, Emitter{f.home.events_jsonl(), "daemon"},
                                           f.quiet_stop([&] { f.report(8); }));
  r = f.row();
  EXPECT_EQ(r.last_message_at, "2026-01-01T00:00:18Z");
  ASSERT_TRUE(r.stop);
  EXPECT_EQ(r.stop->by, "terminal-sweep");
  // Set by the first pass, so finding it here shows that the stop sweep kept a field it does not
  // own.
  EXPECT_TRUE(r.last_reconciled_at);
}

// All four at once, many times over: every writer's last word is in the row.
TEST(SweepsInterleave, TheSweepsAndReportsRunTogetherWithoutLostUpdates) {
  Fleet f;
  constexpr int kRounds = 25;
  std::atomic<int> appended{0};
  // Used by the scan thread alone until that is joined, then by the final scan, so it needs no
  // lock.
  tool_activity::FoldTable table;
  std::thread scan([&] {
    for (int i = 0; i < kRounds; ++i) {
      {
        // The temporary stream closes at the end of this statement, so the line is in the file
        // before it is counted and scanned.
        std::ofstream(f.transcript, std::ios::app) << kUse;
      }
      ++appended;
      tool_activity::scan_pass(f.home, table, std::chrono::steady_clock::now());
    }
  });
  std::thread timer([&] {
    for (int i = 0; i < kRounds; ++i)
      liveness_sweep::run_job(
          f.home,
          [&]() -> Result<void, std::string> {
            // No hook is passed here, since the overlap comes from the four threads themselves.
            auto r = reconcile::run_reconcile_sweep(f.home, Emitter{f.home.events_jsonl(), "daemon"},
                                                    [](const state::RegistryEntry&) { return false; }, true,
                                                    f.quiet_pass());
            if (!r) return Err(r.error());
            return {};
          },
          [](const std::string&) { return std::optional<mail_hold::Clock>(); }, [](const std::string&) {});
  });
  std::thread stopper([&] {
    for (int i = 0; i < kRounds; ++i) {
      // Each round rewrites the same file with its own number, so the stop reason left in the row
      // tells which round wrote last.
      testing::write_file(f.home.path() / "terminal-stop" / kSession, "round " + std::to_string(i));
      terminal_stop_sweep::terminal_stop_sweep(f.home, Emitter{f.home.events_jsonl(), "daemon"}, f.quiet_stop());
    }
  });
  std::thread reports([&] {
    for (uint32_t i = 1; i <= kRounds; ++i) f.report(i);
  });
  scan.join();
  timer.join();
  stopper.join();
  reports.join();
  // Runs after every join, so a tool use that an earlier scan did not record still reaches the row
  // before it is read.
  tool_activity::scan_pass(f.home, table, std::chrono::steady_clock::now());

  auto r = f.row();
  // Only the reports thread writes this field, and in rising order, so the last value is certain:
  // 10 + 25 gives :35Z.
  EXPECT_EQ(r.last_message_at, "2026-01-01T00:00:" + std::to_string(10 + kRounds) + "Z") << "the last report";
  EXPECT_EQ(r.tool_calls, static_cast<uint64_t>(appended.load())) << "every tool use, once";
  EXPECT_EQ(r.tool_errors, 0u);
  ASSERT_TRUE(r.stop);
  // Rounds count from 0, so the last of 25 leaves "round 24".
  EXPECT_EQ(r.stop->reason, "round " + std::to_string(kRounds - 1));
  EXPECT_TRUE(r.last_reconciled_at);
}

}  // namespace sweeps_interleave_testing
}  // namespace jiv::daemon
