/*
 * Runs real shell commands through the budgeted runner and checks the text, flags and JSON that
 * come back, and that the processes are gone afterwards. Tests that follow a process have the
 * script write its pid to a file, which pid_in then waits for. Budgets are real time, so cases
 * that run out of budget last as long as the budget they set.
 */
#include "board/budget/run.h"

#include <signal.h>

#include <cerrno>
#include <fstream>

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"

namespace t = jiv::testing;
namespace budget = jiv::org_board::budget;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

namespace {

// Signal 0 only probes. Any error but ESRCH counts as still there, since EPERM, for one, means the
// pid exists.
bool gone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

int pid_in(const fs::path& file) {
  int pid = 0;
  // The file can exist before the number is in it, so the read is retried until a positive pid
  // parses. If none comes the result is 0, which callers must rule out before using it with kill,
  // where 0 means the caller's own process group.
  t::eventually([&] {
    std::ifstream in(file);
    return static_cast<bool>(in >> pid) && pid > 0;
  });
  return pid;
}

}  // namespace

TEST(BoundedRun, EachEndingOfTheChildHasItsText) {
  auto ok = budget::run_with_timeout_full({"sh", "-c", "echo out; echo err >&2"}, ".", 10s);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->out, "out\n");
  EXPECT_EQ(ok->err, "err\n");
  struct Case {
    Strings argv;
    std::chrono::nanoseconds budget;
    std::string want;
    bool timed_out;
  };
  // The first case prints on stdout alone, so that text is used; the second prints on both and
  // stderr wins. The signal case prints nothing, which leaves the space after the colon at the
  // end. In the seven-word case "exec sleep 30" is a single word, so c is the sixth and d becomes
  // the dots.
  const Case cases[] = {
      {{"sh", "-c", "echo ' said ' ; exit 4"}, 5s, "exit 4: said", false},
      {{"sh", "-c", "echo x; echo ' bad ' >&2; exit 1"}, 5s, "exit 1: bad", false},
      {{"sh", "-c", "echo word >&2; exit 3"}, 5s, "exit 3: word", false},
      {{"sh", "-c", "kill -TERM $$"}, 5s, "exit -1: ", false},
      // Characters, not bytes: 2,000 two-byte characters cut to their first 500.
      {{"sh", "-c", "i=0; while [ $i -lt 2000 ]; do printf '\\303\\251'; i=$((i+1)); done >&2; exit 1"}, 5s,
       "exit 1: " + [] {
         std::string s;
         // 500 characters of two bytes make 1,000 bytes; a limit counted in bytes would have
         // stopped at 250 characters.
         for (int i = 0; i < 500; ++i) s += "\u00e9";
         return s;
       }(),
       false},
      // The budget cut the child short: that says nothing against what it reads.
      {{"sh", "-c", "exec sleep 30", "a", "b", "c", "d"}, 1s,
       "sh -c exec sleep 30 a b c ...: killed at its 1.0s slice of the board budget; the source did not fail", true},
      {{"sleep", "30"}, 1500ms, "sleep 30: killed at its 1.5s slice of the board budget; the source did not fail",
       true},
  };
  for (const auto& c : cases) {
    auto r = budget::run_with_timeout_full(c.argv, ".", c.budget);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message, c.want);
    EXPECT_EQ(r.error().timed_out, c.timed_out) << c.want;
  }
  const std::string missing = (t::tree() / "no-such").string();
  auto none = budget::run_with_timeout_full({missing, "x"}, ".", 1s);
  ASSERT_FALSE(none);
  EXPECT_FALSE(none.error().timed_out);
  // What follows the prefix is the system's error text, so it is not compared. rfind from position
  // 0 can match only at the very start.
  EXPECT_EQ(none.error().message.rfind(missing + ": ", 0), 0u) << none.error().message;
}

TEST(BoundedRun, RunsInItsDirectoryWithTheEnvironmentChanged) {
  const fs::path dir = t::tree() / "work";
  fs::create_directories(dir);
  t::EnvScope e({{"JIV_RUN_KEPT", "kept"}, {"JIV_RUN_GONE", "here"}});
  // ${JIV_RUN_GONE-unset} prints "unset" only when the variable is absent, not when it is empty,
  // so it tells removal from blanking.
  auto r = budget::run_with_timeout_full(
      {"sh", "-c", "pwd; echo \"$JIV_RUN_KEPT ${JIV_RUN_GONE-unset} $JIV_RUN_SET\"; cat"}, dir, 5s,
      {{"JIV_RUN_GONE", std::nullopt}, {"JIV_RUN_SET", "set"}});
  ASSERT_TRUE(r) << r.error().message;
  // stdin is the null device, so `cat` ends at once.
  EXPECT_EQ(r->out, fs::canonical(dir).string() + "\nkept unset set\n");
  auto plain = budget::run_with_timeout({"sh", "-c", "echo o; echo e >&2"}, ".", 5s);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "o\n");
}

TEST(BoundedRun, TheKillAtTheBudgetEndsTheWholeGroup) {
  const fs::path pidfile = t::tree() / "grandchild.pid";
  // The word after the script becomes its $0, which passes the path without quoting it into the
  // script. $! is the pid of the background sleep, and the sleep 10 keeps the shell itself alive
  // past the 1 s budget.
  auto r = budget::run_with_timeout_full(
      {"sh", "-c", "sleep 30 & echo $! > \"$0\"; sleep 10", pidfile.string()}, ".", 1s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().timed_out);
  const int grandchild = pid_in(pidfile);
  // Rules out the 0 of an unread file, with which the probe below would test this process's own
  // group and never see it gone.
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(t::eventually([&] { return gone(grandchild); })) << grandchild;
}

TEST(BoundedRun, AnEscapedDescendantHoldingThePipeDoesNotHoldTheRunPastItsBudget) {
  // The child exits at once; what it left in a session of its own keeps its stdout
  // open. The run answers with the child's own result when the budget ends.
  const fs::path pidfile = t::tree() / "escaped.pid";
  // setsid takes the inner shell out of the process group that is killed at the budget. Its exec
  // keeps the pid it wrote, so the file names the sleep that holds the pipe.
  auto r = budget::run_with_timeout_full(
      {"sh", "-c", "echo said; setsid sh -c 'echo $$ > \"$0\"; exec sleep 30' \"$0\" & exit 0", pidfile.string()},
      ".", 1s);
  const int escaped = pid_in(pidfile);
  // Done before the assertions, so a failing one cannot leave the sleep behind. The check matters:
  // kill with pid 0 would strike the test's own process group.
  if (escaped > 0) ::kill(escaped, SIGKILL);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->out, "said\n");
}

TEST(BoundedRun, MegabytesOnBothStreamsComeBackWhole) {
  // Each stream carries far more than a pipe holds and both are written at once, so a reader that
  // drained one to its end before the other could stall the child. The wait keeps the shell until
  // the background half is written.
  auto r = budget::run_with_timeout_full(
      {"sh", "-c", "head -c 3000000 /dev/zero | tr '\\0' o & head -c 3000000 /dev/zero | tr '\\0' e >&2; wait"}, ".",
      60s);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->out, std::string(3000000, 'o'));
  EXPECT_EQ(r->err, std::string(3000000, 'e'));
}

TEST(BoundedRun, RunJsonFillsTheSourceRead) {
  struct Case {
    std::string script;
    std::optional<std::string> value;  // the document, dumped
    std::string error_starts;          // empty: no error
    bool truncated;
  };
  // Trailing newlines after a document are accepted, but blanks alone and two documents in a row
  // are not.
  const Case cases[] = {
      {"printf '[]'", "[]", "", false},
      {"printf '{\"a\": 1}\\n\\n'", "{\"a\":1}", "", false},
      {"true", "null", "", false},
      {"printf '  \\n'", std::nullopt, "unparseable output: ", false},
      {"echo word", std::nullopt, "unparseable output: ", false},
      {"printf '[1] [2]'", std::nullopt, "unparseable output: ", false},
      {"echo oops >&2; exit 3", std::nullopt, "exit 3: oops", false},
      {"exec sleep 30", std::nullopt, "sh -c exec sleep 30: killed at its 1.0s slice", true},
  };
  for (const auto& c : cases) {
    auto read = budget::run_json({"sh", "-c", c.script}, ".", 1s);
    // A JSON null is a value that is set and dumps as "null", so the `true` case takes this branch
    // and not the error one.
    if (c.value) {
      ASSERT_TRUE(read.value) << c.script << ": " << read.error.value_or("");
      EXPECT_EQ(read.value->dump(), *c.value) << c.script;
      EXPECT_FALSE(read.error) << c.script;
    } else {
      EXPECT_FALSE(read.value) << c.script;
      ASSERT_TRUE(read.error) << c.script;
      EXPECT_EQ(read.error->rfind(c.error_starts, 0), 0u) << *read.error;
    }
    EXPECT_EQ(read.truncated, c.truncated) << c.script;
  }
}

TEST(BoundedRun, TheFrontEndCommandIsOneValidWord) {
  {
    // The inner block ends this override before the next one sets JIV_PY again.
    t::EnvScope e("JIV_PY", "/opt/jiv-py");
    EXPECT_EQ(budget::jiv_py_cmd(), Strings{"/opt/jiv-py"});
  }
  // The byte 0xFF never occurs in valid UTF-8, so it has to come back as U+FFFD, with the rest of
  // the path untouched.
  t::EnvScope e("JIV_PY", "/opt/\xff/jiv-py");
  EXPECT_EQ(budget::jiv_py_cmd(), Strings{"/opt/\uFFFD/jiv-py"});
}
