/*
 * Follows a plugin array through its whole handling: a spec is classified, a text is audited into
 * byte spans, and those spans are cut from the file on disk, leaving a shell line that brings the
 * old bytes back. The pure text functions run over tables of strings, while file discovery, the
 * model mapping and the removal work on files in a scratch tree. Spans are offsets into the
 * audited text, so disable() needs the file to hold the same bytes as at the audit. One test
 * breaks that rule on purpose to see the edit refused.
 */
#include "install/opencode_config/opencode_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/testkit/test_env.h"

namespace fs = std::filesystem;

namespace jiv::opencode_config {
namespace {

using jiv::testing::EnvScope;
using jiv::testing::read_file;
using jiv::testing::tree;
using jiv::testing::write_file;

// Joins entry and kind into one string, such as "jiv|stranger spec", so a single vector comparison
// checks both along with the order and the count.
std::vector<std::string> entries_of(const std::vector<Finding>& fs) {
  std::vector<std::string> out;
  for (const auto& f : fs) out.push_back(f.entry + "|" + std::string(kind_text(f.kind)));
  return out;
}

TEST(OpencodeConfigSpec, ClassifiesByNameAndPrefix) {
  struct Case {
    std::string spec;
    std::optional<FindingKind> kind;
  };
  const Case cases[] = {
      {"oh-my-opencode@3.1.0", FindingKind::OhMyOpenagent},
      {"oh-my-openagent", FindingKind::OhMyOpenagent},
      {"@scope/jivane@1.2.3", FindingKind::StrangerSpec},
      {"jiv", FindingKind::StrangerSpec},
      {"file:///home/u/.config/opencode/plugins/jivane.js", std::nullopt},
      {"file:/opt/oh-my-openagent/dist/index.js", FindingKind::OhMyOpenagent},
      {"file:/x/jiv", std::nullopt},
      {"Jivane", std::nullopt},
      {"other-plugin@1", std::nullopt},
      {"@scope/", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_spec(c.spec), c.kind) << c.spec;
}

TEST(OpencodeConfigStrip, CommentsGoStringsStay) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"{\"a\": 1 // note\n}", "{\"a\": 1 \n}"},
      {"[1, /* a\nb */ 2]", "[1, \n 2]"},
      {"\"http://x/*y*/\" // tail", "\"http://x/*y*/\" "},
      {"\"a\\\"//b\"", "\"a\\\"//b\""},
      {"1 /* open", "1 "},
      {"a / b ü", "a / b ü"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_comments(c.in), c.out) << c.in;
}

TEST(OpencodeConfigAudit, FindsFlaggedElementsWithTheirSpans) {
  const PluginConfigFile file{"/cfg/opencode.jsonc", false};
  const std::string text =
      "{\n  \"plugin\": [\"oh-my-opencode@3.0.1\", \"@acme/jivane@2\", \"file:///c/plugins/jivane.js\", \"other\"]\n}\n";
  auto found = audit_text(text, file);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(entries_of(found), (std::vector<std::string>{"oh-my-opencode@3.0.1|oh-my-openagent", "@acme/jivane@2|stranger spec"}));
  EXPECT_EQ(text.substr(found[0].start, found[0].end - found[0].start), "\"oh-my-opencode@3.0.1\"");
  // A span begins right after the preceding bracket or comma, so this one includes the space
  // before the quote. The first element shows no such space because its quote directly follows the
  // bracket.
  EXPECT_EQ(text.substr(found[1].start, found[1].end - found[1].start), " \"@acme/jivane@2\"");
  // The end is exclusive and stops before the comma. Removing an element therefore has to deal
  // with the separating comma as well, which the EachSpanShape cases pin down.
  EXPECT_EQ(text[found[1].end], ',');

  // An object element starts at its brace; comments do not change what is found.
  const std::string objects =
      "{ \"plugins\" /* c */ : [ // lead\n  {\"package\": \"oh-my-openagent\", \"x\": [1]} /* mid */,\n"
      "  \"jiv\" // tail\n  ] }";
  // The entry of an object element is its "package" value. The inner array [1] must not be taken
  // for the end of the plugin array, or "jiv" after it would be missed.
  auto obj = audit_text(objects, file);
  ASSERT_EQ(obj.size(), 2u);
  EXPECT_EQ(obj[0].entry, "oh-my-openagent");
  EXPECT_EQ(objects[obj[0].start], '{');
  EXPECT_EQ(obj[1].entry, "jiv");
}

// The key must be at the top level and hold an array, and that array must be well formed up to its
// closing bracket. With an unclosed array, a wrong closer or a missing comma, even a "jiv" already
// read gives no finding. Elements that are neither strings nor objects with a string "package" are
// passed over.
TEST(OpencodeConfigAudit, ShapesThatGiveNothing) {
  const PluginConfigFile file{"/cfg/opencode.json", false};
  const char* texts[] = {
      "{\"nested\": {\"plugin\": [\"jiv\"]}}",
      "{\"plugin\": \"jiv\"}",
      "{\"plugin\": [\"jiv\"",
      "{\"plugin\": [\"jiv\"}}",
      "{\"plugin\": [\"jiv\" \"x\"]}",
      "{\"plugin\": [42, {\"package\": 7}]}",
      "not json at all",
  };
  for (const char* t : texts) EXPECT_TRUE(audit_text(t, file).empty()) << t;
  // Only the first plugin array of a file is read.
  auto first = audit_text("{\"plugin\": [\"x\"], \"plugins\": [\"jiv\"]}", file);
  EXPECT_TRUE(first.empty());
}

// OPENCODE_CONFIG_DIR names the same directory as the first argument, so its files come up twice
// and must be listed once. The link in repo/sub leads to cfg/tui.json, which was already listed as
// global, so it adds no project entry.
TEST(OpencodeConfigFiles, OrderFlagsAndTheWalkStop) {
  const fs::path cfg = tree() / "cfg", home = tree() / "home", repo = tree() / "repo";
  EnvScope env({{"HOME", home.string()},
                {"OPENCODE_CONFIG", (tree() / "explicit.json").string()},
                {"OPENCODE_CONFIG_DIR", cfg.string()}});
  write_file(cfg / "opencode.jsonc", "{}");
  write_file(cfg / "tui.json", "{}");
  write_file(tree() / "explicit.json", "{}");
  write_file(home / ".opencode/opencode.json", "{}");
  write_file(tree() / "opencode.json", "{}");  // above the repository: never reached
  fs::create_directories(repo / ".git");
  write_file(repo / "opencode.json", "{}");
  write_file(repo / "sub/.opencode/opencode.jsonc", "{}");
  fs::create_symlink(cfg / "tui.json", repo / "sub/opencode.json");  // the global file again
  // The walk begins in sub and still reads the directory that holds .git, which is why
  // repo/opencode.json is included, after the deeper file, while the one above repo is not.
  auto files = plugin_config_files(cfg, repo / "sub");
  std::vector<std::string> got;
  for (const auto& f : files) got.push_back(f.path.lexically_relative(tree()).string() + (f.project ? " P" : " G"));
  EXPECT_EQ(got, (std::vector<std::string>{"cfg/opencode.jsonc G", "cfg/tui.json G", "explicit.json G",
                                           "home/.opencode/opencode.json G", "repo/sub/.opencode/opencode.jsonc P",
                                           "repo/opencode.json P"}));
}

TEST(OpencodeConfigFiles, AuditReadsEveryFileAndSkipsUnreadable) {
  const fs::path cfg = tree() / "cfg2";
  // The two OpenCode variables are given no value here, so the expected findings depend only on
  // the directories built below.
  EnvScope env({{"HOME", (tree() / "h2").string()}, {"OPENCODE_CONFIG", std::nullopt}, {"OPENCODE_CONFIG_DIR", std::nullopt}});
  write_file(cfg / "config.json", "{\"plugin\": [\"jivane\"]}");
  // A lone 0xff byte is not valid UTF-8. This file adds no finding and must not stop the project
  // file after it from being audited.
  write_file(cfg / "opencode.json", "{\"plugin\": [\"\xff\"]}");
  fs::create_directories(tree() / "proj2/.git");
  write_file(tree() / "proj2/opencode.json", "{\"plugin\": [\"oh-my-opencode\"]}");
  auto found = audit(cfg, tree() / "proj2");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_FALSE(found[0].project);
  EXPECT_EQ(found[0].entry, "jivane");
  EXPECT_TRUE(found[1].project);
}

TEST(OpencodeConfigOmo, ModelsAndTheSuggestedBlock) {
  const fs::path home = tree() / "omohome", cfg = tree() / "omocfg";
  EnvScope env("HOME", home.string());
  // Nothing exists under this home yet: a missing settings file gives no value at all, which
  // differs from the empty list checked near the end of the test.
  EXPECT_FALSE(omo_agent_models());
  EXPECT_TRUE(omo_config_paths(cfg).empty());
  write_file(home / ".omo/omo.jsonc",
             "// settings\n{\"[opencode]\": {\"agents\": {\"sisyphus\": {\"model\": \"a/one\"}, \"librarian\": "
             "{\"model\": \"b/two\"}, \"mine\": {\"model\": \"c/three\"}, \"bare\": {}, \"oracle\": {\"model\": 4}}}}");
  write_file(cfg / "oh-my-opencode.json", "{}");
  EXPECT_EQ(omo_config_paths(cfg), (std::vector<fs::path>{home / ".omo/omo.jsonc", cfg / "oh-my-opencode.json"}));
  auto models = omo_agent_models();
  ASSERT_TRUE(models);
  auto block = suggested_agent_block(*models);
  EXPECT_EQ(block.block,
            "{\n  \"jiv\": {\n    \"model\": \"a/one\"\n  },\n  \"jiv:scout\": {\n    \"model\": \"b/two\"\n  }\n}");
  // Only "mine" is reported, because it has a model but no counterpart. "bare" has no model and
  // the model of "oracle" is a number, so neither yields a pair, and neither appears in the block
  // or in this list.
  EXPECT_EQ(block.not_carried, std::vector<std::string>{"mine"});

  // Both outside agents map to jiv:architect. The block holds one model for it, here the one from
  // oracle, and prometheus is not reported as left behind because it does have a counterpart.
  auto both = suggested_agent_block({{"prometheus", "p/1"}, {"oracle", "o/1"}});
  EXPECT_EQ(both.block, "{\n  \"jiv:architect\": {\n    \"model\": \"o/1\"\n  }\n}");
  EXPECT_TRUE(both.not_carried.empty());
  EXPECT_EQ(suggested_agent_block({}).block, "{}");

  write_file(home / ".omo/omo.jsonc", "{\"[opencode]\": {\"agents\": {\"x\": {}}}}");
  // An agents object without usable models gives an empty list, whereas an agents value that is an
  // array, as below, gives no value.
  ASSERT_TRUE(omo_agent_models());
  EXPECT_TRUE(omo_agent_models()->empty());
  write_file(home / ".omo/omo.jsonc", "{\"[opencode]\": {\"agents\": []}}");
  EXPECT_FALSE(omo_agent_models());
}

// Disables every flagged element of `text` in a scratch file and returns what the file then holds.
std::string disabled(const std::string& name, const std::string& text, DisableOutcome* outcome = nullptr) {
  const fs::path file = tree() / "disable" / name;
  write_file(file, text);
  auto found = audit_text(text, {file, false});
  std::vector<const Finding*> refs;
  for (const auto& f : found) refs.push_back(&f);
  auto out = disable(refs);
  if (outcome) *outcome = out;
  return read_file(file);
}

// Each result must keep valid commas. Removing the first element takes the comma after it, and
// removing the last takes the comma before it plus the whitespace up to the bracket. Two flagged
// neighbours between "keep" and "last" leave one comma behind. A comment ahead of the element goes
// with it, but one after its comma belongs to the next element and stays.
TEST(OpencodeConfigDisable, EachSpanShape) {
  struct Case {
    std::string before, after;
  };
  const Case cases[] = {
      {"{\"plugin\": [\"jiv\"]}", "{\"plugin\": []}"},
      {"{\"plugin\": [\"jiv\", \"keep\"]}", "{\"plugin\": [ \"keep\"]}"},
      {"{\"plugin\": [\"keep\", \"jiv\"]}", "{\"plugin\": [\"keep\"]}"},
      {"{\n  \"plugin\": [\n    \"keep\",\n    \"jiv\"\n  ]\n}\n", "{\n  \"plugin\": [\n    \"keep\"]\n}\n"},
      {"{\"plugin\": [\"keep\", \"jiv\", \"oh-my-opencode\", \"last\"]}", "{\"plugin\": [\"keep\", \"last\"]}"},
      {"{\"plugin\": [\n  // mine\n  \"jiv\",\n  \"keep\"\n]}", "{\"plugin\": [\n  \"keep\"\n]}"},
      {"{\"plugin\": [\"jiv\", // mine\n \"keep\"]}", "{\"plugin\": [ // mine\n \"keep\"]}"},
  };
  int n = 0;
  for (const auto& c : cases) {
    DisableOutcome out;
    EXPECT_EQ(disabled("case" + std::to_string(n++) + ".jsonc", c.before, &out), c.after) << c.before;
    EXPECT_TRUE(out.problems.empty());
    // The undo line is per file, not per element: the case with two flagged neighbours also
    // expects one.
    EXPECT_EQ(out.undo.size(), 1u);
  }
}

TEST(OpencodeConfigDisable, RefusalsLeaveTheFileAlone) {
  DisableOutcome out;
  // The audit accepts this text because the plugin array itself is well formed. The trailing
  // commas further on make the edited text fail to parse as a whole, so nothing is written.
  const std::string trailing = "{\"plugin\": [\"jiv\", \"keep\"], \"x\": [1,],}";
  EXPECT_EQ(disabled("trailing.jsonc", trailing, &out), trailing);
  EXPECT_EQ(out.problems,
            std::vector<std::string>{(tree() / "disable/trailing.jsonc").string() + ": the edit no longer parses; the file is unchanged"});

  // Changed since the audit: the span no longer fits.
  const fs::path file = tree() / "disable/changed.json";
  const std::string text = "{\"plugin\": [\"keep\", \"jiv\"]}";
  write_file(file, text);
  auto found = audit_text(text, {file, false});
  write_file(file, "{}");
  // The span was measured in the longer text and lies beyond the two bytes now in the file, so the
  // edit is refused before anything is cut.
  auto changed = disable({&found[0]});
  EXPECT_EQ(changed.problems, std::vector<std::string>{file.string() + ": the file changed since the audit; re-run the install"});
  EXPECT_EQ(read_file(file), "{}");

  // Project findings never reach the file; an unreadable first file lets the second be edited.
  const fs::path second = tree() / "disable/z-second.json";
  write_file(second, text);
  auto f2 = audit_text(text, {second, false});
  Finding gone{tree() / "disable/a-gone.json", "jiv", 0, 1, FindingKind::StrangerSpec, false};
  // Its span 0 to 1 covers the opening brace, so acting on it would ruin the file. The project
  // flag alone has to keep it out, and it is dropped without a problem line.
  Finding project{second, "jiv", 0, 1, FindingKind::StrangerSpec, true};
  auto two = disable({&gone, &project, &f2[0]});
  EXPECT_EQ(two.problems, std::vector<std::string>{gone.file.string() + ": unreadable"});
  ASSERT_EQ(two.undo.size(), 1u);
  EXPECT_EQ(read_file(second), "{\"plugin\": [\"keep\"]}");
}

TEST(OpencodeConfigDisable, UndoRestoresByteForByteAndKeepsTheMode) {
  // The apostrophe in the directory name tests the shell quoting of the undo line: inside single
  // quotes it must be written as '\''.
  const fs::path dir = tree() / "it's here";
  const fs::path file = dir / "opencode.jsonc";
  const std::string text = "{\n  // keep me\n  \"plugin\": [\"oh-my-openagent@1\", \"mine\"]\n}\n";
  write_file(file, text);
  ::chmod(file.c_str(), 0640);
  auto found = audit_text(text, {file, false});
  ASSERT_EQ(found.size(), 1u);
  auto out = disable({&found[0]});
  ASSERT_EQ(out.undo.size(), 1u);
  EXPECT_EQ(jiv::testing::mode_of(file), 0640u);
  EXPECT_EQ(read_file(file), "{\n  // keep me\n  \"plugin\": [ \"mine\"]\n}\n");
  // Calling rfind with position 0 tests for a prefix. The rest of the backup name is left open.
  EXPECT_EQ(out.undo[0].rfind("undo: cp '" + (tree() / "it'\\''s here/opencode.jsonc.jiv-backup-").string(), 0), 0u)
      << out.undo[0];
  // Dropping the six characters of "undo: " leaves a command the shell can run as it stands.
  auto r = jiv::testing::run({"/bin/sh", "-c", out.undo[0].substr(6)});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(read_file(file), text);
  // A file reached through a link is edited where it lies; the link stays a link.
  const fs::path real = tree() / "dotfiles/opencode.json";
  write_file(real, "{\"plugin\": [\"jiv\"]}");
  fs::create_symlink(real, tree() / "linked.json");
  // The bytes come from the real file but the finding names the link, so disable() has to follow
  // the link instead of replacing it with a regular file.
  auto linked = audit_text(read_file(real), {tree() / "linked.json", false});
  ASSERT_EQ(linked.size(), 1u);
  EXPECT_EQ(disable({&linked[0]}).undo.size(), 1u);
  EXPECT_TRUE(fs::is_symlink(tree() / "linked.json"));
  EXPECT_EQ(read_file(real), "{\"plugin\": []}");

  // No temporary is left beside the file.
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    (void)e;
    ++entries;
  }
  // The two entries are the configuration file and its backup, which remains because the undo
  // copies it and does not move it.
  EXPECT_EQ(entries, 2u);
}

}  // namespace
}  // namespace jiv::opencode_config
