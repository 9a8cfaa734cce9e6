// `jiv mux shell-init` as an operator uses it: the printed text sourced by a
// real interactive bash or zsh makes each prompt carry the OSC 133 marks.
#include <algorithm>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "front/cli_args/cli_args.h"
#include "mux/cli/testing/cli_run.h"

namespace jiv::mux_cli {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::jiv_run;

// The OSC 133 marks, each ended by BEL: A starts the prompt, B ends it, C starts a command's
// output and D ends the command with its exit status.
const std::string kD0 = "\033]133;D;0\a", kD1 = "\033]133;D;1\a", kA = "\033]133;A\a", kB = "\033]133;B\a",
                  kC = "\033]133;C\a";

std::size_t count(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// The snippet written for `shell`, sourced twice by an interactive shell that then runs `lines`.
jiv::testing::ProcResult sourced(const std::string& shell, const std::vector<std::string>& argv,
                                 const std::string& lines) {
  // Goes through the real command, so what the shell sources below is the printed text itself, not
  // a copy of the constants.
  auto init = jiv_run({"mux", "shell-init", shell});
  EXPECT_EQ(init.exit_code, 0) << init.err;
  const fs::path rc = jiv::testing::tree() / (shell + "-init.sh");
  jiv::testing::write_file(rc, init.out);
  jiv::testing::RunOptions o;
  // Sourcing twice is what lets the tests show that the hooks are added once. The lines passed in
  // must end with a newline, or "exit" would join the last of them.
  o.input = "source " + rc.string() + "\nsource " + rc.string() + "\n" + lines + "exit\n";
  // PROMPT_COMMAND is removed so that an inherited value cannot show up in the "pc=" line, and
  // HOME points into the test's tree to keep the user's own files out.
  o.env = {{"HOME", jiv::testing::tree().string()}, {"PS1", "$ "}, {"PROMPT", "$ "}, {"PROMPT_COMMAND", std::nullopt}};
  return jiv::testing::run(argv, o);
}

TEST(ShellInitE2E, AnUnknownOrMissingShellIsRefused) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // "ZSH" shows that the name is matched by case, and the last case that --json leaves the error
  // as plain text on stderr.
  const std::vector<Case> cases = {
      {{"mux", "shell-init"}, "jiv mux shell-init: needs a shell argument: zsh|bash\n"},
      {{"mux", "shell-init", "ZSH"}, "jiv mux shell-init: unsupported shell \"ZSH\"; supported: zsh, bash\n"},
      {{"mux", "shell-init", "fish", "--json"},
       "jiv mux shell-init: unsupported shell \"fish\"; supported: zsh, bash\n"},
  };
  for (const auto& c : cases) {
    auto r = jiv_run(c.args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST(ShellInitE2E, JsonCarriesTheShellTheSnippetAndTheCompletion) {
  auto r = jiv_run({"mux", "shell-init", "zsh", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Newlines inside the scripts are escaped in JSON, so the only raw one ends the line.
  EXPECT_EQ(count(r.out, "\n"), 1u);
  const Json j = Json::parse(r.out);
  ASSERT_EQ(j.size(), 3u);
  // ordered_json keeps the keys as printed, so this checks their order too.
  EXPECT_EQ(j.begin().key(), "shell");
  EXPECT_EQ(j["shell"], "zsh");
  // Pins the byte length of the zsh snippet; a change to its text has to be matched here.
  EXPECT_EQ(j["snippet"].get<std::string>().size(), 339u);
  const std::string completion = j["completion"];
  // Every root word of the tree but help, in byte order.
  std::vector<std::string> roots;
  for (const auto& s : front::cli_args::front_command().subs)
    if (std::string_view(s.name) != "help") roots.emplace_back(s.name);
  std::sort(roots.begin(), roots.end());
  std::string list;
  for (const auto& w : roots) list += (list.empty() ? "" : " ") + w;
  EXPECT_NE(completion.find("\n_jiv_native_roots=(" + list + ")\n"), std::string::npos) << completion;
  // The guard must open before the generated script, so that a zsh without compdef loaded skips
  // all of it.
  EXPECT_EQ(completion.rfind("if (( $+functions[compdef] )); then\n#compdef jiv\n", 0), 0u);
  auto plain = jiv_run({"mux", "shell-init", "zsh"});
  // Both output forms must carry the same bytes, with nothing between snippet and completion.
  EXPECT_EQ(plain.out, j["snippet"].get<std::string>() + completion);
}

TEST(ShellInitE2E, BashEmitsTheFourMarksAndHooksOnce) {
  // The startup files are skipped so that only the snippet sets hooks, and -i is needed because
  // stdin is not a terminal. Since exit without an argument returns the last status, a successful
  // complete -p after false also makes the shell exit with 0.
  auto r = sourced("bash", {"/bin/bash", "--norc", "--noprofile", "-i"},
                   "echo \"pc=$PROMPT_COMMAND\"\n\nfalse\ncomplete -p jiv\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // An interactive bash writes its prompts to stderr while echo writes to stdout, so the marks are
  // looked for in both.
  const std::string all = r.out + r.err;
  // The newline right after the name matters: a hook added twice would put more text before it.
  EXPECT_NE(all.find("pc=_jiv_osc133_prompt\n"), std::string::npos) << "the prompt hook is added once: " << all;
  EXPECT_NE(all.find(kD1 + kA), std::string::npos) << "a failed command's status is marked";
  EXPECT_GE(count(all, kD0 + kA), 3u);
  EXPECT_GE(count(all, kB), 4u);
  // The C marks: the second source, the echo, false, complete and exit; the empty line writes none.
  EXPECT_EQ(count(all, kC), 5u) << all;
  // Bash prints the options in its own order, so this differs from the line that shell_init
  // writes.
  EXPECT_NE(all.find("complete -o bashdefault -o default -F _jiv jiv"), std::string::npos);
}

TEST(ShellInitE2E, ZshEmitsTheFourMarksAndHooksOnce) {
  // The final true resets the status left by false, so that exit returns 0.
  auto r = sourced("zsh", {"/usr/bin/zsh", "-f", "-i"}, "echo \"pc=$precmd_functions\"\nfalse\ntrue\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string all = r.out + r.err;
  // Inside quotes the array is joined with spaces, so a second hook would stand between this name
  // and the newline.
  EXPECT_NE(all.find("pc=_jiv_osc133_precmd\n"), std::string::npos) << all;
  EXPECT_NE(all.find(kD1 + kA), std::string::npos) << all;
  // Lower bounds, as only the presence of the marks around each command matters here, not the
  // exact number of prompts.
  EXPECT_GE(count(all, kD0 + kA), 3u);
  EXPECT_GE(count(all, kB), 3u);
  EXPECT_GE(count(all, kC), 3u);
}

}  // namespace
}  // namespace jiv::mux_cli
