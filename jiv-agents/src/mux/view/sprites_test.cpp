// The yard's sprite sheet: the wrap of kinds and poses, the eyes, the shape of
// every drawing, and the crowd's eye row.

#include "mux/view/sprites.h"

#include <gtest/gtest.h>

#include "mux/view/width.h"

namespace jiv::client::sprites {
namespace {

constexpr std::string_view kDot = "·";

std::size_t count(std::string_view hay, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + needle.size())) ++n;
  return n;
}

TEST(Sprites, KindsAndPosesWrap) {
  EXPECT_EQ(render_frame(18, 0, Eye::Dot), render_frame(0, 0, Eye::Dot));
  EXPECT_EQ(render_frame(0, 4, Eye::Dot), render_frame(0, 1, Eye::Dot));
  EXPECT_EQ(render_frame(37, 5, Eye::Star), render_frame(1, 2, Eye::Star));
  EXPECT_EQ(kind_name(18), "cat");
  EXPECT_EQ(kind_name(17), "ibex");
}

TEST(Sprites, TheCatIsDrawnAsTheSheetShowsIt) {
  using Lines = std::array<std::string, kLines>;
  EXPECT_EQ(render_frame(0, 0, Eye::Dot),
            (Lines{"            ", "   /\\ /\\    ", "  ( ·   ·)  ", "   (  ω )   ", "  (_)(_)    "}));
  EXPECT_EQ(render_frame(0, 1, Eye::Dot)[4], "  (_)(_)~   ");
  const auto p2 = render_frame(0, 2, Eye::Dot);
  EXPECT_EQ(p2[1], "  /\\  /\\    ");
  EXPECT_EQ(p2[3], "   (  ω )~  ");
}

TEST(Sprites, EveryDrawingIsFiveByTwelveWithABlankFirstLineAndEyesOnlyWhereMarked) {
  for (unsigned kind = 0; kind < kKinds; ++kind) {
    std::array<std::string, kLines> poses[kPoses];
    for (unsigned pose = 0; pose < kPoses; ++pose) {
      SCOPED_TRACE(std::string(kind_name(kind)) + " pose " + std::to_string(pose));
      const auto dots = render_frame(kind, pose, Eye::Dot);
      const auto rings = render_frame(kind, pose, Eye::Ring);
      poses[pose] = dots;
      EXPECT_EQ(dots[0], std::string(kColumns, ' '));
      std::size_t eyes = 0;
      for (unsigned i = 0; i < kLines; ++i) {
        EXPECT_EQ(chrome::str_cols(dots[i]), kColumns) << dots[i];
        EXPECT_EQ(chrome::str_cols(rings[i]), kColumns) << rings[i];
        // Every placeholder became a ring, and nothing else changed.
        EXPECT_EQ(count(rings[i], "◉"), count(dots[i], kDot));
        EXPECT_EQ(count(rings[i], kDot), 0u);
        std::string back = rings[i];
        for (auto at = back.find("◉"); at != std::string::npos; at = back.find("◉")) back.replace(at, 3, kDot);
        EXPECT_EQ(back, dots[i]);
        eyes += count(dots[i], kDot);
      }
      EXPECT_GT(eyes, 0u);
    }
    // The three poses of an animal differ.
    EXPECT_NE(poses[0], poses[1]) << kind_name(kind);
    EXPECT_NE(poses[1], poses[2]) << kind_name(kind);
    EXPECT_NE(poses[0], poses[2]) << kind_name(kind);
  }
}

TEST(Sprites, TheCrowdLineIsOneGlyphPerEntry) {
  EXPECT_EQ(crowd_line({}), "");
  EXPECT_EQ(crowd_line({{"a", Eye::Dot, 0}, {"b", Eye::Star, 1}, {"c", Eye::Cross, 2}, {"d", Eye::Ring, 0},
                        {"e", Eye::At, 0}, {"f", Eye::Degree, 3}, {"g", Eye::Dot, 0}}),
            "·✦×◉@°·");
}

}  // namespace
}  // namespace jiv::client::sprites
