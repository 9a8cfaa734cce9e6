/*
 * Checks, with tables of cases run under a controlled environment, how a `state_dir` expands,
 * which root and warning a configuration yields, and where a state file is looked for. The
 * resolution tests call the uncached function, because the kept root would freeze the first case's
 * answer for all the others. Only the last test uses the kept root, and it changes just the
 * variables that are read on every call.
 */
#include "mux/wire/places.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::proto {
namespace {

namespace fs = std::filesystem;
using testing::EnvScope;

TEST(MuxPlaces, ConfiguredStateDirExpandsOnlyAbsoluteAndHomeForms) {
  EnvScope home("HOME", "/home/op");
  // An empty optional as the expected value means the text is refused. The "~//x/y" row guards the
  // slash stripping, without which HOME would be lost from the joined path.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/srv/state", "/srv/state"},
      {"  /srv/state  ", "/srv/state"},
      {"~", "/home/op"},
      {"~/", "/home/op"},
      {"~//x/y", "/home/op/x/y"},
      {"~op/x", std::nullopt},
      {"rel/dir", std::nullopt},
      {"", std::nullopt},
      {"$HOME/x", std::nullopt},
      {"/a/{project}", std::nullopt},
  };
  for (const auto& [in, want] : cases) {
    auto got = expand_state_dir(in);
    EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, want) << in;
  }
  // An empty HOME counts as no HOME, so a tilde form has nothing to expand to.
  EnvScope no_home("HOME", "");
  EXPECT_FALSE(expand_state_dir("~/x"));
}

TEST(MuxPlaces, ConfigurationsTheMuxCannotFollowLeaveOneWarning) {
  const fs::path dir = testing::tree() / "x";
  const fs::path cfg = dir / "config.toml";
  const std::string unexpandable_tail =
      " is not a value the mux can follow (it must be an absolute or ~ path, free of template variables, $VAR "
      "references, and ~user forms); the mux dir falls back instead of following it.";
  struct Case {
    std::string file, toml;
    fs::path root;
    std::string warning;
  };
  // The first two rows both hold an empty file and differ only in name, which shows that the
  // extension alone picks the wording. The refused values keep the file's own directory as root,
  // and only the absolute one moves it.
  const std::vector<Case> cases = {
      {"config.toml", "", dir,
       "jiv: $JIV_CONFIG points at " + cfg.string() +
           ", which carries no usable top-level state_dir; the mux dir lands beside that file instead of your state "
           "root."},
      {"settings.yaml", "", dir,
       "jiv: $JIV_CONFIG points at " + (dir / "settings.yaml").string() +
           ", which the mux reads as TOML and cannot parse; the mux dir lands beside that file instead of your state "
           "root."},
      {"config.toml", "state_dir = \"$HOME/x\"\n", dir, "jiv: config state_dir \"$HOME/x\"" + unexpandable_tail},
      {"config.toml", "state_dir = \"{a}\"\n", dir, "jiv: config state_dir \"{a}\"" + unexpandable_tail},
      {"config.toml", "state_dir = \"rel\"\n", dir, "jiv: config state_dir \"rel\"" + unexpandable_tail},
      {"config.toml", "state_dir = \"/srv/s\"\n", "/srv/s", ""},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty directory, so no file of an earlier row can influence it.
    fs::remove_all(dir);
    testing::write_file(dir / c.file, c.toml);
    // JIV_STATE_DIR points somewhere no row expects, so a resolution that followed it would fail
    // every root check.
    EnvScope env({{"JIV_CONFIG", (dir / c.file).string()}, {"JIV_STATE_DIR", "/elsewhere"}});
    auto r = resolve_state_root_now();
    EXPECT_EQ(r.root, c.root) << c.toml;
    EXPECT_EQ(r.warning ? r.warning->message : "", c.warning) << c.toml;
  }
}

TEST(MuxPlaces, AYamlStateDirTheMuxCannotReadWarnsUnlessItIsTheDefaultRoot) {
  const fs::path yaml = testing::tree() / "g" / "settings.yaml";
  const std::string home = testing::tree().string() + "/home";
  const std::string warning = "jiv: the global " + yaml.string() +
                              " mentions a state_dir this mux cannot read (TOML-only); every Python surface follows "
                              "it while the mux stays on the default root.";
  struct Case {
    std::string yaml;
    bool warns;
  };
  // The silent rows cover a key in mixed case naming the default root, the same root spelled with
  // ${HOME}, a key with no value, and an indented key whose parent is not `config`.
  const std::vector<Case> cases = {
      {"state_dir: /srv/other\n", true},
      {"config:\n  state_dir: '/srv/other'  # moved\n", true},
      {"config: {a: 1, state_dir: /srv/other}\n", true},
      {"State_Dir: ~/.jiv\n", false},
      {"config:\n  state_dir: ${HOME}/.jiv\n", false},
      {"state_dir:\n", false},
      {"other: /srv/other\n  state_dir: /srv/x\n", false},
  };
  for (const auto& c : cases) {
    testing::write_file(yaml, c.yaml);
    // JIV_CONFIG has to be absent here, since a pinned file ends the yaml check before anything is
    // read.
    EnvScope env({{"JIV_CONFIG", std::nullopt}, {"JIV_GLOBAL_SETTINGS_PATH", yaml.string()}, {"HOME", home}});
    auto r = resolve_state_root_now();
    EXPECT_EQ(r.warning ? r.warning->message : "", c.warns ? warning : "") << c.yaml;
    // The root is the same in both outcomes: the yaml value can cause a warning but is never
    // followed.
    EXPECT_EQ(r.root, fs::path(home) / ".jiv") << c.yaml;
  }
}

TEST(MuxPlaces, LegacyStateFileIsReadOnlyWithoutAPinnedConfigOrAgentsHome) {
  // Taken once, before the cases change the environment; later calls return this same root.
  const fs::path root = resolved_state_root();
  testing::write_file(root / "mux-view.json", "{}");
  struct Case {
    std::optional<std::string> config, home;
    bool legacy;
  };
  // Empty strings behave like unset variables, and either variable with a real value is enough to
  // turn the fallback off.
  const Case cases[] = {
      {std::nullopt, std::nullopt, true}, {"", "", true}, {"/x/config.toml", std::nullopt, false},
      {std::nullopt, "/x/agents", false}, {"", "/x/agents", false},
  };
  for (const Case& c : cases) {
    EnvScope env({{"JIV_CONFIG", c.config}, {"JIV_AGENTS_HOME", c.home}});
    EXPECT_EQ(legacy_fallback_allowed(), c.legacy);
    // The file exists directly under the root, so it is found there while the fallback is allowed;
    // otherwise the path under `mux` is returned even though nothing has been written there.
    EXPECT_EQ(mux_sidecar_path("mux-view.json"), c.legacy ? root / "mux-view.json" : root / "mux" / "mux-view.json");
  }
  fs::remove(root / "mux-view.json");
}

}  // namespace
}  // namespace jiv::proto
