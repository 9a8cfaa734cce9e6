/*
 * Exercises discovery, the fold of the verdicts and the removal of copies against real directories
 * and git checkouts. The fixture points HOME at a directory under the test tree and has helpers
 * that write the marketplace and registry files there, so plugin_roots and remove_stale_copies
 * find what a test has set up. Stage contents are compared with a checkout that make_checkout
 * builds at src. In the removal test the cases share one home, and each changes only what differs
 * from the one before.
 */
#include "install/plugin_install/roots.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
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

class RootsTest : public ::testing::Test {
 protected:
  fs::path home = tree() / "home";
  // Must come after home: members are initialized in the order they are declared, and env reads
  // home.
  EnvScope env{{{"HOME", home.string()}}};
  fs::path markets = home / ".claude/plugins/known_marketplaces.json";
  fs::path registry = home / ".claude/plugins/installed_plugins.json";
  fs::path cache = home / ".claude/plugins/cache/jivane";

  // Writes one path both as source path and as installLocation, so the result does not depend on
  // which of them is preferred. A test that needs only one of them writes the file itself.
  void marketplace(const fs::path& where, const std::string& kind = "directory") {
    write_file(markets, R"({"jivane":{"source":{"source":")" + kind + R"(","path":")" + where.string() +
                            R"("},"installLocation":")" + where.string() + R"("}})");
  }
  // An empty list writes an empty array, which is a valid registry that names no installs, unlike
  // a missing file.
  void registered(const std::vector<fs::path>& paths) {
    std::string arr;
    for (const auto& p : paths) arr += (arr.empty() ? "" : ",") + std::string(R"({"installPath":")") + p.string() + "\"}";
    write_file(registry, R"({"version":2,"plugins":{"jiv@jivane":[)" + arr + "]}}");
  }
  // A checkout and a copy of its committed files at `at`.
  fs::path src = tree() / "src";
  void checkout_and_copy(const std::vector<fs::path>& copies) {
    make_checkout(src, {{"a", "a"}, {"b", "b"}});
    for (const auto& c : copies) {
      write_file(c / "a", "a");
      write_file(c / "b", "b");
    }
  }
};

TEST_F(RootsTest, EnumerationOrderIdentityAndProblems) {
  auto none = plugin_roots();
  EXPECT_TRUE(none.roots.empty());
  ASSERT_EQ(none.problems.size(), 2u);
  // Only the start is compared, since the rest is the system's error text. rfind with position 0
  // can match only at the start.
  EXPECT_EQ(none.problems[0].rfind(markets.string() + " unreadable: ", 0), 0u) << none.problems[0];
  EXPECT_EQ(none.problems[1].rfind(registry.string() + " unreadable: ", 0), 0u);

  write_file(markets, R"({"other":{}})");
  write_file(registry, R"({"plugins":{"jiv@jivane":{}}})");
  auto shapeless = plugin_roots();
  EXPECT_EQ(shapeless.problems, (std::vector<std::string>{markets.string() + " names no jivane marketplace",
                                                          registry.string() + " names no jiv@jivane entry"}));

  const fs::path stage = tree() / "stage";
  fs::create_directories(stage);
  fs::create_symlink(stage, tree() / "alias");
  fs::create_directories(cache);
  fs::create_directories(home / ".gemini/config/plugins/jivane");
  const fs::path retired = home / ".claude/plugins/cache/jivane/jiv/1.0";
  fs::create_directories(retired);
  marketplace(stage);
  // The alias resolves to the stage that the marketplace has already added, and the last path does
  // not exist, so of these three only retired adds a root.
  registered({tree() / "alias", retired, tree() / "missing"});
  auto found = plugin_roots();
  EXPECT_TRUE(found.problems.empty());
  std::vector<std::tuple<fs::path, std::string, bool>> got;
  for (const auto& r : found.roots) got.emplace_back(r.path, r.origin, r.live);
  // The cache is listed beside retired, which lies inside it, because only equal directories are
  // merged. The Codex copy was never created and so does not appear.
  EXPECT_EQ(got, (std::vector<std::tuple<fs::path, std::string, bool>>{
                     {stage, "marketplace", true},
                     {retired, "registry", false},
                     {home / ".gemini/config/plugins/jivane", "orphan", false},
                     {cache, "orphan", false}}));

  // A marketplace of another kind is not live; a source path stands in for installLocation.
  write_file(markets, R"({"jivane":{"source":{"source":"github","path":")" + stage.string() + R"("}}})");
  registered({});
  auto remote = plugin_roots();
  ASSERT_FALSE(remote.roots.empty());
  EXPECT_EQ(remote.roots[0].path, stage);
  EXPECT_FALSE(remote.roots[0].live);
  EXPECT_TRUE(remote.problems.empty());  // an empty registry array is no problem
}

TEST_F(RootsTest, FoldsTheVerdicts) {
  const fs::path live = tree() / "live";
  const fs::path copy = tree() / "copy";
  checkout_and_copy({live, copy});
  write_file(copy / "b", "stale");
  {
    // The copy's b differs, but the live root retires it: it counts as fresh, so the status is
    // fresh and the exit code 0 although its own check finds a difference.
    auto r = check_roots_report({{live, "marketplace", true}, {copy, "registry", false}}, {}, src);
    EXPECT_EQ(r.status, "fresh");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.kind, "stage");
    EXPECT_EQ(r.stage, live.string());
    EXPECT_EQ(r.sha, git_in(src, {"rev-parse", "HEAD"}).substr(0, 40));
    ASSERT_EQ(r.roots.size(), 2u);
    EXPECT_EQ(r.roots[1].blocker, std::nullopt);
    EXPECT_EQ(r.roots[1].note,
              " (retired cache: kept because installed_plugins.json registers it; the harness loads the live root in place)");
    EXPECT_EQ(r.roots[0].note, "");
  }
  {
    const fs::path other = tree() / "other";
    checkout_and_copy({other});
    fs::remove(other / "a");
    // No root is live here, so nothing is retired. The copy has one differing file and no missing
    // one, the other has one missing and none differing, and both come to 1 changed file.
    auto r = check_roots_report({{copy, "registry", false}, {other, "orphan", false}}, {"p1", "p2"}, src);
    EXPECT_EQ(r.status, "stale");
    EXPECT_EQ(r.exit_code, 3);
    // kind comes from the first live root or from an empty list of roots, and neither applies.
    EXPECT_EQ(r.kind, std::nullopt);
    EXPECT_EQ(r.detail, "p1; p2");
    // The remedy names the checkout by its resolved path, so src is resolved here too; the two
    // differ when the test tree is reached through a link.
    const std::string remedy = "cd " + fs::canonical(src).string() + " && jiv config plugin install claude";
    EXPECT_EQ(r.roots[0].blocker, "plugin root " + copy.string() +
                                      " (second copy) differs from source HEAD in 1 file(s) (e.g. b). Fix: " + remedy);
    EXPECT_EQ(r.roots[1].note, " (1 file(s) differ from source HEAD). Fix: " + remedy + " removes the stale second copy");
    const std::string json = r.to_json().dump();
    // Fixes the order of the keys as well as their values: status first, and null for what is
    // unset.
    EXPECT_EQ(json.rfind(R"({"status":"stale","sha":null,"installed_at":null,"kind":null,"stage":null,"remedy":null,"detail":"p1; p2","roots":[{"status":"stale",)", 0), 0u) << json;
    EXPECT_TRUE(json.ends_with(R"("path":")" + other.string() + R"(","origin":"orphan","live":false,"kind":"stage","note":")" +
                               r.roots[1].note + R"(","blocker":")" + *r.roots[1].blocker + R"("}],"enumeration_detail":["p1","p2"]})"))
        << json;
  }
  // Ranks: stale over unknown; equal ranks keep the earlier root.
  auto later = check_roots_report({{tree() / "gone", "orphan", false}, {live, "orphan", false}}, {}, src);
  // absent and fresh both have rank 0, so the first root's status stays, and it exits with 0 like
  // fresh.
  EXPECT_EQ(later.status, "absent");
  EXPECT_EQ(later.exit_code, 0);
  auto worse = check_roots_report({{tree() / "gone", "orphan", false}, {copy, "orphan", false}}, {}, src);
  EXPECT_EQ(worse.status, "stale");
  // No roots and no problems still give unknown and exit code 4, and kind is stage although no
  // live root set it.
  auto empty = check_roots_report({}, {}, src);
  EXPECT_EQ(empty.status, "unknown");
  EXPECT_EQ(empty.kind, "stage");
  EXPECT_EQ(empty.exit_code, 4);
  EXPECT_EQ(empty.to_json().dump(),
            R"({"status":"unknown","sha":null,"installed_at":null,"kind":"stage","stage":null,"remedy":null,"detail":null,"roots":[],"enumeration_detail":[]})");
}

TEST_F(RootsTest, UnknownThenStaleFoldsToStale) {
  // The tracked marketplace cannot be staged: a root holding one reads unknown,
  // a root lacking it misses it and reads stale.
  make_checkout(src, {{"a", "a"}, {".claude-plugin/marketplace.json", R"({"plugins":{}})"}});
  const fs::path odd = tree() / "odd";
  const fs::path lacking = tree() / "lacking";
  write_file(odd / "a", "a");
  write_file(odd / ".claude-plugin/marketplace.json", "{}");
  write_file(lacking / "a", "a");
  // odd comes first, so the fold has to climb from rank 1 to rank 2 and cannot pass by keeping its
  // first value.
  auto r = check_roots_report({{odd, "orphan", false}, {lacking, "orphan", false}}, {}, src);
  ASSERT_EQ(r.roots.size(), 2u);
  EXPECT_EQ(r.roots[0].check.status, "unknown");
  EXPECT_EQ(r.roots[1].check.status, "stale");
  EXPECT_EQ(r.status, "stale");
  EXPECT_EQ(r.exit_code, 3);
  auto unknown_only = check_roots_report({{odd, "orphan", false}}, {}, src);
  EXPECT_EQ(unknown_only.exit_code, 4);
}

TEST_F(RootsTest, StaleCopyGuardsInOrder) {
  const fs::path gemini = home / ".gemini/config/plugins/jivane";
  const fs::path codex = home / ".codex/plugins/cache/jivane-local";
  const fs::path live = tree() / "live";
  fs::create_directories(live);
  const std::vector<PluginRoot> live_roots = {{live, "marketplace", true}};
  EXPECT_TRUE(remove_stale_copies(home, live_roots).removed.empty());

  // A link at the Gemini path goes as a link; its target is untouched.
  write_file(tree() / "target/keep", "k");
  fs::create_directories(gemini.parent_path());
  fs::create_symlink(tree() / "target", gemini);
  write_file(codex / "f", "x");
  auto first = remove_stale_copies(home, live_roots);
  EXPECT_EQ(first.removed, (std::vector<fs::path>{gemini, codex}));
  EXPECT_TRUE(first.notes.empty());
  EXPECT_FALSE(fs::exists(fs::symlink_status(gemini)));
  EXPECT_FALSE(fs::exists(codex));
  EXPECT_EQ(read_file(tree() / "target/keep"), "k");

  struct Case {
    std::function<void()> arrange;
    std::vector<PluginRoot> roots;
    std::string note;
    bool removed;
  };
  const std::string c = cache.string();
  // The order follows the guards in remove_stale_copies, and the disk state carries over. The
  // third case empties the registry, which gets the later ones past the registry guards; the fifth
  // makes the marketplace local again for the last two. Moving a case can change which guard
  // answers.
  const Case cases[] = {
      {[&] { registered({cache / "jiv/1.0"}); marketplace(live); }, live_roots,
       "claude cache " + c + " kept: installed_plugins.json registers " + (cache / "jiv/1.0").string() + " inside it", false},
      {[&] { write_file(registry, "{not json"); marketplace(live); }, live_roots,
       "claude cache " + c + " kept: installed_plugins.json unreadable (", false},
      {[&] { registered({}); fs::remove(markets); }, live_roots,
       "claude cache " + c + " kept: jivane marketplace shape unreadable", false},
      {[&] { marketplace(live, "github"); }, live_roots,
       "claude cache " + c + " kept: marketplace source is 'github', not a local directory", false},
      {[&] { marketplace(live); fs::create_symlink(cache, tree() / "cache-link"); },
       {{tree() / "cache-link", "marketplace", true}}, "claude cache " + c + " kept: it is the live root", false},
      {[&] {}, {{tree() / "copy", "registry", false}}, "claude cache " + c + " kept: no live root proven on this machine", false},
      {[&] { fs::create_directories(tree() / "live2"); },
       {{live, "marketplace", true}, {tree() / "live2", "marketplace", true}},
       "claude loads jiv in place from " + live.string() + ", " + (tree() / "live2").string() +
           "; removed the unused cache copy " + c,
       true},
  };
  for (const auto& k : cases) {
    // Without the cache directory the function returns early with no note, so each round makes
    // sure it exists.
    fs::create_directories(cache / "jiv/1.0");
    k.arrange();
    auto r = remove_stale_copies(home, k.roots);
    ASSERT_EQ(r.notes.size(), 1u) << k.note;
    // A note ending in "(" is followed by the parser's own words.
    if (k.note.ends_with("("))
      EXPECT_EQ(r.notes[0].substr(0, k.note.size()), k.note);
    else
      EXPECT_EQ(r.notes[0], k.note);
    EXPECT_EQ(r.removed, k.removed ? std::vector<fs::path>{cache} : std::vector<fs::path>{}) << k.note;
    EXPECT_EQ(fs::exists(cache), !k.removed) << k.note;
  }
}

TEST_F(RootsTest, RegistryInstallPaths) {
  auto parse = [](const std::string& t) { return *json_text::parse(t); };
  // The number and the bare string are skipped without ending the walk, so /b after them is still
  // found.
  EXPECT_EQ(registry_install_paths(parse(R"({"plugins":{"jiv@jivane":[{"installPath":"/a"},{"installPath":1},"x",{"installPath":"/b"}]}})")),
            (std::vector<std::string>{"/a", "/b"}));
  EXPECT_TRUE(registry_install_paths(parse(R"({"plugins":{"jiv@jivane":{}}})")).empty());
  EXPECT_TRUE(registry_install_paths(parse(R"([])")).empty());
}

}  // namespace
}  // namespace jiv::plugin_install
