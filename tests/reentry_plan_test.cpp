// The reentry-plan verb as the built jiv-agents answers it over a seeded agents
// home and the Claude stand-in's job listing: the plan JSON a mux server reads,
// the refusal and usage exits, and the session-holder report.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "daemon_support.h"
#include "registry/state/update.h"

namespace jiv::testing {
namespace {

namespace fs = std::filesystem;
using daemon_support::agents_home;
using json_text::Json;

// The first eight characters serve as the row's short_id in seed() and as the name of the job
// directory, so the three must change together.
const std::string kUuid = "0b5c9e2a-6f1d-4c3e-9a7b-1d2e3f4a5b6c";

fs::path claude_config() { return tree() / "claude-config"; }

// Runs the verb with the session variables of the surrounding shell or agent removed, so that a
// test started from inside an agent session gives the same plan as one started elsewhere. Config,
// projects and working directory all lie in the test's own tree.
ProcResult plan(const std::vector<std::string>& args) {
  RunOptions o = daemon_support::daemon_env();
  for (const char* v : {"JIV_HARNESS_SESSION_ID", "CODEX_THREAD_ID", "CLAUDE_CODE_SESSION_ID", "JIV_AGENT_SELF"})
    o.env[v] = std::nullopt;
  o.env["PATH"] = "/usr/bin:/bin";
  o.env["JIV_CLAUDE_BIN"] = fake_bin("claude").string();
  o.env["CLAUDE_CONFIG_DIR"] = claude_config().string();
  o.env["JIV_CLAUDE_PROJECTS_DIR"] = (tree() / "projects").string();
  o.env["JIV_FAKE_DIR"] = (tree() / "fake").string();
  o.cwd = tree();
  std::vector<std::string> argv = {bin("jiv-agents").string(), "reentry-plan"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, o);
}

// Adds one exited row that differs between tests only in name and harness. The function returns
// void because a fatal assertion needs that, and a failure here leaves seed() only: the calling
// test goes on.
void seed(const std::string& name, const std::string& harness) {
  state::RegistryEntry r;
  r.name = name;
  r.harness = harness;
  r.short_id = "0b5c9e2a";
  r.harness_session_id = kUuid;
  r.status = state::AgentStatus::Exited;
  r.created_at = "2026-12-19T10:00:00Z";
  r.cwd = tree().string();
  ASSERT_OK(
      state::update_registry(agents_home() / "registry.json", [&](state::Registry& reg) { reg.agents.push_back(r); }));
}

// Turns the plan's argv into plain strings so that a test can compare the whole command, order
// included. An element that is not a string makes get throw.
std::vector<std::string> argv_of(const Json& doc) {
  std::vector<std::string> out;
  for (const auto& a : doc["argv"]) out.push_back(a.get<std::string>());
  return out;
}

TEST(ReentryPlanVerb, PrintsThePlanOfAListedAndOfAnUnlistedJob) {
  seed("w", "claude");
  auto bg = plan({"w", "--transition", "revive"});
  ASSERT_EQ(bg.exit_code, 0) << bg.err;
  const Json doc = Json::parse(bg.out);
  EXPECT_EQ(doc["resolved"], true);
  // The row is exited, so revive resumes; nothing is listed, so it is a background resume.
  EXPECT_EQ(doc["transition"], "resume");
  EXPECT_EQ(doc["mechanism"], "bg-resume");
  const auto words = argv_of(doc);
  // Guards the begin() + 4 below, which would run past the end of a shorter list. Only the first
  // four words are fixed by this test; further ones may follow.
  ASSERT_GE(words.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(words.begin(), words.begin() + 4),
            (std::vector<std::string>{"claude", "--bg", "--resume", kUuid}));
  EXPECT_FALSE(doc.contains("mux")) << "a row with no pane reference has no mux key";
  EXPECT_TRUE(doc["node"].is_null());
  EXPECT_TRUE(doc["claude_config_dir"].is_null());
  // Parsing hides whitespace, so the layout is checked on the raw output.
  EXPECT_EQ(bg.out.substr(0, 4), "{\n  ") << "pretty, two spaces";

  // Puts the job where the verb looks for it, under the CLAUDE_CONFIG_DIR that plan() passes. The
  // row itself is unchanged, so the listing alone turns the plan from a background resume by full
  // session id into a respawn by short id.
  write_file(claude_config() / "jobs" / "0b5c9e2a" / "state.json",
             Json{{"state", "stopped"}, {"sessionId", kUuid}}.dump());
  auto listed = plan({"w", "--transition", "attach", "--transition", "resume"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_EQ(argv_of(Json::parse(listed.out)), (std::vector<std::string>{"claude", "respawn", "0b5c9e2a"}))
      << "the last --transition wins";
}

TEST(ReentryPlanVerb, RefusalsAndUsageErrors) {
  // A codex row gets past the argument checks and the name lookup, so the plain "cx" case reaches
  // the harness refusal.
  seed("cx", "codex");
  // Code 2 is a usage error, found in the arguments alone; code 3 is a refusal that depends on the
  // registry. The " cx" case shows that names are matched untrimmed: with the space dropped it
  // would give the codex refusal instead.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{}, 2, "reentry-plan: an agent name is required\n"},
      {{"cx", "--transition", "wake"},
       2,
       "reentry-plan: unknown --transition Some(\"wake\")  (attach|resume|recover|revive)\n"},
      {{"cx", "--transition"}, 2, "reentry-plan: unknown --transition None  (attach|resume|recover|revive)\n"},
      {{"cx", "--session"}, 2, "reentry-plan: --session needs a value\n"},
      {{"cx", "other"}, 2, "reentry-plan: unexpected argument \"other\"\n"},
      {{"--json"}, 2, "reentry-plan: unexpected argument \"--json\"\n"},
      {{"cx"}, 3, "reentry: refused: row \"cx\" is a Some(\"codex\") row; the re-entry resolver is claude-only\n"},
      {{" cx"}, 3, "reentry: refused: no registry row named \" cx\"\n"},
  };
  for (const auto& c : cases) {
    auto r = plan(c.args);
    EXPECT_EQ(r.exit_code, c.code) << r.err;
    EXPECT_EQ(r.err, c.err);
    // Errors go to stderr alone, so a caller that parses stdout never finds half a plan there.
    EXPECT_EQ(r.out, "");
  }
}

TEST(ReentryPlanVerb, HolderWordsGoToTheSessionHolderReport) {
  // No row is seeded, so the answer comes without a registry entry for the session, and the report
  // is keyed by the id asked for.
  auto r = plan({"holder", kUuid});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(Json::parse(r.out).contains(kUuid)) << r.out;
  // A word that is not a session id makes "holder" an agent name, and a second name.
  auto named = plan({"holder", "nope"});
  // Now "holder" fills the name and "nope" is one word too many, the same usage error as "cx
  // other" above.
  EXPECT_EQ(named.exit_code, 2);
  EXPECT_EQ(named.err, "reentry-plan: unexpected argument \"nope\"\n");
}

}  // namespace
}  // namespace jiv::testing
