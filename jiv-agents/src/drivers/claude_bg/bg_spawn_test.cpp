#include "drivers/claude_bg/bg_spawn.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::claude_ask {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

TEST(ClaudeSpawnReceipt, StampsOnlyASuccessfulJsonObject) {
  harness_daemon::DaemonReceipt receipt{"claude", "daemon-owned", "812:17", "/d/control.sock"};
  AskOutcome ok;
  ok.stdout_text = "{\"name\": \"w\", \"short_id\": \"0a1b2c3d\", \"harness\": \"claude\", \"status\": \"live\"}\n";
  stamp_daemon_receipt(ok, receipt);
  EXPECT_EQ(ok.stdout_text,
            "{\"name\":\"w\",\"short_id\":\"0a1b2c3d\",\"harness\":\"claude\",\"status\":\"live\","
            "\"durability\":\"daemon-owned\",\"incarnation\":\"812:17\",\"endpoint\":\"/d/control.sock\"}\n");
  for (AskOutcome o : {AskOutcome::err("boom", 1), AskOutcome{"not json\n", "", 0}, AskOutcome{"[1]\n", "", 0}}) {
    AskOutcome before = o;
    stamp_daemon_receipt(o, receipt);
    EXPECT_EQ(o.stdout_text, before.stdout_text);
    EXPECT_EQ(o.stderr_text, before.stderr_text);
  }
}

// A spawn that was created keeps its receipt line (the new agent's short id) and
// its exit code when the daemon check after it fails; the failure is a warning.
TEST(ClaudeSpawnReceipt, AFailedCheckAfterCreateWarnsAndKeepsTheReceipt) {
  AskOutcome created{"{\"name\": \"w\", \"short_id\": \"0a1b2c3d\"}\n", "", 0};
  AskOutcome out = warn_after_create(created, "roster unreadable");
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.stdout_text, created.stdout_text);
  EXPECT_EQ(out.stderr_text,
            "claude spawn warning after create: harness=claude observed=unreadable remedy=inspect the Claude daemon "
            "roster: roster unreadable\n");
}

TEST(ClaudeSpawnSeed, ARecordedIntentVerifiesTheSeed) {
  fs::path job = t::tree() / "job";
  EXPECT_EQ(seed_unverified_reason(job, std::chrono::milliseconds(0)),
            (job / "state.json").string() + " records no prompt after 0s");
  t::write_file(job / "state.json", R"({"state":"running","intent":"  "})");
  EXPECT_EQ(seed_unverified_reason(job, std::chrono::milliseconds(1500)),
            (job / "state.json").string() + " records no prompt after 1.5s");
  t::write_file(job / "state.json", R"({"state":"running","intent":"fix it"})");
  EXPECT_EQ(seed_unverified_reason(job, std::chrono::milliseconds(0)), std::nullopt);
}

TEST(ClaudeSpawnDispatch, RefusedNamesTakeNoLock) {
  SpawnRequest req;
  req.agents_home = paths::AgentsHome::from_env();
  req.claude_home = ClaudeHome::from_env();
  req.cwd = t::tree();
  for (std::string name : {"0a1b2c3d", "", "bad\\name"}) {
    req.name = name;
    auto out = dispatch_claude_spawn(req);
    EXPECT_EQ(out.exit_code, 2) << name;
    EXPECT_EQ(out.stdout_text, "");
    EXPECT_FALSE(out.stderr_text.empty());
  }
  EXPECT_FALSE(fs::exists(req.agents_home.path() / "locks"));
}

}  // namespace
}  // namespace jiv::claude_ask
