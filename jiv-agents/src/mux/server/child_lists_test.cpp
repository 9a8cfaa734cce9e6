// The weighted child lists between layout specs and trees.
#include "mux/server/child_lists.h"

#include <gtest/gtest.h>

namespace jiv::mux_server::child_lists {
namespace {

// Sets just the weight and the slot, since the converters in these tests read nothing else from a
// spec.
proto::LayoutTreeChild slot(float weight, std::string name) {
  proto::LayoutTreeChild c;
  c.weight = weight;
  c.tree.slot = std::move(name);
  return c;
}

std::vector<float> weights(const std::vector<tree::Child>& kids) {
  std::vector<float> out;
  for (const auto& k : kids) out.push_back(k.weight);
  return out;
}
// Reads pane() on each node, so it suits lists of leaves, which is what these tests build.
std::vector<tree::PaneId> panes(const std::vector<tree::Child>& kids) {
  std::vector<tree::PaneId> out;
  for (const auto& k : kids) out.push_back(k.node.pane());
  return out;
}
// std::stoull throws on text that is not a number, so a test using a slot such as "x" must refuse
// it before calling this.
tree::Node slot_leaf(const proto::LayoutTreeSpec& s) { return tree::Node::leaf(std::stoull(s.slot)); }

TEST(MuxChildLists, ASpecSplitKeepsItsWeightsAndFailsWholeOnTheFirstBadChild) {
  // The weights sum to 3.5 rather than 1, so any normalising in from_spec would show.
  const std::vector<proto::LayoutTreeChild> good = {slot(3, "1"), slot(0.5f, "2")};
  auto ok = from_spec(good, [](const proto::LayoutTreeSpec& s) -> Result<tree::Node, std::string> {
    return slot_leaf(s);
  });
  ASSERT_TRUE(ok);
  EXPECT_EQ(weights(*ok), (std::vector<float>{3, 0.5f}));
  EXPECT_EQ(panes(*ok), (std::vector<tree::PaneId>{1, 2}));

  std::vector<std::string> tried;
  const std::vector<proto::LayoutTreeChild> bad = {slot(1, "1"), slot(1, "x"), slot(1, "3")};
  auto refused = from_spec(bad, [&](const proto::LayoutTreeSpec& s) -> Result<tree::Node, std::string> {
    // Recorded before the refusal, so the bad slot itself appears in the list and a later "3"
    // would too.
    tried.push_back(s.slot);
    if (s.slot == "x") return Err(std::string("unknown slot x"));
    return slot_leaf(s);
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "unknown slot x");
  EXPECT_EQ(tried, (std::vector<std::string>{"1", "x"})) << "nothing after the bad child is converted";
}

TEST(MuxChildLists, SharesOfRealisedAndCapturedSplits) {
  // The shares 1/4 and 3/4 are exact in binary floating point, so plain equality holds.
  EXPECT_EQ(weights(realised({slot(1, "1"), slot(3, "2")}, 0.9f, slot_leaf)), (std::vector<float>{0.25f, 0.75f}));
  // The fallback 0.9 differs from both the given weights and an equal share of 0.5, so it can have
  // come from the argument alone.
  EXPECT_EQ(weights(realised({slot(0, "1"), slot(0, "2")}, 0.9f, slot_leaf)), (std::vector<float>{0.9f, 0.9f}));
  EXPECT_EQ(weights(realised({slot(-2, "1"), slot(1, "2")}, 0.9f, slot_leaf)), (std::vector<float>{0.9f, 0.9f}))
      << "weights summing below zero take the fallback";

  auto capture = [](const tree::Node& n) {
    proto::LayoutTreeSpec s;
    s.slot = std::to_string(n.pane());
    return s;
  };
  // Pane ids start at 1 and follow the index, which lets the loop below check order by comparing
  // each slot with i + 1.
  auto live = [](std::vector<float> ws) {
    std::vector<tree::Child> kids;
    for (size_t i = 0; i < ws.size(); ++i) kids.push_back({ws[i], tree::Node::leaf(i + 1)});
    return kids;
  };
  struct Case {
    std::vector<float> in, want;
  };
  // In the second case the clamp turns -3 into 0, the sum is 0, and four children get 1/4 each.
  for (const Case& c : {Case{{2, -1, 2}, {0.5f, 0, 0.5f}}, Case{{0, -3, 0, 0}, {0.25f, 0.25f, 0.25f, 0.25f}},
                        Case{{1, 1, 2}, {0.25f, 0.25f, 0.5f}}}) {
    auto out = captured(live(c.in), capture);
    ASSERT_EQ(out.size(), c.want.size());
    for (size_t i = 0; i < out.size(); ++i) {
      EXPECT_FLOAT_EQ(out[i].weight, c.want[i]) << i;
      EXPECT_EQ(out[i].tree.slot, std::to_string(i + 1));
    }
  }
}

TEST(MuxChildLists, RowsOfLeavesPairWeightsWithPanesOrConsecutiveIds) {
  // Three weights meet two panes, so weight 3 is dropped; the call further down has the panes as
  // the longer list.
  auto row = pane_row({1, 2, 3}, {9, 4});
  EXPECT_EQ(weights(row), (std::vector<float>{1, 2}));
  EXPECT_EQ(panes(row), (std::vector<tree::PaneId>{9, 4}));
  EXPECT_EQ(panes(pane_row({1}, {9, 4})), (std::vector<tree::PaneId>{9}));

  // The count of 2 cuts off the third weight and leaves ids 5 and 6.
  auto slots = leaf_row({0.5f, 0.25f, 0.25f}, 5, 2);
  EXPECT_EQ(weights(slots), (std::vector<float>{0.5f, 0.25f}));
  EXPECT_EQ(panes(slots), (std::vector<tree::PaneId>{5, 6}));
  // Here the weights run out before the count of 9, and 0 serves as a first id like any other.
  EXPECT_EQ(panes(leaf_row({1, 1}, 0, 9)), (std::vector<tree::PaneId>{0, 1}));

  const std::vector<tree::Child> kids = {{0.7f, tree::Node::leaf(1)}, {0.3f, tree::Node::leaf(2)}};
  auto swapped = substituted(kids, [](const tree::Node& n) { return tree::Node::leaf(n.pane() * 10); });
  EXPECT_EQ(weights(swapped), (std::vector<float>{0.7f, 0.3f}));
  EXPECT_EQ(panes(swapped), (std::vector<tree::PaneId>{10, 20}));
}

}  // namespace
}  // namespace jiv::mux_server::child_lists
