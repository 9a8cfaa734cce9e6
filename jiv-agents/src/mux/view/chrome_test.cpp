/*
 * Checks framed popups as three parallel results: the text of each line, one role per character,
 * and the clickable spans with their column and length. The first tests build a Chrome, pass it
 * with body lines to frame and count columns from the left border at 0. The later ones paint a
 * line into a cell grid, collect close spans between a begin and a take, and wrap a footer to a
 * width.
 */
#include "mux/view/chrome.h"

#include <gtest/gtest.h>

#include "base/text/text.h"

namespace jiv::chrome {
namespace {

std::string utf8(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) text::append_utf8(out, c);
  return out;
}

// The rule character takes three bytes in UTF-8, so a string cannot be filled with it by count.
std::string rules(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += "─";
  return s;
}

TEST(Chrome, WidthsAndTopBorder) {
  Chrome c = Chrome::make("Agents", true);
  // One rule, " Agents " (8), one rule and " esc " (5) make 15; the two side borders bring the
  // width to 17.
  EXPECT_EQ(c.min_inner_w(), 15u);
  Framed f = frame({}, c, 0);
  EXPECT_EQ(f.width, 17u);
  EXPECT_EQ(utf8(f.lines[0].text), "╭─ Agents ─ esc ╮");
  EXPECT_EQ(f.lines[0].hits, (std::vector<HitSpan>{{kCloseId, 12, 3}}));
  EXPECT_EQ(f.lines[0].roles[13].kind, RoleKind::Key);
  EXPECT_EQ(f.lines[0].roles[11].kind, RoleKind::Border);
  EXPECT_EQ(utf8(f.lines.back().text), "╰" + rules(15) + "╯");

  Chrome empty = Chrome::make("", true);
  empty.close_hint = false;
  EXPECT_EQ(empty.min_inner_w(), 6u);
  std::vector<BodyLine> body(1);
  body[0].text = "abcdefgh";
  Framed e = frame(body, empty, 3);  // raised to 6: 4 columns of text
  EXPECT_EQ(utf8(e.lines[1].text), "│  abcd│");
  EXPECT_EQ(c.rows_overhead(), 2u);
  // A header that is set but empty still takes a row: 2 borders, 1 header row and 2 footer rows
  // make 5.
  c.header = "";
  c.footer = "a\nb";
  EXPECT_EQ(c.rows_overhead(), 5u);
}

TEST(Chrome, FooterCloseHints) {
  struct Case {
    std::string footer;
    std::vector<HitSpan> hits;
  };
  // Spans count columns, not bytes: "esc close" starts at character 17, after a two-byte dot, and
  // the left border shifts it to 18.
  for (const Case& k : std::vector<Case>{{"type to filter · esc close", {{kCloseId, 18, 9}}},
                                         {"esc cancel", {{kCloseId, 1, 3}}},
                                         {"enter picks", {}}}) {
    Chrome c = Chrome::make("t", true);
    c.footer = k.footer;
    Framed f = frame({}, c, 30);
    EXPECT_EQ(f.lines[f.lines.size() - 2].hits, k.hits) << k.footer;
  }
}

TEST(Chrome, BodyRolesScrollbarAndPlain) {
  std::vector<BodyLine> body(2);
  body[0].text = "abcdef";
  body[0].highlight = std::pair<size_t, size_t>{0, 3};
  body[0].role = Role{RoleKind::Accent};
  body[1].text = "xyz";
  // Muted wins over both the highlight and the span set below, right across the row between the
  // borders.
  body[1].muted = true;
  body[1].highlight = std::pair<size_t, size_t>{0, 1};
  body[1].spans = {{1, 1, Role{RoleKind::Key}}};
  Chrome c = Chrome::make("", true);
  Framed f = frame(body, c, 10);
  const auto& r0 = f.lines[1].roles;
  EXPECT_EQ(r0[1].kind, RoleKind::Highlight);  // the padding
  EXPECT_EQ(r0[3].kind, RoleKind::Highlight);  // "a"
  EXPECT_EQ(r0[6].kind, RoleKind::Accent);     // "d"
  EXPECT_EQ(r0[10].kind, RoleKind::Highlight); // the fill after the text
  for (size_t i = 1; i + 1 < f.lines[2].roles.size(); ++i) EXPECT_EQ(f.lines[2].roles[i].kind, RoleKind::Muted);

  std::vector<BodyLine> ten(10);
  auto thumb_row = [&](size_t offset) {
    // Ten rows show 10 of 100, so the thumb is one row high, drawn just inside the right border.
    // At offset 45, half of the largest offset 90, it expects row 4.
    Framed s = frame(ten, c, 10, Scroll{offset, 100, 10});
    std::vector<size_t> at;
    for (size_t i = 0; i < 10; ++i)
      if (s.lines[1 + i].text[s.lines[1 + i].text.size() - 2] == U'█') at.push_back(i);
    return at;
  };
  EXPECT_EQ(thumb_row(0), std::vector<size_t>{0});
  EXPECT_EQ(thumb_row(90), std::vector<size_t>{9});
  EXPECT_EQ(thumb_row(45), std::vector<size_t>{4});

  c.plain = true;
  c.chips = {{"one", true}, {"two", false}};
  Framed p = frame({}, c, 0);
  EXPECT_EQ(p.lines[0].roles[0].kind, RoleKind::PaletteGrey);
  EXPECT_EQ(p.lines[1].roles[2].kind, RoleKind::Rule);
  EXPECT_EQ(utf8(p.lines[1].text), "│ ● one  ○ two│");  // the chips set the inner width, 13
  EXPECT_EQ(p.lines[1].hits, (std::vector<HitSpan>{{chip_id(0), 2, 5}, {chip_id(1), 9, 5}}));
}

TEST(Chrome, PaintAndCloseSpans) {
  theme::Theme th = theme::from_name("").theme;
  std::vector<proto::Cell> g(2 * 4);
  paint_line(g, 2, 4, 0, 2, U"a界", std::vector<Role>{Role{RoleKind::Border}}, th);
  EXPECT_EQ(g[2].c, U'a');
  EXPECT_EQ(g[2].fg, th.border);
  EXPECT_EQ(g[3].c, U'界');  // the last column: no spacer
  paint_line(g, 2, 4, 1, 0, U"界\x1b", {}, th);
  EXPECT_EQ(g[5].flags, proto::cell_flags::wide_spacer);
  EXPECT_EQ(g[6].c, U'\x1b');  // made safe by the writer, the one place every cell passes

  record_close_spans(0, 0, 10, std::vector<HitSpan>{{kCloseId, 3, 3}}, 80);  // not collecting
  begin_close_spans();
  record_close_spans(3, 10, 20, std::vector<HitSpan>{{kCloseId, 15, 3}, {4, 1, 1}}, 80);
  // The span starts at 10 + 18 = 28 and is cut at column 30, which leaves 2 of its 9 columns.
  record_close_spans(4, 10, 20, std::vector<HitSpan>{{kCloseId, 18, 9}}, 30);
  record_close_spans(3, 20, 10, {}, 80);  // a later line over row 3 covers the first hint
  EXPECT_EQ(take_close_spans(), (std::vector<CloseSpan>{{4, 28, 2}}));
  EXPECT_TRUE(take_close_spans().empty());
}

TEST(Chrome, FitToWrapsLongFooters) {
  Chrome c = Chrome::make("t", true);
  c.footer = "one two three four";
  c.header = "short";
  // "three four" needs 10 columns, one too many, so each word gets its own line.
  c.fit_to(9);
  EXPECT_EQ(*c.footer, "one two\nthree\nfour");
  EXPECT_EQ(*c.header, "short");
}

}  // namespace
}  // namespace jiv::chrome
