// The daemon's start-up repairs, seen from outside: an older layout's files move
// into place, crashed drives, missing state files, interrupted writes and long
// short ids are handled and journaled, and a second start changes nothing.
#include <sys/wait.h>

#include "daemon_support.h"
#include "registry/state/decode.h"
#include "registry/state/update.h"

using namespace jiv;
using namespace jiv::testing;
using namespace jiv::testing::daemon_support;
using namespace std::chrono_literals;

namespace {

void age(const fs::path& p, int secs) { fs::last_write_time(p, fs::last_write_time(p) - std::chrono::seconds(secs)); }

state::RegistryEntry codex_row(const std::string& name, const std::string& short_id) {
  state::RegistryEntry e;
  e.name = name;
  e.cwd = "/w";
  e.harness = "codex";
  e.short_id = short_id;
  e.harness_session_id = short_id + "-0000-4000-8000-000000000000";
  e.status = state::AgentStatus::Live;
  return e;
}

void stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  ASSERT_TRUE(wait_for([&] { return !alive(pid); }, 30s));
}

}  // namespace

TEST(DaemonStartup, RepairsWhatAnUncleanEndLeftAndASecondStartChangesNothing) {
  DaemonReaper reaper;
  fs::path home = agents_home();
  fs::path root = home.parent_path();
  auto claude = codex_row("long", "0f0f0f0f-0000-4000-8000-000000000000");
  claude.harness = "claude";
  claude.harness_session_id = claude.short_id;
  ASSERT_TRUE(state::update_registry(home / "registry.json", [&](state::Registry& r) {
    r.agents.push_back(codex_row("crashed", "aaaa1111"));
    r.agents.push_back(codex_row("nofile", "bbbb2222"));
    r.agents.push_back(claude);
  }));
  write_file(
      home / "aaaa1111" / "state.json",
      R"({"schema_version":1,"short_id":"aaaa1111","status":"live","pty":{"active":true,"drive_active":true,"drive_session_id":"d-1"}})");
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  fs::path temp = home / (".registry.json.tmp." + std::to_string(gone));
  write_file(temp, "half");
  age(temp, 600);
  write_file(root / "groom.out.log", "legacy line\n");

  pid_t pid = start_daemon();
  EXPECT_TRUE(fs::exists(root / "logs" / "groom.out.log"));
  EXPECT_FALSE(fs::exists(root / "groom.out.log"));
  EXPECT_FALSE(fs::exists(temp));
  auto started = events_of("daemon_started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["data"]["recovered_drives"], 1);
  EXPECT_EQ(started[0]["data"]["recovery_mode"], "preserve");
  EXPECT_EQ(started[0]["data"]["interrupted_write_temps"], 1);
  auto drives = events_of("drive_crashed");
  ASSERT_EQ(drives.size(), 1u);
  EXPECT_EQ(drives[0]["data"], (Json{{"session_id", "d-1"}, {"reason", "daemon_restart"}}));
  // The start-up reconcile pass journals its own agent_inconsistent (by name) for
  // rows it cannot probe; the recovery's are those naming a short id.
  std::vector<Json> missing;
  for (const auto& e : events_of("agent_inconsistent"))
    if (e["data"].contains("short_id")) missing.push_back(e);
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0]["data"], (Json{{"short_id", "bbbb2222"}, {"reason", "missing_state_json"}}));
  auto temps = events_of("daemon_recovery_interrupted_temp");
  ASSERT_EQ(temps.size(), 1u);
  EXPECT_EQ(temps[0]["data"]["outcome"], "quarantined");
  auto reg = state::load_registry(home / "registry.json");
  ASSERT_TRUE(reg) << reg.error().message();
  EXPECT_EQ(reg->agents.at(2).short_id, "0f0f0f0f");
  stop(pid);

  pid_t again = start_daemon();
  auto second = events_of("daemon_started");
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[1]["data"]["recovered_drives"], 0);
  EXPECT_EQ(second[1]["data"]["interrupted_write_temps"], 0);
  EXPECT_EQ(events_of("drive_crashed").size(), 1u);
  stop(again);
}

TEST(DaemonStartup, AMalformedFileOfTheOldVocabularyStopsTheStartWithoutAMarker) {
  fs::path home = agents_home();
  write_file(home / "config.toml", "[king\nbroken");
  auto r = run({bin("jiv-agents-daemon").string()}, daemon_env());
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err.rfind("role migration: " + (home / "config.toml").string() + ": ", 0), 0u) << r.err;
  EXPECT_FALSE(fs::exists(home / "migrations" / "role-vocabulary-v2.done"));
  EXPECT_FALSE(fs::exists(sock_path()));
}
