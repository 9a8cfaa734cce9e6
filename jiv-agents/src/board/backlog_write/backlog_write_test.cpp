/*
 * Checks the argument vectors, the choice of the last line and the outcomes of real child runs.
 * The vector and line tests start no process. The run tests put a scripted program in place of
 * `jiv`, through a JivStandIn or a JIV_BIN override that has to be set up before the verb runs.
 * The time-limit test waits out the real limit.
 */
#include "board/backlog_write/backlog_write.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "base/testkit/test_env.h"

namespace jiv::backlog_write {
namespace {

using Argv = std::vector<std::string>;

TEST(RankArgv, TheFourMoves) {
  struct Case {
    RankMove move;
    std::optional<std::string> anchor;
    Argv want;
  };
  // An anchored move names its direction twice, as a word and as the option in front of the
  // anchor: Before gives "before", "--before", "ab-99ef".
  const std::vector<Case> cases = {
      {RankMove::Before, "ab-99ef", {"backlog", "rank", "ab-12cd", "before", "--before", "ab-99ef", "--operator"}},
      {RankMove::After, "ab-99ef", {"backlog", "rank", "ab-12cd", "after", "--after", "ab-99ef", "--operator"}},
      // The column ends need no anchor, and one given is not passed on.
      {RankMove::Top, "ab-99ef", {"backlog", "rank", "ab-12cd", "top", "--operator"}},
      {RankMove::Bottom, std::nullopt, {"backlog", "rank", "ab-12cd", "bottom", "--operator"}},
  };
  for (const auto& c : cases) {
    auto got = rank_argv("ab-12cd", c.move, c.anchor);
    // ASSERT and not EXPECT, because the next line dereferences the result, which holds no vector
    // on failure.
    ASSERT_TRUE(got) << move_word(c.move);
    EXPECT_EQ(*got, c.want) << move_word(c.move);
  }
  // An id that looks like an option or holds a space stays one argument.
  auto odd = rank_argv("a b;rm", RankMove::Top, std::nullopt);
  ASSERT_TRUE(odd);
  EXPECT_EQ((*odd)[2], "a b;rm");
}

TEST(RankArgv, AnAnchoredMoveWithoutAnAnchorFails) {
  auto after = rank_argv("ab-12cd", RankMove::After, std::nullopt);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), "rank after: no anchor card named");
  auto before = rank_argv("ab-12cd", RankMove::Before, std::nullopt);
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error(), "rank before: no anchor card named");
}

TEST(LastLine, TableOfOutputs) {
  // The "second" row walks back over a tab line, a line of spaces and an empty line, then loses
  // its own margins. Lines are split at "\n" alone, so the "\r\n" rows depend on the trim to take
  // off the carriage return.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"moved ab-12cd to top\n", "moved ab-12cd to top"},
      {"first\n  second  \n\n   \n\t\n", "second"},
      {"first\r\nsecond\r\n", "second"},
      {"first\r\n\r\n", "first"},
      {"only", "only"},
      {"", std::nullopt},
      {"\n\n  \r\n", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(last_line(text), want) << text;
}

// The verb runs as the `jiv` stand-in, whose shared knobs script its output,
// error text and exit status.
TEST(RunVerb, TheOneLineOfEachOutcome) {
  using Knobs = std::map<std::string, std::optional<std::string>>;
  // The last two cases show that stdout never explains a failure: "half done" gives way to the
  // stderr line, and "some output" with no stderr gives the fixed refusal text.
  struct Case {
    Knobs knobs;
    std::string want;
  } cases[] = {
      {{{"FAKE_JIV_EXIT", "0"}, {"FAKE_JIV_STDOUT", "moving\n  moved n-1 to the top  \n\n"}}, "moved n-1 to the top"},
      {{{"FAKE_JIV_EXIT", "0"}, {"FAKE_JIV_STDERR", "a warning\n"}}, "updated"},
      {{{"FAKE_JIV_EXIT", "3"}, {"FAKE_JIV_STDOUT", "half done\n"}, {"FAKE_JIV_STDERR", "checking\nno such node: n-9\n \n"}},
       "no such node: n-9"},
      {{{"FAKE_JIV_EXIT", "1"}, {"FAKE_JIV_STDOUT", "some output\n"}}, "the verb refused"},
  };
  for (const auto& c : cases) {
    Knobs knobs = c.knobs;
    for (const char* k : {"FAKE_JIV_STDOUT", "FAKE_JIV_STDERR"})
      if (!knobs.count(k)) knobs[k] = std::nullopt;
    testing::JivStandIn jiv(knobs);
    EXPECT_EQ(run_verb({"backlog", "rank", "n-1", "top"}), c.want) << c.want;
    // Only an exit status of 0 counts as done, whatever the verb printed.
    const auto outcome = run_verb_outcome({"backlog", "rank", "n-1", "top"});
    // The flag is compared with the scripted status and not with the text, so a warning on stderr
    // with exit 0 still has to count as done.
    EXPECT_EQ(outcome.ok, knobs.at("FAKE_JIV_EXIT") == "0") << c.want;
    EXPECT_EQ(outcome.notice, c.want);
  }
}

TEST(RunVerb, TheInputReachesTheVerb) {
  testing::JivStandIn jiv({{"FAKE_JIV_EXIT", std::nullopt}});
  EXPECT_EQ(run_verb({"backlog", "note", "n-1", "--body-file", "-"}, std::string("the note body")), "updated");
  std::ifstream log(testing::tree() / "fake" / "calls.jsonl");
  std::stringstream all;
  all << log.rdbuf();
  EXPECT_NE(all.str().find("\"stdin\":\"the note body\""), std::string::npos) << all.str();
}

TEST(RunVerb, AVerbThatCannotStartSaysSo) {
  // Nothing exists at this path, so the start itself fails and there is no exit status or output
  // to report.
  testing::EnvScope env("JIV_BIN", (testing::tree() / "no-such-jiv").string());
  EXPECT_EQ(run_verb({"backlog", "rank", "n-1", "top"}), "the verb could not start");
}

TEST(RunVerb, InputTheVerbWillNotTakeIsACouldNotStartAndTheVerbIsKilled) {
  // The verb shuts its input at once and would sit out its whole limit: more
  // input than a pipe holds cannot all be written to it.
  const auto dir = testing::tree() / "closing-jiv";
  std::filesystem::create_directories(dir);
  const auto program = dir / "jiv";
  // $$ is the shell's pid, and exec keeps that pid when sleep takes over, so the file names the
  // very process that must die. The pid is written before stdin is closed, so it is on disk before
  // the writer can see the closed pipe.
  testing::write_file(program, "#!/bin/sh\necho $$ > \"" + (dir / "pid").string() + "\"\nexec 0<&-\nexec sleep 60\n");
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  testing::EnvScope env("JIV_BIN", program.string());
  // 1 << 20 is 1,048,576 bytes, well over the 65,536 that a Linux pipe holds by default.
  EXPECT_EQ(run_verb({"backlog", "note", "n-1", "--body-file", "-"}, std::string(1 << 20, 'x')),
            "the verb could not start");
  std::ifstream in(dir / "pid");
  pid_t pid = 0;
  ASSERT_TRUE(in >> pid);
  bool gone = false;
  // At most 3000 tries 10 ms apart, about 30 s. That is half the child's 60 s sleep, so a child
  // that merely ran to its end cannot pass for a killed one.
  for (int i = 0; i < 3000 && !gone; ++i) {
    // Signal 0 delivers nothing and only tests that the pid exists; ESRCH is the answer for one
    // that does not.
    gone = ::kill(pid, 0) != 0 && errno == ESRCH;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
}

TEST(RunVerb, AVerbStillRunningAfterTenSecondsIsKilled) {
  // The 60,000 ms delay outlasts the limit in both runs, so this test takes about 20 s.
  testing::JivStandIn jiv({{"FAKE_JIV_DELAY_MS", "60000"}, {"FAKE_JIV_EXIT", "0"}});
  EXPECT_EQ(run_verb({"backlog", "rank", "n-1", "top"}), "jiv backlog timed out after 10s; re-read to see if it landed");
  EXPECT_EQ(run_verb({}), "jiv verb timed out after 10s; re-read to see if it landed");
}

}  // namespace
}  // namespace jiv::backlog_write
