/*
 * Checks the arbitration verdicts and the event data, mostly as tables that name the exact message
 * expected. The payload and manifest rules, and the order of the Codex checks, run on values built
 * in memory. Two further tests go through the default source to a GoalServer, to show what is read
 * and written on the way. The last test pins the keys of the event and the output contract chosen
 * from the environment.
 */
#include "hooks/stop/goal_arbitration.h"

#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "loops/lead_goal/lead_goal.h"
#include "loops/lead_goal/testing/goal_server.h"

namespace jiv::goal_arbitration {
namespace {

using Json = nlohmann::ordered_json;
using K = ContinuationVerdict::Kind;

// The two variables are hidden only while the fire is built, so a Codex thread or harness named in
// the surrounding shell does not get into it. The scope ends on return, before arbitration runs.
stop::Fire fire_with_goal(std::optional<std::string> goal, std::string session = "S1") {
  testing::EnvScope env({{"CODEX_THREAD_ID", std::nullopt}, {"JIV_HARNESS", std::nullopt}});
  return stop::build_fire(std::move(session), "", "", std::nullopt, std::move(goal));
}

// Joins kind and message into one string, so a single comparison covers both and a failure prints
// the reason. The last return is reached only by a value outside the enum.
std::string verdict_text(const ContinuationVerdict& v) {
  switch (v.kind) {
    case K::no_goal:
      return "no_goal";
    case K::delegated:
      return "delegated";
    case K::refused:
      return "refused: " + v.message;
  }
  return "?";
}

// The first case pins that a null "goal" still hides native_goal. Results are compared as dumped
// text, so key order counts as well.
TEST(GoalPayload, FirstRuleThatApplies) {
  struct Case {
    const char* payload;
    std::optional<std::string> want;
  } cases[] = {
      {R"({"goal":null,"native_goal":{"a":1}})", "null"},
      {R"({"native_goal":{"a":1},"provider_goal":2})", R"({"a":1})"},
      {R"({"provider_goal":2})", "2"},
      {R"({"goal_status":"active","x":1})", R"({"goal_status":"active","x":1})"},
      {R"({"session_id":"s"})", std::nullopt},
      {R"([1,2])", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = goal_payload(Json::parse(c.payload));
    if (!c.want)
      EXPECT_FALSE(got) << c.payload;
    else
      EXPECT_EQ(got ? got->dump() : "<none>", *c.want) << c.payload;
  }
}

TEST(ArbitrateContinuation, PayloadAndManifestTruths) {
  // With these manifests the expected owners are "target:N1" and "lead:core", which the goals in
  // the table match or miss on purpose.
  const std::string target = "jiv_id: N1\n";
  const std::string lead = "scope: core\n";
  // Cases with a single fault pin one message each. The others show which rule wins, for example a
  // paused goal that is still refused for its missing objective, or an unproven manifest goal "o"
  // that does not conflict with the payload's "p".
  struct Case {
    const char* name;
    const char* driver;
    std::optional<std::string> goal;
    std::string manifest;
    std::string want;
  } cases[] = {
      {"no goal", "target", std::nullopt, target, "no_goal"},
      {"null goal", "target", "null", target, "no_goal"},
      {"string goal", "target", R"("x")", target, "refused: goal truth is unreadable: expected an object"},
      {"done reads as completed", "target", R"({"objective":"o","status":"done","owner":"target:N1"})", target,
       "no_goal"},
      {"capital status", "target", R"({"objective":"o","status":"Active"})", target,
       "refused: goal truth has unknown status \"Active\""},
      {"blank status is active", "target", R"({"objective":"o","status":"  ","owner":"target:N1"})", target,
       "delegated"},
      {"verified false", "target", R"({"objective":"o","verified":false})", target,
       "refused: goal truth is not verified"},
      {"verified text ignored", "target", R"({"objective":"o","verified":"false","owner":"target:N1"})", target,
       "delegated"},
      {"missing objective even when paused", "target", R"({"status":"paused"})", target,
       "refused: goal truth is missing objective"},
      {"missing owner", "target", R"({"objective":"o"})", target,
       "refused: active goal truth is missing continuation owner"},
      {"no node", "target", R"({"objective":"o","owner":"target:N1"})", "",
       "refused: active goal truth cannot be verified: manifest scope/node is missing"},
      {"owner conflict", "target", R"({"objective":"o","owner":"target:N2"})", target,
       "refused: conflicting goal truth: expected continuation owner \"target:N1\", got \"target:N2\""},
      {"lead objective", "lead", R"({"objective":"$jiv:lead core","continuationOwner":"lead:core"})", lead,
       "delegated"},
      {"lead wrong objective", "lead", R"({"objective":"ship","continuationOwner":"lead:core"})", lead,
       "refused: conflicting goal truth: expected objective \"$jiv:lead core\", got \"ship\""},
      {"explicit owner overrides", "lead", R"({"objective":"$jiv:lead core","owner":"boss"})",
       "scope: core\ncontinuation_owner: boss\n", "delegated"},
      {"manifest status without objective", "target", std::nullopt, "jiv_id: N1\ngoal_status: active\n",
       "refused: manifest goal truth is missing objective"},
      {"manifest verified false", "target", std::nullopt, "jiv_id: N1\ngoal_objective: o\ngoal_verified: false\n",
       "refused: manifest goal truth is not verified"},
      // Goal lines the agent could have written itself delegate nothing without the proof mark.
      {"manifest goal without proof", "target", std::nullopt, "jiv_id: N1\ngoal_objective: o\ngoal_owner: target:N1\n",
       "no_goal"},
      {"manifest goal with a stray mark", "target", std::nullopt,
       "jiv_id: N1\ngoal_objective: o\ngoal_owner: target:N1\ngoal_verified: yes\n", "no_goal"},
      {"manifest goal verified", "target", std::nullopt,
       "jiv_id: N1\ngoal_objective: o\ngoal_owner: target:N1\ngoal_verified: true\n", "delegated"},
      {"unverified manifest goal does not outvote the payload", "target", R"({"objective":"p","owner":"target:N1"})",
       "jiv_id: N1\ngoal_objective: o\ngoal_owner: target:N1\n", "delegated"},
      {"payload and verified manifest differ", "target", R"({"objective":"o","owner":"target:N1"})",
       "jiv_id: N1\ngoal_objective: o\ngoal_owner: target:N2\ngoal_verified: true\n",
       "refused: conflicting goal truth: payload GoalTruth { objective: \"o\", status: \"active\", continuation_owner: "
       "\"target:N1\" }, manifest GoalTruth { objective: \"o\", status: \"active\", continuation_owner: \"target:N2\" "
       "}"},
  };
  for (const auto& c : cases) {
    auto v = arbitrate_continuation(c.driver, fire_with_goal(c.goal), c.manifest);
    EXPECT_EQ(verdict_text(v), c.want) << c.name;
  }
}

// Some rows carry two conditions at once to fix the order: "target" is given a failed reading and
// still yields no goal, and a session mismatch is found although the reading is empty.
TEST(ArbitrateCodex, ProviderGoalChecksInOrder) {
  // T1 is also the session id of the fire in the loop below, so only rows with another id or
  // thread reach the mismatch refusals.
  const std::string m = "harness_session_id: T1\nscope: core\n";
  // Builds a successful reading, with `error` left unset. The status is a parameter because the
  // two paused rows must differ only in their objective: the foreign one is refused, the lead's
  // own gives no goal.
  auto goal = [](std::string thread, std::string objective, codex_thread::GoalStatus st) {
    CodexGoalReading r;
    codex_thread::NativeGoal g;
    g.thread_id = std::move(thread);
    g.objective = std::move(objective);
    g.status = st;
    r.goal = std::move(g);
    return r;
  };
  using S = codex_thread::GoalStatus;
  // A reading with an error and no goal, which must refuse a lead rather than pass as "no goal".
  CodexGoalReading err;
  err.error = "app-server gone";
  struct Case {
    const char* name;
    const char* driver;
    std::string manifest;
    CodexGoalReading reading;
    std::string want;
  } cases[] = {
      {"target is never arbitrated", "target", m, err, "no_goal"},
      {"no exact id", "lead", "scope: core\n", CodexGoalReading{},
       "refused: Codex Stop manifest has no exact harness session id"},
      {"session mismatch", "lead", "harness_session_id: T2\nscope: core\n", CodexGoalReading{},
       "refused: Codex Stop session mismatch: expected \"T2\", got \"T1\""},
      {"no goal", "lead", m, CodexGoalReading{}, "no_goal"},
      {"error", "lead", m, err, "refused: Codex provider goal unreadable: app-server gone"},
      {"thread mismatch", "lead", m, goal("T9", "$jiv:lead core", S::Active),
       "refused: Codex provider goal thread mismatch: expected \"T1\", got \"T9\""},
      {"no scope", "lead", "harness_session_id: T1\n", goal("T1", "$jiv:lead core", S::Active),
       "refused: active Codex goal owner is not defined by the manifest"},
      {"owner not derived", "lead", m + "continuation_owner: lead:other\n", goal("T1", "$jiv:lead core", S::Active),
       "refused: active Codex goal owner must derive from team scope: expected \"lead:core\", got \"lead:other\""},
      {"paused with a foreign objective", "lead", m, goal("T1", "other", S::Paused),
       "refused: conflicting goal truth: expected objective \"$jiv:lead core\", got \"other\""},
      {"paused lead goal", "lead", m, goal("T1", "$jiv:lead core", S::Paused), "no_goal"},
      {"active lead goal", "lead", m, goal("T1", "$jiv:lead core", S::Active), "delegated"},
  };
  // Readings are passed in directly, so this table needs neither a server nor a source.
  for (const auto& c : cases) {
    auto v =
        arbitrate_codex_continuation_from_reading(c.driver, fire_with_goal(std::nullopt, "T1"), c.manifest, c.reading);
    EXPECT_EQ(verdict_text(v), c.want) << c.name;
  }
}

// Covers the extra text added for a bare "resume" objective. The refusal must quote what ensure
// would say, while the thread sees one read and no write.
TEST(ArbitrateCodex, AResumeObjectiveIsRefusedWithEnsuresOwnRefusalAndTheThreadUntouched) {
  testing::EnvScope env({{"CODEX_HOME", (testing::tree() / "ch").string()}, {"JIV_CODEX_BIN", "/nonexistent/codex"}});
  // The server gets the same directory that CODEX_HOME names; keep the two in step, since the
  // default source is given no other hint of where to read.
  lead_goal::testing::GoalServer server(testing::tree() / "ch");
  const CodexGoalSource src = default_codex_goal_source();
  auto fire = fire_with_goal(std::nullopt, "T1");
  // `shown` appears twice, once from arbitration and once from ensure's refusal. It is the quoted
  // objective with its padding, so " resume " is recognised after trimming but reported as it was
  // stored.
  auto refusal = [](const std::string& shown) {
    return "refused: conflicting goal truth: expected objective \"$jiv:lead core\", got " + shown +
           " (goal self-heal failed: Codex provider goal ensure refused: codex app-server protocol: refusing native "
           "goal " +
           shown + "; expected \"$jiv:lead core\"; continuation owner lead:core)";
  };
  // The paused row shows that status does not matter, because the objective is refused before the
  // status is considered.
  struct Case {
    const char* name;
    std::string manifest, objective, status, want;
  } cases[] = {
      {"active", "harness_session_id: T1\nscope: core\n", "resume", "active", refusal("\"resume\"")},
      {"paused, both padded", "harness_session_id: T1\nscope:  core \n", " resume ", "paused",
       refusal("\" resume \"")},
      // Without a scope there is no lead goal to heal towards, and nothing is added.
      {"no scope", "harness_session_id: T1\n", "resume", "active", "refused: active Codex goal owner is not defined by the manifest"},
  };
  for (const auto& c : cases) {
    server.set_goal("T1", {{"objective", c.objective}, {"status", c.status}, {"tokenBudget", nullptr}, {"tokensUsed", 5}, {"timeUsedSeconds", 1}});
    // Counted after set_goal, so the difference of one belongs to the arbitration call alone.
    const int before = server.connections();
    EXPECT_EQ(verdict_text(arbitrate_codex_continuation("lead", fire, c.manifest, src)), c.want) << c.name;
    // Only the stop's own read reached the app-server, and the goal is as it was.
    EXPECT_EQ(server.connections(), before + 1) << c.name;
    EXPECT_EQ((*server.goal("T1"))["objective"], c.objective) << c.name;
  }
  // The set_goal calls in the loop do not count here, so zero means that no arbitration wrote a
  // goal.
  EXPECT_EQ(server.sets(), 0);
}

// Runs the whole cycle on one thread: no goal, then ensure creates the lead goal, then the same
// arbitration delegates to it.
TEST(ArbitrateCodex, TheBuiltSourceReadsTheEnsuredLeadGoalAndTheStopIsHeldOnIt) {
  testing::EnvScope env({{"CODEX_HOME", (testing::tree() / "ch").string()}, {"JIV_CODEX_BIN", "/nonexistent/codex"}});
  lead_goal::testing::GoalServer server(testing::tree() / "ch");
  const std::string m = "harness_session_id: T1\nscope: core\n";
  const CodexGoalSource src = default_codex_goal_source();
  auto fire = fire_with_goal(std::nullopt, "T1");
  // An empty thread must read as no goal, not as an error, which would have refused the stop.
  EXPECT_EQ(verdict_text(arbitrate_codex_continuation("lead", fire, m, src)), "no_goal");
  ASSERT_TRUE(lead_goal::ensure("T1", "core", testing::tree()).has_value());
  // An assertion rather than an expectation, because the next lines dereference the goal.
  ASSERT_TRUE(server.goal("T1").has_value());
  EXPECT_EQ((*server.goal("T1"))["objective"], "$jiv:lead core");
  EXPECT_EQ((*server.goal("T1"))["status"], "active");
  EXPECT_EQ(verdict_text(arbitrate_codex_continuation("lead", fire, m, src)), "delegated");
  // The single write is ensure's own; the two arbitrations around it only read.
  EXPECT_EQ(server.sets(), 1);
}

// The table walks through the contract choice: "allow" is always "empty", "CLAUDECODE=1" gives the
// JSON block, and a Codex id or the value "true" falls back to exit code 2. The last row has no
// Claude variable set to a usable value and gets the JSON block from the fire's harness alone.
TEST(StopDecisionData, KeysContractAndCorrelation) {
  struct Case {
    std::map<std::string, std::optional<std::string>> env;
    std::optional<std::string> harness;
    const char* decision;
    const char* contract;
  } cases[] = {
      {{{"CLAUDECODE", "1"}, {"CODEX_THREAD_ID", std::nullopt}}, std::nullopt, "allow", "empty"},
      {{{"CLAUDECODE", "1"}, {"CODEX_THREAD_ID", std::nullopt}}, std::nullopt, "block", "json_block"},
      {{{"CLAUDECODE", "1"}, {"CODEX_THREAD_ID", "t"}}, std::nullopt, "block", "exit_2_stderr"},
      {{{"CLAUDECODE", "true"}, {"CODEX_THREAD_ID", std::nullopt}}, std::nullopt, "block", "exit_2_stderr"},
      {{{"CLAUDECODE", std::nullopt}, {"CODEX_THREAD_ID", std::nullopt}, {"CLAUDE_PLUGIN_ROOT", ""}},
       std::string("claude"),
       "refuse",
       "json_block"},
  };
  for (const auto& c : cases) {
    auto env = c.env;
    // Fills in only what a case leaves out, so the empty CLAUDE_PLUGIN_ROOT of the last row
    // survives. A leftover id of another harness would turn the "json_block" rows into
    // "exit_2_stderr".
    for (const char* k : {"CODEX_SESSION_ID", "GEMINI_SESSION_ID", "OPENCODE_SESSION_ID", "CLAUDE_PLUGIN_ROOT"})
      env.try_emplace(k, std::nullopt);
    testing::EnvScope scope(env);
    // No session id is given, so the event has to fall back to the key "k1" taken from the
    // transcript name.
    stop::Fire f = stop::build_fire("", testing::tree() / "k1.jsonl", "", std::nullopt, std::nullopt);
    // Replaces whatever build_fire detected, so the contract depends on the case and not on the
    // detection rules.
    f.harness = c.harness;
    Json d = stop_decision_data(f, std::nullopt, "visitor", "none", c.decision, "visitor", "scope: s\njiv_id: n\n");
    EXPECT_EQ(d["harness_output_contract"], c.contract) << c.decision;
    EXPECT_EQ(d["session_id"], "k1");
    // The second "stop" stands in for the empty turn id.
    EXPECT_EQ(d["correlation_id"], "stop:k1:stop");
    EXPECT_EQ(d["scope"], "s");
    EXPECT_EQ(d["node_id"], "n");
    std::vector<std::string> keys;
    for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
    // Comparing the collected keys as a vector fixes their order as well as their names, so adding
    // or moving a field must be matched here.
    EXPECT_EQ(keys, (std::vector<std::string>{"session_id", "raw_identity_candidates", "turn_id", "manifest", "scope",
                                              "node_id", "driver", "continuation_owner", "decision", "class",
                                              "correlation_id", "harness_output_contract"}));
  }
}

}  // namespace
}  // namespace jiv::goal_arbitration
