/*
 * Exercises the functions that read and locate an install's inputs: frontmatter, plugin version,
 * manifest, program path, contract label, source tree and file walk. The tests build real files
 * below tree() and steer lookups through scoped environment variables, so each result depends on
 * the files and variables set up before the call. Several tests go on to change that state and
 * call again, which makes the order of their steps part of what they check. Tables of cases pass
 * the input as the failure message.
 */
#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "drivers/opencode/opencode_serve.h"
#include "install/opencode_install/opencode_install.h"
#include "install/opencode_install/testing/opencode_home.h"

namespace fs = std::filesystem;

namespace jiv::opencode_install {
namespace {

using jiv::testing::EnvScope;
using jiv::testing::tree;
using jiv::testing::write_file;

TEST(OpencodeSource, FrontmatterDescription) {
  struct Case {
    std::string text;
    std::optional<std::string> value;
  };
  // The cases cover CRLF endings, a skipped empty value, mismatched quotes that stay, and an inner
  // escape that is kept as written. The bare "---" passes the length check but has no closing
  // marker after position 3.
  const Case cases[] = {
      {"---\ndescription: plain words\n---\nbody", "plain words"},
      {"---\r\ndescription: \"quoted\"\r\n---\r\n", "quoted"},
      {"---\ndescription: ''\ndescription: second\n---\n", "second"},
      {"---\ndescription: \"mixed'\n---\n", "\"mixed'"},
      {"---\ndescription: x\n---\n", "x"},
      {"---\n  description  :   padded  \n---\n", "padded"},
      {"---\nname: a\nno colon line\n---\n", std::nullopt},
      {"---\ndescription: never closed\n", std::nullopt},
      {"description: no block\n", std::nullopt},
      {"---", std::nullopt},
      {"---\ndescription: \"a \\\" b\"\n---", "a \\\" b"},
  };
  for (const auto& c : cases) EXPECT_EQ(frontmatter_value(c.text), c.value) << c.text;
}

TEST(OpencodeSource, PluginVersionAndTheTreeTest) {
  const fs::path root = tree() / "tree";
  // Nothing has been written yet, so this is the missing-file path; the table below covers files
  // that exist. An empty version string is a valid answer there and does not become "unknown".
  EXPECT_EQ(plugin_version(root), "unknown");
  struct Case {
    std::string plugin_json, version;
  };
  const Case cases[] = {{"{\"version\": \"2.0.1\"}", "2.0.1"},
                        {"{\"version\": \"\"}", ""},
                        {"{\"version\": 3}", "unknown"},
                        {"{\"name\": \"jiv\"}", "unknown"},
                        {"not json", "unknown"}};
  for (const auto& c : cases) {
    write_file(root / ".claude-plugin/plugin.json", c.plugin_json);
    EXPECT_EQ(plugin_version(root), c.version) << c.plugin_json;
  }
  // plugin.json exists here but holds "not json" from the last case. The tree fails only because
  // the plugin source is absent, and it passes once that is written: presence counts, not content.
  EXPECT_FALSE(is_jivane_tree(root));
  write_file(root / "cli/src/jiv/setup/assets/opencode/jivane.js", "x");
  EXPECT_TRUE(is_jivane_tree(root));
  fs::create_symlink(root, tree() / "linked");
  EXPECT_TRUE(is_jivane_tree(tree() / "linked"));
}

TEST(OpencodeSource, ManifestReadsAndItsPlace) {
  testing::OpencodeHome home(tree());
  const fs::path cfg = home.config();
  fs::create_directories(cfg);
  EXPECT_FALSE(read_manifest(cfg));
  const fs::path mpath = manifest_path(cfg);
  EXPECT_EQ(mpath.parent_path(), tree() / "state");
  // Only the length is compared, which pins the 12 digits of the digest without fixing their
  // value.
  EXPECT_EQ(mpath.filename().string().size(), std::string("opencode-install-123456789012.json").size());
  // Two texts of one directory share the manifest; a link shares its target's.
  EXPECT_EQ(manifest_path(tree() / "config/../config"), mpath);
  fs::create_symlink(cfg, tree() / "cfg-link");
  EXPECT_EQ(manifest_path(tree() / "cfg-link"), mpath);
  // This directory does not exist, so its plain text is hashed; the next line checks that the
  // fallback gives the same name each time.
  EXPECT_NE(manifest_path(tree() / "nowhere"), mpath);
  EXPECT_EQ(manifest_path(tree() / "nowhere"), manifest_path(tree() / "nowhere"));

  struct Case {
    std::string text;
    bool reads;
    std::string contract;
  };
  const Case cases[] = {
      {"{\"version\": \"1\", \"files\": {\"a\": \"d\"}, \"extra\": 1}", true, ""},
      {"{\"version\": \"1\", \"files\": {}, \"opencode_contract\": \"2.x\"}", true, "2.x"},
      {"{\"version\": \"1\"}", false, ""},
      {"{\"version\": 1, \"files\": {}}", false, ""},
      {"{\"version\": \"1\", \"files\": {\"a\": 2}}", false, ""},
      {"{\"version\": \"1\", \"files\": []}", false, ""},
      {"[]", false, ""},
      {"{", false, ""},
  };
  // Each case overwrites the one manifest file, so cfg must keep mapping to mpath throughout the
  // loop.
  for (const auto& c : cases) {
    write_file(mpath, c.text);
    auto m = read_manifest(cfg);
    EXPECT_EQ(m.has_value(), c.reads) << c.text;
    if (m) {
      EXPECT_EQ(m->opencode_contract, c.contract);
    }
  }
  // The skill is given first but the plugin comes first in the text, since files are written in
  // key order. The expected string also pins the indent and the final newline.
  Manifest m{"1.3.0", {{"skills/b/SKILL.md", "bb"}, {"plugins/jivane.js", "aa"}}, "1.x"};
  EXPECT_EQ(manifest_text(m),
            "{\n  \"version\": \"1.3.0\",\n  \"files\": {\n    \"plugins/jivane.js\": \"aa\",\n    \"skills/b/SKILL.md\": "
            "\"bb\"\n  },\n  \"opencode_contract\": \"1.x\"\n}\n");
}

TEST(OpencodeSource, TheProgramToRun) {
  const fs::path home = tree() / "binhome";
  // The empty override must act as unset, or the result would be an empty program name.
  EnvScope env({{"HOME", home.string()}, {"JIV_OPENCODE_BIN", ""}});
  EXPECT_EQ(opencode_bin(), "opencode");
  write_file(home / ".opencode/bin/opencode", "#!/bin/sh\n");
  EXPECT_EQ(opencode_bin(), (home / ".opencode/bin/opencode").string());
  EnvScope named("JIV_OPENCODE_BIN", "/opt/oc");
  EXPECT_EQ(opencode_bin(), "/opt/oc");
  // The later scope hides both earlier settings. The file under the old home still exists, but
  // without HOME it must no longer be picked.
  EnvScope unset({{"HOME", std::nullopt}, {"JIV_OPENCODE_BIN", std::nullopt}});
  EXPECT_EQ(opencode_bin(), "opencode");
}

TEST(OpencodeSource, ContractLabelFromTheVersion) {
  testing::OpencodeHome home(tree());
  struct Case {
    std::optional<std::string> output;  // none: the program is missing
    std::string label;
  };
  // Only a full three-part version starting with 2 is labelled 2.x among the outputs here; "2.1"
  // and empty output fall to 1.x. A missing program is labelled 2.x, and has no version.
  const Case cases[] = {{"2.0.0-beta.1", "2.x"}, {"opencode 2.3.1", "2.x"}, {"1.4.9", "1.x"},
                        {"2.1", "1.x"},          {"", "1.x"},               {std::nullopt, "2.x"}};
  for (const auto& c : cases) {
    EnvScope v("FAKE_OPENCODE_VERSION", c.output.value_or(""));
    const std::string program = c.output ? jiv::testing::fake_bin("opencode").string() : (tree() / "no-such").string();
    auto k = opencode_serve::classify_contract(program);
    EXPECT_EQ(k.v2 ? "2.x" : "1.x", c.label) << c.output.value_or("(missing)");
    // Empty output still counts as a version being present. installed_status relies on this
    // difference to report binary_missing.
    EXPECT_EQ(k.version.has_value(), c.output.has_value());
  }
}

TEST(OpencodeSource, ResolveListsWhatItLookedAt) {
  testing::OpencodeHome home(tree());
  fs::create_directories(tree() / "plain");
  {
    // Nothing is created at "half", so the configured root is rejected and the search goes on. The
    // scope ends with the block, which brings back the root that home set up for the last check.
    EnvScope e("JIV_REPO_ROOT", (tree() / "half").string());
    auto r = resolve_source(tree() / "plain");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "opencode install: no jivane tree to install from (looked at " + (tree() / "half").string() +
                             " (incomplete), " + (tree() / "state/plugin-stage/jiv").string() + ", " +
                             (tree() / "plain").string() +
                             "); run `jiv config setup` first, or point JIV_REPO_ROOT at a jivane checkout");
    // source_version starts from the process's working directory, not from "plain", so this holds
    // only while that directory leads to no jivane tree.
    EXPECT_FALSE(source_version());
    testing::make_jivane_tree(tree() / "state/plugin-stage/jiv", "9.9.9");
    auto staged = resolve_source(tree() / "plain");
    ASSERT_TRUE(staged);
    EXPECT_EQ(*staged, tree() / "state/plugin-stage/jiv");
  }
  // The staged tree still exists, so getting home.src() shows that the configured root is tried
  // before it.
  auto first = resolve_source(tree() / "plain");
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, home.src());
}

TEST(OpencodeSource, WalkNestedThroughLinksAndPastCycles) {
  const fs::path skill = tree() / "skill";
  write_file(skill / "SKILL.md", "s");
  write_file(skill / ".hidden", "h");
  write_file(skill / "a/b/c.txt", "c");
  write_file(tree() / "elsewhere/x.md", "x");
  fs::create_symlink(tree() / "elsewhere", skill / "linked");
  fs::create_symlink(skill, skill / "a/loop");  // back to an ancestor
  // The old value must be replaced by the file's "s", which shows that the walk overwrites keys
  // already in the map.
  std::map<std::string, std::string> out{{"skills/s/SKILL.md", "old"}};
  ASSERT_TRUE(walk_files(skill, "skills/s", out));
  std::vector<std::string> keys;
  for (const auto& [k, v] : out) keys.push_back(k + "=" + v);
  // The linked file appears under the link's name, not its target's, and the loop adds neither a
  // key nor an error.
  EXPECT_EQ(keys, (std::vector<std::string>{"skills/s/.hidden=h", "skills/s/SKILL.md=s", "skills/s/a/b/c.txt=c",
                                            "skills/s/linked/x.md=x"}));
  auto missing = walk_files(tree() / "no-dir", "p", out);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "opencode install: No such file or directory");
}

}  // namespace
}  // namespace jiv::opencode_install
