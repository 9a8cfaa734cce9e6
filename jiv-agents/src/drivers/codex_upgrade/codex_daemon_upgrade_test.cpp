/*
 * Exercises the upgrade code at two levels. The helpers get hand-built snapshots, TOML text and
 * outcomes, while the transaction runs against a fake codex program that starts, restarts and
 * stops a daemon. Home points the environment at that program and at a directory in the test tree,
 * and knob files tell it what to answer. A transaction test builds Home first, writes its knobs
 * and configuration, starts the daemon and then calls the transaction; knobs written after the
 * start are there for the restart.
 */
#include "drivers/codex_upgrade/codex_daemon_upgrade.h"

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "drivers/codex/codex_daemon.h"
#include "drivers/codex/codex_readiness.h"
#include "drivers/harness_daemon/harness_daemon.h"
#include "home/paths/paths.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "registry/state/update.h"

namespace t = jiv::testing;
namespace fs = std::filesystem;
using namespace jiv::codex_daemon_upgrade;
using Json = nlohmann::ordered_json;
using Action = UpgradeOutcome::Action;

namespace {

// The registry name stays unset, as it does in what snapshot_threads returns.
SnapshotThread th(std::string id, std::string cwd, std::optional<std::string> status) {
  return SnapshotThread{std::move(id), std::move(cwd), std::move(status), std::nullopt};
}

// The directory is made first because a file stream does not create one. The stream is a
// temporary, closed at the end of its statement, so the value is on disk before the next command
// runs.
void knob(const std::string& name, const std::string& value) {
  fs::create_directories(t::tree() / "fake" / "knobs");
  std::ofstream(t::tree() / "fake" / "knobs" / name) << value;
}

// A Codex home served by the stand-in CLI at 0.150.0 with a daemon at `live`;
// whatever daemon runs at the end is stopped.
struct Home {
  // Declared before `env`, whose initializer uses it; members are initialized in the order of
  // declaration.
  fs::path home = t::tree() / "ch";
  t::EnvScope env;
  // The installed version is fixed, so `live` picks the path: 0.140.0 is stale, 0.150.0 is
  // current, and 0.151.0 is neither and leads to Held.
  explicit Home(const std::string& live)
      : env({{"CODEX_HOME", home.string()},
             {"JIV_CODEX_BIN", t::fake_bin("codex").string()},
             {"JIV_FAKE_DIR", (t::tree() / "fake").string()},
             {"FAKE_CODEX_VERSION", "0.150.0"},
             {"FAKE_CODEX_DAEMON_VERSION", live},
             {"FAKE_CODEX_DAEMON_LIFETIME_MS", "60000"}}) {}
  // The body runs before the members are destroyed, so the stop command still sees this
  // environment. Its result is dropped, because a test may end with no daemon running.
  ~Home() {
    (void)jiv::bounded_cmd::output_with_timeout(
        jiv::bounded_cmd::Command(t::fake_bin("codex").string(), {"app-server", "daemon", "stop"}), 10);
  }
  // Kept apart from the constructor so that a test can write knobs and config.toml before the
  // daemon starts. A failed assertion leaves only this function, not the calling test.
  void start() const {
    auto run = jiv::bounded_cmd::output_with_timeout(
        jiv::bounded_cmd::Command(t::fake_bin("codex").string(), {"app-server", "daemon", "start"}), 10);
    ASSERT_TRUE(run && run->success());
  }
  std::optional<std::uint32_t> pid() const { return jiv::codex_daemon_readiness::codex_daemon_readiness().pid; }
};

// Neither status blocks an upgrade, so a transaction on these two threads gets as far as the
// restart.
const char* kTwoIdle = R"([{"id":"t1","cwd":"/w/a","status":"idle"},{"id":"t2","cwd":"/w/b","status":"notLoaded"}])";

}  // namespace

// The third and fourth rows hold the same two problems in opposite order, which shows that the
// position in the list decides and not the kind of problem.
TEST(CodexUpgradeSnapshot, RefusalNamesTheFirstBusyOrUnreadableThread) {
  struct Case {
    std::vector<SnapshotThread> snap;
    std::optional<std::string> want;
  } cases[] = {
      {{}, std::nullopt},
      {{th("a", "/w", "idle"), th("b", "/w", "notLoaded")}, std::nullopt},
      {{th("a", "/w", "idle"), th("b", "/w", "active"), th("c", "/w", std::nullopt)},
       "thread b has an active turn; refusing before mutation"},
      {{th("a", "/w", std::nullopt), th("b", "/w", "active")},
       "thread a reads no readable status; refusing before mutation"},
      {{th("a", "/w", "systemError")}, "thread a reads systemError; refusing before mutation"},
  };
  for (const auto& c : cases) EXPECT_EQ(snapshot_refusal(c.snap), c.want);
}

// Thread b came back elsewhere and c not at all, so both are listed in their old order. The id a
// stands twice in `before` and once in `after`: one match serves both, as a match is not used up.
TEST(CodexUpgradeSnapshot, AThreadBackInAnotherDirectoryIsMissing) {
  std::vector<SnapshotThread> before = {th("a", "/w/a", "idle"), th("b", "/w/b", "idle"), th("c", "/w/c", "idle"),
                                        th("a", "/w/a", "idle")};
  std::vector<SnapshotThread> after = {th("a", "/w/a", "idle"), th("b", "/w/other", "idle")};
  EXPECT_EQ(missing_ids(before, after), (std::vector<std::string>{"b", "c"}));
  EXPECT_TRUE(missing_ids(before, before).empty());
}

// The two error rows fail at different checks: the doubled equals sign in the TOML parser, the
// 0xff byte in the UTF-8 test ahead of it. The single-quoted value comes back in double quotes,
// since strings are printed in one form whatever the file used.
TEST(CodexUpgradeConfig, ContextWindowReadings) {
  struct Case {
    std::string bytes;
    std::optional<std::string> want;
    bool error = false;
  } cases[] = {
      {"", std::nullopt},
      {"model = \"o3\"\n", std::nullopt},
      {"model_context_window = 200000\n", "200000"},
      {"model_context_window = \"big\"\n", "\"big\""},
      {"model_context_window = 'lit'\n", "\"lit\""},
      {"model_context_window = 1.5\n", "1.5"},
      {"[profile]\nmodel_context_window = 5\n", std::nullopt},
      {"model_context_window = = 1\n", std::nullopt, true},
      {std::string("a = \"\xff\"\n"), std::nullopt, true},
  };
  for (const auto& c : cases) {
    auto got = read_context_window(c.bytes);
    // A fatal assertion, so a row with the wrong kind of result ends the test before its value is
    // compared.
    ASSERT_EQ(got.has_value(), !c.error) << c.bytes;
    if (got) {
      EXPECT_EQ(*got, c.want) << c.bytes;
    }
  }
}

// The literal text is compared, because the order of the keys and the explicit nulls are what is
// being checked.
TEST(CodexUpgradeOutcome, JsonFormsKeepTheirKeyOrder) {
  UpgradeOutcome held;
  held.action = Action::Held;
  held.kind = HoldKind::LockBusy;
  held.reason = "r";
  EXPECT_EQ(held.to_json(),
            R"({"action":"held","kind":"lock_busy","reason":"r","installed":null,"live":null,"pid":null})");
  UpgradeOutcome failed;
  failed.action = Action::Failed;
  failed.reason = "x";
  failed.threads = {SnapshotThread{"t1", "/w", std::nullopt, "ana"}};
  failed.missing_ids = {"t1"};
  EXPECT_EQ(failed.to_json(),
            R"({"action":"failed","reason":"x","threads":[{"id":"t1","cwd":"/w","status":null,"jiv_row":"ana"}],)"
            R"("missing_ids":["t1"]})");
  EXPECT_EQ(UpgradeOutcome{}.to_json(), R"({"action":"absent"})");
}

// With no override and a PATH that holds only an empty directory, no codex program can be found.
// The lock file lies below CODEX_HOME, so that directory staying absent shows that the transaction
// left before the lock.
TEST(CodexUpgradeTransaction, NoCodexProgramDoesNothing) {
  fs::create_directories(t::tree() / "empty-path");
  t::EnvScope env({{"JIV_CODEX_BIN", std::nullopt},
                   {"PATH", (t::tree() / "empty-path").string()},
                   {"CODEX_HOME", (t::tree() / "ch").string()}});
  EXPECT_EQ(codex_daemon_upgrade_transaction().to_json(), R"({"action":"absent"})");
  EXPECT_FALSE(fs::exists(t::tree() / "ch")) << "no lock is taken";
}

// Each Home has its own block because both use the same directory: the first daemon is stopped at
// the closing brace, before the second one starts.
TEST(CodexUpgradeTransaction, HoldsWhenNothingIsToDo) {
  {
    Home h("0.150.0");
    h.start();
    EXPECT_EQ(codex_daemon_upgrade_transaction().to_json(),
              R"({"action":"reused_current","installed":"0.150.0","live":"0.150.0"})");
  }
  {
    Home h("0.151.0");
    h.start();
    auto o = codex_daemon_upgrade_transaction();
    EXPECT_EQ(o.action, Action::Held);
    EXPECT_EQ(o.kind, HoldKind::NotStale);
    EXPECT_EQ(o.reason, "readiness is not readable enough to upgrade on");
    EXPECT_EQ(o.installed, "0.150.0");
    EXPECT_EQ(o.live, "0.151.0");
    ASSERT_TRUE(h.pid());
    EXPECT_EQ(o.pid, static_cast<long long>(*h.pid()));
  }
}

// The daemon is stale, so without the lock held here the transaction would go on towards a
// restart. The nulls in the expected text show that readiness was not read either.
TEST(CodexUpgradeTransaction, ASecondCallerDoesNotWaitForTheLock) {
  Home h("0.140.0");
  h.start();
  auto lock =
      jiv::harness_daemon::try_acquire_lock(jiv::codex_daemon::CodexDaemonAdapter::from_environment().lock_file());
  ASSERT_TRUE(lock);
  EXPECT_EQ(codex_daemon_upgrade_transaction().to_json(),
            R"({"action":"held","kind":"lock_busy","reason":"provider-daemon lock busy; another caller is )"
            R"(mid-transaction","installed":null,"live":null,"pid":null})");
}

TEST(CodexUpgradeTransaction, AnActiveTurnRefusesAndLeavesTheDaemonRunning) {
  Home h("0.140.0");
  knob("FAKE_CODEX_LOADED", R"([{"id":"t1","cwd":"/w","status":"idle"},{"id":"t2","cwd":"/w","status":"active"},)"
                            R"({"id":"t3","cwd":"/w","status":"active"}])");
  h.start();
  // Taken before the call and compared at the end: the same pid means that the refusal left the
  // daemon process alone.
  auto pid = h.pid();
  auto o = codex_daemon_upgrade_transaction();
  EXPECT_EQ(o.action, Action::Refused);
  EXPECT_EQ(o.reason, "thread t2 has an active turn; refusing before mutation");
  EXPECT_EQ(o.threads.size(), 3u);
  EXPECT_EQ(h.pid(), pid);
}

// The full path: two threads that may be restarted, a configured window, and a registry row for
// one of them. The reports must go from 0.140.0 and stale to 0.150.0 and current, while the window
// reads 200000 on both sides.
TEST(CodexUpgradeTransaction, AStaleIdleDaemonIsUpgradedAndProven) {
  Home h("0.140.0");
  knob("FAKE_CODEX_LOADED", kTwoIdle);
  knob("FAKE_CODEX_LOADED_PAGE", "1");
  fs::create_directories(h.home);
  std::ofstream(h.home / "config.toml") << "model_context_window = 200000\n";
  auto home = jiv::paths::AgentsHome::from_env();
  jiv::state::RegistryEntry row;
  row.name = "ana";
  row.harness = "codex";
  // Only t2 has a row with its session id, so the outcome must name t2 "ana" and leave t1 null.
  row.harness_session_id = "t2";
  ASSERT_OK(jiv::state::update_registry_void(home.registry_json(),
                                             [&](jiv::state::Registry& reg) { reg.agents.push_back(row); }));
  h.start();
  auto old_pid = h.pid();
  auto o = codex_daemon_upgrade_transaction();
  ASSERT_EQ(o.action, Action::Upgraded) << o.to_json();
  auto j = Json::parse(o.to_json());
  EXPECT_EQ(j["threads"], Json::parse(R"([{"id":"t1","cwd":"/w/a","status":"idle","jiv_row":null},)"
                                      R"({"id":"t2","cwd":"/w/b","status":"notLoaded","jiv_row":"ana"}])"));
  EXPECT_EQ(j["before"]["live"], "0.140.0");
  EXPECT_EQ(j["before"]["verdict"], "stale");
  EXPECT_EQ(j["after"]["live"], "0.150.0");
  EXPECT_EQ(j["after"]["verdict"], "current");
  EXPECT_TRUE(j["config_unchanged"].get<bool>());
  EXPECT_EQ(j["model_context_window_before"], "200000");
  EXPECT_EQ(j["model_context_window_after"], "200000");
  // A different pid shows that the process itself was replaced, beyond what the version in the
  // report says.
  EXPECT_NE(h.pid(), old_pid);
}

// Each row trips a different check. A restart that exits 2 ends before the snapshots are compared,
// so it lists no missing ids; t2 moving from /w/b to /w/z makes it missing though its id is back;
// the old version fails even with both threads present; and a rewritten configuration without the
// window reads as None against 200000.
TEST(CodexUpgradeTransaction, WhatTheRestartFailsToProve) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> knobs;  // set after the first daemon started
    std::string reason;
    std::vector<std::string> missing;
  } cases[] = {
      {"restart exits 2", {{"FAKE_CODEX_RESTART_EXIT", "2"}}, "codex app-server daemon restart failed (rc=2)", {}},
      {"a thread moved",
       {{"FAKE_CODEX_LOADED_AFTER", R"([{"id":"t1","cwd":"/w/a","status":"idle"},{"id":"t2","cwd":"/w/z"}])"}},
       "threads missing after the restart",
       {"t2"}},
      {"still the old version",
       {{"FAKE_CODEX_RESTART_VERSION", "0.140.0"}},
       "the restarted daemon does not read as the installed version",
       {}},
      {"the window changed",
       {{"FAKE_CODEX_RESTART_CONFIG", "model = \"o3\"\n"}},
       "model_context_window changed across the transaction (writer=unknown, before Some(\"200000\"), after None)",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one test tree, so knobs and configuration of the previous row are removed
    // before the next Home is built. Its daemon was already stopped when that Home went out of
    // scope.
    fs::remove_all(t::tree() / "fake");
    fs::remove_all(t::tree() / "ch");
    Home h("0.140.0");
    knob("FAKE_CODEX_LOADED", kTwoIdle);
    fs::create_directories(h.home);
    std::ofstream(h.home / "config.toml") << "model_context_window = 200000\n";
    h.start();
    for (const auto& [k, v] : c.knobs) knob(k, v);
    auto o = codex_daemon_upgrade_transaction();
    EXPECT_EQ(o.action, Action::Failed) << o.to_json();
    EXPECT_EQ(o.reason, c.reason);
    EXPECT_EQ(o.missing_ids, c.missing);
    // The threads are those of the snapshot before the restart, so both are reported even when one
    // did not come back or the restart itself failed.
    EXPECT_EQ(o.threads.size(), 2u);
  }
}
