/*
 * Checks the decision on whether a build may open a store under `.jiv` in the password-database
 * home. It exercises refusal_for with explicit inputs over checkouts faked on disk, and
 * refuse_worktree_build_on_operator_store, which fills the same inputs from the running process.
 * Two tests change CARGO_MANIFEST_DIR, which is shared by the whole process, and put it back so
 * that later tests still run as build-tool launches.
 */
#include "store/store_conn/live_store_fence.h"

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "home/paths/paths.h"
#include "os/env/env.h"

namespace fs = std::filesystem;
using namespace jiv::live_store_fence;
using jiv::testing::tree;
using jiv::testing::write_file;

namespace {

std::string cargo_refusal(const fs::path& p) {
  return "refusing to open the live store " + p.string() +
         " from a cargo-launched build: set JIV_AGENTS_HOME and JIV_STATE_DIR to a temp directory";
}

// The fence prints the store and worktree in canonical form but the executable exactly as given,
// so `p` and `wt` must already be canonical to match.
std::string worktree_refusal(const fs::path& p, const fs::path& exe, const fs::path& wt) {
  return "refusing to open the live store " + p.string() + " from a feature-worktree build (" + exe.string() +
         ", worktree " + wt.string() +
         "): this build's store code would run its open-time schema and import steps on the operator's store. Run "
         "the deployed binary (jiv doctor update), or point this checkout at its own store.";
}

// A linked worktree checkout (`.git` is a file) holding a built program.
struct WorktreeBuild {
  fs::path wt = tree() / "feature-wt";
  fs::path exe = wt / "build" / "bin" / "jiv-agents";
  WorktreeBuild() {
    // Only the kind of `.git` counts: the fence stats it and never reads the text, so the target
    // named here need not exist.
    write_file(wt / ".git", "gitdir: /repo/.git/worktrees/feature-wt\n");
    write_file(exe, "");
  }
};

}  // namespace

TEST(LiveStoreFence, EveryTestRunsAsABuildToolLaunch) {
  // The runner marks every test as launched by the build tool, so a store under
  // the real home can never be opened from a test, whatever HOME says.
  ASSERT_TRUE(jiv::env::is_set("CARGO_MANIFEST_DIR"));
  auto home = jiv::paths::passwd_home();
  ASSERT_TRUE(home.has_value());
  // The two homes must differ, or the refusal below would not show which of them the fence went
  // by.
  ASSERT_NE(fs::path(jiv::env::var("HOME").value_or("")), *home);
  fs::path store = *home / ".jiv" / "db" / "events.db";
  auto refusal = refuse_worktree_build_on_operator_store(store);
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(*refusal, cargo_refusal(canonical_or_self(store)));
  EXPECT_FALSE(refuse_worktree_build_on_operator_store(tree() / "home" / ".jiv" / "db" / "events.db"));
}

TEST(LiveStoreFence, BuildToolCheckKeysOnTheVariable) {
  auto home = jiv::paths::passwd_home();
  ASSERT_TRUE(home.has_value());
  fs::path store = *home / ".jiv" / "events.db";
  std::string saved = jiv::env::var("CARGO_MANIFEST_DIR").value_or("");
  // The variable is read anew on every call, while the executable, its worktree and the home are
  // worked out once per process, so changing it here takes effect at once.
  unsetenv("CARGO_MANIFEST_DIR");
  auto without = refuse_worktree_build_on_operator_store(store);
  setenv("CARGO_MANIFEST_DIR", "", 1);  // any value counts, even an empty one
  auto empty = refuse_worktree_build_on_operator_store(store);
  setenv("CARGO_MANIFEST_DIR", saved.c_str(), 1);
  // Without the variable only the worktree check remains, which depends on where this program was built.
  FenceInputs rest{home, false, fs::canonical("/proc/self/exe")};
  EXPECT_EQ(without, refusal_for(store, rest));
  EXPECT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, cargo_refusal(canonical_or_self(store)));
}

TEST(LiveStoreFence, DecisionTable) {
  WorktreeBuild build;
  fs::path home = tree() / "operator";
  fs::create_directories(home / ".jiv");
  fs::path main_exe = tree() / "main" / "build" / "jiv-agents";
  // Writing a file below `.git` makes it a directory, which ends the upward search with no linked
  // worktree.
  write_file(tree() / "main" / ".git" / "HEAD", "ref: refs/heads/main\n");
  write_file(main_exe, "");
  fs::path loose_exe = tree() / "loose" / "jiv-agents";
  // With no `.git` beside it the search climbs on to the root, so this case relies on no checkout
  // enclosing the test tree.
  write_file(loose_exe, "");
  // A `.git` link counts as what it leads to; a dangling one is no checkout.
  fs::path linked_main_exe = tree() / "linked-main" / "build" / "jiv-agents";
  fs::create_directories(tree() / "main-git");
  write_file(linked_main_exe, "");
  fs::create_directory_symlink(tree() / "main-git", tree() / "linked-main" / ".git");
  fs::path dangling_exe = tree() / "dangling" / "build" / "jiv-agents";
  write_file(dangling_exe, "");
  fs::create_symlink(tree() / "nowhere", tree() / "dangling" / ".git");
  fs::path live_store = home / ".jiv" / "db" / "graph.db";  // `db` does not exist yet
  fs::path temp_store = tree() / "scratch" / "events.db";

  struct Case {
    const char* what;
    FenceInputs in;
    fs::path store;
    std::optional<std::string> want;
  };
  // The build-tool rows leave the executable out, so the first check alone decides them. The row
  // without a password entry sets both triggers and still expects nothing, because neither check
  // can place the live root without a home.
  const Case cases[] = {
      {"build tool, live store", {home, true, std::nullopt}, live_store, cargo_refusal(live_store)},
      {"build tool, temp store", {home, true, std::nullopt}, temp_store, std::nullopt},
      {"worktree build, live store",
       {home, false, build.exe},
       live_store,
       worktree_refusal(live_store, build.exe, build.wt)},
      {"worktree build, store in its own worktree",
       {home, false, build.exe},
       build.wt / "state" / "graph.db",
       std::nullopt},
      {"worktree build, store outside the live root", {home, false, build.exe}, temp_store, std::nullopt},
      {"main checkout build, live store", {home, false, main_exe}, live_store, std::nullopt},
      {"build outside any repository, live store", {home, false, loose_exe}, live_store, std::nullopt},
      {"`.git` a link to a directory, live store", {home, false, linked_main_exe}, live_store, std::nullopt},
      {"dangling `.git` link, live store", {home, false, dangling_exe}, live_store, std::nullopt},
      {"no password entry", {std::nullopt, true, build.exe}, live_store, std::nullopt},
      {"executable unknown", {home, false, std::nullopt}, live_store, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal_for(c.store, c.in), c.want) << c.what;
}

TEST(LiveStoreFence, ProcessAnswersMatchTheDecisionOnEveryCall) {
  // What the process keeps between calls (its home, its program and the
  // checkout that holds it) must give the answer the decision gives from
  // scratch, on the first call and on every later one.
  auto home = jiv::paths::passwd_home();
  ASSERT_TRUE(home.has_value());
  std::string saved = jiv::env::var("CARGO_MANIFEST_DIR").value_or("");
  // A fatal assertion between here and the setenv below would return early and leave the variable
  // unset for later tests, so the home is asserted first.
  unsetenv("CARGO_MANIFEST_DIR");
  FenceInputs fresh{home, false, fs::canonical("/proc/self/exe")};
  const fs::path stores[] = {*home / ".jiv" / "db" / "events.db", *home / ".jiv" / "missing" / "x.db",
                             tree() / "scratch" / "events.db", fresh.executable->parent_path() / "own.db"};
  // An earlier test in the same process may already have filled the kept facts, but the second
  // round is certain to read them.
  for (int round = 0; round < 2; ++round)
    for (const auto& s : stores) EXPECT_EQ(refuse_worktree_build_on_operator_store(s), refusal_for(s, fresh)) << s;
  setenv("CARGO_MANIFEST_DIR", saved.c_str(), 1);
}

// Being under the live root is not enough for a refusal: the store must also lie outside the
// build's own worktree. Here `wt` is itself under `.jiv`, so `own.db` passes by that exemption
// alone, while `events.db` two levels above it is refused.
TEST(LiveStoreFence, WorktreeInsideLiveRootMayOpenItsOwnStores) {
  fs::path home = tree() / "operator";
  fs::path wt = home / ".jiv" / "src" / "wt";
  write_file(wt / ".git", "gitdir: /x\n");
  write_file(wt / "bin" / "jiv-agents", "");
  FenceInputs in{home, false, wt / "bin" / "jiv-agents"};
  EXPECT_FALSE(refusal_for(wt / "own.db", in).has_value());
  EXPECT_TRUE(refusal_for(home / ".jiv" / "events.db", in).has_value());
}

TEST(LiveStoreFence, CanonicalOrSelfKeepsMissingTail) {
  fs::path real = tree() / "real";
  fs::create_directories(real);
  fs::create_directory_symlink(real, tree() / "link");
  EXPECT_EQ(canonical_or_self(tree() / "link"), real);
  // Neither `a` nor `b.db` exists, so the search detaches `b.db`, then `a`, resolves `link` to
  // `real`, and appends the names again in reverse order of removal.
  EXPECT_EQ(canonical_or_self(tree() / "link" / "a" / "b.db"), real / "a" / "b.db");
  // No leading part of this path exists, so the search runs out of components and the path comes
  // back as given, still relative and not joined to the working directory.
  EXPECT_EQ(canonical_or_self("relative-missing-jiv/x"), fs::path("relative-missing-jiv/x"));
}
