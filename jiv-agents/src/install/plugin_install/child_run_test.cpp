/*
 * Runs real shell children and compares real files to pin down the exact success and error texts
 * that callers get. The children cover exit codes, a signal death, a missing program, fed input
 * and the time bound.
 */
#include "install/plugin_install/child_run.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "install/plugin_install/internal/child_bound.h"

namespace jiv::plugin_install {
namespace {

using jiv::testing::tree;
using jiv::testing::write_file;

TEST(ChildRun, AnswersAsTheCallerNeeds) {
  struct Case {
    std::vector<std::string> argv;
    bool ok;
    std::string text;
  };
  // The `kill -9` case has no exit code and no output, so its text ends in the bare separator
  // after -1. The exit 4 case writes nothing to stderr and therefore shows its stdout.
  const Case cases[] = {
      {{"sh", "-c", "echo 'bad thing' >&2; exit 3"}, false, "sh exited 3: bad thing"},
      {{"sh", "-c", "echo from-stdout; exit 4"}, false, "sh exited 4: from-stdout"},
      {{"sh", "-c", "printf '  hello\\n\\n'"}, true, "hello"},
      {{"sh", "-c", "kill -9 $$"}, false, "sh exited -1: "},
      {{"sh", "-c", "cat; echo end"}, true, "end"},  // stdin is closed: cat ends at once
      {{"no-such-program-here", "x"}, false, "no-such-program-here: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = run_checked(c.argv);
    ASSERT_EQ(bool(r), c.ok) << c.argv.back();
    EXPECT_EQ(c.ok ? *r : r.error(), c.text);
  }
}

TEST(ChildRun, RunsInTheGivenDirectory) {
  write_file(tree() / "here/marker", "x");
  auto r = run_checked({"sh", "-c", "ls"}, tree() / "here");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "marker");
}

TEST(ChildRun, StdinRunFeedsInputAndHasNoStdoutFallback) {
  // 1048576 bytes are more than a pipe usually holds, so the input must be fed while the child is
  // reading.
  std::string big(1 << 20, 'a');
  auto fed = run_checked_stdin({"sh", "-c", "wc -c"}, tree(), big);
  ASSERT_TRUE(fed) << fed.error();
  EXPECT_EQ(*fed, std::to_string(big.size()));
  auto failed = run_checked_stdin({"sh", "-c", "echo only-stdout; exit 5"}, tree(), "x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "sh exited 5: ");
  auto with_err = run_checked_stdin({"sh", "-c", "cat >&2; exit 2"}, tree(), "said\n");
  ASSERT_FALSE(with_err);
  EXPECT_EQ(with_err.error(), "sh exited 2: said");
}

TEST(ChildRun, AChildPastTheBoundIsKilledAndReportedAsASignalDeath) {
  // The scope has to stand before the run, which reads the bound as it starts. One second against
  // a sleep of 120 forces the kill, and what the child wrote before it must still be reported.
  testing::ChildBoundScope bound(1);
  auto r = run_checked({"sh", "-c", "echo waiting >&2; sleep 120"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "sh exited -1: waiting");
}

TEST(FilesByteEqual, ComparesBytes) {
  write_file(tree() / "e1", "");
  write_file(tree() / "e2", "");
  std::string body(20000, 'q');
  write_file(tree() / "a", body);
  // Offset 15000 lies in the second 8192-byte block, so a comparison that stopped after the first
  // would miss it.
  body[15000] = 'r';
  write_file(tree() / "b", body);
  // Exactly one block long and equal to the start of "b", so only the length tells them apart.
  write_file(tree() / "short", body.substr(0, 8192));
  EXPECT_EQ(files_byte_equal(tree() / "e1", tree() / "e2"), true);
  EXPECT_EQ(files_byte_equal(tree() / "a", tree() / "b"), false);
  EXPECT_EQ(files_byte_equal(tree() / "b", tree() / "short"), false);
  EXPECT_EQ(files_byte_equal(tree() / "gone", tree() / "gone"), true);
  auto missing = files_byte_equal(tree() / "a", tree() / "gone");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("gone"), std::string::npos);
}

}  // namespace
}  // namespace jiv::plugin_install
