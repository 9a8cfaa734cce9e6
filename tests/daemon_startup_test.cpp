// The daemon's start-up repairs, seen from outside: an older layout's files move
// into place, crashed drives, missing state files, interrupted writes and long
// short ids are handled and journaled, and a second start changes nothing.
#include <sys/wait.h>

#include "daemon_support.h"
#include "registry/state/decode.h"
#include "registry/state/registry_read.h"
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
  ASSERT_TRUE(wait_for([&] { return !alive(pid); }, kExitBound));
}

// What any store under the test's tree says about the spawn gate: its claims
// (held or retired) and the journal lines of the gate or of a claim. The
// backlog reconcile's own flight is not the gate's: a daemon of the shared home
// starts the merge close arm's reconcile at its first tick.
std::vector<std::string> gate_traces() {
  std::vector<std::string> out;
  for (const auto& f : fs::recursive_directory_iterator(tree())) {
    if (!f.is_regular_file() || f.path().extension() != ".db") continue;
    auto c = store_conn::open_read(f.path());
    if (!c) continue;
    auto lines = [&](const char* sql) {
      auto st = c->prepare(sql);
      if (!st) return;
      while (true) {
        auto more = st->step();
        if (!more || !*more) break;
        out.push_back(f.path().filename().string() + ": " + st->col_text(0));
      }
    };
    lines("SELECT key || ' ' || holder FROM claims WHERE key <> 'flight:backlog-reconcile'");
    lines("SELECT record FROM claim_history WHERE record NOT LIKE '%flight:backlog-reconcile%'");
    lines("SELECT line FROM events WHERE (line LIKE '%\"source\":\"spawn-gate\"%' OR line LIKE '%\"type\":\"claim_%')"
          " AND line NOT LIKE '%flight:backlog-reconcile%'");
  }
  return out;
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

TEST(DaemonStartup, ABootRevivalRecordsTheReentryRefusalOfARowItCannotReenter) {
  DaemonReaper reaper;
  fs::path home = agents_home();
  auto row = codex_row("stopped-by-boot", "ab12cd34");
  row.harness = "claude";
  ASSERT_TRUE(state::update_registry(home / "registry.json", [&](state::Registry& r) { r.agents.push_back(row); }));
  RunOptions o = daemon_env();
  o.env["JIV_CLAUDE_BIN"] = fake_bin("claude").string();
  o.env["JIV_FAKE_DIR"] = (tree() / "fake").string();
  o.env["FAKE_CLAUDE_AGENTS_JSON"] = R"({"agents":[{"kind":"bg","short_id":"ab12cd34","state":"stopped"}]})";
  // Started from an agent's session: an admission would queue behind the gate's own claim.
  o.env["JIV_AGENT_SELF"] = "lead";
  auto r = run({bin("jiv-agents").string(), "list", "--json", "--no-discovered"}, o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const fs::path receipt = home / "boot-revival.json";
  Json rows;
  ASSERT_TRUE(wait_for(
      [&] {
        auto doc = json_text::parse(read_file(receipt));
        if (!doc || !(*doc)["rows"].is_array() || (*doc)["rows"].empty()) return false;
        rows = (*doc)["rows"];
        return true;
      },
      20s));
  EXPECT_EQ(json_text::compact_dumps(rows),
            R"([{"name":"stopped-by-boot","outcome":"failed","reason":"row \"stopped-by-boot\" cwd \"/w\" is unreachable; re-entry would launch somewhere that does not exist"}])");
  // The admission was released with the refused respawn.
  EXPECT_EQ(gate_traces(), std::vector<std::string>{});
}

namespace {

// A row nested far deeper than any reader takes.
std::string deep_row(const std::string& name) {
  return R"({"name": ")" + name + R"(", "harness": "codex", "cwd": "/w", "status": "live", "extra": )" +
         std::string(30000, '[') + std::string(30000, ']') + "}";
}

// Two starts: the daemon serves both times, the row set aside at `aside` holds
// `row` byte for byte, and the line that reports it was written once.
void starts_twice_setting_aside(const fs::path& aside, const std::string& row) {
  DaemonReaper reaper;
  pid_t pid = start_daemon();
  ASSERT_TRUE(fs::exists(aside));
  EXPECT_TRUE(read_file(aside) == row) << "the row is kept byte for byte";
  stop(pid);
  pid_t again = start_daemon();
  EXPECT_FALSE(fs::exists(aside.string() + ".1"));
  std::string log = read_file(agents_home() / "daemon.stderr.log");
  const std::string line = "too deep to migrate, in " + aside.string() + "\n";
  auto first = log.find(line);
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(line, first + 1), std::string::npos) << "reported once: " << log;
  stop(again);
}

// The registry's stored rows are the other row alone, in today's words.
void only_the_other_row_is_left_migrated() {
  auto db = registry_read::database_path(agents_home() / "registry.json");
  auto c = store_conn::open_read(db.value_or(fs::path()));
  ASSERT_TRUE(c) << c.error().text;
  std::vector<std::string> rows;
  auto st = c->prepare("SELECT payload FROM registry ORDER BY ordinal");
  while (st) {
    auto more = st->step();
    if (!more || !*more) break;
    rows.push_back(st->col_text(0));
  }
  ASSERT_EQ(rows.size(), 1u);
  auto ok = json_text::parse(rows[0]);
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["name"], "ok");
  EXPECT_EQ((*ok)["role_x"], 1) << rows[0];
  EXPECT_FALSE(ok->contains("crown_x")) << rows[0];
}

}  // namespace

TEST(DaemonStartup, ALegacyRegistryRowTooDeepToMigrateIsSetAsideAndTheDaemonStarts) {
  const std::string row = deep_row("deep");
  write_file(agents_home() / "registry.json",
             R"({"schema_version": 30, "agents": [{"name": "ok", "harness": "codex", "cwd": "/w", "status": "live", )"
             R"("crown_x": 1}, )" +
                 row + "]}");
  starts_twice_setting_aside(agents_home() / "registry.json.set-aside", row);
  only_the_other_row_is_left_migrated();
}

TEST(DaemonStartup, AStoredRegistryRowTooDeepToMigrateIsSetAsideAndTheDaemonStarts) {
  ASSERT_TRUE(state::update_registry(agents_home() / "registry.json", [&](state::Registry& r) {
    r.agents.push_back(codex_row("ok", "aaaa1111"));
    r.agents.push_back(codex_row("deep", "bbbb2222"));
  }));
  auto db = registry_read::database_path(agents_home() / "registry.json");
  ASSERT_TRUE(db);
  const std::string row = deep_row("deep");
  {
    auto c = store_conn::open_write(*db);
    ASSERT_TRUE(c) << c.error().text;
    // Both rows as an older release left them: one in the old words, one too deep.
    auto old = c->run("UPDATE registry SET payload=json_set(payload, '$.crown_x', 1) WHERE payload LIKE '%\"ok\"%'");
    ASSERT_TRUE(old) << old.error().text;
    auto deep = c->run("UPDATE registry SET payload=?1 WHERE payload LIKE '%\"deep\"%'", row);
    ASSERT_TRUE(deep) << deep.error().text;
  }
  starts_twice_setting_aside(db->parent_path() / (db->filename().string() + ".set-aside"), row);
  only_the_other_row_is_left_migrated();
}
