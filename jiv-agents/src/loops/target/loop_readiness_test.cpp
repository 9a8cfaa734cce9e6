/*
 * Holds each readiness leg, the owner and refusal rules and the `loop readiness` subcommand to
 * exact states and wording. The leg tests call the library in process against a fake codex binary,
 * small files in the test tree and hand-written journals, and compare a leg's whole JSON text or
 * its reason. The verb tests start the built program with its own environment and directory, then
 * check exit code, stderr and the JSON on stdout. Cases that share a tree or an environment depend
 * on their order, since later steps build on what earlier ones left.
 */
#include "loops/target/loop_readiness.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "home/paths/paths.h"
#include "loops/lead_goal/testing/goal_server.h"

namespace jiv::loop_readiness {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using ojson = nlohmann::ordered_json;

// Comparing the serialized text checks state, reason and key order at once, and an absent reason
// has to appear as an explicit null.
std::string shown(const Leg& leg) { return leg_json(leg).dump(); }

// The codex stand-in answering `plugin list --json` as `mode` says.
struct FakeCodex {
  // Each test case builds its own instance, so a mode holds for that case alone.
  t::EnvScope env;
  explicit FakeCodex(const std::string& mode)
      : env({{"JIV_CODEX_BIN", t::fake_bin("codex").string()},
             {"JIV_FAKE_DIR", (t::tree() / "fake").string()},
             {"FAKE_CODEX_PLUGIN_LIST", mode}}) {}
};

// A plugin that is absent and one that is present but disabled are both blocked, because
// installing cures either. An answer that cannot be interpreted, or no answer, is unreadable
// instead.
TEST(LoopReadinessMachine, ThePluginListingDecidesTheCodexMachineLeg) {
  const std::string missing =
      R"({"state":"blocked","reason":"plugin-missing: jiv@jivane is not enabled; run `jiv config plugin install codex`"})";
  struct Case {
    const char* mode;
    std::string want;
  };
  // The value "yes" for `enabled` must not pass as true: a flag that is not a boolean makes the
  // leg unreadable. The last two rows cover a listing that exits 1, whose message is carried into
  // the reason, and one that never returns and is cut off after 5 seconds.
  const Case cases[] = {
      {"ok", R"({"state":"ready","reason":null})"},
      {R"({"installed":[{"pluginId":"other","installed":true,"enabled":true}]})", missing},
      {R"({"installed":[{"pluginId":"jiv@jivane","installed":true,"enabled":false}]})", missing},
      {R"({"installed":[{"pluginId":"jiv@jivane","installed":true,"enabled":"yes"}]})",
       R"({"state":"unreadable","reason":"codex plugin list has unreadable installed/enabled state for jiv@jivane"})"},
      {R"({"plugins":[]})", R"({"state":"unreadable","reason":"codex plugin list has no installed array"})"},
      {"fail", R"({"state":"unreadable","reason":"codex plugin list exited 1: plugin registry unavailable"})"},
      {"hang", R"({"state":"unreadable","reason":"codex plugin list timed out after 5s"})"},
  };
  for (const auto& c : cases) {
    FakeCodex codex(c.mode);
    EXPECT_EQ(shown(machine_leg("codex")), c.want) << c.mode;
  }
  // Only the start of the reason is compared, since what follows the colon is the JSON parser's
  // own wording.
  FakeCodex garbage("not json");
  EXPECT_TRUE(shown(machine_leg("codex")).starts_with(R"({"state":"unreadable","reason":"codex plugin list JSON: )"));
  // Other harnesses have no machine-wide plugin to check.
  EXPECT_EQ(shown(machine_leg("claude")), R"({"state":"ready","reason":null})");
  // The fake from `garbage` is still in scope here, so its override has to be cleared as well as
  // PATH being replaced; otherwise the fake would still be found.
  t::EnvScope none({{"JIV_CODEX_BIN", std::nullopt}, {"PATH", (t::tree() / "empty").string()}});
  EXPECT_EQ(shown(machine_leg("codex")),
            R"({"state":"unreadable","reason":"codex CLI is not available for plugin readiness"})");
}

TEST(LoopReadinessLifecycle, TheContractRowSaysWhetherTheHarnessLoops) {
  struct Case {
    const char* harness;
    const char* command;
    std::string want;
  };
  // The first row has no command, so even gemini, which is blocked in the third row, is ready. An
  // undeclared harness is unreadable rather than blocked, and opencode also depends on an
  // extension file below the working directory.
  const Case cases[] = {
      {"gemini", "", R"({"state":"ready","reason":null})"},
      {"claude", "/jiv:lead a", R"({"state":"ready","reason":null})"},
      {"gemini", "/jiv:lead a",
       R"({"state":"blocked","reason":"harness \"gemini\" declares loop_participation=\"none\""})"},
      {"nosuch", "/jiv:lead a",
       R"({"state":"unreadable","reason":"harness capability contract: unknown harness \"nosuch\" in capability contract"})"},
      {"opencode", "/jiv:lead a",
       R"({"state":"unreadable","reason":"loop extension is absent or stale: cli/src/jiv/setup/assets/opencode/jivane.js"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(lifecycle_leg(c.harness, c.command, t::tree())), c.want) << c.harness;
  // This has to come after the table, whose opencode row expects the file to be absent from the
  // same tree. An empty file is enough to turn the leg ready.
  t::write_file(t::tree() / "cli/src/jiv/setup/assets/opencode/jivane.js", "");
  EXPECT_EQ(shown(lifecycle_leg("opencode", "/jiv:lead a", t::tree())), R"({"state":"ready","reason":null})");
  EXPECT_EQ(shown(provider_goal_leg("codex")), R"({"state":"ready","reason":null})");
}

// Builds one journal line. `extra` is pasted unescaped into the data object, so it must be valid
// JSON members; the default describes a complete snapshot with a lifecycle marker.
std::string snapshot(const char* session, const std::string& extra = R"("measurement_complete":true,"entry_state":"resume")") {
  return R"({"type":"context_snapshot","data":{"harness":"claude","session_id":")" + std::string(session) + "\"," +
         extra + "}}\n";
}
// Session and correlation are separate arguments so that a case can make them disagree.
std::string stop(const char* session, const char* corr) {
  return R"({"type":"stop_decision","data":{"session_id":")" + std::string(session) + R"(","correlation_id":")" +
         corr + "\"}}\n";
}

// Position in the journal decides: a fire counts only if it comes after the newest snapshot of the
// same session, and that snapshot must itself be complete.
TEST(LoopReadinessStop, AStopFireMustFollowTheNewestCompleteSnapshot) {
  const std::string unobserved = "session-hook-unobserved: no context snapshot for exact session s-1";
  const std::string incomplete =
      "session-hook-unobserved: newest context snapshot for s-1 is incomplete or has no lifecycle marker";
  const std::string unverified =
      "session-refresh-unverified: no correlated Stop fire after the newest context snapshot for s-1";
  struct Case {
    const char* name;
    std::string journal;
    std::string want;  // "ready" or the blocked reason
  };
  // The correlation "stop:s-10:1" begins with "stop:s-1", so a bare prefix match would wrongly
  // accept it for session s-1. A snapshot without `measurement_complete` still passes when its
  // errors are all time-outs, shown either by their text or by a count: two errors with
  // `measurement_timeouts` 2 pass, while a lone "boom" does not.
  const Case cases[] = {
      {"nothing journaled", "", unobserved},
      {"another session's snapshot", snapshot("s-2") + stop("s-1", "stop:s-1:1"), unobserved},
      {"snapshot then fire", snapshot("s-1") + stop("s-1", "stop:s-1:1"), "ready"},
      {"a fire older than the newest snapshot", stop("s-1", "stop:s-1:1") + snapshot("s-1"), unverified},
      {"a fire of another correlation", snapshot("s-1") + stop("s-1", "stop:s-10:1"), unverified},
      {"no lifecycle marker", snapshot("s-1", R"("measurement_complete":true,"entry_state":"later")") +
                                  stop("s-1", "stop:s-1:1"),
       incomplete},
      {"measurement not done", snapshot("s-1", R"("measurement_complete":false,"entry_state":"startup")") +
                                   stop("s-1", "stop:s-1:1"),
       incomplete},
      {"every missing figure timed out",
       snapshot("s-1", R"("measurement_errors":["git timed out after 2s"],"entry_state":"clear")") +
           stop("s-1", "stop:s-1:x"),
       "ready"},
      {"errors counted as time-outs",
       snapshot("s-1", R"("measurement_errors":["boom","bang"],"measurement_timeouts":2,"entry_state":"post_compact")") +
           stop("s-1", "stop:s-1:x"),
       "ready"},
      {"an error that is no time-out",
       snapshot("s-1", R"("measurement_errors":["boom"],"entry_state":"startup")") + stop("s-1", "stop:s-1:x"),
       incomplete},
  };
  // Keeps whatever is looked up under the home directory inside the test tree.
  t::EnvScope home("HOME", (t::tree() / "home").string());
  for (const auto& c : cases) {
    // A directory per case keeps one case's journal out of the next one's answer.
    const fs::path cwd = t::tree() / c.name;
    fs::create_directories(cwd);
    // The empty case writes no file at all, so it covers a missing journal rather than an empty
    // one.
    if (!c.journal.empty()) t::write_file(paths::events_path(cwd), c.journal);
    const Leg leg = stop_leg_from_events("s-1", "claude", cwd);
    // The "?" stands in for a missing reason and matches no expected text, so a leg that is not
    // ready and gives no reason fails.
    EXPECT_EQ(leg.state == LegState::Ready ? "ready" : leg.reason.value_or("?"), c.want) << c.name;
    // The reason alone would not reveal an unreadable leg with the same wording, so the state is
    // checked separately.
    if (leg.state != LegState::Ready) {
      EXPECT_EQ(leg.state, LegState::Blocked) << c.name;
    }
  }
  // A blank session id counts as none, and the leg is then unreadable, not blocked.
  EXPECT_EQ(shown(stop_leg_from_events(" ", "claude", t::tree())),
            R"({"state":"unreadable","reason":"exact harness session id is unavailable"})");
  // The line is valid JSON but not an object. It makes the leg unreadable instead of being skipped
  // as if nothing had been journaled.
  const fs::path bad = t::tree() / "bad";
  t::write_file(paths::events_path(bad), "[1]\n");
  EXPECT_EQ(stop_leg_from_events("s-1", "claude", bad).state, LegState::Unreadable);
}

// A scope outranks a name, and a scope of blanks counts as no scope. The refusals then show the
// precedence: owner first, then the legs in their fixed order.
TEST(LoopReadinessOwner, TheOwnerAndTheFirstRefusal) {
  EXPECT_EQ(continuation_owner(" team-a ", "s-1"), "lead:team-a");
  EXPECT_EQ(continuation_owner("  ", " s-1 "), "target:s-1");
  EXPECT_EQ(continuation_owner("", ""), "");
  EffectiveLoopReadiness r;
  r.continuation_owner = "target:s-1";
  // A default leg is ready, so naming an owner is enough for no refusal.
  EXPECT_EQ(r.first_refusal(), std::nullopt);
  // The provider goal is spoiled before Stop, yet Stop is reported first: the order of the legs
  // decides, not the order of assignment.
  r.provider_goal = {LegState::Unreadable, std::nullopt};
  r.stop = {LegState::Blocked, std::string("late")};
  EXPECT_EQ(r.first_refusal(), "Stop readiness is Blocked: late");
  // Clearing Stop uncovers the provider goal, whose missing reason is replaced by a fixed phrase.
  r.stop = {};
  EXPECT_EQ(r.first_refusal(), "provider-goal readiness is Unreadable: no reason was readable");
  // The provider goal is still unreadable here, so this shows that a blank owner is reported ahead
  // of any leg.
  r.continuation_owner = " ";
  EXPECT_EQ(r.first_refusal(), "continuation owner is unreadable");
  // The Stop leg carries a reason while being ready, so a reason by itself does not mean a
  // refusal.
  EXPECT_EQ(pre_launch_snapshot("claude", "", "target:pre-launch").to_json().dump(),
            R"({"ready":true,"legs":{"machine":{"state":"ready","reason":null},"lifecycle":{"state":"ready","reason":null},)"
            R"("stop":{"state":"ready","reason":"pre-launch: the worker's Stop hook checks this leg"},)"
            R"("provider_goal":{"state":"ready","reason":null}},"continuation_owner":"target:pre-launch","refusal":null})");
  EXPECT_EQ(pre_launch_refusal("gemini", "/jiv:lead a"),
            "lifecycle readiness is Blocked: harness \"gemini\" declares loop_participation=\"none\"");
}

// The subcommand as the verb runs it, in a child of its own.
struct Readiness {
  fs::path cwd = t::tree() / "P";
  // Session variables are unset because the tests may themselves run inside a harness session,
  // whose id would otherwise reach the child.
  std::map<std::string, std::optional<std::string>> env{
      {"HOME", (t::tree() / "home").string()},   {"JIV_HARNESS", std::nullopt},
      {"JIV_HARNESS_SESSION_ID", std::nullopt},  {"CLAUDE_SESSION_ID", std::nullopt},
      {"CODEX_THREAD_ID", std::nullopt},         {"GEMINI_SESSION_ID", std::nullopt},
      {"JIV_CODEX_BIN", t::fake_bin("codex").string()}, {"JIV_FAKE_DIR", (t::tree() / "fake").string()},
      {"CODEX_HOME", (t::tree() / "ch").string()}};
  Readiness() { fs::create_directories(cwd); }
  // The environment is copied at each call, so a test can change `env` between runs and the next
  // child sees it.
  t::ProcResult run(std::vector<std::string> args) const {
    std::vector<std::string> argv{t::bin("jiv-agents").string(), "loop", "readiness"};
    argv.insert(argv.end(), args.begin(), args.end());
    t::RunOptions o;
    o.env = env;
    o.cwd = cwd;
    return t::run(argv, o);
  }
};

TEST(LoopReadinessVerb, AHungPluginListingAndNoSessionAreBothReported) {
  Readiness r;
  r.env["FAKE_CODEX_PLUGIN_LIST"] = "hang";
  auto got = r.run({"--harness", "codex"});
  EXPECT_EQ(got.exit_code, 1);
  // Both the machine leg and the owner are bad, but stderr carries only the first refusal; the
  // remaining problems are found in the JSON.
  EXPECT_EQ(got.err, "continuation owner is unreadable\n");
  auto doc = ojson::parse(got.out);
  EXPECT_EQ(doc["legs"]["machine"].dump(), R"({"state":"unreadable","reason":"codex plugin list timed out after 5s"})");
  EXPECT_EQ(doc["legs"]["stop"]["reason"], "exact harness session id is unavailable");
  EXPECT_EQ(doc["ready"], false);
}

TEST(LoopReadinessVerb, OptionsTheirDefaultsAndTheGoalEnsure) {
  Readiness r;
  // A scope checks its lead command's lifecycle and owns the loop as its lead.
  auto gemini = r.run({"--harness", "gemini", "--scope", "team-a", "--session", "g-1", "--scope", "team-b"});
  EXPECT_EQ(gemini.exit_code, 1);
  EXPECT_EQ(gemini.err,
            "lifecycle readiness is Blocked: harness \"gemini\" declares loop_participation=\"none\"\n");
  // `--scope` was given twice and the first value wins, so the owner is team-a and not team-b.
  EXPECT_EQ(ojson::parse(gemini.out)["continuation_owner"], "lead:team-a");

  // Before launch there is no session to examine, so the given `--session` has no effect and the
  // owner is a fixed name.
  auto pre = r.run({"--pre-launch", "--session", "ignored"});
  EXPECT_EQ(pre.exit_code, 0) << pre.err;
  EXPECT_EQ(ojson::parse(pre.out)["continuation_owner"], "target:pre-launch");

  // The environment names the session when no flag does.
  r.env["CLAUDE_SESSION_ID"] = "c-1";
  auto env_session = r.run({});
  EXPECT_EQ(ojson::parse(env_session.out)["continuation_owner"], "target:c-1");
  EXPECT_EQ(ojson::parse(env_session.out)["legs"]["stop"]["reason"],
            "session-hook-unobserved: no context snapshot for exact session c-1");

  // A ready Codex session: without a scope the ensure cannot name its goal.
  r.env["CODEX_THREAD_ID"] = "thr-1";
  // The snapshot line must precede the fire, and the fire's correlation must name the same thread,
  // or the Stop leg would refuse.
  t::write_file(paths::events_path(r.cwd),
                R"({"type":"context_snapshot","data":{"harness":"codex","session_id":"thr-1","measurement_complete":true,"entry_state":"startup"}})"
                "\n"
                R"({"type":"stop_decision","data":{"session_id":"thr-1","correlation_id":"stop:thr-1:9"}})"
                "\n");
  // CLAUDE_SESSION_ID is still set to c-1, but the journal knows only thr-1, so success also shows
  // that `--harness codex` selects the Codex thread variable.
  auto ready = r.run({"--harness", "codex"});
  EXPECT_EQ(ready.exit_code, 0) << ready.err;
  // The same session was ready a moment ago; asking for the goal without a scope is what turns the
  // provider-goal leg unreadable.
  auto unscoped = r.run({"--harness", "codex", "--ensure-goal"});
  EXPECT_EQ(unscoped.exit_code, 1);
  EXPECT_EQ(unscoped.err, "provider-goal readiness is Unreadable: Codex lead goal ensure requires exact session and scope\n");

  // With a scope the ensure runs against the app-server and its receipt is shown.
  lead_goal::testing::GoalServer server(t::tree() / "ch");
  // The child's CODEX_HOME is the directory the server was given. The command goes in as
  // "/jiv:lead team-a" and comes back as the objective "$jiv:lead team-a", with a dollar sign in
  // place of the slash.
  auto scoped = r.run({"--harness", "codex", "--ensure-goal", "--scope", "team-a", "--command", "/jiv:lead team-a"});
  EXPECT_EQ(scoped.exit_code, 0) << scoped.err;
  auto doc = ojson::parse(scoped.out);
  EXPECT_EQ(doc["goal_receipt"]["objective"], "$jiv:lead team-a");
  EXPECT_EQ(doc["goal_receipt"]["status"], "active");
  // Asks the server itself, so a receipt claiming success without a stored goal would be caught.
  EXPECT_EQ((*server.goal("thr-1"))["status"], "active");
}

}  // namespace
}  // namespace jiv::loop_readiness
