/*
 * Checks the facts read back out of a pane's argv and the argvs built to open an agent. One table
 * feeds the same argv to three readers, so the start index, the program name and the token have to
 * agree on where the `env` prefix begins and ends. The other tests compare built argvs word by
 * word, or a few chosen words of a long one.
 */
#include "mux/agents/argv_facts.h"

#include <gtest/gtest.h>

namespace jiv::mux_agents::argv_facts {
namespace {

TEST(ArgvFacts, EnvPrefixCommandAndTokens) {
  struct Case {
    // Indexes count from `env` itself: in the first row `env -u HOME -i` fills 0 to 3, so the
    // assignments start at 4. `-u` takes the next word as its value, while `--unset=X` carries its
    // own.
    Argv argv;
    std::optional<std::size_t> start;
    // None when the argv ends before a program, or when the program's path ends in a slash.
    std::optional<std::string> cmd;
    std::string prefix;
    // The first match decides even when its value is empty: `A=` before `A=2` gives none, not 2.
    // `B=2` behind `prog` is an argument of the program, so it is not found.
    std::optional<std::string> token;
  } cases[] = {
      {{"env", "-u", "HOME", "-i", "A=1", "B=2", "claude", "--resume", "x"}, 4, "claude", "A=", "1"},
      {{"env", "--", "A=1", "prog"}, 2, "prog", "A=", "1"},
      {{"env", "A=", "A=2", "prog"}, 1, "prog", "A=", std::nullopt},
      {{"env", "A=1", "B=2"}, 1, std::nullopt, "B=", "2"},
      {{"env", "A=1", "prog", "B=2"}, 1, "prog", "B=", std::nullopt},
      {{"env", "--unset=X", "JIV_NODE=n1", "codex"}, 2, "codex", "JIV_NODE=", "n1"},
      {{"env", "-u"}, 2, std::nullopt, "A=", std::nullopt},
      {{"claude", "A=1"}, std::nullopt, "claude", "A=", std::nullopt},
      {{"/usr/local/bin/claude"}, std::nullopt, "claude", "A=", std::nullopt},
      {{"/usr/local/bin/"}, std::nullopt, std::nullopt, "A=", std::nullopt},
      {{}, std::nullopt, std::nullopt, "A=", std::nullopt},
  };
  for (const auto& c : cases) {
    // back() on an empty argv is undefined, so that case gets a label of its own.
    SCOPED_TRACE(c.argv.empty() ? "(empty)" : c.argv.back());
    EXPECT_EQ(env_assignments_start(c.argv), c.start);
    EXPECT_EQ(cmd_from_argv(c.argv), c.cmd);
    EXPECT_EQ(env_token_from_argv(c.argv, c.prefix), c.token);
  }
}

TEST(ArgvFacts, AttachArgvWrapsOnlyClaude) {
  EXPECT_EQ(attach_argv_for(std::nullopt, "abc", std::nullopt, std::nullopt), (Argv{"claude", "attach", "abc"}));
  EXPECT_EQ(attach_argv_for(std::nullopt, "abc", "acct", "/cfg"),
            (Argv{"env", "CLAUDE_CONFIG_DIR=/cfg", "JIV_ACCOUNT=acct", "claude", "attach", "abc"}));
  EXPECT_EQ(attach_argv_for(std::nullopt, "abc", std::nullopt, "/cfg"),
            (Argv{"env", "CLAUDE_CONFIG_DIR=/cfg", "claude", "attach", "abc"}));
  // Just the first word is checked, which keeps the test independent of the exact attach form of
  // this harness.
  const auto codex = attach_argv_for(std::string("codex"), "abc", "acct", "/cfg");
  ASSERT_TRUE(codex);
  EXPECT_NE(codex->front(), "env") << "only claude and an unnamed harness are wrapped";
  EXPECT_FALSE(attach_argv_for(std::nullopt, "-rf", std::nullopt, std::nullopt)) << "an id never becomes an option";
}

TEST(ArgvFacts, PeekAndLocate) {
  EXPECT_EQ(peek_argv("w1"), (Argv{"jiv", "agents", "peek", "w1", "--follow"}));
  agents_view::RegistryAgent row;
  row.name = "w1";
  const Argv a = locate_argv(row);
  // Asserted, not expected: the lines below index up to a[13], the last of 14.
  ASSERT_EQ(a.size(), 14u);
  // printf repeats its format for each argument, so each one lands on its own line; cat then waits
  // on its input and keeps the pane open.
  EXPECT_EQ(a[2], "printf '%s\\n' \"$@\"; exec cat");
  EXPECT_EQ(a[7], "harness:   (none recorded)");
  EXPECT_EQ(a[9], "cwd:       (none recorded)");
  EXPECT_EQ(a[11], "why: the (none recorded) harness owns no interactive attach form and no transcript reader, so no "
                   "live viewport can be opened for it here.");
  EXPECT_EQ(a[13], "what reaches it: jiv agents mail send w1");
}

}  // namespace
}  // namespace jiv::mux_agents::argv_facts
