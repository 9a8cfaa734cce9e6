// The re-entry plan and respawn children as the server runs them: real programs
// standing in for jiv-agents, each answering one way.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/testkit/test_env.h"
#include "mux/agents/agent_actions.h"

namespace jiv::mux_agents::agent_actions {
namespace {

namespace fs = std::filesystem;
using V = std::vector<std::string>;

// A stand-in jiv-agents: the script's body, with its arguments logged.
std::string program(const std::string& name, const std::string& body) {
  // The log lies beside the script as "<name>.args" and starts with the value of JIV_CALLER_KIND.
  // It is written with ">", so it holds the last run alone.
  const fs::path p = jiv::testing::tree() / name;
  jiv::testing::write_file(
      p, "#!/bin/sh\nprintf '%s\\n' \"$JIV_CALLER_KIND $*\" > \"" + p.string() + ".args\"\n" + body + "\n");
  // The file must be executable, since it is started by its path.
  fs::permissions(p, fs::perms::owner_all);
  return p.string();
}

TEST(ReentryActions, PlanOutcomes) {
  const auto ok = program("ok", R"(echo '{"resolved":true,"argv":["claude","respawn","ab12cd34"],"env":{"A":"1"}}')");
  auto v = run_reentry_plan(ok, kPlanTimeout, "w1", "revive");
  ASSERT_TRUE(v) << v.error();
  // The plan's env object {"A":"1"} turns into the leading words env and A=1.
  EXPECT_EQ(v->prefixed_argv(), (V{"env", "A=1", "claude", "respawn", "ab12cd34"}));
  EXPECT_EQ(jiv::testing::read_file(ok + ".args"), "mux reentry-plan w1 --transition revive\n")
      << "the child knows the mux asked";
  // Each case is a different way to fail. In the loud one the blank first line of stderr is passed
  // over, and the next loses its indent and the escape byte but keeps the printable "[1m".
  struct Case {
    const char* what;
    std::string program;
    std::string want;  ///< the refusal's start
  } cases[] = {
      {"quiet refusal", program("quiet", "exit 1"), "re-entry plan for w1: refused"},
      {"refusal's first usable line",
       program("loud", "printf '\\n  \\033[1mreentry: refused: no row\\nsecond\\n' >&2; exit 3"),
       "[1mreentry: refused: no row"},
      {"empty answer", program("empty", "exit 0"), "w1: malformed re-entry verdict: "},
      {"a verdict that is not resolved", program("unresolved", R"(echo '{"resolved":false,"argv":["c"]}')"),
       "w1: re-entry verdict is not resolved"},
      {"not started", (jiv::testing::tree() / "no-such-program").string(),
       "re-entry plan for w1: spawning " + (jiv::testing::tree() / "no-such-program").string() + " failed: "},
  };
  for (const auto& c : cases) {
    auto r = run_reentry_plan(c.program, kPlanTimeout, "w1", "revive");
    ASSERT_FALSE(r) << c.what;
    // rfind with position 0 tests for a prefix. The full text cannot be compared in each case, as
    // some messages go on with the cause of the failure.
    EXPECT_EQ(r.error().rfind(c.want, 0), 0u) << c.what << ": " << r.error();
  }
  // The script would sleep for 30 seconds, so the one-second limit must end the wait, and the
  // message must differ from that of a refusal.
  auto slow = run_reentry_plan(program("slow", "sleep 30"), std::chrono::seconds(1), "w1", "revive");
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error(), "re-entry plan for w1: timed out");
}

TEST(ReentryActions, PlanBatchRunsEachPairInOrderAndKeepsTheLastUnderAKey) {
  const fs::path log = jiv::testing::tree() / "batch.log";
  // Answers by row name: "bad" is refused, any other row gets a verdict naming it.
  const auto agents = program("batch", "printf '%s\\n' \"$2\" >> \"" + log.string() +
                                           "\"\n"
                                           "[ \"$2\" = bad ] && { echo 'no such row' >&2; exit 1; }\n"
                                           "echo '{\"resolved\":true,\"argv\":[\"claude\",\"'\"$2\"'\"]}'");
  // "k1" is given twice and both of its plans run, so the log has three lines but the result two
  // keys. The refusal of "bad" is kept under "k2" and does not stop the pair after it.
  const auto r = run_plan_batch(agents, kPlanTimeout, {{"k1", "first"}, {"k2", "bad"}, {"k1", "second"}});
  EXPECT_EQ(jiv::testing::read_file(log), "first\nbad\nsecond\n") << "one plan per pair, in list order";
  ASSERT_EQ(r.size(), 2u);
  ASSERT_TRUE(r.at("k1")) << r.at("k1").error();
  EXPECT_EQ(r.at("k1")->argv, (V{"claude", "second"})) << "the later pair under one key wins";
  ASSERT_FALSE(r.at("k2"));
  EXPECT_EQ(r.at("k2").error(), "no such row");
  EXPECT_TRUE(run_plan_batch(agents, kPlanTimeout, {}).empty());
}

TEST(ReentryActions, ResumeNoticesAndLines) {
  // The flag picks the last usable line when true and the first when false. A line with nothing
  // printable left is not usable, so "a\nb\n\n" with true gives "b".
  EXPECT_EQ(resume_output_line("\x1b \x07  \n", false), std::nullopt) << "escapes and blanks only";
  EXPECT_EQ(resume_output_line("\x1b[32mok\x1b[0m", false), "[32mok[0m") << "a colour code keeps its printables";
  EXPECT_EQ(resume_output_line("a\nb\n\n", true), "b");
  EXPECT_EQ(resume_output_line(" a \nb", false), " a ") << "not trimmed";
  // In UTF-8 this control character takes two bytes, c2 85, and both must go, or a broken sequence
  // would stay in the line.
  EXPECT_EQ(resume_output_line("x\xc2\x85y", false), "xy") << "a C1 control is removed";

  // After a success the last line of stdout is the notice, so "resuming w" is dropped. With no
  // output at all a plain "resumed w" takes its place.
  const auto two =
      run_agent_verb(program("two", "echo resuming w; echo 'resumed w in pane 4'"), kRespawnTimeout, "resume", "w");
  EXPECT_EQ(render_resume_notice("w", two), "resumed w in pane 4");
  const auto quiet = run_agent_verb(program("q", "exit 0"), kRespawnTimeout, "resume", "w");
  EXPECT_EQ(render_resume_notice("w", quiet), "resumed w");
  // After a failure the order turns round: stderr is preferred to stdout, and its first line to
  // its last.
  const auto failed = run_agent_verb(program("f", "echo out-line; echo first >&2; echo second >&2; exit 1"),
                                     kRespawnTimeout, "resume", "w");
  EXPECT_EQ(render_resume_notice("w", failed), "first");
  const auto blank = run_agent_verb(program("b", "exit 1"), kRespawnTimeout, "resume", "w");
  EXPECT_EQ(render_resume_notice("w", blank), "resume w: failed");
  // The result is built by hand to show that a success with nothing on stdout falls back to
  // stderr.
  AgentVerbOutput err_only;
  err_only.success = true;
  err_only.stderr_text = "warn\n";
  EXPECT_EQ(render_resume_notice("w", err_only), "warn");
  AgentVerbOutput timed;
  timed.timed_out = true;
  EXPECT_EQ(render_resume_notice("w", timed), "resume w: timed out");
  // No program exists at this path, so the child never starts; the notice tells that apart from
  // one that ran and failed.
  const auto gone = run_agent_verb((jiv::testing::tree() / "none").string(), kRespawnTimeout, "resume", "w");
  EXPECT_EQ(render_resume_notice("w", gone), "resume w: unavailable");
}

}  // namespace
}  // namespace jiv::mux_agents::agent_actions
