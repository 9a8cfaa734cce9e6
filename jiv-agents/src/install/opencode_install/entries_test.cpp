/*
 * Pins the exact text that rendering a source tree yields, with no install and no configuration
 * directory involved. The tests climb from single agents through the quoting and list helpers that
 * rendering rests on to build_entries, which gathers the results into one map from relative path
 * to bytes. Warnings are collected in a vector passed by the test, so each expectation covers both
 * the output and the lines a user would see. Fixture trees are written below tree() before
 * build_entries reads them, and failures are checked through the returned error text.
 */
#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "install/opencode_install/opencode_install.h"
#include "install/opencode_install/testing/opencode_home.h"

namespace fs = std::filesystem;

namespace jiv::opencode_install {
namespace {

using jiv::testing::tree;
using jiv::testing::write_file;

// Three allowed tools and one disallowed one, picked so that both permission shapes and the
// renamed keys show: Bash becomes bash in one contract and shell in the other, Task becomes task
// or subagent, and Write becomes edit in both.
const char* kExampleAgent =
    "---\ndescription: Scouts the code\nmodel: anthropic/claude-sonnet\ntools: [Read, Bash, Task]\n"
    "disallowedTools: [Write]\n---\nBody text.\n";

TEST(OpencodeEntries, BothPermissionShapesOfTheExample) {
  std::vector<std::string> warnings;
  // With is_2x false the permissions are a map. An allowlist first denies "*", then allows its own
  // keys in list order, and the disallowed tools follow as denials.
  EXPECT_EQ(agent_file(kExampleAgent, "scout", false, &warnings),
            "---\ndescription: \"Scouts the code\"\nmode: subagent\nmodel: anthropic/claude-sonnet\npermission:\n"
            "  \"*\": deny\n  read: allow\n  bash: allow\n  task: allow\n  edit: deny\n---\n\nBody text.\n");
  // With is_2x true the same rules become a list of action, resource and effect, in the same order
  // and with "*" as the resource of each.
  EXPECT_EQ(agent_file(kExampleAgent, "scout", true, &warnings),
            "---\ndescription: \"Scouts the code\"\nmode: subagent\nmodel: anthropic/claude-sonnet\npermissions:\n"
            "  - action: \"*\"\n    resource: \"*\"\n    effect: deny\n"
            "  - action: read\n    resource: \"*\"\n    effect: allow\n"
            "  - action: shell\n    resource: \"*\"\n    effect: allow\n"
            "  - action: subagent\n    resource: \"*\"\n    effect: allow\n"
            "  - action: edit\n    resource: \"*\"\n    effect: deny\n---\n\nBody text.\n");
  // Both calls append to this one vector, so an unmapped tool name in either contract would show
  // here.
  EXPECT_TRUE(warnings.empty());
}

TEST(OpencodeEntries, AgentRenderingCases) {
  struct Case {
    std::string text;
    bool is_2x;
    // None means the agent is skipped and no file is to be written for it.
    std::optional<std::string> rendered;
    std::vector<std::string> warnings;
  };
  // Stops before the closing "---" so that a row can add its permission block first.
  const std::string head = "---\ndescription: \"a\"\nmode: subagent\n";
  // The stem passed below is "a", so a row without a usable description still gets "a" from the
  // stem. Blank space before the body is dropped and one empty line put in its place, while the
  // body's own ending stays: "  no front matter\n" ends in "no front matter\n".
  const Case cases[] = {
      // Quotes kept and escaped; a block indicator is absent; a model without "/" writes no line.
      {"---\ndescription: \"quoted\"\nmodel: sonnet\n---\nB", false,
       "---\ndescription: \"\\\"quoted\\\"\"\nmode: subagent\n---\n\nB", {}},
      {"---\ndescription: >\n  folded\n---\nB", false, "---\ndescription: \"a\"\nmode: subagent\n---\n\nB", {}},
      // A plain comma list is no allowlist.
      {"---\ndescription: a\ntools: Read, Bash\n---\nB", false, head + "---\n\nB", {}},
      // Write, Edit and MultiEdit give one key; case does not matter.
      {"---\ndescription: a\ntools: [Write, edit, MULTIEDIT]\n---\nB", false,
       head + "permission:\n  \"*\": deny\n  edit: allow\n---\n\nB", {}},
      // Quoted names are unquoted; one with spaces inside misses the table.
      {"---\ndescription: a\ntools: [\"Read\", 'Glob', \" Bash \"]\n---\nB", false,
       head + "permission:\n  \"*\": deny\n  read: allow\n  glob: allow\n---\n\nB",
       {"opencode install: agent a: tool  Bash  has no opencode permission key; dropped from the record"}},
      {"---\ndescription: a\ntools: []\n---\nB", false, std::nullopt,
       {"opencode install: agent a skipped: its tools allowlist maps to no opencode permission key"}},
      {"---\ndescription: a\ntools: [Fly]\n---\nB", false, std::nullopt,
       {"opencode install: agent a: tool Fly has no opencode permission key; dropped from the record",
        "opencode install: agent a skipped: its tools allowlist maps to no opencode permission key"}},
      {"---\ndescription: a\ndisallowedTools: [Bash]\n---\nB", true,
       head + "permissions:\n  - action: shell\n    resource: \"*\"\n    effect: deny\n---\n\nB", {}},
      {"---\ndescription: a\ndisallowedTools: [Nothing]\n---\nB", false, head + "---\n\nB",
       {"opencode install: agent a: tool Nothing has no opencode permission key; dropped from the record"}},
      {"---\ndescription: a\ntools: [Read]\ndisallowedTools: [read]\n---\n\n\nB", false,
       head + "permission:\n  \"*\": deny\n  read: allow\n  read: deny\n---\n\nB", {}},
      {"---\ndescription: a\n---", false, head + "---\n\n", {}},
      {"  no front matter\n", false, head + "---\n\nno front matter\n", {}},
  };
  for (const auto& c : cases) {
    // Fresh for each row, since agent_file appends and the comparison below is for the exact list.
    std::vector<std::string> warnings;
    auto got = agent_file(c.text, "a", c.is_2x, &warnings);
    EXPECT_EQ(got, c.rendered) << c.text;
    EXPECT_EQ(warnings, c.warnings) << c.text;
  }
}

TEST(OpencodeEntries, QuotingAndBracketLists) {
  // Order matters here: backslashes must be doubled before quotes are escaped. The input a\"b
  // gives a\\\"b; the other way round the quote would follow four backslashes and end the scalar
  // early.
  EXPECT_EQ(yaml_quote("a\\\"b"), "\"a\\\\\\\"b\"");
  EXPECT_EQ(yaml_quote("plain"), "\"plain\"");
  // Tabs and newlines pass through as raw characters; backslashes and double quotes are what gets
  // escaped.
  EXPECT_EQ(yaml_quote("tab\tnew\nline"), "\"tab\tnew\nline\"");
  struct Case {
    std::string value;
    std::optional<std::vector<std::string>> names;
  };
  // None and an empty list must stay distinct: agent_file takes the first as no allowlist and
  // renders the agent, but skips the agent on the second. Blank items vanish, nested brackets and
  // quotes are peeled off, and spaces inside quotes survive, as in " x ".
  const Case cases[] = {
      {"", std::nullopt},
      {"Read, Bash", std::nullopt},
      {"[]", std::vector<std::string>{}},
      {"[[Read, , Bash]]", std::vector<std::string>{"Read", "Bash"}},
      {"[\"'Read'\", ' x ']", std::vector<std::string>{"Read", " x "}},
  };
  for (const auto& c : cases) EXPECT_EQ(bracket_names(c.value), c.names) << c.value;
}

TEST(OpencodeEntries, TheWholeMapOfATree) {
  const fs::path root = tree() / "src";
  testing::make_jivane_tree(root);
  // These four files probe the filters: a dotfile inside a skill is carried along, a skill
  // directory without SKILL.md adds nothing, a file in agents that is not .md is passed over, and
  // an empty allowlist drops its agent with a warning.
  write_file(root / "skills/plan/.hidden", "h");
  write_file(root / "skills/notes/readme.md", "no SKILL.md here");
  write_file(root / "agents/notes.txt", "ignored");
  write_file(root / "agents/empty.md", "---\ntools: []\n---\n");
  std::vector<std::string> warnings;
  auto entries = build_entries(root, false, &warnings);
  ASSERT_TRUE(entries) << entries.error();
  // Map order is byte order, so "agents/jiv.md" precedes "agents/jiv:scout.md" because "." sorts
  // before ":".
  std::vector<std::string> keys;
  for (const auto& [k, v] : *entries) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"agents/jiv.md", "agents/jiv:scout.md", "commands/jiv:plan.md",
                                            "commands/jiv:review.md", "commands/jiv:ship.md", "plugins/jivane.js",
                                            "skills/plan/.hidden", "skills/plan/SKILL.md", "skills/plan/refs/deep.md",
                                            "skills/ship/SKILL.md"}));
  // Just the skipped agent warns; the ignored notes files are passed over silently.
  EXPECT_EQ(warnings, std::vector<std::string>{
                          "opencode install: agent empty skipped: its tools allowlist maps to no opencode permission key"});
  EXPECT_EQ(entries->at("commands/jiv:plan.md"),
            "---\ndescription: \"Plan the work\"\n---\nLoad the jivane skill \"plan\" with the skill tool, then execute it "
            "in this session with these arguments:\n\n$ARGUMENTS\n");
  // rfind with position 0 can match only at the start, which makes this a prefix check.
  EXPECT_EQ(entries->at("commands/jiv:ship.md").rfind("---\ndescription: \"jivane ship\"\n---\nLoad", 0), 0u);
  EXPECT_EQ(entries->at("commands/jiv:review.md").rfind("---\ndescription: \"Review a branch\"\n---\nLoad", 0), 0u);
  EXPECT_EQ(entries->at("agents/jiv.md"),
            "---\ndescription: \"jivane orchestrator: think, plan, do, review, ship\"\nmode: primary\n---\n\nYou "
            "orchestrate.\n");

  // No agents, skills or orchestrator: the plugin, the command wrappers and the warning.
  const fs::path bare = tree() / "bare";
  write_file(bare / "cli/src/jiv/setup/assets/opencode/jivane.js", "p");
  // An empty command file still yields a wrapper, the second of the two entries expected below.
  write_file(bare / "commands/go.md", "");
  // The vector still holds the warning from the first tree.
  warnings.clear();
  auto few = build_entries(bare, true, &warnings);
  ASSERT_TRUE(few);
  EXPECT_EQ(few->size(), 2u);
  EXPECT_EQ(warnings, std::vector<std::string>{"opencode install: no .opencode/jiv-orchestrator.md in the source tree; "
                                               "the jiv primary agent is not written"});

  // A directory named like an agent fails the build; so does a missing plugin file.
  fs::create_directories(bare / "agents/dir.md");
  auto failed = build_entries(bare, true, &warnings);
  ASSERT_FALSE(failed);
  // The path is pinned but the system's reason after it is not.
  EXPECT_EQ(failed.error().rfind("opencode install: " + (bare / "agents/dir.md").string() + ": ", 0), 0u);
  auto none = build_entries(tree() / "nothing", false, &warnings);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "opencode install: " + (tree() / "nothing/cli/src/jiv/setup/assets/opencode/jivane.js").string() +
                              ": No such file or directory");
}

}  // namespace
}  // namespace jiv::opencode_install
