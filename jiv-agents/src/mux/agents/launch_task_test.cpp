/*
 * Runs the launch code against scripted children, clocks and registry text, so no process is
 * started and no time passes. Script builds a LaunchEnv whose callbacks record each child call,
 * move the fake clock and return a prepared answer; the tests then compare the final LaunchState,
 * the recorded calls and the journaled events. The fixed epoch ties the cases together, as it
 * appears in the payload's node name and serves as the birth mark for registry rows.
 */
#include "mux/agents/launch_task.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "base/time_text/time_text.h"

namespace jiv::mux_agents::agent_launch {
namespace {

using namespace std::chrono_literals;
using dispatch_launch::CapturedRun;
using dispatch_launch::Clock;
using proto::LaunchState;

// The children a launch runs, answered from a script, on a clock the script moves.
struct Script {
  struct Call {
    std::vector<std::string> argv;
    std::string input;
    // The limit after run_limit has weighed the timeout against the deadline, not the raw timeout
    // run was given.
    Clock::duration limit;
  };
  std::vector<Call> calls;
  std::function<std::optional<CapturedRun>(const Call&)> answer;
  Clock::time_point now = Clock::time_point() + 1000h;
  Clock::duration workdir_takes = 0s;
  std::string registry = R"({"agents":[]})";
  std::vector<nlohmann::ordered_json> events;

  // The callbacks hold this Script by pointer, so it must outlive the LaunchEnv and stay where it
  // is while the environment is in use.
  LaunchEnv env() {
    LaunchEnv e;
    e.jiv_bin = "/bin/jiv";
    e.agents_bin = "/bin/jiv-agents";
    e.session = "t1";
    e.mono_now = [this] { return now; };
    // Stands still, so the birth mark and the later read time are both 1700000000.
    e.epoch_now = [] { return uint64_t{1'700'000'000}; };
    e.run = [this](Clock::duration timeout, Clock::time_point deadline, const std::vector<std::string>& argv,
                   std::string_view input) {
      // The limit is taken before the next line moves the clock; the other way round, the helper's
      // own duration would shorten the limit recorded for it.
      calls.push_back({argv, std::string(input), dispatch_launch::run_limit(timeout, deadline, now)});
      if (argv[1] == "launch-workdir") now += workdir_takes;
      return answer(calls.back());
    };
    e.registry_text = [this]() -> Result<std::string, std::string> { return registry; };
    e.append = [this](const nlohmann::ordered_json& j) { events.push_back(j); };
    // Each env() call makes a new set of names, so a test that settles names beforehand must keep
    // the environment it filled.
    e.launched = std::make_shared<LaunchedNames>();
    return e;
  }
};

CapturedRun exited(int code, std::string out, std::string err = "") {
  return CapturedRun{std::move(out), std::move(err), code == 0, code, false};
}

// Leaves node, branch and worktree unset: launches start with the spawn unless a test asks for a
// worktree, and the payload's branch is then null.
proto::AgentLaunchRequest request() {
  proto::AgentLaunchRequest r;
  r.cwd = "/p";
  r.harness = "codex";
  r.substrate = "pane";
  r.message = "hello";
  return r;
}

TEST(RunLaunch, SpawnsWithTheMessageOnItsInputAndDecodesTheReceipt) {
  Script s;
  s.answer = [](const Script::Call&) {
    return exited(0, R"({"name":"w1","short_id":"abcd1234","pane_id":5,"seed":"submitted"})");
  };
  EXPECT_EQ(run_launch(request(), s.env()), LaunchState::launched("w1", 5, true));
  ASSERT_EQ(s.calls.size(), 1u);
  EXPECT_EQ(s.calls[0].input, "hello");
  EXPECT_EQ(s.calls[0].argv.front(), "/bin/jiv");
  EXPECT_EQ(s.calls[0].argv.back(), "-");
  // Without a worktree step the scripted clock has not moved, so the spawn gets the whole budget.
  EXPECT_EQ(s.calls[0].limit, Clock::duration(75s));
  EXPECT_TRUE(s.events.empty());
}

// The reason loses the newline of "boom\n", and the journaled argv begins at "agents", without the
// program path that heads the real one.
TEST(RunLaunch, ARefusedSpawnIsJournaledOnce) {
  Script s;
  s.answer = [](const Script::Call&) { return exited(2, "", "boom\n"); };
  EXPECT_EQ(run_launch(request(), s.env()), LaunchState::refused("boom"));
  ASSERT_EQ(s.events.size(), 1u);
  EXPECT_EQ(s.events[0]["type"], "agent_spawn_refused");
  EXPECT_EQ(s.events[0]["data"]["argv"][0], "agents");
}

// Each case scripts the helper's answer alone; the spawn would succeed whenever it is reached, so
// the number of calls shows whether the refusal stopped the launch.
TEST(RunLaunch, WorkDirectoryAnswers) {
  struct Case {
    const char* name;
    std::optional<CapturedRun> answer;
    std::optional<std::string> refusal;  // none: the spawn runs in /x
  } cases[] = {
      {"workdir", exited(0, R"({"workdir":"/x"})"), std::nullopt},
      {"hold beside workdir", exited(0, R"({"hold":"busy","workdir":"/x"})"), "worktree: busy"},
      {"empty workdir", exited(0, R"({"workdir":""})"), "worktree: launch-workdir answered neither workdir nor hold"},
      {"junk", exited(0, "nope"), std::nullopt},
      {"failed quietly", exited(1, ""), "worktree: launch-workdir failed"},
      {"failed loudly", exited(1, "", "  no repo here \nmore\n"), "worktree: no repo here"},
      {"no answer", std::nullopt, "worktree: launch-workdir timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    s.answer = [&](const Script::Call& call) -> std::optional<CapturedRun> {
      if (call.argv[1] == "launch-workdir") return c.answer;
      return exited(0, R"({"name":"w1","short_id":"a"})");
    };
    auto r = request();
    r.worktree = true;
    const LaunchState got = run_launch(r, s.env());
    ASSERT_FALSE(s.calls.empty());
    EXPECT_EQ(s.calls[0].input, R"({"recorded_cwd":"/p","node":"composer-1700000000","harness":"codex","branch":null})");
    EXPECT_EQ(s.calls[0].limit, Clock::duration(150s));
    // The junk row has no refusal text in the table because the message ends with the parser's own
    // wording. It must be handled before the refusal check, which would otherwise take it for a
    // success and expect a second call.
    if (std::string(c.name) == "junk") {
      ASSERT_EQ(got.kind, LaunchState::Kind::refused);
      EXPECT_EQ(got.reason.rfind("worktree: launch-workdir answered unparseable json: ", 0), 0u) << got.reason;
      continue;
    }
    if (c.refusal) {
      EXPECT_EQ(got, LaunchState::refused(*c.refusal));
      EXPECT_EQ(s.calls.size(), 1u) << "a refused work directory starts no spawn";
      continue;
    }
    ASSERT_EQ(s.calls.size(), 2u);
    const auto& argv = s.calls[1].argv;
    // The value after --cwd must be the helper's /x and not the request's /p, which shows that the
    // replacement happened before the argv was built.
    EXPECT_EQ(*(std::find(argv.begin(), argv.end(), "--cwd") + 1), "/x");
  }
}

// Covers both sides of the budget: 30 seconds in the helper leave 75 - 30 = 45 for the spawn, and
// 75 seconds leave exactly zero, which already counts as spent.
TEST(RunLaunch, TheWorkDirectoryStepSpendsTheSpawnsBudget) {
  Script s;
  s.answer = [](const Script::Call& call) -> std::optional<CapturedRun> {
    if (call.argv[1] == "launch-workdir") return exited(0, R"({"workdir":"/x"})");
    return exited(0, R"({"name":"w1","short_id":"a"})");
  };
  auto r = request();
  r.worktree = true;
  s.workdir_takes = 30s;
  run_launch(r, s.env());
  ASSERT_EQ(s.calls.size(), 2u);
  EXPECT_EQ(s.calls[1].limit, Clock::duration(45s));
  Script spent;
  // The copied answer captures nothing, so it does not tie this script to the first one.
  spent.answer = s.answer;
  spent.workdir_takes = 75s;
  const LaunchState got = run_launch(r, spent.env());
  EXPECT_EQ(got.kind, LaunchState::Kind::unknown);
  EXPECT_EQ(spent.calls.size(), 1u) << "with no budget left the spawn is never started";
}

// Joins the JSON by hand without escaping, so names, paths and nodes must hold no quotes or
// backslashes. The node key is left out when empty, which gives a row without a node.
std::string row(const std::string& name, const std::string& cwd, const std::string& harness, uint64_t created,
                const std::string& node = "") {
  std::string r = R"({"name":")" + name + R"(","cwd":")" + cwd + R"(","harness":")" + harness +
                  R"(","created_at":")" + time_text::rfc3339_like_from_secs(created) + "\"";
  if (!node.empty()) r += R"(,"node":")" + node + "\"";
  return r + "}";
}

// The first row matches in every respect, and the next four each break one condition: birth time,
// directory, harness or node. The last two show the claim: two free candidates settle nothing, but
// once w8 belongs to another launch, w9 is the only one left.
TEST(RunLaunch, ASpawnWithoutAnswerIsLookedForInTheRegistry) {
  // Equal to the scripted epoch, so born is the earliest second that counts and born - 1 is just
  // too early.
  const uint64_t born = 1'700'000'000;
  struct Case {
    const char* name;
    std::vector<std::string> rows;
    std::vector<std::string> taken;  // names other launches settled
    LaunchState want;
  } cases[] = {
      {"one born at the mark", {row("w9", "/p", "codex", born, "n1")}, {}, LaunchState::launched("w9")},
      {"born before the launch", {row("w9", "/p", "codex", born - 1, "n1")}, {},
       LaunchState::unknown("launch timed out; a follow-up read found no worker born")},
      {"other directory", {row("w9", "/q", "codex", born, "n1")}, {},
       LaunchState::unknown("launch timed out; a follow-up read found no worker born")},
      {"other harness", {row("w9", "/p", "claude", born, "n1")}, {},
       LaunchState::unknown("launch timed out; a follow-up read found no worker born")},
      {"other node", {row("w9", "/p", "codex", born, "n2")}, {},
       LaunchState::unknown("launch timed out; a follow-up read found no worker born")},
      {"two match", {row("w8", "/p", "codex", born, "n1"), row("w9", "/p", "codex", born + 1, "n1")}, {},
       LaunchState::unknown("launch timed out; a follow-up read found no worker born")},
      {"one of two is another launch's", {row("w8", "/p", "codex", born, "n1"), row("w9", "/p", "codex", born, "n1")},
       {"w8"}, LaunchState::launched("w9")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    s.answer = [](const Script::Call&) { return std::nullopt; };
    s.registry = R"({"agents":[)";
    for (size_t i = 0; i < c.rows.size(); ++i) s.registry += (i ? "," : "") + c.rows[i];
    s.registry += "]}";
    // Kept in a variable so that the taken names go into the same set run_launch reads.
    auto env = s.env();
    for (const auto& n : c.taken) env.launched->add(n);
    auto r = request();
    r.node = "n1";
    EXPECT_EQ(run_launch(r, env), c.want);
  }
  // Unreadable registry text must give the answer that a worker may exist, not the one that none
  // was born.
  Script broken;
  broken.answer = [](const Script::Call&) { return std::nullopt; };
  broken.registry = "{not json";
  EXPECT_EQ(run_launch(request(), broken.env()),
            LaunchState::unknown("launch timed out; the follow-up registry read failed, a worker may have been born"));
}

// Compares the dumped text, so the order of the keys is checked along with their values.
TEST(ForcedLaunchEvent, NamesTheUserAndTheLaunch) {
  auto e = forced_launch_event(request(), "2026-01-01T00:00:00Z");
  EXPECT_EQ(e.dump(), R"({"ts":"2026-01-01T00:00:00Z","type":"composer_launch_forced","source":"server","data":{"actor":"user","harness":"codex","cwd":"/p","substrate":"pane"}})");
}

}  // namespace
}  // namespace jiv::mux_agents::agent_launch
