/*
 * Runs the idle reclaim against a real git repository, with fake cargo and claude programs and
 * environment switches setting the scene. The first test checks idle_tree_bytes alone; the others
 * share a fixture where make creates the repository and its worktree, and built, which needs
 * make(true) first, fills the worktree with aged output. The tests then read the lines kept in the
 * report, or the count from remove_for, and look at which directories are left. Scoped environment
 * changes switch a single obstacle on for one block.
 */
#include "fleet/build_dirs/idle.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/testkit/child_processes.h"
#include "base/testkit/test_env.h"
#include "fleet/build_dirs/managed.h"
#include "fleet/build_dirs/rules.h"
#include "home/tree_removal/tree_removal.h"

namespace jiv::cargo_build_dirs {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using std::chrono::hours;

void age_tree(const fs::path& top, WallTime when) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  const timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  const timespec both[2] = {ts, ts};
  // Paths are gathered before the first stamp, and each entry gets the time itself, a link
  // included without touching its target. The caller has to finish writing first: a later new
  // entry would move its directory back to the present.
  std::vector<fs::path> all = {top};
  for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it)
    all.push_back(it->path());
  std::sort(all.rbegin(), all.rend());
  for (const auto& p : all) ::utimensat(AT_FDCWD, p.c_str(), both, AT_SYMLINK_NOFOLLOW);
}

TEST(SweepRules, IdleTreesAreThoseWithQuietTaggedCrateTargets) {
  const WallTime now = std::chrono::system_clock::now();
  const fs::path w = t::tree() / "idle-w";
  EXPECT_EQ(idle_tree_bytes(w, now), std::nullopt) << "no worktree at all";
  t::write_file(w / "target" / "CACHEDIR.TAG", "Signature: 8a477f597d28d172789f06886806bc55");
  t::write_file(w / "target" / "debug" / "big", std::string(4096, 'x'));
  age_tree(w, now - hours(7));
  EXPECT_EQ(idle_tree_bytes(w, now), std::nullopt) << "a root target without a crates directory is never idle";

  t::write_file(w / "crates" / "a" / "Cargo.toml", "[package]\nname = \"a\"\n");
  t::write_file(w / "crates" / "b" / "Cargo.toml", "[package]\nname = \"b\"\n");
  t::write_file(w / "crates" / "c" / "Cargo.toml", "[package]\nname = \"c\"\n");
  t::write_file(w / "crates" / "a" / "target" / "CACHEDIR.TAG", "tag");
  t::write_file(w / "crates" / "a" / "target" / "debug" / "out", std::string(1000, 'a'));
  t::write_file(w / "crates" / "b" / "target" / "debug" / "out", std::string(1000, 'b'));  // untagged
  t::write_file(w / "crates" / "c" / "target" / "CACHEDIR.TAG", "tag");
  age_tree(w, now - hours(7));
  // Written after the ageing, so c's target is tagged but fresh: both the file and its debug
  // directory now carry the present time. a is tagged and quiet, b is quiet but untagged.
  t::write_file(w / "crates" / "c" / "target" / "debug" / "fresh", "c");  // written now
  const auto idle = idle_tree_bytes(w, now);
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->first, w);
  EXPECT_EQ(idle->second, tree_removal::tree_bytes(w / "crates" / "a" / "target")) << "only a's target counts";
  EXPECT_EQ(idle_tree_bytes(w, now - hours(2)), std::nullopt) << "five quiet hours are not six";
}

// A repository with one linked worktree whose crate has built output in its own
// `target` and in the managed base.
class IdleTrees : public ::testing::Test {
 protected:
  fs::path repo = t::tree() / "repo", wt = t::tree() / "wt", base = t::tree() / "base";
  WallTime now = std::chrono::system_clock::now();
  // A test puts its own EnvScope over one of these values for a single block.
  // JIV_CARGO_TARGETS_BASE names the same directory as `base`, which built passes to resolve, so
  // the code under test looks for managed output where built writes it.
  t::EnvScope env_{{{"CARGO", t::fake_bin("cargo-bin/cargo").string()},
                    {"JIV_FAKE_DIR", (t::tree() / "fake").string()},
                    {"JIV_CARGO_TARGETS_BASE", (t::tree() / "base").string()},
                    {"JIV_TEST_LIVE_CARGO_CWDS", ""},
                    {"JIV_CLAUDE_BIN", t::fake_bin("claude").string()},
                    {"CLAUDE_CONFIG_DIR", (t::tree() / "claude").string()},
                    {"CLAUDE_DIR_OVERRIDE", (t::tree() / "claude").string()},
                    {"FAKE_CLAUDE_AGENTS_JSON", R"({"agents":[]})"},
                    {"FAKE_CARGO_OWN_BUILD_DIR", std::nullopt},
                    {"CARGO_BUILD_BUILD_DIR", std::nullopt}}};

  int git(const fs::path& at, std::vector<std::string> args) {
    // The identity goes in with -c so that commit works on a machine without a git configuration,
    // and -C picks the repository without changing the test's own directory.
    args.insert(args.begin(), {"/usr/bin/env", "git", "-c", "user.email=a@b", "-c", "user.name=a", "-C", at.string()});
    return t::run(args).exit_code;
  }

  // The repository, with `tracked` committed inside the crate's target first.
  void make(bool with_worktree, bool tracked = false) {
    fs::create_directories(repo);
    ASSERT_EQ(git(repo, {"init", "-q"}), 0);
    t::write_file(repo / "crates" / "a" / "Cargo.toml", "[package]\nname = \"a\"\n");
    // Has to be written before add and commit: then the worktree's checkout contains it too, and
    // git lists it inside that target.
    if (tracked) t::write_file(repo / "crates" / "a" / "target" / "keep.txt", "tracked");
    ASSERT_EQ(git(repo, {"add", "-A"}), 0);
    ASSERT_EQ(git(repo, {"commit", "-q", "-m", "x"}), 0);
    if (!with_worktree) return;
    ASSERT_EQ(git(repo, {"worktree", "add", "-q", wt.string()}), 0);
    // Resolved only after worktree add, because fs::canonical needs an existing path. The report
    // prints trees in the form phys gives, and the tests compare those lines with wt.string().
    wt = fs::canonical(wt);
  }

  // The worktree's build output, `age` old: its crate's target and its managed directory.
  std::pair<fs::path, fs::path> built(WallTime::duration age) {
    const fs::path target = wt / "crates" / "a" / "target";
    t::write_file(target / "CACHEDIR.TAG", "Signature: 8a477f597d28d172789f06886806bc55");
    t::write_file(target / "debug" / "out", "0123456789");
    // Asks resolve for the build directory instead of spelling its name out; std::get throws if
    // the crate could not be resolved.
    const fs::path managed = std::get<Resolved>(resolve(wt / "crates" / "a" / "Cargo.toml", base)).build_dir;
    t::write_file(managed / "CACHEDIR.TAG", "Signature: 8a477f597d28d172789f06886806bc55");
    t::write_file(managed / "debug" / "out", "0123456789");
    age_tree(target, now - age);
    age_tree(managed, now - age);
    return {target, managed};
  }
};

TEST_F(IdleTrees, TheMainCheckoutAloneHasNoCandidates) {
  make(false);
  const auto r = reclaim_idle_trees(repo, false, now);
  EXPECT_EQ(r.lines, std::vector<std::string>{
                         "idle-trees mode=dry-run candidates=0 occupied=0 reclaimed=0 reclaimed_bytes=0 candidate_bytes=0 "
                         "unread=-"});
}

TEST_F(IdleTrees, AQuietWorktreesBuildOutputIsReclaimed) {
  make(true);
  const auto [target, managed] = built(hours(7));
  // Sizes are taken while the directories still exist. The two totals differ: candidate_bytes
  // covers only the crate's target that made the tree idle, while the reclaimed bytes add the
  // managed directory.
  const std::uint64_t target_bytes = tree_removal::tree_bytes(target);
  const std::uint64_t bytes = target_bytes + tree_removal::tree_bytes(managed);
  const auto dry = reclaim_idle_trees(repo, false, now);
  ASSERT_EQ(dry.lines.size(), 2u) << dry.lines.back();
  EXPECT_EQ(dry.lines[0], "idle-tree would-reclaim tree=" + wt.string() + " dirs=2 bytes=" + std::to_string(bytes) +
                              " reason=-");
  EXPECT_EQ(dry.lines[1], "idle-trees mode=dry-run candidates=1 occupied=0 reclaimed=0 reclaimed_bytes=0 candidate_bytes=" +
                              std::to_string(target_bytes) + " unread=-");
  EXPECT_TRUE(fs::exists(target) && fs::exists(managed));
  const auto applied = reclaim_idle_trees(repo, true, now);
  EXPECT_EQ(applied.lines.back(), "idle-trees mode=apply candidates=1 occupied=0 reclaimed=2 reclaimed_bytes=" +
                                      std::to_string(bytes) + " candidate_bytes=" + std::to_string(target_bytes) +
                                      " unread=-")
      << ::testing::PrintToString(applied.lines);
  EXPECT_FALSE(fs::exists(target));
  EXPECT_FALSE(fs::exists(managed));
}

TEST_F(IdleTrees, FiveQuietHoursAreNotEnough) {
  make(true);
  // With five hours the worktree is no candidate at all, so the summary is the single line; a kept
  // tree would have had a line of its own.
  built(hours(5));
  EXPECT_EQ(reclaim_idle_trees(repo, true, now).lines.size(), 1u);
}

TEST_F(IdleTrees, ATrackedFileKeepsItsTargetAndTheManagedDirectoryStillGoes) {
  make(true, true);
  const auto [target, managed] = built(hours(7));
  // The tagged target still makes the tree a candidate, but git ls-files names keep.txt, so that
  // target stays out of the removal set and one directory is left to delete.
  const auto r = reclaim_idle_trees(repo, true, now);
  EXPECT_EQ(r.lines.front().rfind("idle-tree reclaimed tree=" + wt.string() + " dirs=1 ", 0), 0u) << r.lines.front();
  EXPECT_TRUE(fs::exists(target / "keep.txt"));
  EXPECT_FALSE(fs::exists(managed));
}

TEST_F(IdleTrees, WhatStopsATreeOrTheWholeRun) {
  make(true);
  const auto [target, managed] = built(hours(7));
  {
    t::EnvScope live("JIV_TEST_LIVE_CARGO_CWDS", (wt / "crates" / "a").string());
    const auto r = reclaim_idle_trees(repo, true, now);
    EXPECT_EQ(r.lines.front(), "idle-tree kept tree=" + wt.string() + " dirs=0 bytes=0 reason=live-cargo");
  }
  {
    t::EnvScope running("FAKE_CLAUDE_AGENTS_JSON",
                        R"({"agents":[{"id":"j1","state":"running","cwd":")" + (wt / "crates").string() + R"("}]})");
    const auto r = reclaim_idle_trees(repo, true, now);
    EXPECT_EQ(r.lines.front(), "idle-tree kept tree=" + wt.string() + " dirs=0 bytes=0 reason=occupied");
    EXPECT_NE(r.lines.back().find(" occupied=1 "), std::string::npos);
  }
  {
    // A row that says neither which session it is nor where it runs could belong to any tree, so
    // the whole run ends with the summary as its only line.
    t::EnvScope warned("FAKE_CLAUDE_AGENTS_JSON", R"({"agents":[{"state":"running"}]})");
    const auto r = reclaim_idle_trees(repo, true, now);
    ASSERT_EQ(r.lines.size(), 1u);
    EXPECT_NE(r.lines[0].find(" unread=roster-unread"), std::string::npos) << r.lines[0];
  }
  {
    // Cargo's failure shows up while the tree itself is handled, so there is a kept line for the
    // tree and the summary repeats the reason.
    t::EnvScope failing("FAKE_CARGO_METADATA_EXIT", "1");
    const auto r = reclaim_idle_trees(repo, true, now);
    EXPECT_EQ(r.lines.front(), "idle-tree kept tree=" + wt.string() + " dirs=0 bytes=0 reason=unread:" + wt.string());
    EXPECT_NE(r.lines.back().find(" unread=unread:" + wt.string()), std::string::npos);
  }
  EXPECT_TRUE(fs::exists(target) && fs::exists(managed)) << "nothing was touched";
}

TEST_F(IdleTrees, RemovingOneTreesDirectoriesWaitsForNoLock) {
  make(true);
  const auto [target, managed] = built(std::chrono::minutes(1));
  {
    t::ChildProcesses kids;
    // The lock is held by a child process whose owner, kids, goes away with this block, so the
    // second remove_for below finds the lock free.
    ASSERT_GT(kids.lock_holder((managed / "debug" / ".cargo-lock").string()), 0);
    EXPECT_EQ(remove_for(wt), 0u) << "a running build keeps its directory";
    EXPECT_TRUE(fs::exists(managed));
  }
  EXPECT_EQ(remove_for(wt), 1u) << "fresh, but asked for: only the lock counts";
  EXPECT_FALSE(fs::exists(managed));
  EXPECT_TRUE(fs::exists(target)) << "the crate's own target is not a managed directory";
}

}  // namespace
}  // namespace jiv::cargo_build_dirs
