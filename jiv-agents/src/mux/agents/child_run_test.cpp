/*
 * Runs real children through /bin/sh and other small programs to pin down exit codes, input,
 * limits and the output cap, then checks the limit arithmetic and the line cleaning on fixed
 * values. A missing result and a failed run are kept apart throughout: the first is an empty
 * optional, the second a result with `success` false.
 */
#include "mux/agents/child_run.h"

#include <signal.h>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::mux_agents::dispatch_launch {
namespace {

using namespace std::chrono_literals;
using V = std::vector<std::string>;

// Counted anew at each call, so one slow child does not shorten the limit of the next.
Clock::time_point far() { return Clock::now() + 30s; }

TEST(CapturedRun, ExitCodesSignalsAndOutput) {
  auto three = run_jiv_captured_full(30s, far(), V{"/bin/sh", "-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(three);
  EXPECT_FALSE(three->success);
  EXPECT_EQ(three->code, 3);
  EXPECT_EQ(three->stdout_text, "out\n");
  EXPECT_EQ(three->stderr_text, "err\n");
  // `$$` is the shell's own pid, so the child itself dies by the signal: there is a result, but no
  // exit code.
  auto killed = run_jiv_captured_full(30s, far(), V{"/bin/sh", "-c", "kill -9 $$"});
  ASSERT_TRUE(killed);
  EXPECT_FALSE(killed->success);
  EXPECT_EQ(killed->code, -1);
  // Octal 377 is the byte FF, which is not valid UTF-8 and comes back as U+FFFD, the bytes EF BF
  // BD. The expected literal is split because `b` would otherwise be read as one more hex digit.
  auto ok = run_jiv_captured(30s, far(), V{"/bin/sh", "-c", "printf 'a\\377b'"});
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->success);
  EXPECT_EQ(ok->stdout_text, "a\xEF\xBF\xBD" "b");
  EXPECT_FALSE(run_jiv_captured(30s, far(), V{"/nonexistent/program"}));
}

TEST(CapturedRun, FeedsStandardInputAndSurvivesAChildThatClosesIt) {
  auto echoed = run_jiv_captured_with_stdin_full(30s, far(), V{"/bin/cat"}, "the prompt");
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->stdout_text, "the prompt");
  // 4 MiB is far more than a pipe holds by default, so the input cannot be fully written before
  // the shell closes its end. The rest is dropped and the output still arrives.
  const std::string big(4 << 20, 'x');
  auto closed = run_jiv_captured_with_stdin_full(30s, far(), V{"/bin/sh", "-c", "exec 0<&-; echo still"}, big);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->stdout_text, "still\n");
  auto empty = run_jiv_captured_full(30s, far(), V{"/bin/cat"});
  ASSERT_TRUE(empty) << "a child reading its input sees it end at once";
  EXPECT_EQ(empty->stdout_text, "");
}

TEST(CapturedRun, LimitKillsTheChildAndAPastDeadlineStartsNothing) {
  const auto marker = testing::tree() / "started";
  // The shell writes its pid, then `exec` turns it into sleep under that same pid, so the file
  // names the very process to be killed. Two seconds leave it time to write the file first.
  auto hung = run_jiv_captured_full(2s, far(), V{"/bin/sh", "-c", "echo $$ > '" + marker.string() + "'; exec sleep 30"});
  EXPECT_FALSE(hung);
  const std::string pid = testing::read_file(marker);
  ASSERT_FALSE(pid.empty());
  // Signal 0 sends nothing and just asks whether the pid exists. An unreaped child would still
  // answer, so this checks the reaping as well as the kill.
  EXPECT_NE(::kill(std::stoi(pid), 0), 0) << "the timed-out child is gone";
  const auto never = testing::tree() / "never";
  // The deadline lies a second back, so the limit is zero; the absent file shows that no child
  // ran.
  EXPECT_FALSE(run_jiv_captured_full(30s, Clock::now() - 1s, V{"/bin/sh", "-c", "touch '" + never.string() + "'"}));
  EXPECT_FALSE(std::filesystem::exists(never));
}

TEST(CapturedRun, CapsEachStreamAndMarksTheRun) {
  // 20,000,000 bytes against a cap of 16,777,216 leaves 3,222,784 to drop. The shell prints `tail`
  // after head is done, which needs the excess to be read as well. Zero bytes are valid UTF-8, so
  // the size stays exact.
  auto flood = run_jiv_captured_full(60s, Clock::now() + 60s,
                                     V{"/bin/sh", "-c", "head -c 20000000 /dev/zero; echo tail >&2"});
  ASSERT_TRUE(flood);
  EXPECT_TRUE(flood->truncated);
  EXPECT_EQ(flood->stdout_text.size(), kStreamCap);
  EXPECT_EQ(flood->stderr_text, "tail\n");
  auto small = run_jiv_captured_full(30s, far(), V{"/bin/echo", "hi"});
  ASSERT_TRUE(small);
  EXPECT_FALSE(small->truncated);
}

TEST(RunLimit, SmallerOfTimeoutAndDeadline) {
  // One reading serves as both `now` and the base of the deadlines, so the results compare
  // exactly.
  const auto now = Clock::now();
  EXPECT_EQ(run_limit(10s, now + 3s, now), Clock::duration(3s));
  EXPECT_EQ(run_limit(2s, now + 3s, now), Clock::duration(2s));
  EXPECT_EQ(run_limit(2s, now - 3s, now), Clock::duration::zero());
}

TEST(FirstLineOr, SkipsBlankAndControlOnlyLines) {
  // The first line is blank and the second holds just a control; the third loses its ESC and its
  // leading spaces.
  EXPECT_EQ(first_line_or("\n \x01\n  \x1b[31mred\n next", "dflt"), "[31mred");
  EXPECT_EQ(first_line_or("\xC2\x85\n", "dflt"), "dflt");
  EXPECT_EQ(first_line_or("", "dflt"), "dflt");
}

TEST(FirstLineOr, ShowsTheFirstLineWithSomethingInIt) {
  struct Case {
    std::string text, want;
  };
  const std::vector<Case> cases = {
      {"error: no repo\nmore", "error: no repo"},
      {"\n  \n\t\r\n  second  \n", "second"},
      {"\x1b[31mred\x1b[0m", "[31mred[0m"},   // ESC is dropped, what follows it stays
      {"a\xc2\x85" "b\n", "ab"},              // a C1 control (U+0085) is dropped too
      {"\xc2\xa0\xe2\x80\x83x\xc2\xa0", "x"},  // Unicode blanks are trimmed
      {"\x07\x01\n\x7f", "fallback"},
      {"", "fallback"},
      {"\xff\xfe ok", "\xff\xfe ok"},  // bytes that are not UTF-8 are kept
  };
  for (const Case& c : cases) EXPECT_EQ(first_line_or(c.text, "fallback"), c.want) << c.text;
}

}  // namespace
}  // namespace jiv::mux_agents::dispatch_launch
