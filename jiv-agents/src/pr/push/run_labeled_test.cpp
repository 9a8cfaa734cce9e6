/*
 * Runs small shell scripts through both runners and checks the two kinds of outcome: output with
 * an exit code, or a labelled line naming why the run failed. The variant with variables is also
 * checked for leaks into this process and into later children.
 */
#include "pr/push/run_labeled.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::pr_push {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

// Every call writes the same path, so a new script replaces the one before it, and a path kept
// from an earlier call runs the new body.
std::string labeled_script(const std::string& body) {
  fs::path p = t::tree() / "bin/prog";
  t::write_file(p, "#!/bin/sh\n" + body + "\n");
  fs::permissions(p, fs::perms::owner_all);
  return p.string();
}

TEST(RunLabeled, AProgramThatRanGivesItsOutputAndStatus) {
  // Octal 377 is the byte 0xFF, which is not valid UTF-8, so it must come back as the three-byte
  // replacement character.
  auto prog = labeled_script("pwd; printf 'bad \\377 byte' >&2; exit 3");
  auto got = run_labeled("backlog-evidence", prog, {"a"}, t::tree(), std::chrono::seconds(30));
  ASSERT_TRUE(got) << got.error();
  // `pwd` may print the resolved path, so the expected one is resolved too in case the scratch
  // tree lies behind a symlink.
  EXPECT_EQ(got->out, fs::canonical(t::tree()).string() + "\n");
  EXPECT_EQ(got->err, "bad \xEF\xBF\xBD byte");
  EXPECT_FALSE(got->success);
  EXPECT_EQ(got->exit_code, 3);
  got = run_labeled("backlog-evidence", labeled_script("exit 0"), {}, t::tree(), std::chrono::seconds(30));
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->success);
}

TEST(RunLabeled, FailuresToRunAreOneLabelledLine) {
  auto missing = (t::tree() / "missing").string();
  auto got = run_labeled("backlog-evidence", missing, {"x"}, t::tree(), std::chrono::seconds(30));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().rfind("backlog-evidence: external read '" + missing + " x' outcome=unrunnable elapsed_s=", 0), 0u)
      << got.error();

  // `exec` turns the shell into the sleep, so no second process is left behind when the limit of
  // 300 ms ends it.
  got = run_labeled("backlog-evidence", labeled_script("echo stuck >&2; exec sleep 30"), {}, t::tree(),
                    std::chrono::milliseconds(300));
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().find("outcome=timeout"), std::string::npos) << got.error();
  EXPECT_NE(got.error().find("stderr_tail=\"stuck\\n\""), std::string::npos) << got.error();

  // The script would succeed, so the error shows that a zero budget is refused.
  got = run_labeled("l", labeled_script("exit 0"), {}, t::tree(), std::chrono::nanoseconds(0));
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().find("outcome=budget_refused"), std::string::npos) << got.error();
}

TEST(RunLabeledEnv, TheVariablesReachTheChildAloneAndFailuresReadAsRunLabeleds) {
  auto prog = labeled_script("printf '%s|%s' \"$PR_BODY\" \"$KEEP\"");
  // Set in this process, to show that the child's own variables add to the inherited ones and do
  // not replace them.
  t::EnvScope keep("KEEP", "kept");
  auto got = run_labeled_env("pr-body-check", prog, {}, t::tree(), std::chrono::seconds(30),
                             {{"PR_BODY", "line one\nline two"}});
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->success);
  EXPECT_EQ(got->out, "line one\nline two|kept");
  EXPECT_EQ(::getenv("PR_BODY"), nullptr) << "this process never holds the variable";
  // The same script run without variables prints nothing before the bar.
  auto later = run_labeled("l", prog, {}, t::tree(), std::chrono::seconds(30));
  ASSERT_TRUE(later);
  EXPECT_EQ(later->out, "|kept") << "a later child does not see it";

  auto missing = (t::tree() / "missing").string();
  got = run_labeled_env("pr-body-check", missing, {"x"}, t::tree(), std::chrono::seconds(30), {{"PR_BODY", "b"}});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("pr-body-check: external read '" + missing + " x' outcome=unrunnable elapsed_s="))
      << got.error();
  got = run_labeled_env("l", labeled_script("echo stuck >&2; exec sleep 30"), {}, t::tree(),
                        std::chrono::milliseconds(300), {});
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().find("outcome=timeout"), std::string::npos) << got.error();
  EXPECT_NE(got.error().find("stderr_tail=\"stuck\\n\""), std::string::npos) << got.error();
}

}  // namespace
}  // namespace jiv::pr_push
