/*
 * Writes real TOML files into a temporary tree and checks what read_keys_config makes of them. A
 * test first builds a Repo, then keeps the scope from env_for in a local variable while it reads,
 * because the lookup takes its file paths from the environment. The cases go from no files,
 * through merging and bad files, to a file pinned by JIV_CONFIG.
 */
#include "mux/settings/keys_config.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::mux_config {
namespace {

namespace t = jiv::testing;
namespace fs = std::filesystem;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Creates the repository directory alone; neither config file exists until a test writes it, which
// is what the no-files case relies on.
struct Repo {
  fs::path root = t::tree() / "repo";
  fs::path global = t::tree() / "global" / "config.toml";
  Repo() { fs::create_directories(root / ".git"); }
  void project(const std::string& text) { t::write_file(root / ".jiv" / "config.toml", text); }
};

t::EnvScope env_for(const Repo& r, std::optional<std::string> pinned = std::nullopt) {
  return t::EnvScope({{"JIV_CONFIG", std::move(pinned)},
                      {"JIV_REPO_ROOT", std::nullopt},
                      {"JIV_NO_CANONICAL_CONFIG", std::nullopt},
                      {"JIV_GLOBAL_SETTINGS_PATH", r.global.string()}});
}

TEST(KeysConfig, NoFilesGiveNothing) {
  Repo r;
  auto env = env_for(r);
  const auto cfg = read_keys_config(r.root);
  EXPECT_FALSE(cfg.prefix);
  EXPECT_TRUE(cfg.rebinds.empty());
  EXPECT_TRUE(cfg.warnings.empty());
}

TEST(KeysConfig, ProjectRebindsWinActionByActionAndArriveSorted) {
  Repo r;
  auto env = env_for(r);
  t::write_file(r.global, "[mux.keys]\ndetach = \"X\"\nnew-tab = \"t\"\n");
  // Detach is folded to detach and replaces the global "X" with "Z", while new-tab survives from
  // the global file. The number 5 is no key text, so split-up gives a warning and no rebind.
  r.project("[mux]\nprefix = \"ctrl+a\"\nkeys = { Detach = \"Z\", split-up = 5 }\n");
  const auto cfg = read_keys_config(r.root);
  EXPECT_EQ(cfg.prefix, "ctrl+a");
  EXPECT_EQ(cfg.rebinds, (Pairs{{"detach", "Z"}, {"new-tab", "t"}}));
  EXPECT_EQ(cfg.warnings, std::vector<std::string>{"config.mux.keys.split-up: needs a quoted key, not 5"});
}

TEST(KeysConfig, UnreadableAndBadFilesWarnAndAreSkipped) {
  Repo r;
  auto env = env_for(r);
  fs::create_directories(r.global);  // a directory where the global file goes
  r.project("[mux.keys\nnew-tab = \"t\"\n");
  const auto cfg = read_keys_config(r.root);
  ASSERT_EQ(cfg.warnings.size(), 2u);
  // rfind with position 0 is a prefix test, so the system's reason in the brackets may vary.
  EXPECT_EQ(cfg.warnings[0].rfind("keys on defaults: cannot read " + r.global.string() + " (", 0), 0u) << cfg.warnings[0];
  EXPECT_EQ(cfg.warnings[1], "keys on defaults: bad TOML in " + (r.root / ".jiv" / "config.toml").string());
  EXPECT_TRUE(cfg.rebinds.empty());
}

TEST(KeysConfig, PinnedFileAloneWithItsExtensionChecked) {
  Repo r;
  const fs::path yaml = t::tree() / "keys.yaml", bare = t::tree() / "keys";
  t::write_file(yaml, "[mux]\nprefix = \"ctrl+x\"\n[mux.keys]\nfind = \"G\"\n");
  t::write_file(bare, "[mux.keys]\nfind = \"G\"\n");
  // Neither value of this project file may show up below, which proves that a pinned file replaces
  // the usual ones.
  r.project("[mux]\nprefix = \"ctrl+a\"\n[mux.keys]\ndetach = \"Z\"\n");
  {
    auto env = env_for(r, yaml.string());
    const auto cfg = read_keys_config(r.root);
    EXPECT_EQ(cfg.prefix, "ctrl+x");
    EXPECT_EQ(cfg.rebinds, (Pairs{{"find", "G"}}));
    // The .yaml extension earns a warning, yet the content is still read; a name without an
    // extension passes silently.
    EXPECT_EQ(cfg.warnings, std::vector<std::string>{"keys on defaults: $JIV_CONFIG not TOML (" + yaml.string() + ")"});
  }
  {
    auto env = env_for(r, bare.string());
    EXPECT_TRUE(read_keys_config(r.root).warnings.empty());
  }
}

}  // namespace
}  // namespace jiv::mux_config
