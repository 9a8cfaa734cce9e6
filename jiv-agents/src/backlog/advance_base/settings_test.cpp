/*
 * Checks which settings files are chosen, how they merge, and how flags are read from the result.
 * Most tests first clear the settings variables, then build files under the test tree and enter a
 * directory, because the lookup depends on the environment, the current directory and the git
 * layout. The file tests reuse paths and rewrite them between steps, so each expectation depends
 * on what the earlier steps left on disk. The last tests feed values straight to the coercion and
 * merge helpers without files.
 */
#include "backlog/advance_base/settings.h"

#include <gtest/gtest.h>

#include "backlog/advance_base/testing/seams.h"
#include "base/testkit/test_env.h"

namespace jiv::backlog::advance_settings {
namespace {

namespace t = jiv::testing;
using advance::testing::CwdScope;
using advance::testing::sh;

// A repository with a linked worktree, both holding settings files.
struct Repos {
  fs::path main = t::tree() / "main", wt = t::tree() / "wt";
  Repos() {
    // The empty commit gives the new branch something to start from when the worktree is added.
    // Passing the identity with -c keeps the commit independent of the machine's git
    // configuration.
    EXPECT_EQ(sh(t::tree(), "git init -q -b main main && cd main && git -c user.email=a@b -c user.name=n commit -q "
                            "--allow-empty -m i && git worktree add -q ../wt -b side"),
              0);
  }
};

// Clears variables that would redirect the lookup. Callers hold the returned scope in a local for
// the length of the test; inner scopes then set single variables on top.
t::EnvScope quiet_env() {
  return t::EnvScope({{"JIV_CONFIG", std::nullopt},
                      {"JIV_NO_CANONICAL_CONFIG", std::nullopt},
                      {"JIV_GLOBAL_SETTINGS_PATH", std::nullopt}});
}

TEST(AdvanceSettings, CandidatesInOrderWithTheCanonicalCheckoutAndGlobalFiles) {
  auto env = quiet_env();
  Repos r;
  const fs::path home = t::tree() / "home";
  // Starting one level below the worktree makes the lookup climb to find the .git entry.
  CwdScope in(r.wt / "sub");
  auto c = settings_candidates(std::nullopt);
  std::vector<fs::path> want{r.wt / ".jiv/config.toml",  r.wt / ".jiv/settings.yaml",
                             r.main / ".jiv/config.toml", r.main / ".jiv/settings.yaml",
                             home / ".jiv/config.toml",   home / ".jiv/settings.yaml"};
  ASSERT_EQ(c.size(), want.size());
  // The settings files were never written, so fs::equivalent is applied to the directory two
  // levels up, which exists, and the file name is compared separately. This also accepts a root
  // that is spelled differently but is the same directory.
  for (size_t i = 0; i < c.size(); ++i) EXPECT_TRUE(fs::equivalent(c[i].parent_path().parent_path(),
                                                                   want[i].parent_path().parent_path()) &&
                                                    c[i].filename() == want[i].filename())
                                            << c[i];
  {
    t::EnvScope off("JIV_NO_CANONICAL_CONFIG", "true");
    EXPECT_EQ(settings_candidates(std::nullopt).size(), 6u) << "only exactly 1 leaves the canonical files out";
  }
  {
    t::EnvScope off("JIV_NO_CANONICAL_CONFIG", "1");
    // Four remain: the worktree's pair and the home pair.
    EXPECT_EQ(settings_candidates(std::nullopt).size(), 4u);
  }
  {
    t::EnvScope g("JIV_GLOBAL_SETTINGS_PATH", "");
    EXPECT_EQ(settings_candidates(std::nullopt).size(), 6u) << "an empty global path is unset";
  }
  {
    t::EnvScope g("JIV_GLOBAL_SETTINGS_PATH", (t::tree() / "g.yaml").string());
    auto only = settings_candidates(std::nullopt);
    // Two worktree files, two from the main checkout, and the one named file in place of the home
    // pair.
    ASSERT_EQ(only.size(), 5u);
    EXPECT_EQ(only.back(), t::tree() / "g.yaml");
  }
  // The main checkout itself adds no canonical pair.
  CwdScope in_main(r.main);
  // Two files of the main checkout plus the home pair. A missing duplicate check would make this
  // six.
  EXPECT_EQ(settings_candidates(std::nullopt).size(), 4u);
}

TEST(AdvanceSettings, JivConfigAloneAndNothingOutsideARepository) {
  auto env = quiet_env();
  fs::path outside = t::tree() / "plain";
  CwdScope in(outside);
  EXPECT_TRUE(settings_candidates(std::nullopt).empty());
  // Both values are the reverse of the defaults, so if this file were read, both expectations
  // below would fail.
  t::write_file(t::tree() / "home/.jiv/settings.yaml", "autonomy: {enabled: false}\nauto_continue: {enabled: true}\n");
  // Outside a repository not even the global files are read.
  EXPECT_TRUE(autonomy_master_enabled(std::nullopt));
  EXPECT_FALSE(auto_continue_enabled_setting(std::nullopt));
  t::EnvScope cfg("JIV_CONFIG", (t::tree() / "only.toml").string());
  // The path is listed although the file is not written until the next step; existence is checked
  // at load time, not here.
  ASSERT_EQ(settings_candidates(std::nullopt), (std::vector<fs::path>{t::tree() / "only.toml"}));
  t::write_file(t::tree() / "only.toml", "[auto_continue]\nenabled = true\n");
  EXPECT_TRUE(auto_continue_enabled_setting(std::nullopt));
}

TEST(AdvanceSettings, MergeOrderAndTheConfigMappingLift) {
  auto env = quiet_env();
  Repos r;
  CwdScope in(r.wt);
  // The worktree's toml beats its yaml, which beats the main checkout's files.
  t::write_file(r.wt / ".jiv/config.toml", "[autonomy]\nenabled = false\n");
  t::write_file(r.wt / ".jiv/settings.yaml", "autonomy: {enabled: true}\nlist: [1]\n");
  t::write_file(r.main / ".jiv/settings.yaml", "list: [1, 2, 3]\nbacklog: {staleness_days: 9}\n");
  // The merge runs from the main checkout's YAML to the worktree's YAML to its TOML. So enabled
  // goes from true to false, list from [1, 2, 3] to [1], and staleness_days stays 9 because no
  // stronger file sets it.
  Json m = load_merged(std::nullopt);
  EXPECT_EQ(m["autonomy"]["enabled"], false);
  EXPECT_EQ(m["list"], Json::parse("[1]")) << "lists are replaced, never joined";
  EXPECT_EQ(m["backlog"]["staleness_days"], 9);
  EXPECT_FALSE(autonomy_master_enabled(std::nullopt));
  // A config mapping in any file wins over the top level of every file.
  t::write_file(r.wt / ".jiv/config.toml", "[autonomy]\nenabled = true\n");
  // After the merge, autonomy.enabled is true from the worktree and config.autonomy.enabled is
  // false from here; the unwrap then lays the second over the first.
  t::write_file(r.main / ".jiv/settings.yaml", "config: {autonomy: {enabled: false}}\n");
  EXPECT_FALSE(autonomy_master_enabled(std::nullopt));
  // A plain flag in place of the table turns autonomy off, even when true.
  t::write_file(r.wt / ".jiv/config.toml", "autonomy = true\n");
  // This overwrite drops the config mapping from the previous step. Left in place, it would
  // replace the bare flag with a table that is also off, and the check would pass without testing
  // the flag.
  t::write_file(r.main / ".jiv/settings.yaml", "x: 1\n");
  EXPECT_FALSE(autonomy_master_enabled(std::nullopt));
}

TEST(AdvanceSettings, BadFilesWarnAndFallBack) {
  auto env = quiet_env();
  fs::path root = t::tree() / "proj";
  struct Case {
    std::string name, text;
  };
  // Each text fails at a different point in parse_file: a list parses but is no mapping, an open
  // bracket is bad YAML, 2 MiB is over the 1 MiB cap, and the byte 0xff is never valid UTF-8.
  for (const Case& c : std::vector<Case>{
           {"top-level list", "- a\n- b\n"},
           {"malformed yaml", "a: [\n"},
           {"oversized", "a: " + std::string(2 * 1024 * 1024, 'x') + "\n"},
           {"not utf-8", "a: \xff\n"},
       }) {
    t::write_file(root / ".jiv/settings.yaml", c.text);
    t::write_file(root / ".jiv/config.toml", "[auto_continue]\nenabled = true\n");
    ::testing::internal::CaptureStderr();
    Json m = load_merged(root);
    std::string err = ::testing::internal::GetCapturedStderr();
    // Comparing the whole of stderr also proves that the warning appears once and that the absent
    // files stay silent.
    EXPECT_EQ(err, "jiv: warning: settings file at " + (root / ".jiv/settings.yaml").string() +
                       " failed to parse; using defaults\n")
        << c.name;
    EXPECT_EQ(m["auto_continue"]["enabled"], true) << c.name << ": the other files still merge";
  }
  // An empty YAML file holds nothing and warns about nothing.
  t::write_file(root / ".jiv/settings.yaml", "");
  ::testing::internal::CaptureStderr();
  (void)load_merged(root);
  // Empty YAML reads as null, which parse_file turns into an empty mapping. If it were left null,
  // it would count as a failed parse and warn.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(AdvanceSettings, TomlOnlyForTheExactExtension) {
  fs::path upper = t::tree() / "a.TOML", lower = t::tree() / "a.toml";
  const std::string body = "[x]\nenabled = true\n";
  t::write_file(upper, body);
  t::write_file(lower, body);
  EXPECT_FALSE(parse_file(upper)) << "a TOML text read as YAML is no mapping";
  ASSERT_TRUE(parse_file(lower));
  EXPECT_EQ((*parse_file(lower))["x"]["enabled"], true);
  // The same .TOML name now holds YAML and parses, which shows that the name alone picks the
  // parser and the content is not sniffed.
  t::write_file(upper, "x: {enabled: true}\n");
  ASSERT_TRUE(parse_file(upper));
  EXPECT_FALSE(parse_file(t::tree() / "missing.yaml"));
}

TEST(AdvanceSettings, GlobalMergeFoldsEachFilesConfigAndListsBadFiles) {
  auto env = quiet_env();
  const fs::path home = t::tree() / "home";
  // The table [config.a] is lifted to a before merging, so its v = 1 overrides the YAML file's 2,
  // while w = 3 survives from the weaker file.
  t::write_file(home / ".jiv/config.toml", "[config.a]\nv = 1\n");
  t::write_file(home / ".jiv/settings.yaml", "a: {v: 2, w: 3}\n");
  auto [m, bad] = load_global_merged();
  EXPECT_EQ(m["a"]["v"], 1);
  EXPECT_EQ(m["a"]["w"], 3);
  EXPECT_TRUE(bad.empty());
  // An unclosed list makes the YAML file unparsable; its path must come back in the second value
  // instead of as a printed warning.
  t::write_file(home / ".jiv/settings.yaml", "[");
  auto [m2, bad2] = load_global_merged();
  EXPECT_EQ(bad2, (std::vector<std::string>{(home / ".jiv/settings.yaml").string()}));
}

TEST(AdvanceSettings, CoerceBool) {
  struct Case {
    // The optional separates an absent value, passed as a null pointer, from a JSON null that is
    // present. Both give the fallback.
    std::optional<Json> value;
    bool fallback, want;
  };
  // Where a value should decide, the fallback is set to the opposite of the wanted result, so a
  // value that was ignored would show up as a failure.
  for (const Case& c : std::vector<Case>{
           {std::nullopt, true, true},
           {Json(false), true, false},
           {Json(2), false, true},
           {Json(0.0), true, false},
           {Json(nullptr), true, true},
           {Json(" Yes "), false, true},
           {Json("y"), false, false},
           {Json("OFF"), true, false},
           {Json(""), true, true},
           {Json::array(), false, false},
       })
    EXPECT_EQ(coerce_bool(c.value ? &*c.value : nullptr, c.fallback), c.want)
        << (c.value ? c.value->dump() : "absent");
}

TEST(AdvanceSettings, DeepMergeReplacesAcrossKinds) {
  Json base = Json::parse(R"({"a":{"b":1,"c":2},"d":{"e":1},"f":3})");
  // Key c is merged inside a and leaves b alone. The mapping d gives way to a number, the number f
  // gives way to a mapping, and the new key h goes to the end, since this JSON type keeps
  // insertion order.
  deep_merge(base, Json::parse(R"({"a":{"c":5},"d":7,"f":{"g":1},"h":0})"));
  EXPECT_EQ(base.dump(), R"({"a":{"b":1,"c":5},"d":7,"f":{"g":1},"h":0})");
  Json kept = unwrap_config_dict(Json::parse(R"({"config":5,"a":1})"));
  EXPECT_EQ(kept["config"], 5);
}

}  // namespace
}  // namespace jiv::backlog::advance_settings
