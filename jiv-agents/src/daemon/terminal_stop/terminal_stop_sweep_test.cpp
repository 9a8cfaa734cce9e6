#include "daemon/terminal_stop/terminal_stop_sweep.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "daemon/context/registry_access.h"
#include "journal/event_store/journal_text.h"
#include "registry/state/update.h"
#include "resume/wake/wake_name.h"

namespace jiv::daemon::terminal_stop_sweep {
namespace sweep_testing {

namespace fs = std::filesystem;

// Sessions by what becomes of them: stopped, not in the roster, `claude stop`
// refused (the stand-in knows no such job), processes that outlive the signals,
// stopped without a registry row.
const std::string kStopped = "aaaa1111-0000-4000-8000-000000000001";
const std::string kGone = "bbbb2222-0000-4000-8000-000000000002";
const std::string kRefused = "cccc3333-0000-4000-8000-000000000003";
const std::string kStubborn = "dddd4444-0000-4000-8000-000000000004";
const std::string kNoRow = "eeee5555-0000-4000-8000-000000000005";

struct Stage {
  paths::AgentsHome home = paths::AgentsHome::from_env();
  fs::path daemon_dir = testing::tree() / "claude-daemon";
  testing::EnvScope env{{{"JIV_CLAUDE_DAEMON_DIR", daemon_dir.string()},
                         {"JIV_FAKE_DIR", (testing::tree() / "fake").string()},
                         {"PATH", testing::fake_bin("claude").parent_path().string() + ":/usr/bin:/bin"},
                         {"CLAUDE_CONFIG_DIR", std::nullopt}}};
  std::vector<std::string> stops;
  std::vector<std::vector<claude_stop::Target>> survivor_passes;
  std::vector<size_t> captures;  // how many stops had run when each capture ran
  bool unprovable = false;       // captures find no proof of the session's processes

  void marker(const std::string& sid, const std::string& reason) {
    testing::write_file(home.path() / "terminal-stop" / sid, reason);
  }
  void roster(const std::vector<std::string>& sessions) {
    std::string workers;
    int pid = 7000;
    for (const auto& s : sessions) {
      if (!workers.empty()) workers += ",";
      workers += "\"w" + s.substr(0, 4) + "\":{\"sessionId\":\"" + s + "\",\"pid\":" + std::to_string(++pid) + "}";
    }
    testing::write_file(daemon_dir / "roster.json", R"({"proto":1,"supervisorPid":50,"workers":{)" + workers + "}}");
  }
  void job(const std::string& sid) {
    testing::write_file(testing::tree() / "home/.claude/jobs" / sid.substr(0, 8) / "state.json",
                        R"({"state":"running"})");
  }
  SweepSeams seams() {
    auto s = live_seams();
    auto real_stop = s.claude_stop;
    s.claude_stop = [this, real_stop](const std::string& short_id) {
      stops.push_back(short_id);
      return real_stop(short_id);
    };
    s.capture = [this](const std::string& short_id,
                       const std::string&) -> Result<std::vector<claude_stop::Target>, std::string> {
      captures.push_back(stops.size());
      if (unprovable) return Err(std::string("no pid in the roster"));
      return std::vector<claude_stop::Target>{
          {static_cast<uint32_t>(std::stoul(short_id.substr(0, 4), nullptr, 16)), 1}};
    };
    s.end_survivors = [this](const std::vector<claude_stop::Target>& t) {
      survivor_passes.push_back(t);
      claude_stop::Survivors out;
      if (!t.empty() && t[0].pid == 0xdddd) out.stubborn = {0xdddd, 12};
      return out;
    };
    return s;
  }
  std::vector<std::string> left() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(home.path() / "terminal-stop", ec), end; !ec && it != end; it.increment(ec))
      out.push_back(it->path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

state::RegistryEntry claude_row(const std::string& name, const std::string& sid) {
  state::RegistryEntry r;
  r.name = name;
  r.cwd = "/w";
  r.harness = "claude";
  r.harness_session_id = sid;
  r.status = state::AgentStatus::Busy;
  return r;
}

TEST(TerminalStopSweep, EachMarkerByItsOutcome) {
  Stage st;
  for (const auto& s : {kStopped, kGone, kRefused, kStubborn, kNoRow}) st.marker(s, "  done for good \n");
  st.roster({kStopped, kRefused, kStubborn, kNoRow});
  for (const auto& s : {kStopped, kStubborn, kNoRow}) st.job(s);
  auto w = state::update_registry(st.home.registry_json(), [](state::Registry& reg) {
    reg.agents = {claude_row("worker", kStopped), claude_row("stubborn", kStubborn)};
  });
  ASSERT_TRUE(w) << w.error().message();

  ::testing::internal::CaptureStderr();
  terminal_stop_sweep(st.home, Emitter{st.home.events_jsonl(), "daemon"}, st.seams());
  const std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(st.stops, (std::vector<std::string>{"aaaa1111", "cccc3333", "dddd4444", "eeee5555"}))
      << "in name order, none for the session the roster lacks";
  EXPECT_EQ(st.survivor_passes.size(), 3u) << "no survivor pass after a refused stop";
  EXPECT_EQ(st.left(), (std::vector<std::string>{kRefused, kStubborn}));
  EXPECT_NE(err.find("daemon: claude stop cccc3333 failed: No background agent matching 'cccc3333'"), std::string::npos)
      << err;
  EXPECT_NE(
      err.find("daemon: terminal-stop sweep: claude stop dddd4444 returned but pid 56797, 12 survived the signal"),
      std::string::npos)
      << err;

  auto reg = load_registry_asserted(st.home.registry_json());
  ASSERT_TRUE(reg);
  ASSERT_EQ(reg->agents.size(), 2u) << "no row made for a session the registry lacks";
  const auto& worker = reg->agents[0];
  ASSERT_TRUE(worker.stop);
  EXPECT_EQ(worker.stop->by, "terminal-sweep");
  EXPECT_EQ(worker.stop->reason, "done for good");
  EXPECT_EQ(worker.status, state::AgentStatus::Busy) << "the sweep leaves the status alone";
  EXPECT_FALSE(reg->agents[1].stop);
  EXPECT_EQ(wake_name::lookup_beside(st.home.registry_json(), kStopped), "worker");

  const std::string journal = event_store::journal_text(st.home.events_jsonl(), {"bg_worker_terminal_stopped"});
  EXPECT_NE(
      journal.find(R"("data":{"short_id":"aaaa1111","session_id":")" + kStopped + R"(","reason":"done for good"})"),
      std::string::npos)
      << journal;
  EXPECT_NE(journal.find(kNoRow), std::string::npos);
  EXPECT_EQ(journal.find(kStubborn), std::string::npos);
}

TEST(TerminalStopSweep, AStopWithoutProofOfItsProcessesStillRunsAndKeepsTheMarker) {
  Stage st;
  st.marker(kStopped, "r");
  st.roster({kStopped});
  st.job(kStopped);
  st.unprovable = true;
  ::testing::internal::CaptureStderr();
  terminal_stop_sweep(st.home, Emitter{st.home.events_jsonl(), "daemon"}, st.seams());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(st.captures, (std::vector<size_t>{0})) << "the capture comes before the stop";
  EXPECT_EQ(st.stops, (std::vector<std::string>{"aaaa1111"})) << "the stop runs so the roster can drop the session";
  EXPECT_TRUE(st.survivor_passes.empty()) << "nothing is signalled without proof";
  EXPECT_EQ(st.left(), (std::vector<std::string>{kStopped}));
  EXPECT_NE(err.find("no process proof for aaaa1111 (no pid in the roster)"), std::string::npos) << err;
}

TEST(TerminalStopSweep, AMissingRosterStopsNothingAndKeepsEveryMarker) {
  Stage st;
  st.marker(kStopped, "r");
  st.marker(kGone, "r");
  ::testing::internal::CaptureStderr();
  terminal_stop_sweep(st.home, Emitter{st.home.events_jsonl(), "daemon"}, st.seams());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(st.stops.empty());
  EXPECT_EQ(st.left(), (std::vector<std::string>{kStopped, kGone}));
  EXPECT_NE(err.find("daemon: terminal-stop sweep: roster load failed: "), std::string::npos) << err;
  EXPECT_NE(err.find("(retry next tick)"), std::string::npos) << err;
}

}  // namespace sweep_testing
}  // namespace jiv::daemon::terminal_stop_sweep
