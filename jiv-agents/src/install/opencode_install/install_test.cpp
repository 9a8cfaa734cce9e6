/*
 * Runs install and uninstall against a scratch source tree and configuration directory and checks
 * receipts, manifest and files on disk together. Most tests install once, then change the source,
 * the installed files or the manifest by hand, and run again to see who wins. The manifest
 * decides: a file it does not list is foreign, and a listed one is compared by digest. Several
 * tests enter an outside file in the manifest with its true digest, to show that a matching digest
 * alone does not permit removal.
 */
#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "install/opencode_install/internal/files.h"
#include "install/opencode_install/opencode_install.h"
#include "install/opencode_install/testing/opencode_home.h"

namespace fs = std::filesystem;

namespace jiv::opencode_install {
namespace {

using jiv::testing::EnvScope;
using jiv::testing::read_file;
using jiv::testing::tree;
using jiv::testing::write_file;

// Sorted so that a comparison does not depend on the order in which the directory is walked.
std::vector<std::string> relative_files(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& p : jiv::testing::files_under(root)) out.push_back(p.lexically_relative(root).string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(OpencodeConfigDir, EachSource) {
  testing::OpencodeHome home(tree(), false);
  struct Case {
    std::map<std::string, std::optional<std::string>> env;
    fs::path dir;
    std::string source;
  };
  // Rows follow the order of precedence. An empty OPENCODE_CONFIG_DIR counts as not set, and a
  // reported path keeps its space. A report without a config line, a failing exit and a missing
  // binary all end in the fallback, which is XDG_CONFIG_HOME, then the home directory, and
  // "/.config/opencode" when HOME gives nothing.
  const Case cases[] = {
      {{{"OPENCODE_CONFIG_DIR", "/env/dir"}}, "/env/dir", "env"},
      {{{"OPENCODE_CONFIG_DIR", ""}, {"FAKE_OPENCODE_CONFIG_DIR", "/reported dir"}}, "/reported dir", "debug paths"},
      {{{"FAKE_OPENCODE_CONFIG_DIR", "/later"}, {"FAKE_OPENCODE_PATHS_VARIANT", "blanks"}}, "/later", "debug paths"},
      {{{"FAKE_OPENCODE_CONFIG_DIR", "/later"}, {"FAKE_OPENCODE_PATHS_VARIANT", "bare"}}, "/later", "debug paths"},
      {{{"FAKE_OPENCODE_PATHS_VARIANT", "none"}}, tree() / "xdg/opencode", "fallback"},
      {{{"FAKE_OPENCODE_EXIT", "1"}, {"XDG_CONFIG_HOME", ""}}, tree() / "home/.config/opencode", "fallback"},
      {{{"JIV_OPENCODE_BIN", (tree() / "missing").string()}, {"XDG_CONFIG_HOME", std::nullopt}, {"HOME", std::nullopt}},
       "/.config/opencode", "fallback"},
  };
  for (const auto& c : cases) {
    // Has to end with each pass: were the first row's OPENCODE_CONFIG_DIR still set, it would win
    // in the third row as well.
    EnvScope env(c.env);
    auto got = config_dir_resolved();
    EXPECT_EQ(got.dir, c.dir);
    EXPECT_EQ(got.source, c.source);
  }
  // The stand-in's config line answers `debug paths` as logged.
  EXPECT_NE(read_file(tree() / "fake/calls.jsonl").find("[\"debug\",\"paths\"]"), std::string::npos);
}

TEST(OpencodeInstall, FirstAndSecondInstall) {
  testing::OpencodeHome home(tree());
  auto first = install(tree());
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->status, "installed");
  // Two agents, three command wrappers, the plugin and three skill files.
  EXPECT_EQ(first->written, 9u);
  EXPECT_EQ(first->skipped, 0u);
  EXPECT_EQ(first->removed, 0u);
  EXPECT_EQ(first->contract, "1.x");
  EXPECT_EQ(first->opencode_version, "1.14.60");
  EXPECT_EQ(first->config_dir_source, "env");
  const auto j = first->to_json();
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // Pins the order of the keys, not just their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"action", "status", "version", "config_dir", "written", "skipped", "kept",
                                            "removed", "manifest", "contract", "opencode_version", "opencode_bin",
                                            "config_dir_source", "replaced_legacy"}));
  EXPECT_EQ(relative_files(home.config()),
            (std::vector<std::string>{"agents/jiv.md", "agents/jiv:scout.md", "commands/jiv:plan.md",
                                      "commands/jiv:review.md", "commands/jiv:ship.md", "plugins/jivane.js",
                                      "skills/plan/SKILL.md", "skills/plan/refs/deep.md", "skills/ship/SKILL.md"}));
  auto m = read_manifest(home.config());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->version, "1.3.0");
  EXPECT_EQ(m->opencode_contract, "1.x");
  // Recomputed from the files on disk, so this ties the record to what was really written.
  for (const auto& [key, digest] : m->files)
    EXPECT_EQ(digest, internal::digest_hex(read_file(home.config() / key))) << key;
  const std::string manifest_bytes = read_file(manifest_path(home.config()));

  auto second = install(tree());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->written, 0u);
  EXPECT_EQ(second->skipped, 9u);
  // An install that changes nothing must reproduce the manifest byte for byte.
  EXPECT_EQ(read_file(manifest_path(home.config())), manifest_bytes);

  // An edit to an installed file survives while the source keeps that file, and is lost when the source changes it.
  write_file(home.config() / "commands/jiv:review.md", "my edit");
  ASSERT_TRUE(install(tree()));
  EXPECT_EQ(read_file(home.config() / "commands/jiv:review.md"), "my edit");
  // Now the source digest differs from the record and the key is owned, so the file is rewritten;
  // the other eight are skipped.
  write_file(home.src() / "commands/review.md", "---\ndescription: Changed\n---\n");
  auto third = install(tree());
  ASSERT_TRUE(third);
  EXPECT_EQ(third->written, 1u);
  EXPECT_NE(read_file(home.config() / "commands/jiv:review.md").find("Changed"), std::string::npos);
  // No temporary is left in the directory.
  for (const auto& f : relative_files(home.config())) EXPECT_EQ(f.find(".tmp."), std::string::npos) << f;
}

TEST(OpencodeInstall, ForeignAndLegacyPluginFiles) {
  testing::OpencodeHome home(tree());
  // Placed before the first install, so no manifest lists it, and its first line differs from the
  // plugin's.
  write_file(home.config() / "plugins/jivane.js", "// someone else's plugin\n");
  auto kept = install(tree());
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, "partial");
  EXPECT_EQ(kept->kept, std::vector<std::string>{"plugins/jivane.js"});
  // A kept file must not be recorded, or a later uninstall could treat it as owned.
  EXPECT_FALSE(read_manifest(home.config())->files.contains("plugins/jivane.js"));
  EXPECT_EQ(read_file(home.config() / "plugins/jivane.js"), "// someone else's plugin\n");

  // Same first line, other bytes: the legacy bridge, backed up and replaced.
  write_file(home.config() / "plugins/jivane.js", "// jivane opencode plugin\nold body\n");
  auto legacy = install(tree());
  ASSERT_TRUE(legacy);
  EXPECT_EQ(legacy->status, "installed");
  // The other eight files were recorded by the previous run and are skipped.
  EXPECT_EQ(legacy->written, 1u);
  ASSERT_EQ(legacy->replaced_legacy.size(), 1u);
  EXPECT_EQ(legacy->replaced_legacy[0].path, "plugins/jivane.js");
  EXPECT_EQ(legacy->replaced_legacy[0].backup.rfind("plugins/jivane.js.jiv-backup-", 0), 0u);
  // The time stamp varies, so its form is checked by length against a sample name.
  EXPECT_EQ(legacy->replaced_legacy[0].backup.size(), std::string("plugins/jivane.js.jiv-backup-20270101T000000Z").size());
  EXPECT_EQ(read_file(home.config() / legacy->replaced_legacy[0].backup), "// jivane opencode plugin\nold body\n");
  EXPECT_EQ(read_file(home.config() / "plugins/jivane.js"), read_file(home.src() / "cli/src/jiv/setup/assets/opencode/jivane.js"));

  // A foreign file that already holds the bytes is adopted.
  fs::remove(manifest_path(home.config()));
  auto adopted = install(tree());
  ASSERT_TRUE(adopted);
  EXPECT_EQ(adopted->written, 0u);
  EXPECT_EQ(adopted->skipped, 9u);
  EXPECT_EQ(read_manifest(home.config())->files.size(), 9u);
}

TEST(OpencodeInstall, StaleFilesAndDangerousKeys) {
  testing::OpencodeHome home(tree());
  // Installed first and then taken out of the source, so both become stale; one is also edited to
  // show the difference.
  write_file(home.src() / "skills/plan/refs/gone.md", "g");
  write_file(home.src() / "skills/plan/refs/edited.md", "e");
  ASSERT_TRUE(install(tree()));
  fs::remove(home.src() / "skills/plan/refs/gone.md");
  fs::remove(home.src() / "skills/plan/refs/edited.md");
  write_file(home.config() / "skills/plan/refs/edited.md", "user edit");
  // A hand-edited manifest naming places outside the directory, with their true digests.
  write_file(tree() / "outside.txt", "precious");
  auto m = *read_manifest(home.config());
  // Each key breaks safe_key in its own way: a ".." component, a leading slash, an empty component
  // and a "." component. The digest matches outside.txt, so only the key check stands between
  // install and that file.
  for (const std::string key : {"../outside.txt", "/abs/x", "skills//x", "skills/./y"})
    m.files[key] = internal::digest_hex("precious");
  write_file(manifest_path(home.config()), manifest_text(m));
  auto r = install(tree());
  ASSERT_TRUE(r);
  // Just gone.md, whose bytes still matched the record.
  EXPECT_EQ(r->removed, 1u);
  // Byte order again: "skills/./y" precedes "skills//x" because "." sorts before "/".
  EXPECT_EQ(r->kept, (std::vector<std::string>{"../outside.txt", "/abs/x", "skills/./y", "skills//x",
                                               "skills/plan/refs/edited.md"}));
  EXPECT_EQ(r->status, "partial");
  EXPECT_FALSE(fs::exists(home.config() / "skills/plan/refs/gone.md"));
  EXPECT_EQ(read_file(home.config() / "skills/plan/refs/edited.md"), "user edit");
  EXPECT_EQ(read_file(tree() / "outside.txt"), "precious");
  // Stale and unsafe keys leave the manifest even where their files were kept, which brings it
  // back to the nine current entries.
  EXPECT_EQ(read_manifest(home.config())->files.size(), 9u);
}

TEST(OpencodeInstall, FailuresComeBackAsMessages) {
  testing::OpencodeHome home(tree());
  // Points the source search at a path that does not exist, while the working directory passed
  // below holds no tree either.
  EnvScope e("JIV_REPO_ROOT", (tree() / "nowhere").string());
  fs::create_directories(tree() / "plain");
  auto r = install(tree() / "plain");
  ASSERT_FALSE(r);
  // Only the start is pinned, since the places looked at depend on the scratch path.
  EXPECT_EQ(r.error().rfind("opencode install: no jivane tree to install from (looked at ", 0), 0u);
  // The source is resolved before anything is written, so a failed lookup does not even create the
  // directory.
  EXPECT_FALSE(fs::exists(home.config()));
  auto u = uninstall();
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error(), "opencode uninstall: no manifest at " + manifest_path(home.config()).string() +
                           "; jivane installed nothing there, so nothing is removed");
}

TEST(OpencodeUninstall, RemovesOwnedKeepsEditedAndPrunes) {
  testing::OpencodeHome home(tree());
  // Never recorded, so uninstall must leave both the file and its directory.
  write_file(home.config() / "skills/mine/keep.md", "foreign");
  ASSERT_TRUE(install(tree()));
  write_file(home.config() / "agents/jiv.md", "edited by the user");
  // Deleted by hand beforehand; uninstall still counts it as removed.
  fs::remove(home.config() / "commands/jiv:ship.md");
  auto m = *read_manifest(home.config());
  write_file(tree() / "outside.txt", "precious");
  m.files["../outside.txt"] = internal::digest_hex("precious");
  write_file(manifest_path(home.config()), manifest_text(m));
  auto r = uninstall();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, "partial");
  // Nine installed files less the edited agent. The deleted ship wrapper is among the eight.
  EXPECT_EQ(r->removed, 8u);
  EXPECT_EQ(r->kept, (std::vector<std::string>{"../outside.txt", "agents/jiv.md"}));
  EXPECT_EQ(relative_files(home.config()), (std::vector<std::string>{"agents/jiv.md", "skills/mine/keep.md"}));
  // Its last file left it empty, so it was pruned, while skills itself stays because of
  // skills/mine.
  EXPECT_FALSE(fs::exists(home.config() / "skills/plan"));
  EXPECT_FALSE(fs::exists(home.config() / "commands"));
  EXPECT_TRUE(fs::is_directory(home.config()));
  EXPECT_EQ(read_file(tree() / "outside.txt"), "precious");
  EXPECT_FALSE(fs::exists(manifest_path(home.config())));
  const auto j = r->to_json();
  // The exact text also fixes the order of the keys.
  EXPECT_EQ(j.dump(), "{\"action\":\"uninstall\",\"status\":\"partial\",\"config_dir\":\"" + home.config().string() +
                          "\",\"removed\":8,\"kept\":[\"../outside.txt\",\"agents/jiv.md\"]}");
  // The whole directory emptied: it still stays.
  ASSERT_TRUE(install(tree()));
  // The install just above found agents/jiv.md without a record and with other bytes, so it kept
  // it as foreign. Once it is deleted, the next install writes and owns it, and nothing foreign is
  // left.
  fs::remove_all(home.config() / "skills/mine");
  fs::remove(home.config() / "agents/jiv.md");
  ASSERT_TRUE(install(tree()));
  auto all = uninstall();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->status, "uninstalled");
  EXPECT_TRUE(fs::is_directory(home.config()));
  // Pruning stops at the configuration directory itself, even when it is empty.
  EXPECT_TRUE(fs::is_empty(home.config()));
}

}  // namespace
}  // namespace jiv::opencode_install
