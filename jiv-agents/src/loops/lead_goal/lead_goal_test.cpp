/*
 * Checks a Codex lead goal's rules and actions, from plain values up to requests on a socket. The
 * contract tests call the parsing, checking and receipt functions directly, with no server. Most
 * action tests build a Served, which points CODEX_HOME at a scripted GoalServer, seed a goal in
 * it, call run_action or one of its wrappers, and then compare the receipt or refusal text. Where
 * writes matter they also look at the server's stored status and its count of goal sets, so a
 * refusal that comes after a write is caught. The server must be seeded and scripted before the
 * action runs, because the action has finished by the time it returns.
 */
#include "loops/lead_goal/lead_goal.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "lead/termination/lead_termination.h"
#include "loops/lead_goal/testing/goal_server.h"

namespace jiv::lead_goal {
namespace {

using jiv::testing::EnvScope;
using jiv::testing::tree;
using testing::GoalServer;

// Folds both results into one string so a table needs a single want column; the "error: " prefix
// keeps a refusal from being mistaken for a receipt.
std::string outcome(const Result<Json, std::string>& r) { return r ? r->dump() : "error: " + r.error(); }

// The goal is held by thread "thr-1" whatever the caller passes, so the identity checks below
// succeed or fail by the thread id given to them.
NativeGoal goal_of(std::string objective, GoalStatus status, GoalUsage usage = {}) {
  return NativeGoal{usage, "thr-1", std::move(objective), status};
}

TEST(LeadGoalContract, GoalSetLinesBecomeAnObjectiveAndOwnerOrARefusal) {
  struct Case {
    const char* text;
    const char* scope;
    const char* want;  // "objective | owner", or the refusal
  };
  // The refused verbs are matched as whole words: "complete" and "completed now" are refused,
  // while "completely rewrite" is an ordinary objective. The prefix needs no space after it, so
  // "/goalship it" yields "ship it". A lead objective is accepted only together with its scope,
  // and a scope only with its own lead objective, so neither can claim the other's owner.
  const Case cases[] = {
      {"/goal resume", " alpha ", "$jiv:lead alpha | lead:alpha"},
      {"  /goal resume ", "", "Codex goal resume requires the exact team scope"},
      {"/goal", "", "Codex goal command needs a non-empty active objective"},
      {"/goal    ", "", "Codex goal command needs a non-empty active objective"},
      {"make it so", "", "Codex goal command needs a non-empty active objective"},
      {"/goal clear the board", "", "Codex goal clear/complete is not exposed by the provider lane"},
      {"/goal complete", "", "Codex goal clear/complete is not exposed by the provider lane"},
      {"/goal completed now", "", "Codex goal clear/complete is not exposed by the provider lane"},
      {"/goal completely rewrite", "", "completely rewrite | target:thr-1"},
      {"/goalship it", "", "ship it | target:thr-1"},
      {"/goal $jiv:lead alpha", "", "Codex lead goal owner requires the exact manifest scope"},
      {"/goal $jiv:lead alpha", "alpha", "$jiv:lead alpha | lead:alpha"},
      {"/goal ship it", "alpha", "Codex teamed goal objective does not match scope \"alpha\""},
  };
  for (const auto& c : cases) {
    auto got = goal_set_contract(c.text, c.scope, "thr-1");
    EXPECT_EQ(got ? got->objective + " | " + got->continuation_owner : got.error(), c.want) << c.text;
  }
  // With no scope the owner is built from the session id, so a blank id has to be refused;
  // otherwise the owner would be "target:" followed by nothing that identifies a thread.
  EXPECT_EQ(continuation_owner_for_goal("ship", "", "  ").error(), "Codex provider goal has no exact session id");
}

// The three values are token budget, tokens used and seconds used. The budget must be equal on
// both sides, including unset against unset, while the two counters may stay or grow: 5 to 9
// tokens passes, 5 to 4 fails.
TEST(LeadGoalContract, UsageMustKeepItsBudgetAndNeverGoBack) {
  struct Case {
    GoalUsage before, after;
    bool ok;
  };
  const Case cases[] = {
      {{std::nullopt, 5, 5}, {std::nullopt, 5, 5}, true},
      {{std::nullopt, 5, 5}, {100, 5, 5}, false},
      {{100, 5, 5}, {100, 9, 7}, true},
      {{100, 5, 5}, {101, 5, 5}, false},
      {{100, 5, 5}, {100, 4, 5}, false},
      {{100, 5, 5}, {100, 5, 4}, false},
  };
  for (const auto& c : cases) {
    auto r = verify_usage_preserved(c.before, c.after, "pause");
    EXPECT_EQ(r.has_value(), c.ok);
    // Only a refusal holds an error to read. One message covers a changed budget and a falling
    // counter alike.
    if (!r) {
      EXPECT_EQ(r.error(), "Codex provider goal pause refused: token budget or usage regressed");
    }
  }
}

TEST(LeadGoalContract, GoalChecksAndReceipts) {
  auto paused = goal_of("$jiv:lead alpha", GoalStatus::Paused);
  // The padded scope still matches, so the check trims it before comparing it with the goal's
  // objective.
  EXPECT_TRUE(verify_goal(paused, "$jiv:lead alpha", " alpha ", GoalStatus::Paused, "resume").has_value());
  EXPECT_EQ(verify_goal(paused, "$jiv:lead alpha", "alpha", GoalStatus::Active, "resume").error(),
            "Codex provider goal resume refused: expected Active, got Paused");
  // The status is the expected one here, so the objective alone causes the refusal. It is quoted
  // with its inner quotes escaped, which keeps the message's limits clear when an objective holds
  // quotes itself.
  EXPECT_EQ(verify_goal(goal_of("say \"hi\"", GoalStatus::Active), "$jiv:lead alpha", "alpha", GoalStatus::Active,
                        "pause")
                .error(),
            "Codex provider goal pause refused: objective does not match lead: \"say \\\"hi\\\"\"");

  auto done = goal_of("$jiv:lead alpha", GoalStatus::Completed, {std::nullopt, 3, 4});
  ASSERT_OK_AND_ASSIGN(auto r, goal_receipt("thr-1", "alpha", "lead:alpha", done));
  // Comparing the dumped text pins the key order as well as the values, since the receipt is an
  // ordered JSON object. The status Completed is written as "complete", and a missing budget
  // appears as null instead of being left out.
  EXPECT_EQ(r.dump(),
            R"({"provider":"codex","thread_id":"thr-1","scope":"alpha","objective":"$jiv:lead alpha",)"
            R"("status":"complete","continuation_owner":"lead:alpha",)"
            R"("usage":{"token_budget":null,"tokens_used":3,"time_used_seconds":4}})");
  // The goal belongs to "thr-1" and to scope alpha, so a receipt for another thread or another
  // owner is refused rather than issued with identities that disagree.
  EXPECT_EQ(goal_receipt("thr-2", "alpha", "lead:alpha", done).error(), "provider goal receipt is missing identity");
  EXPECT_EQ(goal_receipt("thr-1", "alpha", "lead:beta", done).error(), "provider goal receipt is missing identity");
  ASSERT_OK_AND_ASSIGN(auto get, provider_goal_get_receipt("thr-1", "alpha", done));
  // The get receipt is the plain goal receipt with "verified" and "action" appended after the
  // usage, so only the tail is compared.
  EXPECT_EQ(get.dump().substr(get.dump().find("\"usage\"")),
            R"("usage":{"token_budget":null,"tokens_used":3,"time_used_seconds":4},"verified":true,"action":"goal_get"})");
}

TEST(LeadGoalContract, OnlyAnExactCodexManifestNamesALead) {
  struct Case {
    const char* harness;
    const char* session;
    const char* scope;
    const char* want;
  };
  // The harness must equal "codex" exactly: another case or a leading space makes it a non-Codex
  // lead. The scope is trimmed instead, and a session or scope made of spaces counts as missing.
  const Case cases[] = {
      {"codex", "thr-1", " alpha ", "thr-1 alpha lead:alpha"},
      {"Codex", "thr-1", "alpha", "provider goal belongs to a non-Codex lead"},
      {" codex", "thr-1", "alpha", "provider goal belongs to a non-Codex lead"},
      {"codex", "  ", "alpha", "Codex provider goal has no session id"},
      {"codex", "thr-1", " ", "Codex provider goal has no scope"},
  };
  for (const auto& c : cases) {
    lead_termination::LeadManifest m;
    m.harness = c.harness;
    m.harness_session_id = c.session;
    m.scope = c.scope;
    auto id = manifest_identity(m);
    EXPECT_EQ(id ? id->session_id + " " + id->scope + " " + id->continuation_owner : id.error(), c.want) << c.harness;
  }
}

// Member order matters: the environment is set before the server starts and, as members are
// destroyed in reverse, outlasts it.
struct Served {
  // The Codex binary path does not exist, so these tests depend on the fake server's socket and
  // cannot fall back to starting an installed Codex.
  EnvScope env{{{"CODEX_HOME", (tree() / "ch").string()}, {"JIV_CODEX_BIN", "/nonexistent/codex"}}};
  GoalServer server{tree() / "ch"};
};

// The defaults must agree with the usage text expected in the action table: budget 500, 10 tokens,
// 7 seconds. The thread id is left out because the server's set_goal adds it.
GoalServer::Json lead(const char* status, int tokens = 10) {
  return {{"objective", "$jiv:lead alpha"}, {"status", status}, {"tokenBudget", 500}, {"tokensUsed", tokens},
          {"timeUsedSeconds", 7}};
}

TEST(LeadGoalActions, EachActionOnEachGoalState) {
  using J = GoalServer::Json;
  // The same text serves rows with and without a write, because the server keeps the stored
  // counters on a set and changes only objective and status. Goals created by a set start at a
  // null budget and zeros instead.
  const std::string usage = R"("usage":{"token_budget":500,"tokens_used":10,"time_used_seconds":7})";
  // Fits the lead receipts and the provider's get. The provider's set receipts start with
  // "verified" and carry no scope, so those rows spell out their text in full.
  const std::string head = R"({"provider":"codex","thread_id":"thr-1","scope":"alpha",)";
  struct Case {
    const char* name;
    std::optional<J> goal;
    GoalAction action;
    std::string want;
    // How many thread/goal/set requests the server got. Zero on a refusal shows that the check
    // came before the write; zero on a success shows that the goal was already in the wanted
    // state.
    int sets;
    const char* status_after;  // the goal's status when the call ended ("" for none)
  };
  // Repeating an action is not treated alike. Ensure on an active goal and pause on a paused one
  // succeed without a write, but resume on an active goal is refused. Pause with no goal succeeds
  // as "absent", while resume and get report an unreadable goal.
  const Case cases[] = {
      {"ensure creates", std::nullopt, Ensure{"alpha", "lead:alpha"},
       head + R"("objective":"$jiv:lead alpha","status":"active","continuation_owner":"lead:alpha",)"
                R"("usage":{"token_budget":null,"tokens_used":0,"time_used_seconds":0}})",
       1, "active"},
      {"ensure keeps an active lead goal", lead("active"), Ensure{"alpha", "lead:alpha"},
       head + R"("objective":"$jiv:lead alpha","status":"active","continuation_owner":"lead:alpha",)" + usage + "}", 0,
       "active"},
      {"ensure reactivates", lead("paused"), Ensure{"alpha", "lead:alpha"},
       head + R"("objective":"$jiv:lead alpha","status":"active","continuation_owner":"lead:alpha",)" + usage + "}", 1,
       "active"},
      {"ensure refuses a foreign objective", J{{"objective", "other"}, {"status", "active"}, {"tokenBudget", nullptr},
                                               {"tokensUsed", 1}, {"timeUsedSeconds", 1}},
       Ensure{"alpha", "lead:alpha"},
       "error: Codex provider goal ensure refused: codex app-server protocol: refusing native goal \"other\"; "
       "expected \"$jiv:lead alpha\"; continuation owner lead:alpha",
       0, "active"},
      {"ensure refuses a finished goal", lead("complete"), Ensure{"alpha", "lead:alpha"},
       "error: Codex provider goal ensure refused: codex app-server protocol: refusing to reactivate native goal "
       "with status Completed",
       0, "complete"},
      {"pause with no goal", std::nullopt, Pause{"alpha", "lead:alpha"},
       head + R"("status":"absent","continuation_owner":"lead:alpha"})", 0, ""},
      {"pause an active goal", lead("active"), Pause{"alpha", "lead:alpha"},
       head + R"("objective":"$jiv:lead alpha","status":"paused","continuation_owner":"lead:alpha",)" + usage + "}", 1,
       "paused"},
      {"pause a paused goal", lead("paused"), Pause{"alpha", "lead:alpha"},
       head + R"("objective":"$jiv:lead alpha","status":"paused","continuation_owner":"lead:alpha",)" + usage + "}", 0,
       "paused"},
      {"pause a blocked goal", lead("blocked"), Pause{"alpha", "lead:alpha"},
       "error: Codex provider goal pause refused: expected Active, got Blocked", 0, "blocked"},
      {"resume a paused goal", lead("paused"), Resume{"alpha", "lead:alpha"},
       head + R"("objective":"$jiv:lead alpha","status":"active","continuation_owner":"lead:alpha",)" + usage + "}", 1,
       "active"},
      {"resume an active goal", lead("active"), Resume{"alpha", "lead:alpha"},
       "error: Codex provider goal resume refused: expected Paused, got Active", 0, "active"},
      {"resume with no goal", std::nullopt, Resume{"alpha", "lead:alpha"},
       "error: Codex provider goal unreadable: no goal", 0, ""},
      {"get", lead("paused"), Provider{"thread/goal/get", "", "alpha"},
       head + R"("objective":"$jiv:lead alpha","status":"paused","continuation_owner":"lead:alpha",)" + usage +
           R"(,"verified":true,"action":"goal_get"})",
       0, "paused"},
      {"get with no goal", std::nullopt, Provider{"thread/goal/get", "", ""},
       "error: Codex provider goal unreadable: no goal", 0, ""},
      {"set creates", std::nullopt, Provider{"thread/goal/set", "/goal ship it", ""},
       R"({"verified":true,"action":"goal_set","provider":"codex","thread_id":"thr-1","status":"active",)"
       R"("objective":"ship it","continuation_owner":"target:thr-1",)"
       R"("usage":{"token_budget":null,"tokens_used":0,"time_used_seconds":0}})",
       1, "active"},
      {"set never replaces", lead("active"), Provider{"thread/goal/set", "/goal ship it", ""},
       "error: refusing to replace Codex objective \"$jiv:lead alpha\" with \"ship it\"", 0, "active"},
      {"set refuses a blocked goal", lead("blocked"), Provider{"thread/goal/set", "/goal $jiv:lead alpha", "alpha"},
       "error: Codex provider goal goal-set refused: expected Paused, got Blocked", 0, "blocked"},
      {"goal resume", lead("paused"), Provider{"thread/goal/set", "/goal resume", "alpha"},
       R"({"verified":true,"action":"goal_set","provider":"codex","thread_id":"thr-1","status":"active",)"
       R"("previous_status":"paused","objective":"$jiv:lead alpha","continuation_owner":"lead:alpha",)" +
           usage + "}",
       1, "active"},
      {"goal resume with no goal", std::nullopt, Provider{"thread/goal/set", "/goal resume", "alpha"},
       "error: Codex goal resume refused: no paused lead goal", 0, ""},
      {"set clear is refused before any read", lead("active"), Provider{"thread/goal/set", "/goal clear", ""},
       "error: Codex goal clear/complete is not exposed by the provider lane", 0, "active"},
      {"unknown method", std::nullopt, Provider{"thread/goal/delete", "", ""},
       "error: unsupported Codex provider action \"thread/goal/delete\"", 0, ""},
  };
  for (const auto& c : cases) {
    // A fresh server for each row keeps goals and set counts from leaking into the next one.
    Served s;
    // Without a seeded goal the server answers a get with a null goal, which is how a row stands
    // for a thread that has none.
    if (c.goal) s.server.set_goal("thr-1", *c.goal);
    EXPECT_EQ(outcome(run_action("thr-1", tree(), c.action)), c.want) << c.name;
    EXPECT_EQ(s.server.sets(), c.sets) << c.name;
    auto after = s.server.goal("thr-1");
    EXPECT_EQ(after ? (*after)["status"].get<std::string>() : "", c.status_after) << c.name;
  }
}

TEST(LeadGoalActions, AWriteThatLosesUsageIsReported) {
  struct Case {
    GoalAction action;
    std::string want;
  };
  // Every row has to reach a write, hence the paused goal below: ensure would leave an active one
  // alone and resume would refuse it. Ensure's refusal carries the app-server protocol wording,
  // the other two the usage check's own.
  const Case cases[] = {
      {Ensure{"alpha", "lead:alpha"},
       "error: Codex provider goal ensure refused: codex app-server protocol: thread/goal/set did not preserve goal "
       "usage"},
      {Resume{"alpha", "lead:alpha"}, "error: Codex provider goal resume refused: token budget or usage regressed"},
      {Provider{"thread/goal/set", "/goal $jiv:lead alpha", "alpha"},
       "error: Codex provider goal goal-set refused: token budget or usage regressed"},
  };
  for (const auto& c : cases) {
    Served s;
    s.server.set_goal("thr-1", lead("paused"));
    // The set answer then shows 9 tokens where 10 were stored. Budget and time stay the same, so
    // the falling token count alone triggers the refusal.
    s.server.lose_usage_on_set();
    EXPECT_EQ(outcome(run_action("thr-1", tree(), c.action)), c.want);
  }
}

// The server answers the attach for "thr-1" with "thr-9". The action must stop there, or it would
// go on to report or change the goal of a different thread.
TEST(LeadGoalActions, TheAttachMustComeBackAsTheSameThread) {
  Served s;
  s.server.resume_as("thr-9");
  EXPECT_EQ(outcome(run_action("thr-1", tree(), Provider{"thread/goal/get", "", ""})),
            "error: Codex provider goal unreadable: codex app-server protocol: thread/resume returned thr-9, expected "
            "thr-1");
}

TEST(LeadGoalActions, ABlankSessionStartsNothing) {
  Served s;
  EXPECT_EQ(outcome(run_action("   ", tree(), Ensure{"alpha", "lead:alpha"})),
            "error: Codex provider action is missing an exact session id");
  EXPECT_EQ(read_codex_goal_for_stop(" ").error(), "Codex Stop goal read has no exact session id");
  // Both blank ids are refused before a connection is opened, so the server has seen none.
  EXPECT_EQ(s.server.connections(), 0);
}

TEST(LeadGoalActions, TheManifestEntriesPauseAndResumeTheLeadsGoal) {
  Served s;
  s.server.set_goal("thr-1", lead("active"));
  lead_termination::LeadManifest m;
  m.harness = "codex";
  m.harness_session_id = "thr-1";
  m.scope = " alpha ";
  // The manifest's scope is padded, yet the goal's objective is "$jiv:lead alpha"; the pause
  // succeeds only because the scope is trimmed first.
  ASSERT_OK(pause_codex_lead_goal(m, tree()));
  EXPECT_EQ((*s.server.goal("thr-1"))["status"], "paused");
  ASSERT_OK_AND_ASSIGN(auto r, resume(m, tree()));
  EXPECT_EQ(r["scope"], "alpha");
  EXPECT_EQ((*s.server.goal("thr-1"))["status"], "active");
  ASSERT_OK_AND_ASSIGN(auto e, ensure("thr-1", " alpha ", tree()));
  EXPECT_EQ(e["continuation_owner"], "lead:alpha");
  // The pause and the resume write once each. The closing ensure finds the goal active and adds no
  // third write.
  EXPECT_EQ(s.server.sets(), 2);
}

TEST(LeadGoalActions, TheStopReadAsksForTheGoalWithoutAResume) {
  Served s;
  s.server.set_goal("thr-1", lead("paused"));
  ASSERT_OK_AND_ASSIGN(auto g, read_codex_goal_for_stop("thr-1"));
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->status, GoalStatus::Paused);
  // A thread without a goal is a successful read holding nothing, so a caller must test the result
  // first and the optional second.
  ASSERT_OK_AND_ASSIGN(auto none, read_codex_goal_for_stop("thr-2"));
  EXPECT_FALSE(none.has_value());
}

TEST(LeadGoalActions, TheStopReadOfAServerThatNeverAnswersFails) {
  EnvScope env("CODEX_HOME", (tree() / "ch").string());
  // A bare fake server on the same socket path GoalServer uses, since GoalServer replies to
  // unknown methods too and could not stay silent.
  fakes::FakeAppServer mute(tree() / "ch" / "app-server-control" / "app-server-control.sock");
  mute.set_script([](const std::string&, const std::string&, const std::string&) {
    return std::vector<fakes::AppFrame>{};
  });
  auto got = read_codex_goal_for_stop("thr-1");
  ASSERT_FALSE(got.has_value());
  // Silence has to surface as an error: read as an empty goal, it would tell the caller that the
  // thread has none.
  EXPECT_EQ(got.error(), "codex app-server response timed out");
}

// Compaction: what the app-server sends after the start request, and the outcome.
TEST(LeadGoalCompaction, OnlyAVerifiedProofOfThisThreadCompletesIt) {
  const std::string started = R"({"method":"item/started","params":{"threadId":"thr-1","turnId":"tu-1",)"
                              R"("item":{"type":"contextCompaction","id":"it-1"}}})";
  // Builds the completion of one item on one thread; the turn "tu-1" and the time 5 are fixed and
  // reappear in the expected receipt.
  auto completed = [](const char* thread, const char* item) {
    return std::string(R"({"method":"item/completed","params":{"threadId":")") + thread +
           R"(","turnId":"tu-1","completedAtMs":5,"item":{"type":"contextCompaction","id":")" + item + R"("}}})";
  };
  // This event names a turn but no item, so the receipt built from it has neither an item id nor a
  // completion time.
  const std::string compacted = R"({"method":"thread/compacted","params":{"threadId":"thr-1","turnId":"tu-1"}})";
  const std::string reply = R"({"id":<ID>,"result":{}})";
  // The item is "it-2" although "it-1" started first: the receipt must name the item that
  // completed, not the first one seen.
  const std::string ok_item =
      R"({"verified":true,"action":"compact","provider":"codex","thread_id":"thr-1","status":"completed",)"
      R"("receipt":{"threadId":"thr-1","turn":"tu-1","item":"it-2","type":"contextCompaction",)"
      R"("status":"completed","completedAtMs":5}})";
  struct Case {
    const char* name;
    std::vector<std::string> frames;
    std::string want;  // the outcome, or its start when it ends in "…"
  };
  // Proof may arrive before the reply, and in the first row no reply comes at all. An item's
  // completion counts only after its start was seen on this thread, so the rows lacking that end
  // with the connection closing, not with a receipt. The error replies leave the connection open,
  // so those failures come from the reply itself.
  const Case cases[] = {
      {"compacted before the reply", {compacted},
       R"({"verified":true,"action":"compact","provider":"codex","thread_id":"thr-1","status":"completed",)"
       R"("receipt":{"threadId":"thr-1","turn":"tu-1","type":"contextCompaction","status":"completed"}})"},
      {"a completion held until the reply",
       {started,
        R"({"method":"item/started","params":{"threadId":"thr-1","turnId":"tu-1","item":{"type":"contextCompaction","id":"it-2"}}})",
        completed("thr-1", "it-2"), reply},
       ok_item},
      {"a completion never seen starting is not proof", {completed("thr-1", "it-1"), reply, "CLOSE"},
       "error: Codex compaction refused: codex app-server …"},
      {"another thread's events are ignored",
       {R"({"method":"thread/compacted","params":{"threadId":"thr-2","turnId":"tu-1"}})", reply, "CLOSE"},
       "error: Codex compaction refused: codex app-server …"},
      {"an error reply fails at once", {R"({"id":<ID>,"error":{"message":"busy"}})"},
       "error: Codex compaction refused: codex app-server protocol: busy"},
      {"an error reply without a message", {R"({"id":<ID>,"error":{}})"},
       "error: Codex compaction refused: codex app-server protocol: unknown app-server error"},
  };
  for (const auto& c : cases) {
    Served s;
    s.server.on_compact(c.frames);
    const std::string got = outcome(run_action("thr-1", tree(), Provider{"thread/compact/start", "", ""}));
    const std::string want = c.want;
    // The ellipsis takes three bytes in UTF-8, hence the 3 cut from the length. Such rows compare
    // only the text before it, leaving the exact wording of the lost connection open.
    if (want.ends_with("…"))
      EXPECT_EQ(got.substr(0, want.size() - 3), want.substr(0, want.size() - 3)) << c.name << ": " << got;
    else
      EXPECT_EQ(got, want) << c.name;
  }
}

}  // namespace
}  // namespace jiv::lead_goal
