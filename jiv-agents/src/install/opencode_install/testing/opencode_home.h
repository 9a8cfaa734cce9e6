#pragma once
// A jivane source tree and an OpenCode home for the install tests, made under
// the test's own tree, with the environment pointed at them and at the
// opencode stand-in.
#include <filesystem>
#include <string>

#include "base/testkit/test_env.h"

namespace jiv::opencode_install::testing {

/// A jivane tree at `root`: plugin version `version`, the OpenCode plugin file, two
/// skills (one with a nested file), one command, one agent and the orchestrator.
inline void make_jivane_tree(const std::filesystem::path& root, const std::string& version = "1.3.0") {
  using jiv::testing::write_file;
  write_file(root / ".claude-plugin/plugin.json", "{\"name\": \"jiv\", \"version\": \"" + version + "\"}");
  write_file(root / "cli/src/jiv/setup/assets/opencode/jivane.js", "// jivane opencode plugin\nexport default {};\n");
  write_file(root / "skills/plan/SKILL.md", "---\ndescription: \"Plan the work\"\n---\nbody\n");
  write_file(root / "skills/plan/refs/deep.md", "nested\n");
  write_file(root / "skills/ship/SKILL.md", "no front matter\n");
  write_file(root / "commands/review.md", "---\ndescription: Review a branch\n---\n");
  write_file(root / "agents/scout.md", "---\ndescription: Finds things\nmodel: anthropic/sonnet\ntools: [Read, Grep]\n---\nLook.\n");
  write_file(root / ".opencode/jiv-orchestrator.md", "\n\nYou orchestrate.\n");
}

/// The variables every install test sets: a private HOME, the configuration
/// directory (or none), the plugin state root, the agents home, the source tree
/// and the opencode stand-in with its log directory.
class OpencodeHome {
 public:
  explicit OpencodeHome(const std::filesystem::path& base, bool env_config_dir = true)
      : base_(base),
        env_({{"HOME", (base / "home").string()},
              {"XDG_CONFIG_HOME", (base / "xdg").string()},
              {"OPENCODE_CONFIG_DIR", env_config_dir ? std::optional<std::string>((base / "config").string()) : std::nullopt},
              {"OPENCODE_CONFIG", std::nullopt},
              {"JIV_RECLAIM_STATE_ROOT", (base / "state").string()},
              {"JIV_AGENTS_HOME", (base / "agents").string()},
              {"JIV_HOME", std::nullopt},
              {"CLAUDE_PLUGIN_ROOT", std::nullopt},
              {"CODEX_PLUGIN_ROOT", std::nullopt},
              {"JIV_REPO_ROOT", (base / "src").string()},
              {"JIV_OPENCODE_BIN", jiv::testing::fake_bin("opencode").string()},
              {"JIV_FAKE_DIR", (base / "fake").string()},
              {"FAKE_OPENCODE_VERSION", "1.14.60"},
              {"FAKE_OPENCODE_EXIT", std::nullopt},
              {"FAKE_OPENCODE_CONFIG_DIR", std::nullopt},
              {"FAKE_OPENCODE_PATHS_VARIANT", std::nullopt},
              // The install's reclaim step sweeps only places inside the test's tree.
              {"JIV_RECLAIM_TEMP_ROOT", (base / "tmp").string()},
              {"XDG_CACHE_HOME", (base / "cache").string()},
              {"CODEX_HOME", (base / "codex").string()},
              {"CLAUDE_CONFIG_DIR", (base / "claude").string()},
              {"PATH", jiv::testing::fake_bin("opencode").parent_path().string() + ":/usr/bin:/bin"}}) {
    make_jivane_tree(base / "src");
    // The audit walks up from the working directory: it starts in a checkout of the test's own.
    std::filesystem::create_directories(base / "work/.git");
    std::filesystem::create_directories(base / "tmp");
    std::filesystem::current_path(base / "work");
  }
  ~OpencodeHome() {
    std::error_code ec;
    std::filesystem::current_path(was_, ec);
  }
  OpencodeHome(const OpencodeHome&) = delete;
  OpencodeHome& operator=(const OpencodeHome&) = delete;
  std::filesystem::path config() const { return base_ / "config"; }
  std::filesystem::path src() const { return base_ / "src"; }
  std::filesystem::path fake() const { return base_ / "fake"; }
  /// The answer the stand-in prints for `debug config --pure` or `debug skill --pure`.
  void catalog(const std::string& which, const std::string& text) const {
    jiv::testing::write_file(fake() / "answers" / ("opencode-debug-" + which), text);
  }

 private:
  std::filesystem::path base_;
  std::filesystem::path was_ = std::filesystem::current_path();
  jiv::testing::EnvScope env_;
};

}  // namespace jiv::opencode_install::testing
