/*
 * Pins how a process table's memory is charged to session roots. The first test runs small tables
 * of pid, parent pid and KiB through tree_rss and compares the MiB total per root, covering gone
 * roots, nested roots, cycles and duplicates. The second builds one long chain and measures how
 * far the walk to a root reaches, through tree_rss and then through root_for.
 */
#include "session/session_cost/session_cost.h"

#include <vector>

#include <gtest/gtest.h>

namespace cost = jiv::session_cost;
using cost::ProcRow;
using Tree = std::map<std::uint32_t, std::uint64_t>;

TEST(SessionCost, TreesSumTheirProcessesCutToWholeMiB) {
  struct Case {
    const char* name;
    std::vector<ProcRow> rows;
    std::vector<std::uint32_t> roots;
    Tree want;
  };
  std::vector<ProcRow> ten_children{{100, 50, 0}};
  // Each 1000 KiB child is cut to 0 MiB on its own. Summing first would give 10050 KiB, which is 9
  // MiB, so the wanted 0 tells the two orders apart.
  for (std::uint32_t i = 0; i < 10; ++i) ten_children.push_back({101 + i, 100, 1000});
  const std::vector<Case> cases = {
      {"empty table", {}, {100}, {}},
      {"no roots", {{100, 1, 4096}}, {}, {}},
      {"a root alone", {{100, 1, 4096}}, {100}, {{100, 4}}},
      {"1023 KiB is 0 MiB", {{100, 1, 1023}}, {100}, {{100, 0}}},
      {"each child cut before the sum", ten_children, {100}, {{100, 0}}},
      {"children and grandchildren",
       {{100, 1, 2048}, {101, 100, 1024}, {102, 101, 3072}, {200, 1, 9999}},
       {100},
       {{100, 6}}},
      {"the nearest root wins", {{10, 1, 1024}, {11, 10, 1024}, {12, 11, 2048}, {13, 12, 4096}}, {10, 12},
       {{10, 2}, {12, 6}}},
      {"a gone root seeded by its child", {{11, 10, 2048}}, {10}, {{10, 2}}},
      {"a root missing from the table and from every ancestry", {{11, 1, 2048}}, {10}, {}},
      {"a self-parent is not attributed", {{100, 1, 1024}, {7, 7, 5120}}, {100}, {{100, 1}}},
      {"a two-process cycle is not attributed", {{100, 1, 1024}, {7, 8, 5120}, {8, 7, 5120}}, {100}, {{100, 1}}},
      {"a cycle through a root counts", {{7, 8, 1024}, {8, 7, 2048}}, {8}, {{8, 3}}},
      {"no walk climbs to pid 1", {{1, 0, 1024}, {50, 1, 2048}}, {1}, {{1, 1}}},
      {"a root listed twice has one entry", {{100, 1, 2048}}, {100, 100}, {{100, 2}}},
      {"roots by pid ascending", {{300, 1, 1024}, {100, 1, 2048}}, {300, 100}, {{100, 2}, {300, 1}}},
  };
  for (const auto& c : cases) EXPECT_EQ(cost::tree_rss(c.rows, c.roots), c.want) << c.name;
}

TEST(SessionCost, AWalkStopsAfterTheProcessAndSixtyThreeAncestors) {
  // A chain of 70: pid 1000 is the root at the top, 1001 its child, and so on.
  std::vector<ProcRow> rows{{1000, 1, 1024}};
  // The pids run from 1000 to 1069 at 1 MiB each. Pid 1063 is 63 parents below the root, so 1000
  // to 1063 make the 64 MiB expected and the last six rows are left out.
  for (std::uint32_t i = 1; i < 70; ++i) rows.push_back({1000 + i, 1000 + i - 1, 1024});
  const std::vector<std::uint32_t> roots{1000};
  EXPECT_EQ(cost::tree_rss(rows, roots), (Tree{{1000, 64}}));
  std::unordered_map<std::uint32_t, std::uint32_t> parent_of;
  for (const auto& r : rows) parent_of[r.pid] = r.ppid;
  // Maps a root's pid to its position among the roots, which is what root_for gives back.
  const std::unordered_map<std::uint32_t, std::size_t> index{{1000, 0}};
  EXPECT_EQ(cost::root_for(1063, parent_of, index), 0u);
  EXPECT_EQ(cost::root_for(1064, parent_of, index), std::nullopt);
  EXPECT_EQ(cost::root_for(5, parent_of, index), std::nullopt);
}
