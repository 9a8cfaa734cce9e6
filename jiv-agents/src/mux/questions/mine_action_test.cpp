/*
 * Tests a change to the operator's items from its argument words to its landing. The lower half
 * runs real child processes, shell scripts written to the test tree that log their arguments and
 * end as each case asks. The `MineLoop` tests play the client loop by hand: a change is staged in
 * the view, `kick` turns it into a recorded task, the test runs that task itself, and the result
 * collects in `sent`. Nothing runs in the background, so each step can be checked between calls.
 */
#include "mux/questions/mine_action.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/testkit/test_env.h"
#include "mux/view/view.h"

namespace t = jiv::testing;
namespace fs = std::filesystem;
using jiv::needs_overlay::MineMutation;
using jiv::needs_overlay::MineResult;

namespace {

// A stand-in jiv: a shell script that logs each argument on a line of its own, then runs `body`.
std::string mine_stand_in(const std::string& body) {
  const fs::path dir = t::tree() / "mine-bin";
  fs::create_directories(dir);
  const fs::path script = dir / "jiv";
  // The redirection truncates the log on each run, so it holds the arguments of the latest child
  // only. The script also sits at one fixed path, so a new body replaces the one before.
  t::write_file(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" + (dir / "argv").string() +
                            "\"\n" + body + "\n");
  // The file needs its execute bit, or the child could not be started.
  fs::permissions(script, fs::perms::owner_all);
  return script.string();
}
std::string mine_argv_log() { return t::read_file(t::tree() / "mine-bin" / "argv"); }

TEST(MineAction, EachChangeIsTheVerbAndItsWordsWithTheTextAsOneArgument) {
  using V = std::vector<std::string>;
  const V head{"inbox", "outstanding", "mine", "do"};
  const struct {
    MineMutation m;
    V tail;
  } cases[] = {
      {MineMutation::done(42), {"done", "42"}},
      {MineMutation::drop(7), {"drop", "7"}},
      {MineMutation::add("-x buy \"milk\"  and 'eggs'"), {"add", "-x buy \"milk\"  and 'eggs'"}},
  };
  for (const auto& c : cases) {
    V want = head;
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(jiv::needs_overlay::mine_args(c.m), want);
  }
  // The child receives the words unchanged: no shell splits or strips them.
  const auto jiv = mine_stand_in("exit 0");
  ASSERT_TRUE(jiv::needs_overlay::mine_mutate(jiv, MineMutation::add("--flag; rm -rf \"$HOME\" two  spaces")));
  EXPECT_EQ(mine_argv_log(), "inbox\noutstanding\nmine\ndo\nadd\n--flag; rm -rf \"$HOME\" two  spaces\n");
}

TEST(MineAction, AFailureIsItsErrorOutputElseTheExitStatusWords) {
  // Standard output plays no part in the result. Error output of whitespace alone counts as none
  // and gives way to the status words. `kill -9 $$` ends the shell by a signal, so there is no
  // exit code to report.
  const struct {
    std::string body;
    std::optional<std::string> error;  // none: success
  } cases[] = {
      {"exit 0", std::nullopt},
      {"echo noise; exit 0", std::nullopt},
      {"printf '  \\n\\t ' >&2; exit 1", "exit exit status: 1"},
      {"printf '  no such item 42 \\n\\n' >&2; exit 2", "no such item 42"},
      {"kill -9 $$", "exit signal: 9 (SIGKILL)"},
  };
  for (const auto& c : cases) {
    const MineResult r = jiv::needs_overlay::mine_mutate(mine_stand_in(c.body), MineMutation::done(1));
    if (!c.error) {
      EXPECT_TRUE(r) << c.body;
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error(), *c.error) << c.body;
    }
  }
  // A program that cannot be started is a failure too; its text is only required not to be empty.
  const MineResult missing =
      jiv::needs_overlay::mine_mutate((t::tree() / "no-such-jiv").string(), MineMutation::drop(3));
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().empty());
}

struct MineLoop : ::testing::Test {
  jiv::client::View v{40, 120, "main", {}, t::tree() / "view" / "mux-view.json"};
  jiv::client::questions::Desk desk;
  std::vector<std::function<void()>> started;
  std::vector<MineResult> sent;
  // Holds tasks back until the test calls them, which separates what the kick does from what the
  // task does.
  jiv::client::questions::Spawn spawn = [this](std::function<void()> task) { started.push_back(std::move(task)); };
  void kick() {
    jiv::client::questions::mine_kick(v, spawn, [this](MineResult r) { sent.push_back(std::move(r)); });
  }
};

TEST_F(MineLoop, TheKickTakesTheStagedChangeAndLeavesTheFlagToTheLanding) {
  kick();
  EXPECT_TRUE(started.empty());  // nothing staged, nothing started
  const std::string jiv = mine_stand_in("exit 0");
  // Must be set before the kick, because `mine_kick` looks up the binary while it builds the task,
  // not when the task runs.
  const t::EnvScope env({{"JIV_BIN", jiv}});
  v.mine_action.pending = MineMutation::done(42);
  v.mine_action.in_flight = true;
  kick();
  EXPECT_FALSE(v.mine_action.pending);
  // The change has left the view but has not landed, so the flag must still be up.
  EXPECT_TRUE(v.mine_action.in_flight);
  ASSERT_EQ(started.size(), 1u);
  // Two changes staged in two turns run as two tasks of their own.
  v.mine_action.pending = MineMutation::drop(5);
  // The flag is still up from the first change and the kick starts a second task all the same: it
  // looks at `pending` alone, so holding back overlapping changes is up to whoever stages them.
  kick();
  ASSERT_EQ(started.size(), 2u);
  started[0]();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0]);
  EXPECT_EQ(mine_argv_log(), "inbox\noutstanding\nmine\ndo\ndone\n42\n");
  started[1]();
  // Only the second change is in the log, as its run overwrote the first one's lines.
  EXPECT_EQ(mine_argv_log(), "inbox\noutstanding\nmine\ndo\ndrop\n5\n");
}

TEST_F(MineLoop, AChangeWithNoTaskToRunItFailsAsItsResult) {
  // Throws as a thread start does when the system has no thread to give. `mine_kick` catches this
  // and sends the failure before it returns, so `sent` is filled without any task.
  spawn = [](std::function<void()>) { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); };
  v.mine_action.pending = MineMutation::add("x");
  kick();
  EXPECT_FALSE(v.mine_action.pending);
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_FALSE(sent[0]);
  // Finding the prefix at position 0 means the text starts with it; the rest comes from the
  // library's `what()` and is left open.
  EXPECT_EQ(sent[0].error().rfind("the change could not start: ", 0), 0u);
}

TEST_F(MineLoop, SuccessAsksForANewFoldAndAFailureIsANotice) {
  v.mine_action.in_flight = true;
  // The empty braces make a successful result, which shows no notice.
  jiv::client::questions::apply_mine_action_result(v, desk, {});
  EXPECT_FALSE(v.mine_action.in_flight);
  EXPECT_TRUE(desk.fold_wanted);
  EXPECT_FALSE(v.notice());

  // Both flags are put back, so the failure half cannot pass on what the success half left behind.
  desk.fold_wanted = false;
  v.mine_action.in_flight = true;
  jiv::client::questions::apply_mine_action_result(v, desk, jiv::Err(std::string("exit exit status: 1")));
  EXPECT_FALSE(v.mine_action.in_flight);
  EXPECT_FALSE(desk.fold_wanted);
  EXPECT_EQ(v.notice(), "mine: exit exit status: 1");
}

}  // namespace
