/*
 * Checks the layout edits in two ways: small hand-built trees with exact weights, sizes and
 * messages, and long generated sequences that check general rules. Trees are compared as JSON
 * text, which makes it easy to show that a refused edit left everything as it was. The expected
 * numbers follow from the layout's arithmetic: one cell per separator is taken out, each share is
 * rounded down, and the last child gets the remainder. Rectangles are written as x, y, rows,
 * columns, so the usual screen is 24 rows by 80 columns.
 */
#include "mux/tree/ops.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mux/tree/testing/trees.h"

namespace jiv::tree {
namespace {

using testing::B;
using testing::H;
using testing::L;
using testing::V;
constexpr Rect kScreen{0, 0, 24, 80};

// Writes each pane as id:columns x rows@x,y, so one string comparison covers sizes and positions,
// and failures show the whole layout.
std::string widths(const Node& t, Rect area) {
  std::string out;
  for (const auto& [p, r] : layout(t, area)) out += std::to_string(p) + ":" + std::to_string(r.cols) + "x" +
                                                    std::to_string(r.rows) + "@" + std::to_string(r.x) + "," +
                                                    std::to_string(r.y) + " ";
  return out;
}

TEST(LayoutOps, SplitsNestOrShareTheTargetsWeight) {
  Node one = L(1);
  ASSERT_TRUE(split_at(one, kScreen, 1, Dir::Right, 2));
  EXPECT_EQ(to_json(one), R"({"Branch":{"axis":"Horizontal","children":[[0.5,{"Leaf":1}],[0.5,{"Leaf":2}]]}})");
  // 80 columns less one separator leave 79; half of that floors to 39, and the last child gets the
  // other 40, starting after the separator.
  EXPECT_EQ(widths(one, kScreen), "1:39x24@0,0 2:40x24@40,0 ");
  Node left = L(1);
  ASSERT_TRUE(split_at(left, kScreen, 1, Dir::Left, 2));
  EXPECT_EQ(leaves(left), (std::vector<PaneId>{2, 1}));

  Node flat = one;
  ASSERT_TRUE(split_at(flat, kScreen, 2, Dir::Right, 3));
  EXPECT_EQ(to_json(flat),
            R"({"Branch":{"axis":"Horizontal","children":[[0.5,{"Leaf":1}],[0.25,{"Leaf":2}],[0.25,{"Leaf":3}]]}})");
  Node down = one;
  // A split across the parent's axis nests a new branch, which keeps pane 2's former weight of 0.5
  // and halves it inside.
  ASSERT_TRUE(split_at(down, kScreen, 2, Dir::Down, 3));
  EXPECT_EQ(to_json(down),
            R"({"Branch":{"axis":"Horizontal","children":[[0.5,{"Leaf":1}],[0.5,{"Branch":{"axis":"Vertical","children":[[0.5,{"Leaf":2}],[0.5,{"Leaf":3}]]}}]]}})");

  Node missing = one;
  auto gone = split_at(missing, kScreen, 9, Dir::Up, 3);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "focused pane 9 not found in the tree");
}

// Pane 1 is halved each time, so its rows go 11 (half of 23), 5 (a quarter of 22) and 2 (an eighth
// of 21). The next split would leave a sixteenth of 20, which floors to 1, so three splits succeed
// and the fourth is refused.
TEST(LayoutOps, RepeatedDownSplitsStopAtTheMinimumUnchanged) {
  Node t = L(1);
  PaneId next = 2;
  int made = 0;
  for (;; ++made) {
    const std::string before = to_json(t);
    auto r = split_at(t, kScreen, 1, Dir::Down, next++);
    if (!r) {
      EXPECT_EQ(r.error().message(), "split refused: a resulting pane would be smaller than the 2x8 minimum");
      EXPECT_EQ(to_json(t), before);
      break;
    }
    // Ends the test if splits never get refused, since the loop has no other bound.
    ASSERT_LT(made, 30);
  }
  EXPECT_GT(made, 2);
  for (const auto& [p, r] : layout(t, kScreen)) EXPECT_GE(r.rows, 2) << p;
}

TEST(LayoutOps, CloseRescalesAndMovesTheFocusToTheNearestSurvivor) {
  Tab tab{B(H, {{0.25f, L(1)}, {0.25f, L(2)}, {0.5f, L(3)}}), std::nullopt, 1, 1};
  // Pane 1 covered columns 0 to 18. Pane 2 now starts at column 0 and is not beyond that edge,
  // while pane 3 starts at 27, a gap of 8.
  EXPECT_FALSE(close(tab, kScreen, 1));
  ASSERT_FALSE(tab.root.is_leaf());
  const auto& kids = tab.root.br().children;
  ASSERT_EQ(kids.size(), 2u);
  EXPECT_NEAR(kids[0].weight, 0.3333f, 1e-4);
  EXPECT_NEAR(kids[1].weight, 0.6667f, 1e-4);
  // Pane 2 grew into the closed pane's place and overlaps it, so the focus goes to pane 3 on its right.
  EXPECT_EQ(tab.focus, 3u);

  Tab pair{B(H, {{0.5f, L(1)}, {0.5f, L(2)}}), std::nullopt, 1, 1};
  EXPECT_FALSE(close(pair, kScreen, 2));
  EXPECT_EQ(to_json(pair.root), R"({"Leaf":1})");
  EXPECT_TRUE(close(pair, kScreen, 1));
  EXPECT_EQ(to_json(pair.root), R"({"Leaf":1})");
  // A pane that is not in the tree also gives false, even when a single pane is left.
  EXPECT_FALSE(close(pair, kScreen, 7));

  // Focus on the closed middle pane of a grid goes left first on equal gaps.
  Tab grid{B(V, {{0.5f, B(H, {{0.34f, L(1)}, {0.33f, L(2)}, {0.33f, L(3)}})}, {0.5f, L(4)}}), std::nullopt, 1, 2};
  // Pane 2 covered columns 27 to 51 of the top 11 rows. After the close pane 1 reaches column 39
  // and pane 3 starts at 41, so neither is beyond its sides, and only pane 4, one row below,
  // qualifies.
  EXPECT_FALSE(close(grid, kScreen, 2));
  EXPECT_EQ(grid.focus, 4u) << "1 and 3 grew over the old rect; 4 lies below it";
}

TEST(LayoutOps, DetachReportsTheLastPaneAndAGonePane) {
  Tab one{L(1), std::nullopt, 1, 1};
  EXPECT_EQ(detach_leaf(one, kScreen, 1).kind, DetachOutcome::Kind::LastPane);
  Tab two{B(H, {{0.5f, L(1)}, {0.5f, L(2)}}), std::nullopt, 1, 2};
  auto gone = detach_leaf(two, kScreen, 5);
  EXPECT_EQ(gone.kind, DetachOutcome::Kind::Refused);
  EXPECT_EQ(gone.error.message(), "move refused: that pane is no longer in the layout");
  // Pane 1 grows over the whole screen, so no pane lies beside the old rectangle and the focus
  // falls back to the first one.
  auto ok = detach_leaf(two, kScreen, 2);
  EXPECT_EQ(ok.kind, DetachOutcome::Kind::Detached);
  EXPECT_EQ(ok.focus, 1u);
}

TEST(LayoutOps, MoveRefusesNoOpsAndFocusesTheMover) {
  Tab tab{B(H, {{0.5f, L(1)}, {0.5f, L(2)}}), std::nullopt, 1, 2};
  EXPECT_EQ(move_leaf(tab, kScreen, 1, 1, Dir::Left).error().kind, MoveError::Kind::AlreadyThere);
  // Taking pane 1 out and putting it back on the left of pane 2 rebuilds the same tree, which is
  // refused although the two ids differ.
  auto same = move_leaf(tab, kScreen, 1, 2, Dir::Left);
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().message(), "move refused: the pane is already there");
  EXPECT_EQ(move_leaf(tab, kScreen, 1, 8, Dir::Left).error().kind, MoveError::Kind::PaneGone);
  ASSERT_TRUE(move_leaf(tab, kScreen, 1, 2, Dir::Down));
  EXPECT_EQ(to_json(tab.root), R"({"Branch":{"axis":"Vertical","children":[[0.5,{"Leaf":2}],[0.5,{"Leaf":1}]]}})");
  EXPECT_EQ(tab.focus, 1u);
}

TEST(LayoutOps, ResizeMovesOneSeamWithinItsBranch) {
  Tab tab{B(H, {{0.5f, L(1)}, {0.5f, L(2)}}), std::nullopt, 1, 2};
  EXPECT_FALSE(resize(tab, kScreen, Dir::Right, 0.05f)) << "the last child has no next neighbour";
  ASSERT_TRUE(resize(tab, kScreen, Dir::Left, 0.05f));
  EXPECT_NEAR(tab.root.br().children[1].weight, 0.45f, 1e-6);
  EXPECT_NEAR(tab.root.br().children[0].weight, 0.55f, 1e-6);
  EXPECT_FALSE(resize(tab, kScreen, Dir::Up, 0.05f)) << "no vertical branch above the focus";

  // No climb to an outer branch of the same axis: pane 2 is last in its inner branch.
  Tab nested{B(H, {{0.5f, B(V, {{0.5f, B(H, {{0.5f, L(1)}, {0.5f, L(2)}})}, {0.5f, L(3)}})}, {0.5f, L(4)}}),
             std::nullopt, 1, 2};
  // The outer branch does have pane 4 to the right, so a climb would have succeeded; the nearest
  // horizontal branch alone decides.
  EXPECT_FALSE(resize(nested, kScreen, Dir::Right, 0.05f));

  // 20 available columns: no child goes under 8/20 = 0.4.
  Tab narrow{B(H, {{0.5f, L(1)}, {0.5f, L(2)}}), std::nullopt, 1, 1};
  const Rect small{0, 0, 10, 21};
  // Pane 2 goes from 0.5 through 0.45 to 0.4, where no weight is left to take and resize returns
  // false, ending the loop.
  while (resize(narrow, small, Dir::Right, 0.05f)) {
  }
  EXPECT_NEAR(narrow.root.br().children[1].weight, 0.4f, 1e-6);
  Node seam = B(H, {{0.5f, L(1)}, {0.5f, L(2)}});
  // Position 1 asks for 1/20 = 0.05 and is raised to 0.4. Position 15 further down asks for 0.75
  // and is cut to 0.6, so that the second pane keeps its 0.4.
  ASSERT_TRUE(set_seam_pos(seam, small, 1, 2, 1));
  EXPECT_NEAR(seam.br().children[0].weight, 0.4f, 1e-6);
  EXPECT_FALSE(set_seam_pos(seam, small, 1, 2, 0)) << "already at the least weight";
  EXPECT_FALSE(set_seam_pos(seam, small, 2, 1, 10)) << "wrong order";
  ASSERT_TRUE(set_seam_pos(seam, small, 1, 2, 15));
  EXPECT_NEAR(seam.br().children[0].weight, 0.6f, 1e-6);
}

TEST(LayoutOps, NavigatePrefersGapThenOverlapThenCentreThenOrder) {
  // Going up from pane 3, both upper panes have a gap of 1; pane 2 shares 49 columns with it and
  // pane 1 only 30.
  const Layout l = {{1, {0, 0, 10, 30}}, {2, {31, 0, 10, 49}}, {3, {0, 11, 13, 80}}};
  EXPECT_EQ(find_in_direction(l, {0, 11, 13, 80}, 3, Dir::Up), 2u) << "larger overlap";
  const Layout even = {{1, {0, 0, 10, 40}}, {2, {41, 0, 10, 39}}, {3, {20, 11, 13, 40}}};
  EXPECT_EQ(find_in_direction(even, {20, 11, 13, 40}, 3, Dir::Up), 1u) << "equal overlap of 20, then closer centre";
  // Both upper panes share 20 columns with pane 3 and their doubled centres, 40 and 120, are each
  // 40 away from its 80. Only the order in the layout is left to decide.
  const Layout tie = {{1, {0, 0, 10, 40}}, {2, {40, 0, 10, 40}}, {3, {20, 11, 13, 40}}};
  EXPECT_EQ(find_in_direction(tie, {20, 11, 13, 40}, 3, Dir::Up), 1u) << "equal everything: the earlier pane";
  EXPECT_EQ(find_in_direction(l, {0, 11, 13, 80}, 3, Dir::Down), std::nullopt);
  Node t = B(H, {{0.5f, L(1)}, {0.5f, L(2)}});
  EXPECT_EQ(navigate(t, kScreen, 1, Dir::Right), 2u);
  EXPECT_EQ(navigate(t, kScreen, 1, Dir::Left), std::nullopt);
  EXPECT_EQ(navigate(t, kScreen, 9, Dir::Right), std::nullopt);
}

TEST(LayoutOps, GraftsAndReplacementsNormaliseAndRefuseSmallResults) {
  Node root = B(H, {{0.5f, L(1)}, {0.5f, L(2)}});
  const Node sub = B(H, {{0.5f, L(5)}, {0.5f, L(6)}});
  ASSERT_TRUE(graft_subtree(root, kScreen, 2, Dir::Right, sub));
  EXPECT_EQ(leaves(root), (std::vector<PaneId>{1, 2, 5, 6}));
  EXPECT_EQ(check_invariants(Tab{root, std::nullopt, 1, 1}), std::nullopt);
  EXPECT_EQ(graft_subtree(root, kScreen, 9, Dir::Left, sub).error().kind, MoveError::Kind::PaneGone);
  const std::string before = to_json(root);
  Node wide = L(10);
  // The results are ignored because not every split fits. With five panes the narrowest has 12
  // columns, a sixth would leave one with 6, and later targets do not exist. Five panes are still
  // too many to graft into half of pane 6's share.
  for (PaneId p = 11; p < 20; ++p) (void)split_at(wide, {0, 0, 24, 200}, p - 1, Dir::Right, p);
  EXPECT_EQ(graft_subtree(root, kScreen, 6, Dir::Right, wide).error().kind, MoveError::Kind::TooSmall);
  EXPECT_EQ(to_json(root), before);

  auto rep = replace_anchor_with_candidate(root, kScreen, 5, B(V, {{0.5f, L(7)}, {0.5f, L(8)}}));
  ASSERT_TRUE(rep);
  EXPECT_EQ(leaves(*rep), (std::vector<PaneId>{1, 2, 7, 8, 6}));
  EXPECT_EQ(to_json(root), before) << "the root itself is untouched";
  EXPECT_FALSE(replace_anchor_with_candidate(root, kScreen, 42, L(7)));

  EXPECT_TRUE(replace_leaf_node(root, 6, 60));
  EXPECT_FALSE(replace_leaf_node(root, 6, 61));
  EXPECT_EQ(leaves(root), (std::vector<PaneId>{1, 2, 5, 60}));
}

// Every edit of a generated sequence keeps each leaf at least 2x8 and the tree
// canonical, or is refused and changes nothing.
TEST(LayoutOps, GeneratedSequencesKeepTheMinimumOrChangeNothing) {
  // The mix covers a roomy area with a nonzero origin and a cramped one where refusals come early.
  // Seeds are fixed, so a failing sequence can be repeated.
  const std::vector<Rect> screens = {{0, 0, 24, 80}, {0, 1, 50, 200}, {0, 0, 12, 40}};
  const Dir dirs[] = {Dir::Left, Dir::Right, Dir::Up, Dir::Down};
  for (uint32_t seed = 1; seed <= 200; ++seed) {
    std::mt19937 rng(seed);
    const Rect area = screens[seed % screens.size()];
    Tab tab{L(1), std::nullopt, 1, 1};
    PaneId next = 2;
    for (int step = 0; step < 300; ++step) {
      const auto ids = leaves(tab.root);
      const PaneId a = ids[rng() % ids.size()];
      const PaneId b = ids[rng() % ids.size()];
      const Dir d = dirs[rng() % 4];
      const std::string before = to_json(tab.root);
      const PaneId focus_before = tab.focus;
      bool changed = false;
      std::string op;
      switch (rng() % 7) {
        case 0:
        case 1:
          op = "split";
          changed = bool(split_at(tab.root, area, a, d, next));
          // split_at works on the root alone, so the test moves the focus itself. The id is used
          // up only on success.
          if (changed) tab.focus = next++;
          break;
        case 2:
          op = "close";
          // Closing only above three panes keeps the trees from collapsing, so later steps have
          // something to work on.
          if (ids.size() > 3 && rng() % 2) changed = !close(tab, area, a);
          op += " " + std::to_string(a);
          break;
        case 3:
          op = "move";
          changed = bool(move_leaf(tab, area, a, b, d));
          break;
        case 4:
          op = "resize";
          // resize acts on the focused pane, so the focus is set to the chosen pane first and put
          // back when the resize is refused.
          tab.focus = a;
          changed = resize(tab, area, d, 0.05f * static_cast<float>(1 + rng() % 8));
          if (!changed) tab.focus = focus_before;
          break;
        case 5: {
          op = "seam";
          // Positions run to 209, past the widest screen of 200 columns, so clamping at the far
          // end is exercised too.
          const uint16_t pos = static_cast<uint16_t>(rng() % 210);
          changed = set_seam_pos(tab.root, area, a, b, pos);
          break;
        }
        case 6: {
          op = "graft";
          const Node sub = B(V, {{0.5f, L(next)}, {0.5f, L(next + 1)}});
          changed = bool(graft_subtree(tab.root, area, a, d, sub));
          // The subtree takes two ids, and a refused graft leaves both free for the next attempt.
          if (changed) next += 2;
          break;
        }
      }
      // Holds the tree from before the step, so a failure message is enough to rebuild the case by
      // hand.
      const std::string where = "seed " + std::to_string(seed) + " step " + std::to_string(step) + " " + op + " " +
                                before;
      if (!changed) {
        // Compares the text, weights included, so a refused edit may not even shift a seam.
        ASSERT_EQ(to_json(tab.root), before) << where;
        continue;
      }
      ASSERT_EQ(check_invariants(tab), std::nullopt) << where << " -> " << to_json(tab.root);
      for (const auto& [p, r] : layout(tab.root, area))
        ASSERT_TRUE(r.rows >= kMinRows && r.cols >= kMinCols) << where << " -> pane " << p << " " << widths(tab.root, area);
    }
  }
}

}  // namespace
}  // namespace jiv::tree
