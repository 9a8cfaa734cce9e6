/*
 * Checks the front end's argument lists word for word, then runs one module and one `jiv` verb
 * against a fake front end that records its calls. The recorded program, arguments, directory and
 * environment show what a child really received. The text helpers are tested on hand-built wait
 * statuses, without starting a process.
 */
#include "session/finalize/front_end.h"

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "session/finalize/testing/front_end_fixture.h"

namespace jiv::finalize {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using Strings = std::vector<std::string>;

// Whole lists are compared, so a moved, missing or extra word fails. Empty values must stay in
// place as words of their own, and optional flags must vanish together with their value.
TEST(FrontEndArgs, WhatEachOperationPasses) {
  struct Case {
    Strings got, want;
  } cases[] = {
      {verify_advise_args("", "p.md", "S", "DonePRGreen", "/e", "/g"),
       {"-m", "jiv.verify_advise", "--node-id", "", "--plan-path", "p.md", "--session-id", "S", "--reason",
        "DonePRGreen", "--events", "/e", "--global-events", "/g"}},
      {session_cost_args("k"), {"-m", "jiv.cost._session_cost", "--json", "k"}},
      // The key is the register's second word even when it is empty.
      {register_args("/m.md", "", "NoWork", std::nullopt),
       {"-m", "jiv.cost._register", "/m.md", "", "--termination-reason", "NoWork"}},
      {register_args("/m.md", "k", "Budget", R"({"cost_usd":2})"),
       {"-m", "jiv.cost._register", "/m.md", "k", "--termination-reason", "Budget", "--cost-json",
        R"({"cost_usd":2})"}},
      {plan_validate_args("plan.md"), {"-m", "jiv.cli", "do", "plan", "validate", "plan.md"}},
      {pr_info_args(std::nullopt), {"do", "pr", "info"}},
      {pr_info_args("12"), {"do", "pr", "info", "12"}},
      {outstanding_list_args(), {"inbox", "outstanding", "--json"}},
      {outstanding_ask_args("q?", "note", std::nullopt), {"inbox", "outstanding", "ask", "q?", "--ask", "note"}},
      {outstanding_ask_args("q?", "note", "wx-1"),
       {"inbox", "outstanding", "ask", "q?", "--ask", "note", "--node", "wx-1"}},
      {push_parent_args("S", "NoWork", "wx-1"),
       {"doctor", "event", "push-parent", "--type", "run_summary", "--run", "S", "--reason", "NoWork", "--node",
        "wx-1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(FrontEndRuns, AModuleRunsWithTheTreesInterpreterInTheGivenDirectory) {
  // Must exist before the first run, as it supplies both the interpreter and the `jiv` that the
  // calls below reach.
  jiv::testing::FrontEnd fe;
  const fs::path cwd = t::tree() / "project";
  fs::create_directories(cwd);
  auto run = run_module(cwd, session_cost_args("k"));
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_TRUE(run->success());
  EXPECT_EQ(trimmed_text(run->out), R"({"cost_usd": 1.5})");
  auto calls = fe.calls();
  ASSERT_EQ(calls.size(), 1u);
  // The root is made canonical on the expected side, so a symbolic link in the temporary path does
  // not cause a mismatch.
  EXPECT_EQ(calls[0]["program"], (fs::canonical(fe.root) / "cli/.venv/bin/python3").string());
  EXPECT_EQ(calls[0]["argv"], session_cost_args("k"));
  // Compares the directories themselves rather than their spelling, since the child may report its
  // path with links resolved.
  EXPECT_TRUE(fs::equivalent(calls[0]["cwd"].get<std::string>(), cwd));
  EXPECT_EQ(calls[0]["env"]["PYTHONPATH"], (fs::canonical(fe.root) / "cli/src").string());

  auto jiv = run_jiv(cwd, outstanding_list_args());
  ASSERT_TRUE(jiv) << jiv.error().message();
  EXPECT_EQ(trimmed_text(jiv->out), R"({"questions":[]})");
  EXPECT_EQ(fe.argvs("jiv"), std::vector<Strings>{outstanding_list_args()});
}

TEST(FrontEndRuns, ExitTextsAndTrimming) {
  bounded_cmd::Output exited, signalled;
  // Raw wait statuses: an exit code sits in the second byte, a terminating signal in the low bits.
  // The assertion below confirms that the platform reads them so.
  exited.status = 3 << 8;
  signalled.status = SIGKILL;
  ASSERT_TRUE(WIFEXITED(exited.status) && WIFSIGNALED(signalled.status));
  EXPECT_EQ(exit_code_text(exited), "Some(3)");
  EXPECT_EQ(exit_code_text(signalled), "None");
  EXPECT_EQ(trimmed_text(" \n boom \r\n"), "boom");
  // The stray byte 0xff becomes the three bytes of U+FFFD.
  EXPECT_EQ(trimmed_text("a\xff"), "a\xef\xbf\xbd");
  EXPECT_EQ(timed_out_text(std::chrono::milliseconds(1500)), "timed out after 1.5s");
  EXPECT_EQ(timed_out_text(kModuleStepLimit), "timed out after 60s");
}

}  // namespace
}  // namespace jiv::finalize
