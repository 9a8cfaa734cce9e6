/*
 * Builds real stages from git checkouts and inspects the resulting trees: what is copied, skipped,
 * rewritten or carried over, and that the swap leaves nothing but the live tree behind. The
 * fixture points both state variables at directories under tree(), so the stage and the pointer
 * file land there. The last tests need no checkout and cover how the state root and the source
 * directory are chosen and how repeated plugin roots are dropped.
 */
#include "install/plugin_install/stage.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "home/state_layout/state_layout.h"
#include "install/plugin_install/testing/checkout.h"

namespace fs = std::filesystem;

namespace jiv::plugin_install {
namespace {

using jiv::testing::EnvScope;
using jiv::testing::read_file;
using jiv::testing::tree;
using jiv::testing::write_file;
using testing::git_in;
using testing::make_checkout;

// Both entries start with a source that staging must replace, and "v" is an extra member that must
// survive the rewrite in its place.
const std::string kMarket = R"({"name":"jivane","plugins":[{"name":"dudud","source":"x"},{"name":"jiv","source":"y","v":1}]})";

class StageTest : public ::testing::Test {
 protected:
  fs::path src = tree() / "src";
  fs::path state = tree() / "state";
  fs::path stage = state / "plugin-stage";
  // Declared after `state`, whose value it uses: members are initialised in the order of
  // declaration.
  EnvScope env{{{"JIV_RECLAIM_STATE_ROOT", state.string()}, {"JIV_HOME", (tree() / "jivhome").string()}}};
};

TEST_F(StageTest, CopiesListedRegularFilesAndStagesTheMarketplace) {
  make_checkout(src, {{"a.txt", "A"}, {"deleted.txt", "D"}, {"sub/b.txt", "B"},
                      {".claude-plugin/marketplace.json", kMarket}, {".gitignore", "ignored.txt\n"}});
  // Removed from disk only, so git's index still lists it: a listed file that is gone must be
  // skipped and not fail the build.
  fs::remove(src / "deleted.txt");
  fs::create_symlink("a.txt", src / "link");
  // Added to the index so that it is listed; it is then left out for being a link, not for being
  // untracked.
  git_in(src, {"add", "link"});
  write_file(src / "untracked.txt", "U");
  write_file(src / "ignored.txt", "I");
  fs::permissions(src / "sub/b.txt", fs::perms::owner_exec, fs::perm_options::add);

  auto built = build_stage(src, stage);
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(built->live, stage / "jiv");
  // a.txt, sub/b.txt, the marketplace, .gitignore and the untracked file.
  EXPECT_EQ(built->files, 5u);
  EXPECT_EQ(read_file(stage / "jiv/untracked.txt"), "U");
  EXPECT_FALSE(fs::exists(stage / "jiv/deleted.txt"));
  // symlink_status looks at the link itself; a plain exists would follow it and miss a copied link
  // whose target is gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(stage / "jiv/link")));
  EXPECT_FALSE(fs::exists(stage / "jiv/ignored.txt"));
  EXPECT_TRUE((fs::status(stage / "jiv/sub/b.txt").permissions() & fs::perms::owner_exec) != fs::perms::none);
  EXPECT_EQ(read_file(stage / "jiv/.claude-plugin/marketplace.json"),
            "{\n  \"name\": \"jivane\",\n  \"plugins\": [\n    {\n      \"name\": \"dudud\",\n      \"source\": "
            "\"./plugins/dudud\"\n    },\n    {\n      \"name\": \"jiv\",\n      \"source\": \"./\",\n      \"v\": 1\n"
            "    }\n  ]\n}");
  // The state root's own directories are owner-only.
  EXPECT_EQ(jiv::testing::mode_of(stage) & 077, 0u);
  // The loop below would pass on an empty directory, so this first makes sure there is an entry to
  // look at.
  EXPECT_EQ(fs::directory_iterator(stage) == fs::directory_iterator(), false);
  for (const auto& e : fs::directory_iterator(stage)) EXPECT_EQ(e.path().filename(), "jiv");
}

TEST_F(StageTest, MarketplaceRefusals) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::string label = ".claude-plugin/marketplace.json";
  // An object in place of the array and a missing array give the same message. In the last case
  // the number 3 is passed over as an entry that is not jiv, rather than failing the parse.
  const Case cases[] = {
      {R"({"plugins":{"name":"jiv"}})", label + ": no plugins array; cannot serve the jiv entry locally"},
      {R"({"name":"x"})", label + ": no plugins array; cannot serve the jiv entry locally"},
      {R"({"plugins":[]})", label + ": no jiv entry; cannot serve the plugin locally"},
      {R"({"plugins":[3,{"name":"other"}]})", label + ": no jiv entry; cannot serve the plugin locally"},
  };
  for (const auto& c : cases) {
    auto r = staged_marketplace_bytes(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.message);
  }
  // Only the label is pinned here, because the rest of the message comes from the JSON parser.
  auto bad = staged_marketplace_bytes("{not json");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind(label + ": ", 0), 0u);

  make_checkout(src, {{"a", "1"}, {".claude-plugin/marketplace.json", R"({"plugins":[]})"}});
  // build_stage puts "stage: " before the same message, and a refused marketplace must not leave a
  // live tree.
  auto built = build_stage(src, stage);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), "stage: " + label + ": no jiv entry; cannot serve the plugin locally");
  EXPECT_FALSE(fs::exists(stage / "jiv"));
}

TEST_F(StageTest, CarriesOverWhatTheLiveWiringStillNames) {
  // One reference for each situation: old.sh will leave the checkout, kept.sh will stay and
  // change, one name holds a space, one climbs out of the root with "..", and one has a doubled
  // slash. The root is spelled with three different variables.
  const std::string wiring =
      R"({"hooks":["${CLAUDE_PLUGIN_ROOT}/scripts/old.sh", "${CLAUDE_PLUGIN_ROOT}/scripts/kept.sh",)"
      R"( "${PLUGIN_ROOT}/scripts/with space.sh", "${CODEX_PLUGIN_ROOT}/../outside.txt", "${PLUGIN_ROOT}//etc/x"]})";
  make_checkout(src, {{"hooks/hooks.json", wiring}, {"scripts/old.sh", "old"}, {"scripts/kept.sh", "kept-v1"},
                      {"scripts/with", "with-v1"}});
  // First build: no live stage, nothing to carry.
  auto first = build_stage(src, stage);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->files, 4u);
  // Placed exactly where "jiv/../outside.txt" leads, so the file exists and its absence from the
  // new tree shows that the reference was refused, not that it found nothing.
  write_file(stage / "outside.txt", "must not travel");
  // Exists only in the live stage, so it could reach the new tree only by being carried over.
  write_file(stage / "jiv/scripts/with space.sh", "spaced");

  git_in(src, {"rm", "-q", "scripts/old.sh", "scripts/with"});
  // The new tree takes kept.sh from the checkout although the live wiring names it too: carrying
  // over must not put v1 back over v2.
  write_file(src / "scripts/kept.sh", "kept-v2");
  auto second = build_stage(src, stage);
  ASSERT_TRUE(second) << second.error();
  // The two are hooks.json and kept.sh; old.sh and "with" arrive from the live stage.
  EXPECT_EQ(second->files, 2u);  // carried files are not counted
  EXPECT_EQ(read_file(stage / "jiv/scripts/old.sh"), "old");
  EXPECT_EQ(read_file(stage / "jiv/scripts/kept.sh"), "kept-v2");
  // The reference stops at the space: "scripts/with" is carried, the spaced name is not.
  EXPECT_EQ(read_file(stage / "jiv/scripts/with"), "with-v1");
  EXPECT_FALSE(fs::exists(stage / "jiv/scripts/with space.sh"));
  EXPECT_FALSE(fs::exists(stage / "jiv/outside.txt"));
  // The wiring itself is copied as written.
  EXPECT_EQ(read_file(stage / "jiv/hooks/hooks.json"), wiring);
}

TEST_F(StageTest, LeftoversOfThisProcessAreClearedAndTheNewTreeReplacesTheLive) {
  make_checkout(src, {{"a", "v1"}, {"b", "only-in-v1"}});
  ASSERT_TRUE(build_stage(src, stage));
  git_in(src, {"rm", "-q", "b"});
  write_file(src / "a", "v2");
  const std::string pid = std::to_string(::getpid());
  // The leftovers bear this process's own id, the names build_stage would use itself when called
  // from here. Were the first not cleared, "stale" would travel into the live tree with the swap.
  write_file(stage / (".jiv.new-" + pid) / "stale", "x");
  write_file(stage / (".jiv.old-" + pid) / "stale", "x");
  auto r = build_stage(src, stage);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(stage / "jiv/a"), "v2");
  EXPECT_FALSE(fs::exists(stage / "jiv/b"));
  EXPECT_FALSE(fs::exists(stage / "jiv/stale"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(stage)) names.push_back(e.path().filename().string());
  // Neither the build directory nor the replaced tree may remain beside the live one.
  EXPECT_EQ(names, std::vector<std::string>{"jiv"});
}

TEST_F(StageTest, RestageOnlyWhenLiveAndPointerOnlyForAPlugin) {
  // No live stage and no repository: absent, git never asked.
  auto absent = restage_stage(tree() / "not-a-repo", stage);
  ASSERT_TRUE(absent) << absent.error();
  EXPECT_TRUE(absent->absent);

  make_checkout(src, {{"a", "1"}, {".claude-plugin/plugin.json", "{}"}});
  auto built = build_stage(src, stage);
  ASSERT_TRUE(built);
  auto r = restage_stage(src / ".claude-plugin", stage);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->absent);
  EXPECT_EQ(r->files, 2u);
  // Both sides are made canonical, so a link on the way to the test tree cannot make the same
  // directory look different.
  EXPECT_EQ(fs::canonical(r->top), fs::canonical(src));
  EXPECT_EQ(r->head12, git_in(src, {"rev-parse", "HEAD"}).substr(0, 12));
  // Now that a stage is live, the source does matter, and git's refusal comes back as the error.
  auto outside = restage_stage(tree(), stage);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().rfind("git exited 128: ", 0), 0u) << outside.error();

  const fs::path pointer = state_layout::place(tree() / "jivhome", "plugin-root");
  prime_plugin_root_pointer(src);
  EXPECT_EQ(read_file(pointer), src.string() + "\n");
  // Removed so that the next call can be seen to write nothing, rather than leaving the earlier
  // pointer in place.
  fs::remove(pointer);
  prime_plugin_root_pointer(tree() / "not-a-plugin");
  EXPECT_FALSE(fs::exists(pointer));
  {
    // An empty JIV_HOME counts as not set, so the pointer goes under the plugin state root. The
    // live stage qualifies as a plugin because its manifest was copied from the checkout.
    EnvScope no_home("JIV_HOME", "");
    prime_plugin_root_pointer(built->live);
    EXPECT_EQ(read_file(state_layout::place(state, "plugin-root")), built->live.string() + "\n");
  }
}

TEST(StageRoot, ReclaimRootElseHome) {
  {
    // HOME is unset here, so the answer has to come from the first variable alone, with no ".jiv"
    // added.
    EnvScope e({{"JIV_RECLAIM_STATE_ROOT", "/some/where"}, {"HOME", std::nullopt}});
    EXPECT_EQ(state_root(), fs::path("/some/where"));
  }
  {
    EnvScope e({{"JIV_RECLAIM_STATE_ROOT", std::nullopt}, {"HOME", "/h"}});
    EXPECT_EQ(state_root(), fs::path("/h/.jiv"));
  }
  {
    EnvScope e({{"JIV_RECLAIM_STATE_ROOT", std::nullopt}, {"HOME", std::nullopt}});
    EXPECT_EQ(state_root(), fs::path("/.jiv"));
  }
}

TEST(StageRoot, DefaultSourceDirReadsTheRecordedPath) {
  EnvScope e("JIV_RECLAIM_STATE_ROOT", (tree() / "st").string());
  EXPECT_EQ(default_source_dir(), fs::current_path());
  // A file of nothing but blanks trims to empty and is treated like a missing one.
  write_file(state_layout::place(tree() / "st", "source-path"), "  \n");
  EXPECT_EQ(default_source_dir(), fs::current_path());
  write_file(state_layout::place(tree() / "st", "source-path"), " /the/checkout\n");
  // The path does not have to exist: the recorded text is returned trimmed and otherwise as
  // written.
  EXPECT_EQ(default_source_dir(), fs::path("/the/checkout"));
}

TEST(PushRoot, FirstOccurrenceOfADirectoryWins) {
  fs::create_directories(tree() / "r1");
  fs::create_symlink(tree() / "r1", tree() / "alias");
  std::vector<PluginRoot> roots;
  std::vector<fs::path> seen;
  push_root(roots, seen, tree() / "r1", "marketplace", true);
  push_root(roots, seen, tree() / "alias", "registry", false);
  push_root(roots, seen, tree() / "missing", "orphan", false);
  // Resolves through the link to r1, up to its parent and down to r1 again, so its canonical form
  // is already in `seen`. "missing" has no canonical form and is dropped for that reason.
  push_root(roots, seen, tree() / "alias/../r1", "orphan", false);
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0].origin, "marketplace");
  EXPECT_TRUE(roots[0].live);
  // The path is kept as it was pushed; the canonical form serves only for the comparison.
  EXPECT_EQ(roots[0].path, tree() / "r1");
}

}  // namespace
}  // namespace jiv::plugin_install
