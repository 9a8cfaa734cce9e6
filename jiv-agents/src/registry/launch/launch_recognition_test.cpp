/*
 * Pins down with tables of commands which ones count as agent launches and what is read from them.
 * show turns a list of launches into one line, so a case can state harness, name, node and
 * directory as plain text. The helpers for flags, positionals and paths are also tested directly,
 * since their edge cases are hard to see through a whole command. Tests that depend on the
 * environment set it through EnvScope, and the path tests make real directories and links.
 */
#include "registry/launch/launch_recognition.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::launch_record {
namespace {

namespace fs = std::filesystem;

// Absent names and nodes show as "-", and " ; " parts the launches, so the text also checks their
// number and order. No launch gives an empty string.
std::string show(const std::vector<Launch>& ls) {
  std::string out;
  for (const auto& l : ls) {
    if (!out.empty()) out += " ; ";
    out += l.harness + "|" + l.name.value_or("-") + "|" + l.node.value_or("-") + "|" + l.cwd;
  }
  return out;
}

TEST(LaunchRecognition, ParseCommand) {
  // Fixed so that the "cd ~/p" case has a known result, /home/u/p.
  testing::EnvScope home("HOME", "/home/u");
  struct Case {
    const char* command;
    const char* cwd;
    const char* want;  // harness|name|node|cwd per launch, "" for none
  };
  // The less obvious rows: "env exec command caffeinate" consists of wrappers only, so no command
  // is left. An empty quoted word before "claude" is itself the command and names no program. The
  // "cat <<EOF" row loses its second line, while "cat run.sh" without the mark keeps it and finds
  // a launch. "--cwd ../w" gives "/r/../w", because directories are joined and not normalised.
  const Case cases[] = {
      {"cd /repo && claude --bg 'fix it'", "/w", "claude|-|-|/repo"},
      {"claude --bg '/work abc-1234 now'", "/w", "claude|-|abc-1234|/w"},
      {"claude -p 'x'", "/w", ""},
      {"claude", "/w", ""},
      {"claude --bg", "/w", "claude|-|-|/w"},
      {"claude --background -n scout 'x'", "/w", "claude|scout|-|/w"},
      {"claude --bg --help", "/w", ""},
      {"gemini -v -p x", "/w", ""},
      {"codex exec 'x'", "/w", "codex|-|-|/w"},
      {"codex exec", "/w", "codex|-|-|/w"},
      {"codex exec resume --last", "/w", ""},
      {"codex -C dir exec 'x'", "/w", ""},
      {"codex exec -C sub 'x'", "/w", "codex|-|-|/w/sub"},
      {"codex exec --cd=/abs '/fix ab-12ef'", "/w", "codex|-|ab-12ef|/abs"},
      {"gemini --prompt=hi", "/w", ""},
      {"gemini -p hi", "/w", "gemini|-|-|/w"},
      {"gemini -p '/work ab-12ef'", "/w", "gemini|-|ab-12ef|/w"},
      {"gemini -p --model x '/work ab-12ef'", "/w", "gemini|-|ab-12ef|/w"},
      {"opencode run 'task'", "/w", "opencode|-|-|/w"},
      {"opencode", "/w", ""},
      {"/opt/bin/pi -p x", "/w", "pi|-|-|/w"},
      {"FOO=1 BAR=2 timeout 600 nohup gemini -p hi", "/w", "gemini|-|-|/w"},
      {"timeout --signal=KILL 60 claude --bg", "/w", ""},
      {"env exec command caffeinate", "/w", ""},
      {"jiv agents spawn --harness codex --cwd ../w --name scout 'task'", "/r", "codex|scout|-|/r/../w"},
      {"jiv-agents spawn", "/r", "claude|-|-|/r"},
      {"jiv-agents spawn -n x --node N-1 '/work ab-12ef'", "/r", "claude|-|N-1|/r"},
      {"jiv-agents spawn -H grok '/work ab-12ef'", "/r", "grok|-|ab-12ef|/r"},
      {"jiv spawn", "/r", ""},
      {"claude --bg 'a'; codex exec 'b'", "/w", "claude|-|-|/w ; codex|-|-|/w"},
      {"cd a && cd b && claude --bg", "/w", "claude|-|-|/w/a/b"},
      {"cd ~/p; claude --bg", "/w", "claude|-|-|/home/u/p"},
      {"cd; claude --bg", "/w", "claude|-|-|/w"},
      {"cat <<EOF > run.sh\nclaude --bg x\nEOF", "/w", ""},
      {"cat run.sh\nclaude --bg x", "/w", "claude|-|-|/w"},
      {"echo '<<'; claude --bg x", "/w", "claude|-|-|/w"},
      {"a&claude --bg", "/w", "claude|-|-|/w"},
      {"claude --bg x 2>&1 | tee log", "/w", "claude|-|-|/w"},
      {"'claude' --bg", "/w", "claude|-|-|/w"},
      {"cl\\aude --bg", "/w", "claude|-|-|/w"},
      {"cla\\\nude --bg", "/w", "claude|-|-|/w"},
      {"./claude --bg", "/w", "claude|-|-|/w"},
      {"/usr/bin/codex/ exec", "/w", "codex|-|-|/w"},
      {"bin/.. --bg", "/w", ""},
      {"\"\" claude --bg", "/w", ""},
      {"claude --bg \"/work ab-12ef", "/w", "claude|-|ab-12ef|/w"},
      {"x || claude --bg ;; y", "/w", "claude|-|-|/w"},
      {"respawn now", "/w", ""},
  };
  // The command is printed on failure, since the rows have no names; EXPECT lets the remaining
  // rows run.
  for (const auto& c : cases) EXPECT_EQ(show(parse_command(c.command, c.cwd)), c.want) << c.command;
}

TEST(LaunchRecognition, MayLaunch) {
  struct Case {
    const char* command;
    bool yes;
  };
  // "pi" must be a whole word between spaces, so "/opt/bin/pi" and "pip" fail. The other names
  // match inside a word, hence "respawn" passes, but letter case counts, hence "CLAUDE" does not.
  const Case cases[] = {{"/opt/bin/pi -p x", false}, {"pi -p x", true},        {"ls; pi", true},
                        {"respawn", true},           {"pip install x", false}, {"echo CLAUDE", false},
                        {"cursor-agent -p x", true}, {"ls -la", false}};
  for (const auto& c : cases) EXPECT_EQ(may_launch(c.command), c.yes) << c.command;
}

TEST(LaunchRecognition, FlagValuesAndPositionals) {
  using W = std::vector<std::string>;
  // An empty value is still a value; only a missing one gives nullopt, as in the next check, where
  // the flag is the last word.
  EXPECT_EQ(flag_value(W{"--name="}, {"-n", "--name"}), std::optional<std::string>(""));
  EXPECT_EQ(flag_value(W{"a", "-n"}, {"-n", "--name"}), std::nullopt);
  EXPECT_EQ(flag_value(W{"-n=x"}, {"-n", "--name"}), std::nullopt);
  EXPECT_EQ(flag_value(W{"-nx"}, {"-n", "--name"}), std::nullopt);
  EXPECT_EQ(flag_value(W{"--name", "a", "-n", "b"}, {"-n", "--name"}), std::optional<std::string>("a"));
  // "--name" stands first in the list of names but "-n" comes first in the words, and the words
  // decide.
  EXPECT_EQ(flag_value(W{"-n", "a", "--name=b"}, {"--name", "-n"}), std::optional<std::string>("a"));

  struct Case {
    W words;
    W want;
  };
  // In "x 2>&1 y" the middle word consists only of operator characters, so "y" is skipped as its
  // target. "&>log" holds its own target and leaves "x" alone. "12", "3&" and "&" contain no "<"
  // or ">" and stay positionals. A value flag in last place simply ends the list.
  const Case cases[] = {
      {{"-m", "opus", "do it"}, {"do it"}},
      {{"--", "-p", "x"}, {"-p", "x"}},
      {{"2>/dev/null", "x"}, {"x"}},
      {{">", "out", "x"}, {"x"}},
      {{"x", "2>&1", "y"}, {"x"}},
      {{"&>log", "x"}, {"x"}},
      {{"12", "3&", "&"}, {"12", "3&", "&"}},
      {{"", "-v", "a"}, {"", "a"}},
      {{"a", "--model"}, {"a"}},
  };
  for (const auto& c : cases) EXPECT_EQ(positionals(c.words), c.want);
}

TEST(LaunchRecognition, JoinCwd) {
  {
    testing::EnvScope home("HOME", "/home/u");
    struct Case {
      const char* base;
      const char* arg;
      const char* want;
    };
    // An empty argument still adds the slash, giving "/a/", while a base that ends in one gets no
    // second. ".." and "//" stay as written, since nothing is normalised.
    const Case cases[] = {{"/a", "../b", "/a/../b"},
                          {"/a", "~/w", "/home/u/w"},
                          {"/a", "~", "/a/~"},
                          {"/a", "", "/a/"},
                          {"/a/", "b", "/a/b"},
                          {"/a", "/abs//x", "/abs//x"},
                          {"/a", "~user/x", "/a/~user/x"}};
    for (const auto& c : cases) EXPECT_EQ(join_cwd(c.base, c.arg), c.want) << c.base << " " << c.arg;
  }
  // The block above ends first, so its HOME is no longer in force when this scope removes the
  // variable.
  testing::EnvScope no_home("HOME", std::nullopt);
  EXPECT_EQ(join_cwd("/a", "~/w"), "~/w");
}

TEST(LaunchRecognition, Canonical) {
  fs::path real = testing::tree() / "real";
  fs::create_directories(real);
  fs::create_directory_symlink(real, testing::tree() / "link");
  // The expected path is resolved too, because the test tree itself may lie behind a link.
  std::string resolved = fs::canonical(real).string();
  EXPECT_EQ(canonical((testing::tree() / "link").string()), resolved);
  EXPECT_EQ(canonical((testing::tree() / "real" / "." / ".." / "real").string()), resolved);
  // This path must not exist: it takes the fallback, which only cuts the trailing slashes.
  EXPECT_EQ(canonical("/tmp/none-such-dir-x//"), "/tmp/none-such-dir-x");
  // The root resolves, so the fallback is not used; cutting the slashes would have left an empty
  // string.
  EXPECT_EQ(canonical("///"), "/");
  EXPECT_EQ(canonical(""), "");
}

TEST(LaunchRecognition, ChildNameFromEnv) {
  fs::path job = testing::tree() / "job";
  struct Case {
    const char* state;  // state.json content, or nullptr for none
    std::optional<std::string> self;
    std::optional<std::string> want;
  };
  // JIV_AGENT_SELF wins only when the file gives no usable name: an empty one, a number, text that
  // is not JSON, or no file at all. If that variable is empty or unset as well, there is no name.
  const Case cases[] = {
      {R"({"name":"from-job"})", "scout", "from-job"},
      {R"({"name":""})", "scout", "scout"},
      {R"({"name":5})", "scout", "scout"},
      {"not json", "scout", "scout"},
      {nullptr, "scout", "scout"},
      {nullptr, "", std::nullopt},
      {nullptr, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Clears the state.json of the previous row, which a row without a file would otherwise read.
    fs::remove_all(job);
    fs::create_directories(job);
    if (c.state) testing::write_file(job / "state.json", c.state);
    testing::EnvScope env({{"CLAUDE_JOB_DIR", job.string()}, {"JIV_AGENT_SELF", c.self}});
    EXPECT_EQ(child_name_from_env(), c.want) << (c.state ? c.state : "(none)");
  }
  // An empty CLAUDE_JOB_DIR counts as unset, so the name comes from JIV_AGENT_SELF.
  testing::EnvScope env({{"CLAUDE_JOB_DIR", ""}, {"JIV_AGENT_SELF", "me"}});
  EXPECT_EQ(child_name_from_env(), std::optional<std::string>("me"));
}

}  // namespace
}  // namespace jiv::launch_record
