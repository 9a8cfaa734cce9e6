/*
 * Checks the layout tree by value: trees built with L and B go in, and the results are compared
 * mostly as JSON text or exact error messages. The table-driven cases therefore lean on to_json as
 * well as on the function they name, and a change in number formatting or key order shows up in
 * several tests at once. Rects are written positionally as x, y, rows, cols, so {0, 0, 24, 80} is
 * 24 rows of 80 columns.
 */
#include "mux/tree/tree.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mux/tree/testing/trees.h"
#include <nlohmann/json.hpp>

namespace jiv::tree {
namespace {

using testing::B;
using testing::H;
using testing::L;
using testing::V;

// Each case exercises one rule of child_areas. For the stacked rows, 23 rows less one separator
// leave 22; a quarter is 5.5, cut to 5, and the last child gets 17, starting at row 1 + 5 + 1 = 7.
// In the starved case 20 cells are shared, the first child takes 18, and the last gets the 2 left
// over despite its equal weight.
TEST(LayoutTree, ChildAreasDivideCellsWithSeparatorsAndRemaindersToTheLast) {
  struct Case {
    const char* what;
    Node tree;
    Rect area;
    std::string want;
  };
  // As a float this lies slightly above a third, and its product with 78 cells rounds to exactly
  // 26, so the floor loses nothing.
  const float third = 1.0f / 3;
  const std::vector<Case> cases = {
      {"halves of 80 columns", B(H, {{0.5f, L(1)}, {0.5f, L(2)}}), {0, 0, 24, 80},
       R"([[1,{"x":0,"y":0,"rows":24,"cols":39}],[2,{"x":40,"y":0,"rows":24,"cols":40}]])"},
      {"thirds at an offset", B(H, {{third, L(1)}, {third, L(2)}, {third, L(3)}}), {5, 2, 10, 80},
       R"([[1,{"x":5,"y":2,"rows":10,"cols":26}],[2,{"x":32,"y":2,"rows":10,"cols":26}],[3,{"x":59,"y":2,"rows":10,"cols":26}]])"},
      {"stacked rows", B(V, {{0.25f, L(1)}, {0.75f, L(2)}}), {0, 1, 23, 80},
       R"([[1,{"x":0,"y":1,"rows":5,"cols":80}],[2,{"x":0,"y":7,"rows":17,"cols":80}]])"},
      {"extent below the separators", B(H, {{third, L(1)}, {third, L(2)}, {third, L(3)}}), {0, 0, 4, 1},
       R"([[1,{"x":0,"y":0,"rows":4,"cols":0}],[2,{"x":1,"y":0,"rows":4,"cols":0}],[3,{"x":2,"y":0,"rows":4,"cols":0}]])"},
      {"weights past one starve the last", B(H, {{0.9f, L(1)}, {0.9f, L(2)}}), {0, 0, 10, 21},
       R"([[1,{"x":0,"y":0,"rows":10,"cols":18}],[2,{"x":19,"y":0,"rows":10,"cols":2}]])"},
      {"a negative or NaN weight gets nothing",
       B(H, {{-1.0f, L(1)}, {std::numeric_limits<float>::quiet_NaN(), L(2)}, {1.0f, L(3)}}), {0, 0, 3, 12},
       R"([[1,{"x":0,"y":0,"rows":3,"cols":0}],[2,{"x":1,"y":0,"rows":3,"cols":0}],[3,{"x":2,"y":0,"rows":3,"cols":10}]])"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json(layout(c.tree, c.area)), c.want) << c.what;
}

TEST(LayoutTree, QueriesWalkInLeafOrder) {
  const Node t = B(H, {{0.5f, L(1)}, {0.5f, B(V, {{0.5f, L(2)}, {0.5f, L(3)}})}});
  EXPECT_EQ(leaves(t), (std::vector<PaneId>{1, 2, 3}));
  Path p;
  ASSERT_TRUE(find_path(t, 3, p));
  EXPECT_EQ(p, (Path{1, 1}));
  // find_path appends, so the earlier result must go before the next search; otherwise the
  // emptiness check after the miss would fail.
  p.clear();
  EXPECT_FALSE(find_path(t, 9, p));
  EXPECT_TRUE(p.empty());
  // A leaf root is found with an empty path, which is why the return value is checked as well.
  ASSERT_TRUE(find_path(L(4), 4, p));
  EXPECT_TRUE(p.empty());
  // The first step gives the right half, x 40 and 40 columns. The second shares 23 rows as 11 and
  // 12, so pane 3 starts at row 12; stopping at depth 1 yields the whole right half.
  EXPECT_EQ(area_at_path(t, {0, 0, 24, 80}, {1, 1}, 2), (Rect{40, 12, 12, 40}));
  EXPECT_EQ(area_at_path(t, {0, 0, 24, 80}, {1, 1}, 1), (Rect{40, 0, 24, 40}));
  const Node reweighted = B(H, {{0.2f, L(1)}, {0.8f, B(V, {{0.9f, L(2)}, {0.1f, L(3)}})}});
  EXPECT_TRUE(same_shape(t, reweighted));
  // Swapping two panes changes the shape although axes, counts and weights stay equal.
  EXPECT_FALSE(same_shape(t, B(H, {{0.5f, L(1)}, {0.5f, B(V, {{0.5f, L(3)}, {0.5f, L(2)}})}})));
  EXPECT_FALSE(same_shape(L(1), B(H, {{1.0f, L(1)}})));
}

TEST(LayoutTree, NormalizeFlattensCollapsesAndRescales) {
  struct Case {
    Node in;
    std::string want;
  };
  // The nested vertical halves multiply to 0.25 each, and the total is already one. Zero weights
  // stay as they are, since their sum cannot be divided by. In the last case the inner branch
  // collapses to pane 2 and keeps the outer weight 6, so 2 and 6 become 2/8 and 6/8.
  const std::vector<Case> cases = {
      {B(H, {{1.0f, L(7)}}), R"({"Leaf":7})"},
      {B(V, {{0.5f, B(V, {{0.5f, L(1)}, {0.5f, L(2)}})}, {0.5f, L(3)}}),
       R"({"Branch":{"axis":"Vertical","children":[[0.25,{"Leaf":1}],[0.25,{"Leaf":2}],[0.5,{"Leaf":3}]]}})"},
      {B(H, {{0.0f, L(1)}, {0.0f, L(2)}}),
       R"({"Branch":{"axis":"Horizontal","children":[[0.0,{"Leaf":1}],[0.0,{"Leaf":2}]]}})"},
      {B(H, {{2.0f, L(1)}, {6.0f, B(V, {{1.0f, L(2)}})}}),
       R"({"Branch":{"axis":"Horizontal","children":[[0.25,{"Leaf":1}],[0.75,{"Leaf":2}]]}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json(normalize(c.in)), c.want);
}

TEST(LayoutTree, InvariantCheckListsEveryViolation) {
  // The last two values are the tab id and the focus. Pane 9 is in no leaf, and the focus fault
  // comes after those of the walk.
  Tab dup{B(H, {{0.5f, L(3)}, {0.5f, L(3)}}), std::nullopt, 1, 9};
  EXPECT_EQ(check_invariants(dup), "duplicate PaneId 3; focus 9 is not a live leaf");
  // The root is reported first, for 0.5 + 0.25. Its inner branch then breaks three rules at once,
  // listed in the order count, axis, sum; focus 2 is a live leaf and adds nothing.
  Tab bad{B(H, {{0.5f, B(H, {{0.7f, L(1)}})}, {0.25f, L(2)}}), std::nullopt, 1, 2};
  EXPECT_EQ(check_invariants(bad),
            "branch ratios sum to 0.75, expected 1.0; branch with 1 child(ren), must be collapsed; nested same-axis "
            "branch was not normalized; branch ratios sum to 0.7, expected 1.0");
  Tab ok{B(H, {{0.5f, L(1)}, {0.5f, L(2)}}), std::nullopt, 1, 2};
  EXPECT_EQ(check_invariants(ok), std::nullopt);
}

TEST(LayoutTree, WeightsTakeTheFewestDigitsThatReadBack) {
  // Covers the branches of weight_text: a fraction as it is, a whole number given ".0", an
  // exponent stripped of its leading zero, and null for values that are not finite.
  const std::vector<std::pair<float, std::string>> cases = {
      {0.5f, "0.5"}, {1.0f / 3, "0.33333334"}, {1.0f, "1.0"}, {0.0f, "0.0"}, {0.25f, "0.25"},
      {1e-5f, "1e-5"}, {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"}};
  for (const auto& [w, want] : cases) EXPECT_EQ(weight_text(w), want);
}

TEST(LayoutTree, JsonReadsBothBranchFormsAndRefusesTheRest) {
  const std::string two = R"({"Branch":{"axis":"Horizontal","children":[[0.5,{"Leaf":1}],[0.5,{"Leaf":2}]]}})";
  auto n = node_from_text(two);
  ASSERT_TRUE(n) << n.error();
  // Reading and writing back must reproduce the text character for character, key order included.
  EXPECT_EQ(to_json(*n), two);
  auto arr = node_from_text(R"({"Branch":["Vertical",[[1,{"Leaf":4}]]],"x":1})");
  EXPECT_FALSE(arr) << "a variant object holds exactly one key";
  arr = node_from_text(R"({"Branch":["Vertical",[[1,{"Leaf":4}]]]})");
  ASSERT_TRUE(arr) << arr.error();
  // The integer weight 1 comes back as 1.0, and the array form is rewritten as an object.
  EXPECT_EQ(to_json(*arr), R"({"Branch":{"axis":"Vertical","children":[[1.0,{"Leaf":4}]]}})");
  // An unknown key is ignored, the keys may come in any order, and a branch without children is
  // accepted by the reader although check_invariants would fault it.
  auto skip = node_from_text(R"({"Branch":{"extra":true,"children":[],"axis":"Horizontal"}})");
  ASSERT_TRUE(skip) << skip.error();

  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"("Leaf")", "invalid type: unit variant, expected newtype variant"},
      {R"("Branch")", "invalid type: unit variant, expected newtype variant"},
      {R"({"Twig":1})", "unknown variant `Twig`, expected `Leaf` or `Branch`"},
      {R"({"Leaf":-1})", "invalid type: integer `-1`, expected u64"},
      {R"({"Branch":{"children":[]}})", "missing field `axis`"},
      {R"({"Branch":{"axis":"Vertical"}})", "missing field `children`"},
      {R"({"Branch":{"axis":"left","children":[]}})", "unknown variant `left`, expected `Horizontal` or `Vertical`"},
      {R"({"Branch":{"axis":"Vertical","children":[[null,{"Leaf":1}]]}})", "invalid type: null, expected f32"},
  };
  for (const auto& [text, want] : refused) {
    auto r = node_from_text(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), want) << text;
  }
  // The strict text reader has to catch this one: node_from_json would simply see a single axis.
  // The test looks for a part of the message and leaves the rest of its wording free.
  auto dup = node_from_text(R"({"Branch":{"axis":"Vertical","axis":"Vertical","children":[]}})");
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().find("duplicate field `axis`"), std::string::npos) << dup.error();

  // A NaN weight is written as null, and that text cannot be read back.
  const Node nan = B(H, {{std::numeric_limits<float>::quiet_NaN(), L(1)}, {0.5f, L(2)}});
  EXPECT_FALSE(node_from_text(to_json(nan)));
}

// Names match by exact case, and a plain variant may also come as a one-key object holding null.
// For a Rect both the object and the array form are read, a missing key is named in the error, and
// 65536 is refused as the first value beyond 16 bits.
TEST(LayoutTree, DirectionsAxesAndRectsAreReadExactly) {
  using J = nlohmann::ordered_json;
  EXPECT_EQ(*dir_from_json(J("Left")), Dir::Left);
  EXPECT_EQ(*dir_from_json(J::parse(R"({"Down":null})")), Dir::Down);
  auto left = dir_from_json(J("left"));
  ASSERT_FALSE(left);
  EXPECT_EQ(left.error(), "unknown variant `left`, expected one of `Left`, `Right`, `Up`, `Down`");
  EXPECT_FALSE(axis_from_json(J("left")));
  EXPECT_FALSE(axis_from_json(J("horizontal")));
  EXPECT_EQ(*axis_from_toml_string("Vertical"), Axis::Vertical);
  EXPECT_EQ(*axis_from_toml_table({"Horizontal"}), Axis::Horizontal);
  EXPECT_EQ(axis_from_toml_string("vertical").error(), "unknown variant `vertical`, expected `Horizontal` or `Vertical`");

  EXPECT_EQ(*rect_from_json(J::parse(R"({"x":0,"y":1,"rows":23,"cols":80})")), (Rect{0, 1, 23, 80}));
  EXPECT_EQ(*rect_from_json(J::parse("[3,4,5,6]")), (Rect{3, 4, 5, 6}));
  EXPECT_EQ(rect_from_json(J::parse(R"({"x":0,"y":1,"rows":23})")).error(), "missing field `cols`");
  EXPECT_FALSE(rect_from_json(J::parse(R"({"x":0,"y":1,"rows":23,"cols":65536})")));
  EXPECT_EQ(to_json(Rect{0, 1, 23, 80}), R"({"x":0,"y":1,"rows":23,"cols":80})");
}

}  // namespace
}  // namespace jiv::tree
