/*
 * Exercises the managed build directories against real files in a temporary tree, with cargo
 * replaced by a fake program or by a one-line script whose answer the test chooses. The cases
 * follow the order in which the code depends on itself: finding the base, asking cargo about one
 * manifest, gathering a tree, scanning a base, recognising a second base, and finally joining
 * directories to their owners. The fixture clears the variables that would otherwise move the
 * base, so expectations rest on defaults unless a case sets a variable itself. Later environment
 * scopes in a test override the earlier ones.
 */
#include "fleet/build_dirs/managed.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "fleet/build_dirs/build_dirs.h"
#include "registry/row/registry_entry.h"

namespace jiv::cargo_build_dirs {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

// Creates the crates/<name>/Cargo.toml layout that workspace_manifests looks for and returns the
// manifest path, which is also the error text resolve gives on failure.
fs::path crate(const fs::path& tree, const std::string& name) {
  const fs::path m = tree / "crates" / name / "Cargo.toml";
  t::write_file(m, "[package]\nname = \"" + name + "\"\nversion = \"0.1.0\"\n");
  return m;
}

// A cargo that answers every metadata run with `answer`, or fails for a manifest
// path holding `fail_on`.
fs::path scripted_cargo(const std::string& answer, const std::string& fail_on = "\x01") {
  const fs::path p = t::tree() / "scripted-cargo";
  // "$*" joins all arguments, so fail_on can match a part of the manifest path. The default is a
  // control character that no path here contains. The answer is echoed inside single quotes and so
  // must not hold one.
  t::write_file(p, "#!/bin/sh\ncase \"$*\" in *'" + fail_on + "'*) exit 1;; esac\necho '" + answer + "'\n");
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

class ManagedDirs : public ::testing::Test {
 protected:
  // A null value removes the variable, so settings of the shell that runs the tests do not reach
  // the cases.
  t::EnvScope env_{{{"CARGO", t::fake_bin("cargo-bin/cargo").string()},
                    {"JIV_FAKE_DIR", (t::tree() / "fake").string()},
                    {"JIV_CARGO_TARGETS_BASE", std::nullopt},
                    {"JIV_RECLAIM_STATE_ROOT", std::nullopt},
                    {"CARGO_BUILD_BUILD_DIR", std::nullopt}}};
};

TEST_F(ManagedDirs, TheBaseAndTheHomeInIt) {
  const fs::path home = env::var("HOME").value();
  const fs::path project = t::tree() / "p";
  EXPECT_EQ(jiv_build_base(project), fs::path(env::var("JIV_STATE_DIR").value()) / "cargo-build")
      << "by default cargo-build under the state root";
  // A number or a table where a path is expected is passed over, and the default base applies.
  for (const char* odd : {"cargo_targets_base = 5", "cargo_targets_base = { a = 1 }"}) {
    t::write_file(project / ".jiv/config.toml", std::string("[paths]\n") + odd + "\n");
    EXPECT_EQ(jiv_build_base(project), fs::path(env::var("JIV_STATE_DIR").value()) / "cargo-build") << odd;
  }
  {
    t::EnvScope named("JIV_CARGO_TARGETS_BASE", "~/x");
    EXPECT_EQ(jiv_build_base(project), home / "x");
    // With HOME gone the tilde stays in the result, which leaves a relative path.
    t::EnvScope no_home("HOME", std::nullopt);
    EXPECT_EQ(jiv_build_base(project), fs::path("~/x")) << "no tilde expands without HOME";
  }
  // Only a first component that is exactly "~" expands. Another user's home and a tilde further
  // inside are kept.
  EXPECT_EQ(expand_home("~other/x"), fs::path("~other/x"));
  EXPECT_EQ(expand_home("/a/~/b"), fs::path("/a/~/b"));
  EXPECT_EQ(expand_home("~"), home);
}

TEST_F(ManagedDirs, TheBuildDirectoryVariableIsFilledOnlyWhenUnset) {
  const fs::path d = t::tree() / "d";
  {
    t::EnvScope empty("CARGO_BUILD_BUILD_DIR", "");
    fill_build_dir_env(d);
    EXPECT_EQ(env::var("CARGO_BUILD_BUILD_DIR"), "") << "an empty value is a value";
  }
  // The fixture removed the variable and the scope with the empty value has ended, so this call
  // finds it unset and fills it.
  fill_build_dir_env(d);
  EXPECT_EQ(env::var("CARGO_BUILD_BUILD_DIR"), (jiv_build_base(d) / "{workspace-path-hash}").string());
}

TEST_F(ManagedDirs, CargoSaysWhereAManifestBuilds) {
  const fs::path tree = t::tree() / "w";
  const fs::path m = crate(tree, "alpha");
  const fs::path base = t::tree() / "base";
  auto managed = resolve(m, base);
  ASSERT_TRUE(std::holds_alternative<Resolved>(managed)) << std::get<std::string>(managed);
  const Resolved& r = std::get<Resolved>(managed);
  // Two levels lie between the base and the build directory, the two-character shard and the hash,
  // which is the shape that managed_bases and inventory look for.
  EXPECT_EQ(r.build_dir.parent_path().parent_path(), base);
  EXPECT_EQ(r.build_dir.parent_path().filename().native().size(), 2u) << r.build_dir;
  EXPECT_EQ(r.target_dir, m.parent_path() / "target");
  EXPECT_EQ(r.packages, std::vector<std::string>{"alpha"});
  // The same manifest without a base resolves to the target directory beside it, so the variable
  // set for the first run did not carry over.
  auto own = resolve(m, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<Resolved>(own));
  EXPECT_EQ(std::get<Resolved>(own).build_dir, m.parent_path() / "target") << "cargo's own setting decides";
  {
    t::EnvScope failing("FAKE_CARGO_METADATA_EXIT", "101");
    EXPECT_EQ(std::get<std::string>(resolve(m, base)), m.string()) << "the manifest path is the whole error";
  }
  // The program runs and exits with success here, so the failure comes from parsing its output.
  t::EnvScope garbage("CARGO", scripted_cargo("not json").string());
  EXPECT_EQ(std::get<std::string>(resolve(m, base)), m.string());
  // Valid JSON is not enough: without build_directory the answer is a failure, even though
  // packages is present.
  t::EnvScope no_dir("CARGO", scripted_cargo(R"({"packages":[]})").string());
  EXPECT_EQ(std::get<std::string>(resolve(m, base)), m.string()) << "no build_directory";
}

TEST_F(ManagedDirs, ATreesAnswerGathersEveryManifestOnce) {
  const fs::path base = t::tree() / "base";
  const fs::path bare = t::tree() / "bare";
  // A manifest at the root is not searched for, so this tree answers with success and nothing in
  // it. An empty answer is not an error.
  t::write_file(bare / "Cargo.toml", "[package]\nname = \"root\"\n");
  auto empty = answer_tree(bare, base);
  ASSERT_TRUE(std::holds_alternative<TreeAnswer>(empty));
  EXPECT_TRUE(std::get<TreeAnswer>(empty).dirs.empty()) << "the root manifest is never one of the tree's";
  EXPECT_TRUE(workspace_manifests(bare).empty());

  const fs::path tree = t::tree() / "w";
  const fs::path a = crate(tree, "a"), b = crate(tree, "b");
  fs::create_directories(tree / "crates" / "docs");  // no manifest
  EXPECT_EQ(workspace_manifests(tree), (std::vector<fs::path>{a, b}));
  auto both = answer_tree(tree, base);
  ASSERT_TRUE(std::holds_alternative<TreeAnswer>(both));
  // Two manifests times two settings give four distinct directories, while the package names, seen
  // twice each, are kept once.
  EXPECT_EQ(std::get<TreeAnswer>(both).dirs.size(), 4u) << "each manifest under the base and under cargo's own";
  EXPECT_EQ(std::get<TreeAnswer>(both).packages, (std::vector<std::string>{"a", "b"}));

  // All four runs name the same directory, which collapses to one entry. The package without a
  // name is skipped.
  t::EnvScope same("CARGO", scripted_cargo(R"({"build_directory":"/same","packages":[{"name":"z"},{"x":1}]})").string());
  auto once = answer_tree(tree, base);
  ASSERT_TRUE(std::holds_alternative<TreeAnswer>(once));
  EXPECT_EQ(std::get<TreeAnswer>(once).dirs, std::vector<fs::path>{"/same"});
  EXPECT_EQ(std::get<TreeAnswer>(once).packages, std::vector<std::string>{"z"});
  // Manifest a resolves under both settings first, and then b fails. The error names b, and
  // nothing gathered from a is returned.
  t::EnvScope second("CARGO", scripted_cargo(R"({"build_directory":"/same"})", "crates/b/").string());
  EXPECT_EQ(std::get<std::string>(answer_tree(tree, base)), b.string()) << "the second manifest's failure fails it";
}

TEST_F(ManagedDirs, ABasesInventoryTakesOnlyTaggedDirectoriesInHexShards) {
  const fs::path base = t::tree() / "base";
  const fs::path tagged = base / "ab" / "0123abcd";
  t::write_file(tagged / "CACHEDIR.TAG", "Signature");
  fs::create_directories(base / "ab" / "untagged");
  // A link to a tagged directory is not listed, so the same output is not counted twice.
  fs::create_directory_symlink(tagged, base / "ab" / "linked");
  // An upper-case shard is accepted and an empty tag file suffices, because only the tag's
  // presence as a regular file is checked. The name below the shard need not be hexadecimal.
  t::write_file(base / "0F" / "ff" / "CACHEDIR.TAG", "");
  fs::create_directories(base / "cd");
  // Three characters are too long for a shard, so the tagged directory inside is not reached.
  t::write_file(base / "abc" / "x" / "CACHEDIR.TAG", "");
  t::write_file(base / "12", "a plain file");
  // A link with a valid shard name is passed over, otherwise the contents of ab would be listed
  // again under 34.
  fs::create_directory_symlink(base / "ab", base / "34");
  // The tag is a directory here, so dir is not a build directory, yet ef is not empty either and
  // appears in neither list.
  t::write_file(base / "ef" / "dir" / "CACHEDIR.TAG" / "inside", "");  // a tag that is no file
  const Inventory inv = inventory(base);
  // Path order puts "0F" before "ab", whatever order the file system returns.
  EXPECT_EQ(inv.dirs, (std::vector<fs::path>{base / "0F" / "ff", tagged}));
  EXPECT_EQ(inv.empty_shards, std::vector<fs::path>{base / "cd"});
  EXPECT_TRUE(inventory(t::tree() / "missing").dirs.empty());
}

TEST_F(ManagedDirs, TheCheckoutsOwnCargoBaseWhenItHasTheManagedShape) {
  const fs::path checkout = t::tree() / "co";
  crate(checkout, "c");
  const fs::path own = jiv_build_base(checkout);
  struct Case {
    std::string build_dir;
    std::vector<fs::path> trees;
    // The base expected after this system's own, or null when the candidate is refused.
    std::optional<fs::path> second;
  };
  // The first two cases pass with five and three levels above the shard. The next two leave /a/b
  // and /a, which are too shallow. Then "zz" is no hex shard and "target" no hex hash, the sixth
  // candidate lies inside the registered tree /a/b, and the last one is this system's own base,
  // which must not be listed twice.
  const Case cases[] = {
      {"/a/b/c/d/e/ab/0123", {}, fs::path("/a/b/c/d/e")},
      {"/a/b/c/7F/0a", {}, fs::path("/a/b/c")},
      {"/a/b/ab/0123", {}, std::nullopt},
      {"/a/ab/0123", {}, std::nullopt},
      {"/a/b/c/d/e/zz/0123", {}, std::nullopt},
      {"/a/b/c/d/e/ab/target", {}, std::nullopt},
      {"/a/b/c/d/e/ab/0123", {"/a/b"}, std::nullopt},
      {(own / "ab" / "0123").string(), {}, std::nullopt},
  };
  for (const auto& c : cases) {
    t::EnvScope cargo("CARGO", scripted_cargo(R"({"build_directory":")" + c.build_dir + R"("})").string());
    auto bases = managed_bases(checkout, c.trees);
    ASSERT_FALSE(bases.empty());
    EXPECT_EQ(bases.front(), own);
    EXPECT_EQ(bases.size() == 2 ? std::optional<fs::path>(bases[1]) : std::nullopt, c.second) << c.build_dir;
  }
  // The scripted cargo's scope has ended, so the fixture's fake runs again and fails. A failed
  // resolution still leaves this system's own base.
  t::EnvScope failing("FAKE_CARGO_METADATA_EXIT", "1");
  EXPECT_EQ(managed_bases(checkout, {}), std::vector<fs::path>{own});
}

state::RegistryEntry entry(std::string name, fs::path cwd, std::optional<std::string> node, state::AgentStatus s) {
  state::RegistryEntry e;
  e.name = std::move(name);
  e.cwd = cwd.string();
  e.node = std::move(node);
  e.status = s;
  return e;
}

TEST_F(ManagedDirs, WhoOwnsABuildDirectoryAndWhoHoldsItsTree) {
  // The worktree lies inside the repository, so a path in it is under both trees and the choice
  // between them is put to the test.
  const fs::path repo = t::tree() / "repo", wt = repo / ".wt" / "w1";
  fs::create_directories(wt / "src");
  // owning_tree does not resolve the trees it is given, so they are made canonical here.
  const std::vector<fs::path> trees = {phys(repo), phys(wt)};
  EXPECT_EQ(owning_tree(wt / "src", trees), phys(wt)) << "the nested worktree, whose path is longer";
  EXPECT_EQ(owning_tree(t::tree() / "elsewhere", trees), std::nullopt);
  EXPECT_TRUE(under_any(wt / "src", {repo}));
  EXPECT_FALSE(under_any(t::tree() / "repository", {repo})) << "component by component";

  using S = state::AgentStatus;
  // The third row works in the parent of both trees, which neither contains, so it adds no entry
  // and the map has two.
  const auto map = session_join(trees, {entry("done-one", wt, "nd-1", S::Exited), entry("idle-one", repo / "x", "nd-2", S::Idle),
                                        entry("away", t::tree(), "nd-3", S::Busy)});
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at(phys(wt)).nodes, std::set<std::string>{"nd-1"});
  EXPECT_TRUE(map.at(phys(wt)).sessions.empty()) << "an ended row names its node, no session";
  EXPECT_EQ(map.at(phys(repo)).sessions, std::set<std::string>{"idle-one"});

  // 5400 seconds of quiet are 1.5 hours. The tree's only row has ended, so the line names its node
  // but no session.
  Row row{wt / "target", phys(wt), {5400, 0}, 77, true, false};
  EXPECT_EQ(row_line("reap", "age", row, &map), "cargo-build-dir reap lane=age bytes=77 quiet_h=1.5 owner=" +
                                                    phys(wt).string() + " node=nd-1 session=none path=" +
                                                    (wt / "target").string());
  const Row loose{"/b/ab/01", std::nullopt, {0, 0}, 0, false, false};
  // Without a map the holders are "unread". With a map, as in the next check, a row without a tree
  // has "none".
  EXPECT_EQ(row_line("keep", "cap", loose, nullptr),
            "cargo-build-dir keep lane=cap bytes=0 quiet_h=0.0 owner=none node=unread session=unread path=/b/ab/01");
  EXPECT_EQ(row_line("keep", "cap", loose, &map),
            "cargo-build-dir keep lane=cap bytes=0 quiet_h=0.0 owner=none node=none session=none path=/b/ab/01");
  EXPECT_EQ(joined_or_none({"b", "a"}), "a,b");
}

}  // namespace
}  // namespace jiv::cargo_build_dirs
