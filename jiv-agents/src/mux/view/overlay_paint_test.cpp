#include "mux/view/overlay_paint.h"

#include <gtest/gtest.h>

#include "base/text/text.h"
#include "mux/view/popup.h"

namespace jiv::client::overlay_paint {
namespace {

std::string utf8(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) text::append_utf8(out, c);
  return out;
}

chrome::Chrome four_row_chrome() {
  chrome::Chrome c = chrome::Chrome::make("list", true);
  c.header = "head";
  c.footer = "foot";
  return c;
}

std::vector<std::string> numbered(size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back("line " + std::to_string(i));
  return out;
}

TEST(OverlayLayout, ScrollsToTheFocusLine) {
  const chrome::Chrome ch = four_row_chrome();
  ASSERT_EQ(ch.rows_overhead(), 4u);
  const auto lines = numbered(20);
  struct Case {
    std::optional<size_t> focus;
    bool follow;
    size_t scroll;
  };
  const Case cases[] = {{15, true, 10}, {3, true, 0}, {15, false, 0}, {std::nullopt, true, 0}, {19, true, 14}};
  for (const Case& c : cases) {
    OverlayLayout l = layout_lines_overlay({1, 0, 10, 60}, ch, lines, c.follow, c.focus, std::nullopt);
    EXPECT_EQ(l.shown, 6u);
    EXPECT_EQ(l.scroll, c.scroll);
    EXPECT_EQ(l.body_top, 2u);
    EXPECT_EQ(l.lines.size(), 10u);
    EXPECT_NE(utf8(l.lines[l.body_top].text).find("line " + std::to_string(c.scroll) + " "), std::string::npos);
    // The scrollbar column sits left of the right border.
    const std::u32string& first = l.lines[l.body_top].text;
    EXPECT_TRUE(first[first.size() - 2] == U'█' || first[first.size() - 2] == U'░');
  }
  // When everything fits there is no scroll position and no bar.
  OverlayLayout fits = layout_lines_overlay({1, 0, 30, 60}, ch, lines, true, 15, std::nullopt);
  EXPECT_EQ(fits.shown, 20u);
  EXPECT_EQ(fits.lines[2].text[fits.lines[2].text.size() - 2], U' ');
}

TEST(OverlayLayout, LongLinesWrapKeepingModestIndents) {
  const chrome::Chrome ch = chrome::Chrome::make("t", true);
  std::string words;
  while (words.size() < 66) words += "word ";
  struct Case {
    size_t indent;
    bool kept;
  };
  for (const Case& c : {Case{4, true}, Case{30, false}}) {
    const std::vector<std::string> lines{std::string(c.indent, ' ') + words};
    OverlayLayout l = layout_lines_overlay({0, 0, 40, 60}, ch, lines, false, std::nullopt, std::nullopt);
    ASSERT_GE(l.shown, 2u);
    for (size_t i = 0; i < l.shown; ++i) {
      const std::string t = utf8(l.lines[l.body_top + i].text);
      // "│  " then the piece: every piece starts with the kept indent, or with a word.
      const size_t start = t.find("│") + 5;
      const std::string piece = t.substr(start, t.rfind("│") - start);
      if (c.kept)
        EXPECT_EQ(piece.substr(0, 5), "    w") << i;
      else
        EXPECT_EQ(piece.substr(0, 4), "word") << i;
      EXPECT_LE(text::trim(piece).size(), 56u);
    }
  }
}

TEST(OverlayLayout, TrailingSpacesCountWhenWiderThanTheTrimPlusTwo) {
  const chrome::Chrome ch = chrome::Chrome::make("", true);
  const std::vector<std::string> a{"abcdefghij   "}, b{"abcdefghij"};
  const size_t wa = layout_lines_overlay({0, 0, 40, 80}, ch, a, false, {}, {}).width;
  const size_t wb = layout_lines_overlay({0, 0, 40, 80}, ch, b, false, {}, {}).width;
  EXPECT_EQ(wa, wb + 1);  // 13 cells against 10 + 2
}

TEST(OverlayLayout, Placement) {
  const chrome::Chrome ch = chrome::Chrome::make("", false);  // compact: 2 rows of frame
  const auto six = numbered(6);
  struct Case {
    Anchor anchor;
    uint16_t top, left;
  };
  const Case cases[] = {
      {std::pair<uint16_t, uint16_t>{20, 15}, 12, 15},  // opens above an anchor too low
      {std::pair<uint16_t, uint16_t>{3, 0}, 3, 10},     // held inside the area's left edge
      {std::pair<uint16_t, uint16_t>{0, 200}, 1, 10 + 50 - 10},  // and its right and top edges
  };
  for (const Case& c : cases) {
    OverlayLayout l = layout_lines_overlay({1, 10, 22, 50}, ch, six, false, {}, c.anchor);
    ASSERT_EQ(l.lines.size(), 8u);
    ASSERT_EQ(l.width, 10u);  // "line n" and two cells of margin in the least frame
    EXPECT_EQ(l.top, c.top);
    EXPECT_EQ(l.left, c.left);
  }
  OverlayLayout centred = layout_lines_overlay({1, 10, 22, 50}, ch, six, false, {}, {});
  EXPECT_EQ(centred.top, 1 + (22 - 8) / 2);
  EXPECT_EQ(centred.left, 10 + (50 - 10) / 2);
}

TEST(OverlayLayout, BodyLinesKeepTheirLookAndFollowTheirOwnIndex) {
  std::vector<chrome::BodyLine> body(12);
  for (size_t i = 0; i < body.size(); ++i) body[i].text = "q" + std::to_string(i);
  body[7].text = "the widest line";
  body[11].muted = true;
  const chrome::Chrome ch = chrome::Chrome::make("", false);
  OverlayLayout l = layout_body_overlay({0, 0, 8, 80}, ch, body, true, 11, std::nullopt);
  EXPECT_EQ(l.shown, 6u);
  EXPECT_EQ(l.scroll, 6u);
  // The widest text sets the inner width (the frame takes its margin out of it), then the bar and two borders.
  EXPECT_EQ(l.width, 2 + 15 + 1u);
  // A body line is not rewrapped or restyled: the muted one stays muted.
  const auto& last = l.lines[l.body_top + 5];
  EXPECT_EQ(last.roles[3].kind, chrome::RoleKind::Muted);
}

struct Grid {
  uint16_t rows = 6, cols = 30;
  std::vector<proto::Cell> cells = std::vector<proto::Cell>(size_t(rows) * cols);
  proto::Cell& at(size_t r, size_t c) { return cells[r * cols + c]; }
  void wide(size_t r, size_t c) {
    at(r, c).c = U'漢';
    at(r, c + 1).flags = proto::cell_flags::wide_spacer;
  }
};

TEST(OverlayPaint, CutWideCharactersAreBlankedAtBothEdges) {
  const theme::Theme th = theme::from_name("").theme;
  const chrome::Chrome ch = chrome::Chrome::make("", false);
  const std::vector<std::string> one{"ab"};
  OverlayLayout l = layout_lines_overlay({0, 0, 6, 30}, ch, one, false, {}, std::pair<uint16_t, uint16_t>{0, 10});
  ASSERT_EQ(l.left, 10);
  const size_t right = l.left + l.width;
  Grid g;
  g.wide(0, 9);          // its right half is under the overlay's first column
  g.wide(1, right - 1);  // its left half is under the overlay's last column
  draw_overlay_layout(g.cells, g.rows, g.cols, l, th);
  EXPECT_EQ(g.at(0, 9), proto::Cell{});
  EXPECT_EQ(g.at(1, right), proto::Cell{});
  EXPECT_EQ(g.at(0, 10).c, U'╭');
  EXPECT_EQ(g.at(1, 13).c, U'a');

  // A popup gets no repair: the half characters stay.
  popup::Popup p({popup::Text{"ab"}}, popup::PopupAnchor{popup::PopupAnchor::At{0, 10}});
  Grid h;
  h.wide(0, 9);
  draw_popup_overlay(h.cells, h.rows, h.cols, p, h.rows, h.cols, th);
  EXPECT_EQ(h.at(0, 9).c, U'漢');
  EXPECT_EQ(h.at(0, 10).c, U'╭');
}

TEST(OverlayPaint, EmptyListPaintsNothingAndCloseHintsAreRecorded) {
  const theme::Theme th = theme::from_name("").theme;
  Grid g;
  const std::vector<proto::Cell> before = g.cells;
  draw_overlay_layout(g.cells, g.rows, g.cols, OverlayLayout{}, th);
  EXPECT_EQ(g.cells, before);

  chrome::begin_close_spans();
  const std::vector<std::string> one{"hello"};
  draw_lines_overlay(g.cells, g.rows, g.cols, {0, 0, 6, 30}, chrome::Chrome::make("t", true), one, th, false, {});
  const auto spans = chrome::take_close_spans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(g.at(spans[0].row, spans[0].col).c, U'e');
  EXPECT_EQ(g.at(spans[0].row, spans[0].col + 2).c, U'c');
}

}  // namespace
}  // namespace jiv::client::overlay_paint
