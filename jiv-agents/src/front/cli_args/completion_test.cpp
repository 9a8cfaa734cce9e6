/*
 * Runs the generated completion scripts in real shells against a small constant tree and compares
 * the words they offer. The bash test fakes the completion variables and calls the driver function
 * directly. The zsh test runs just the word table, and checks the rest of the script by its first
 * and last lines.
 */
#include "front/cli_args/completion.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::front::cli_args {
namespace {

// The hidden option here and the hidden leaf below must never be offered; the tests compare whole
// strings, so either one leaking out would fail them.
constexpr Opt kLeafOpts[] = {switch_opt("json", "JSON"), hidden_opt(switch_opt("secret", "hidden"))};
constexpr Node kLeaves[] = {Node{.name = "stop", .opts = kLeafOpts}, Node{.name = "start"},
                            Node{.name = "ghost", .hidden = true}};
constexpr Node kRootSubs[] = {Node{.name = "svc", .subs = kLeaves}, Node{.name = "ls"}};
constexpr Node kRoot{.name = "tool", .subs = kRootSubs};

// What the generated bash completion offers for the words typed so far (the last one being completed).
std::string bash_offers(const std::vector<std::string>& words) {
  // COMP_WORDS[0] is the program, so with {"svc", ""} the array holds three words and COMP_CWORD
  // is 2, the empty word being completed. Words are pasted inside single quotes and so must not
  // contain one.
  std::string script = completion_script(kRoot, CompletionShell::bash, "tool") + "COMP_WORDS=(tool";
  for (const auto& w : words) script += " '" + w + "'";
  script += "); COMP_CWORD=" + std::to_string(words.size()) + "; _tool; echo \"${COMPREPLY[*]}\"\n";
  auto r = jiv::testing::run({"/bin/bash", "--norc", "--noprofile", "-c", script});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  return r.out;
}

TEST(Completion, BashWalksTheTreeAndOffersWhatIsVisible) {
  struct Case {
    std::vector<std::string> words;
    std::string offered;
  };
  // Words without an arm leave the walk in place: "svc --json" is no path, so "st" is still
  // completed under svc, and after "nope" the root's words are offered.
  const std::vector<Case> cases = {
      {{""}, "svc ls --help\n"},
      {{"s"}, "svc\n"},
      {{"svc", ""}, "stop start --help\n"},
      {{"svc", "stop", "--"}, "--json --help\n"},
      {{"svc", "--json", "st"}, "stop start\n"},
      {{"nope", ""}, "svc ls --help\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(bash_offers(c.words), c.offered) << c.words.back();
}

TEST(Completion, ZshNamesTheSameWordsPerPath) {
  const std::string script = completion_script(kRoot, CompletionShell::zsh, "tool");
  EXPECT_EQ(script.rfind("#compdef tool\n", 0), 0u);
  EXPECT_TRUE(script.ends_with("compdef _tool tool\n"));
  // Cuts out the text between the first line and the driver function, which leaves the table
  // function alone; the driver's compadd and compdef belong to zsh's completion system, which a
  // plain -f -c shell has not loaded.
  auto r = jiv::testing::run({"/usr/bin/zsh", "-f", "-c",
                              script.substr(script.find('\n') + 1, script.find("_tool() {") - script.find('\n') - 1) +
                                  "_tool_words 'svc stop'; _tool_words ''; _tool_words 'svc ghost' || echo unknown\n"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "--json --help\nsvc ls --help\nunknown\n");
}

}  // namespace
}  // namespace jiv::front::cli_args
