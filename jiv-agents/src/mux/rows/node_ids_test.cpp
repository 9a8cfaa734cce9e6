/*
 * Pins down how a row name becomes backlog node ids, how a branch is read from git files, and how
 * spawner names are filled in. The name tests are plain string checks. The branch test writes
 * small checkouts under the test tree, and its worktree step reuses the main checkout written
 * before it, so the order of its steps matters.
 */
#include "mux/rows/node_ids.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::agents_view {
namespace node_ids_test {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

TEST(NodeIds, WellFormed) {
  for (const char* ok : {"n-1a2b", "ab12-1a2b3c4d"}) EXPECT_TRUE(is_well_formed_node_id(ok)) << ok;
  for (const char* bad : {"n-1a2", "n-1a2b3c4d5", "n-1A2B", "9n-1a2b", "n-1a2b-x", "ab12cd34", "-1a2b"})
    EXPECT_FALSE(is_well_formed_node_id(bad)) << bad;
}

TEST(NodeIds, Candidates) {
  // The full name is tried first, then the cuts of the part after the dash, shortest prefix first:
  // a|b12cd34, ab|12cd34. The bare suffix comes last.
  EXPECT_EQ(node_id_candidates("w-ab12cd34"), (Strings{"w-ab12cd34", "a-b12cd34", "ab-12cd34", "ab12cd34"}));
  EXPECT_EQ(node_id_candidates("ab12cd34"), (Strings{"a-b12cd34", "ab-12cd34"}));
  EXPECT_EQ(node_id_candidates("a--1a2b"), (Strings{"1a2b"}));
  // "ab9-cdef" is no candidate: once the part before the cut holds a digit, no later cut counts.
  EXPECT_EQ(node_id_candidates("ab9cdef"), (Strings{"a-b9cdef", "ab-9cdef"}));
}

TEST(NodeIds, Resolve) {
  EXPECT_EQ(resolve_node_id("w-1a2b3c", {"n-1a2b3c"}), "n-1a2b3c");
  // Two known ids end in 1a2b3c, so the suffix is ambiguous and no guess is made.
  EXPECT_FALSE(resolve_node_id("w-1a2b3c", {"n-1a2b3c", "m-1a2b3c"}));
  // The exact id wins before its suffix is tried; ab12cd alone would match both known ids.
  EXPECT_EQ(resolve_node_id("fix-ab12cd", {"fix-ab12cd", "n-ab12cd"}), "fix-ab12cd");
  EXPECT_FALSE(resolve_node_id("w-1a2b3c", {}));
}

TEST(NodeIds, Branches) {
  fs::path root = testing::tree() / "branches";
  testing::write_file(root / "main/.git/HEAD", "ref: refs/heads/feature/x\n");
  fs::create_directories(root / "main/src/deep");
  // The search climbs from src/deep to main, and only the last part of feature/x is kept.
  EXPECT_EQ(resolve_branch(root / "main/src/deep"), "x");
  testing::write_file(root / "main/.git/worktrees/wt/HEAD", std::string(40, 'A') + "\n");
  // The relative pointer is resolved from the wt directory that holds it.
  testing::write_file(root / "wt/.git", "gitdir: ../main/.git/worktrees/wt\n");
  EXPECT_EQ(resolve_branch(root / "wt"), "AAAAAAAA");
  testing::write_file(root / "odd/.git", "not a pointer\n");
  fs::create_directories(root / "odd/sub");
  EXPECT_FALSE(resolve_branch(root / "odd/sub"));
  testing::write_file(root / "short/.git/HEAD", "ref\n");
  EXPECT_FALSE(resolve_branch(root / "short"));
  testing::write_file(root / "empty/.git/HEAD", "ref: refs/heads/\n");
  EXPECT_FALSE(resolve_branch(root / "empty"));
}

TEST(NodeIds, SpawnedByNames) {
  auto row = [](std::string name, std::optional<std::string> sid, std::optional<std::string> parent) {
    RegistryAgent a;
    a.name = std::move(name);
    a.harness_session_id = std::move(sid);
    a.spawned_by_session = std::move(parent);
    return a;
  };
  // Padding and case differ on purpose: " abc-1 " has to find ABC-1, while dup and DUP fold to one
  // id held by two names.
  std::vector<RegistryAgent> rows{row("lead", "ABC-1", std::nullopt), row("kid", std::nullopt, " abc-1 "),
                                  row("x", "dup", std::nullopt), row("y", "DUP", std::nullopt),
                                  row("kid2", std::nullopt, "dup")};
  // An old value must be cleared when the lookup is ambiguous, not left in place.
  rows[4].spawned_by_name = "stale";
  spawned_by_name::derive_spawned_by_name(rows);
  EXPECT_EQ(rows[1].spawned_by_name, "lead");
  EXPECT_FALSE(rows[4].spawned_by_name);
  EXPECT_FALSE(rows[0].spawned_by_name);
}

}  // namespace node_ids_test
}  // namespace jiv::agents_view
