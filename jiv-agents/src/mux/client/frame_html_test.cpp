/*
 * Checks the palette lookup, the cell colour rules and the HTML and SVG writers by comparing their
 * output with literal text. Helpers build small frames from a string, one cell per character, and
 * a test then edits flags or backgrounds on single cells before rendering. Nearly all expectations
 * use the dark palette, whose text colour is #e8e8e8 on #141414, so those two values recur in the
 * strings. Because attribute order, spacing and decimal places are compared too, a purely cosmetic
 * change to a writer fails here.
 */
#include "mux/client/frame_html.h"

#include <string>

#include <gtest/gtest.h>

namespace jiv::frame_html {
namespace {

proto::Color idx_color(uint8_t n) {
  proto::Color c;
  c.kind = proto::Color::Kind::Indexed;
  c.index = n;
  return c;
}

proto::Color rgb_color(uint8_t r, uint8_t g, uint8_t b) {
  proto::Color c;
  c.kind = proto::Color::Kind::Rgb;
  c.r = r;
  c.g = g;
  c.b = b;
  return c;
}

// Repeats the same text on each row, with default colours and no flags, and takes the column count
// from the number of characters. A wide character gets no spacer by itself, so a test that needs
// one puts a blank after it and flags that cell.
proto::Frame text_frame(std::u32string row, uint16_t rows = 1) {
  proto::Frame f;
  f.rows = rows;
  f.cols = uint16_t(row.size());
  for (uint16_t r = 0; r < rows; ++r)
    for (char32_t c : row) f.cells.push_back(proto::Cell{c, {}, {}, 0});
  return f;
}

const Palette& dark() {
  static const Palette p = *theme_by_name("dark");
  return p;
}

// Each search resumes one character after the last match began, so overlapping matches are counted
// too.
std::size_t count(const std::string& s, const std::string& what) {
  std::size_t n = 0;
  for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

TEST(FrameHtmlPalette, NamesAndColours) {
  struct Case {
    std::string given, name, fg, bg, ansi1, ansi15;
  } cases[] = {
      {"light", "light", "#141414", "#f7f7f7", "#965351", "#292929"},
      {"dark", "dark", "#e8e8e8", "#141414", "#e1a6a3", "#e8e8e8"},
      {"macchiato", "catppuccin macchiato", "#cad3f5", "#24273a", "#ed8796", "#b8c0e0"},
  };
  for (const auto& c : cases) {
    auto p = theme_by_name(c.given);
    ASSERT_TRUE(p) << c.given;
    EXPECT_EQ(p->name, c.name);
    EXPECT_EQ(hex(p->fg), c.fg) << c.given;
    EXPECT_EQ(hex(p->bg), c.bg) << c.given;
    EXPECT_EQ(hex(p->ansi[1]), c.ansi1) << c.given;
    EXPECT_EQ(hex(p->ansi[15]), c.ansi15) << c.given;
  }
  // Lookup is exact: wrong case, part of a palette's display name and the empty string all give
  // none.
  for (const char* bad : {"Light", "DARK", "catppuccin", ""}) EXPECT_FALSE(theme_by_name(bad)) << bad;
}

TEST(FrameHtmlColours, IndexedCubeGreysAndAttributes) {
  struct Case {
    // Indexes 16 to 231 form a 6x6x6 colour cube: 21 is 16 + 5, full blue alone, and 231 is 16 +
    // 215, full on all three channels. From 232 the greys start at 8 and rise by 10, so 255 gives
    // 8 + 23 * 10 = 238, #eeeeee. Index 3 lies below 16 and comes from the palette itself.
    uint8_t n;
    std::string want;
  } cube[] = {{16, "#000000"}, {21, "#0000ff"}, {231, "#ffffff"}, {232, "#080808"}, {255, "#eeeeee"}, {3, "#c5b784"}};
  for (const auto& c : cube)
    EXPECT_EQ(hex(cell_colors(proto::Cell{U'a', idx_color(c.n), {}, 0}, dark()).first), c.want) << int(c.n);

  const auto grey = rgb_color(100, 100, 100), black = rgb_color(0, 0, 0);
  // bold: 100 + trunc(155 * 0.45) = 169; then dim against black: 84
  EXPECT_EQ(hex(cell_colors(proto::Cell{U'a', grey, black, 1}, dark()).first), "#a9a9a9");
  // Pins the order of the two steps. Dimming first would give 50, then 50 + trunc(205 * 0.45) =
  // 142, which is #8e8e8e and not #545454.
  EXPECT_EQ(hex(cell_colors(proto::Cell{U'a', grey, black, 1 | 16}, dark()).first), "#545454");
  const auto white = rgb_color(255, 255, 255);
  struct Swap {
    uint8_t flags;
    // Flags 8 and 64 each exchange the two colours, so with both set they cancel and the cell
    // looks plain again.
    bool swapped;
  } swaps[] = {{0, false}, {8, true}, {64, true}, {8 | 64, false}};
  for (const auto& s : swaps) {
    auto [fg, bg] = cell_colors(proto::Cell{U'a', white, black, s.flags}, dark());
    EXPECT_EQ(hex(fg), s.swapped ? "#000000" : "#ffffff") << int(s.flags);
    EXPECT_EQ(hex(bg), s.swapped ? "#ffffff" : "#000000") << int(s.flags);
  }
}

TEST(FrameHtml, EscapesRunsAndEmptyFrames) {
  EXPECT_EQ(xml_escape(U'\0'), "\u00a0");
  EXPECT_EQ(xml_escape(U'<'), "&lt;");
  EXPECT_EQ(xml_escape(U'é'), "é");
  auto f = text_frame(U"a<&b");
  f.cells[3].flags = 1 | 4;  // bold underlined
  // The first three cells share a style and merge into one span; the fourth differs and opens its
  // own. Its colour is the bold step applied to #e8e8e8: 232 + trunc(23 * 0.45) = 242, #f2f2f2.
  EXPECT_EQ(frame_body(f, dark()),
            "<div class=\"row\"><span style=\"color:#e8e8e8;background:#141414\">a&lt;&amp;</span>"
            "<span style=\"color:#f2f2f2;background:#141414;font-weight:700;text-decoration:underline\">b</span></div>");
  // Unlike the SVG text, HTML rows keep their blanks, as no-break spaces that a browser does not
  // collapse.
  EXPECT_EQ(frame_body(text_frame(U"  "), dark()),
            "<div class=\"row\"><span style=\"color:#e8e8e8;background:#141414\">\u00a0\u00a0</span></div>");
  proto::Frame none;
  none.rows = 2;
  // Rows without cells still write their div, so the row count survives.
  EXPECT_EQ(frame_body(none, dark()), "<div class=\"row\"></div><div class=\"row\"></div>");
  const auto page = screen_html(text_frame(U"x"), dark());
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix check.
  EXPECT_EQ(page.rfind("<!doctype html><meta charset=\"utf-8\"><title>jiv mux</title><style>html,body{margin:0;"
                       "background:#141414}",
                       0),
            0u);
  EXPECT_NE(page.find("'SF Mono',Menlo,'DejaVu Sans Mono',monospace"), std::string::npos);
  EXPECT_TRUE(page.ends_with("</div></div>"));
}

TEST(FrameSvg, HeaderTextWideCharsAndShapes) {
  const std::string header =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"0.0\" height=\"0.0\" viewBox=\"0 0 0.0 0.0\" "
      "xml:space=\"preserve\" font-family=\"'SF Mono',Menlo,'DejaVu Sans Mono',monospace\" font-size=\"14\">"
      "<rect width=\"100%\" height=\"100%\" fill=\"#141414\"/>";
  EXPECT_EQ(frame_svg(proto::Frame{}, dark()), header + "</svg>");
  // A row of default spaces writes nothing between header and end.
  const auto spaces = frame_svg(text_frame(U"   "), dark());
  EXPECT_EQ(count(spaces, "<text"), 0u);
  // The one remaining rect is the page background from the header.
  EXPECT_EQ(count(spaces, "<rect"), 1u);

  // " ab " on a coloured ground: one background rect, text trimmed of its blanks.
  auto f = text_frame(U" ab ");
  for (auto& c : f.cells) c.bg = rgb_color(1, 2, 3);
  // Four cells of 8.4 make the rect 33.6 wide. The text skips the leading blank, so it starts at
  // 8.4 and spans two cells, 16.8.
  EXPECT_NE(frame_svg(f, dark()).find("<rect x=\"0.0\" y=\"0.0\" width=\"33.6\" height=\"17\" fill=\"#010203\"/>"
                                      "<text x=\"8.4\" y=\"13.3\" fill=\"#e8e8e8\" textLength=\"16.8\" "
                                      "lengthAdjust=\"spacingAndGlyphs\">ab</text>"),
            std::string::npos);

  // A wide character stands once and stretches over its spacer.
  auto wide = text_frame(U"漢 ");
  wide.cells[1].flags = 32;
  EXPECT_NE(frame_svg(wide, dark()).find("x=\"0.0\" y=\"13.3\" fill=\"#e8e8e8\" textLength=\"16.8\" "
                                         "lengthAdjust=\"spacingAndGlyphs\">漢</text>"),
            std::string::npos);

  // Box characters become paths and no text; inside text they are no-break spaces.
  const auto box = frame_svg(text_frame(U"─┏"), dark());
  // Each line is drawn as strokes from the cell's centre to its edges. The second cell's centre is
  // 8.4 + 4.2 = 12.6, and the heavy corner doubles the stroke width.
  EXPECT_EQ(count(box, "<text"), 0u);
  EXPECT_NE(box.find("<path d=\"M0.00 8.50H4.20M4.20 8.50H8.40\" stroke=\"#e8e8e8\" stroke-width=\"1\" "
                     "stroke-linecap=\"square\" fill=\"none\"/>"),
            std::string::npos);
  EXPECT_NE(box.find("<path d=\"M12.60 8.50H16.80M12.60 8.50V17.00\" stroke=\"#e8e8e8\" stroke-width=\"2\""),
            std::string::npos);
  // The no-break space holds the line character's column, so the text stays one element and b
  // keeps its place.
  EXPECT_NE(frame_svg(text_frame(U"a│b"), dark()).find(">a\u00a0b</text>"), std::string::npos);
  // The curve has a radius of half a cell width, 4.2, so it ends at 8.5 + 4.2 = 12.7 and the
  // horizontal part shrinks to zero length.
  EXPECT_NE(frame_svg(text_frame(U"╭"), dark()).find("<path d=\"M8.40 8.50H8.40Q4.20 8.50 4.20 12.70V17.00\""),
            std::string::npos);

  // Block characters become rects cut from the 8.4 by 17 cell: the lower quarter is 4.25 high and
  // starts at 12.75, and the upper eighth, 2.125, prints as 2.12.
  struct Block {
    std::u32string ch;
    std::string want;
  } blocks[] = {
      {U"▂", "<rect x=\"0.00\" y=\"12.75\" width=\"8.40\" height=\"4.25\" fill=\"#e8e8e8\"/>"},
      {U"▐", "<rect x=\"4.20\" y=\"0.00\" width=\"4.20\" height=\"17.00\" fill=\"#e8e8e8\"/>"},
      {U"▒", "<rect x=\"0.00\" y=\"0.00\" width=\"8.40\" height=\"17.00\" fill=\"#e8e8e8\" fill-opacity=\"0.5\"/>"},
      {U"▔", "<rect x=\"0.00\" y=\"0.00\" width=\"8.40\" height=\"2.12\" fill=\"#e8e8e8\"/>"},
  };
  for (const auto& b : blocks) EXPECT_NE(frame_svg(text_frame(b.ch), dark()).find(b.want), std::string::npos) << b.want;
  // A block character without a rect of its own falls back to ordinary text.
  EXPECT_NE(frame_svg(text_frame(U"▉"), dark()).find(">▉</text>"), std::string::npos);
}

}  // namespace
}  // namespace jiv::frame_html
