/*
 * Checks the composer sheet from its texts and geometry to the painted grid. sheet_slot builds a
 * ready catalog and sheet_launcher a draft that refers to it, and both must be given the same
 * harness name to match. Layout tests call sheet_layout directly. Drawing tests paint into a blank
 * grid from screen and read rows back as text, locating them with a second layout made for the
 * same size.
 */
#include "mux/launcher/sheet.h"

#include <gtest/gtest.h>

#include "mux/view/chrome.h"
#include "mux/view/width.h"

namespace jiv::client::agent_launcher {
namespace {

// One installed harness with a single effort, and one project, "/w/proj", whose policy "auto" and
// branch "main" are known. Any other path has no facts.
CatalogSlot sheet_slot(std::string harness_name = "claude") {
  HarnessChoice h;
  h.name = std::move(harness_name);
  h.installed = true;
  h.efforts = std::vector<std::string>{"low"};
  CatalogSlot s;
  s.set(CatalogOutcome{CatalogReady{{h}, {ProjectFacts{{true, "auto"}, "/w/proj", {"main"}, "main"}}, {}}, {}});
  return s;
}

Launcher sheet_launcher(std::string harness_name = "claude") {
  Launcher l;
  l.draft.harnesses = {std::move(harness_name)};
  l.draft.projects = {"/w/proj"};
  return l;
}

// Screen row of the n-th visible prompt row. The 1 steps over the frame's top line.
uint16_t u16_row(const SheetLayout& s, uint16_t n) { return uint16_t(s.top + 1 + s.prompt_box.row + n); }
uint16_t str_cols_of(std::string_view t) { return uint16_t(chrome::str_cols(t)); }

std::string row_text(const proto::Frame& g, uint16_t row) {
  std::u32string out;
  for (uint16_t c = 0; c < g.cols; ++c) {
    const auto& cell = g.cells[size_t{row} * g.cols + c];
    // The second half of a double-width character is left out, so the text reads as it was
    // written.
    if (!(cell.flags & proto::cell_flags::wide_spacer)) out.push_back(cell.c);
  }
  return to_utf8(out);
}

// Filled with default cells, so a cell that was not painted can be told from one that was.
proto::Frame screen(uint16_t rows, uint16_t cols) {
  proto::Frame g;
  g.rows = rows;
  g.cols = cols;
  g.cells.assign(size_t{rows} * cols, proto::Cell{});
  return g;
}

TEST(Sheet, NeedsTwelveRows) {
  const auto slot = sheet_slot();
  const auto l = sheet_launcher();
  // 11 and 12 rows are the two sides of the limit. Below it the anchor fails along with the
  // layout, since it is computed from one.
  EXPECT_FALSE(sheet_layout(l, slot, 11, 100));
  EXPECT_FALSE(chip_anchor(l, slot, 11, 100, Focus::Harness));
  EXPECT_TRUE(sheet_layout(l, slot, 12, 100));
  LauncherApp app;
  app.open = l;
  app.catalog = slot;
  auto g = screen(11, 100);
  const auto before = g;
  EXPECT_FALSE(draw_overlay(app, g, theme::from_name("").theme));
  // A refused draw must leave no trace: the grid is compared cell for cell with the copy made
  // before it.
  EXPECT_EQ(g, before);
}

TEST(Sheet, WidthAndCentring) {
  const auto slot = sheet_slot();
  const auto l = sheet_launcher();
  // 100 - 8 = 92 is used as it is, 200 - 8 = 192 is cut to 96, and 10 - 8 = 2 and the 0 for 5
  // columns are raised to 3. The left edge is half of what remains, rounded down: (10 - 3) / 2 =
  // 3.
  struct Case {
    uint16_t cols, width, left;
  } cases[] = {{100, 92, 4}, {200, 96, 52}, {10, 3, 3}, {5, 3, 1}};
  for (const auto& c : cases) {
    auto s = sheet_layout(l, slot, 40, c.cols);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->width, c.width) << c.cols;
    EXPECT_EQ(s->left, c.left) << c.cols;
  }
}

TEST(Sheet, LongHarnessNameSplitsTheLowerRow) {
  // On 100 columns the interior is 90. The long name makes a chip of 73, and with the mode chip of
  // 7, the model chip of 10 and their gaps that is already 94, so the group moves to its own row.
  const auto slot = sheet_slot(), wide = sheet_slot(std::string(70, 'h'));
  const auto a = sheet_layout(sheet_launcher(), slot, 40, 100), b = sheet_layout(sheet_launcher(std::string(70, 'h')), wide, 40, 100);
  ASSERT_TRUE(a && b);
  // The 40-row screen leaves the prompt its 6 rows in both sheets, so the extra chip row shows up
  // in the height.
  EXPECT_EQ(b->height, a->height + 1);
  Rect mode, harness;
  for (const auto& [f, r] : b->chips) {
    if (f == Focus::Mode) mode = r;
    if (f == Focus::Harness) harness = r;
  }
  EXPECT_EQ(harness.row, mode.row + 1);
}

// The harness chip shows the whole name, trimmed, however long it is (a long
// name lives on the heap, so a view into a dropped copy would read freed memory).
TEST(Sheet, HarnessChipShowsTheWholeTrimmedName) {
  const std::string long_name(150, 'h');
  const struct {
    // The third case has plain spaces in front and a no-break space behind, which only a trim that
    // knows Unicode blanks removes. A name of nothing but blanks falls back to the word "harness".
    std::string harness, want;
  } cases[] = {{"claude", "claude"}, {long_name, long_name}, {"  " + long_name + "\u00a0", long_name}, {" ", "harness"}};
  for (const auto& c : cases)
    EXPECT_EQ(chip_label(sheet_launcher(c.harness), Focus::Harness, sheet_slot(c.harness)), c.want) << c.harness.size();
}

TEST(Sheet, LongPromptShowsSixRowsAndFollowsTheCursor) {
  const auto slot = sheet_slot();
  auto l = sheet_launcher();
  // Twenty lines, each ending in a newline, so the text closes with an empty row for the cursor to
  // stand on.
  for (int i = 0; i < 20; ++i) l.draft.text.prompt += "line " + std::to_string(i) + "\n";
  l.draft.text.cursor = 0;
  auto s = sheet_layout(l, slot, 60, 200);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->prompt_rows, 6);
  EXPECT_EQ(s->prompt_scroll, 0);
  l.draft.text.cursor = char_count(l.draft.prompt());  // the empty row after the last newline
  s = sheet_layout(l, slot, 60, 200);
  // The cursor is on row 20, counted from 0, and six rows are shown, so the window starts at 20 +
  // 1 - 6 = 15.
  EXPECT_EQ(s->prompt_scroll, 21 - 6);
  LauncherApp app;
  app.open = l;
  app.catalog = slot;
  auto g = screen(60, 200);
  const auto cursor = draw_overlay(app, g, theme::from_name("").theme);
  ASSERT_TRUE(cursor);
  // Row 20 less the scroll of 15 is the sixth and last visible row.
  EXPECT_EQ(cursor->second, s->top + 1 + s->prompt_box.row + 5);
  // Visible row 4 is wrapped row 19, the last one with text.
  EXPECT_NE(row_text(g, u16_row(*s, 4)).find("line 19"), std::string::npos);
}

TEST(Sheet, ChipLabels) {
  const auto slot = sheet_slot();
  struct Case {
    // The path and the last part of it that the chip should show. The root and the empty path have
    // no last part.
    std::string dir;
    std::string label;
  } cases[] = {{"/a/b/", "b"},
               {"/", "directory"},
               {"", "directory"},
               {"rel", "rel"},
               // Long enough to live on the heap, as the label copied out of it does.
               {"/" + std::string(70, 'p') + "/", std::string(70, 'p')}};
  for (const auto& c : cases) {
    auto l = sheet_launcher();
    l.draft.projects = {c.dir};
    EXPECT_EQ(chip_label(l, Focus::Project, slot), c.label) << c.dir;
  }
  auto l = sheet_launcher();
  EXPECT_EQ(chip_label(l, Focus::Placement, slot), "Local");
  l.draft.placement = Placement::PaneActiveTab;
  EXPECT_EQ(chip_label(l, Focus::Placement, slot), "Local · pane: active tab");
  EXPECT_EQ(chip_label(l, Focus::Worktree, slot), "[x] worktree");
  // The worktree is on here, so this "main" comes from the draft's branch or its fallback and not
  // from the project's facts.
  EXPECT_EQ(chip_label(l, Focus::Branch, slot), "main");
  EXPECT_EQ(chip_label(l, Focus::Model, slot), "default");
  EXPECT_EQ(chip_label(l, Focus::Mode, slot), "auto");
  l.draft.worktree = Box::Off;
  EXPECT_EQ(chip_label(l, Focus::Worktree, slot), "[ ] worktree");
  // This path has no facts in the catalog, and unsetting the box takes away the draft's own answer
  // too, so the worktree question stays open and both chips show a question mark.
  l.draft.projects = {"/unknown"};
  l.draft.worktree = Box::Unset;
  EXPECT_EQ(chip_label(l, Focus::Worktree, slot), "worktree ?");
  EXPECT_EQ(chip_label(l, Focus::Branch, slot), "branch ?");
  EXPECT_EQ(branch_facts(l, slot), "reading project facts...");
  EXPECT_EQ(branch_facts(sheet_launcher(), slot), "policy auto · branch main");
}

TEST(Sheet, DetailText) {
  // The raw flag, the text as received and the text expected. The first case is under 25 bytes and
  // stays whole without a marker. The second is cut at its first full stop, and the third is the
  // same text with raw on. The fourth skips a blank line and drops the indent, the fifth passes
  // over stops before the 11th character, and the last is replaced by fixed advice.
  struct Case {
    bool raw;
    std::string text, shown;
  } cases[] = {
      {false, "short refusal", "short refusal"},
      {false, "the gate said no. Try again later please", "the gate said no. (^o raw)"},
      {true, "the gate said no. Try again later please", "the gate said no. Try again later please"},
      {false, "\n  first line without any stop here\nsecond", "first line without any stop here (^o raw)"},
      {false, "a. b. the rest of this long sentence; more", "a. b. the rest of this long sentence; (^o raw)"},
      {false, "process admission refused: runaway", "process limit: machine runaway brake on; run it in a terminal or wait for the all-clear (^o raw)"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail_text(c.raw, c.text), c.shown) << c.text;
}

TEST(Sheet, WaitingHintEndsWithItsCancelButton) {
  const auto slot = sheet_slot();
  auto l = sheet_launcher();
  // A waiting launch is busy, so its hint comes before any that depends on the focus.
  l.phase = Phase::waiting(1);
  auto s = sheet_layout(l, slot, 40, 100);
  ASSERT_TRUE(s && s->close_button);
  // The button is cut off before wrapping and joined again with one space, so a hint that fits on
  // one line must come back exactly as it was.
  EXPECT_EQ(s->hint_lines.back(), "^o details · esc cancel");
  EXPECT_EQ(s->close_button->col, str_cols_of("^o details · "));
  // "esc cancel" is ten columns wide.
  EXPECT_EQ(s->close_button->width, 10);
  EXPECT_EQ(s->cancel_button, (Rect{0, s->hints_top, 8, 1}));
}

// Every chip but the worktree box opens its picker with Enter.
TEST(Sheet, ChipHintsOfferTheirPickers) {
  // Project and Mode are named by words of the sheet's own, the placement and model chips by their
  // picker's title. The prompt and the worktree box have hints of their own.
  struct Case {
    Focus focus;
    const char* want;
  } cases[] = {
      {Focus::Placement, "↵ open where · tab next · ^j launch · esc close"},
      {Focus::Project, "↵ open project · tab next · ^j launch · esc close"},
      {Focus::Mode, "↵ open permission · tab next · ^j launch · esc close"},
      {Focus::Model, "↵ open model · tab next · ^j launch · esc close"},
      {Focus::Prompt, "↵ launch · tab next · ^j newline · esc close"},
      {Focus::Worktree, "↵ toggle worktree · tab next · ^j launch · esc close"},
  };
  for (const auto& c : cases) {
    auto l = sheet_launcher();
    l.focus = c.focus;
    EXPECT_EQ(hint_text(l), c.want);
  }
}

TEST(Sheet, DrawsTheFramePromptAndPhase) {
  LauncherApp app;
  app.catalog = sheet_slot();
  app.open = sheet_launcher();
  app.open->phase = Phase::launched("w1", "interactive launch; no seed sent");
  app.open->draft.pills = {{"--verbose", std::nullopt}};
  auto g = screen(60, 200);
  chrome::begin_close_spans();
  const auto cursor = draw_overlay(app, g, theme::from_name("").theme);
  (void)chrome::take_close_spans();
  const auto s = sheet_layout(*app.open, app.catalog, 60, 200);
  ASSERT_TRUE(cursor && s);
  EXPECT_NE(row_text(g, s->top).find("new agent"), std::string::npos);
  // Runs over the body rows alone, leaving out the frame's top and bottom lines, which have
  // corners in these columns.
  for (uint16_t y = 1; y + 1 < s->height; ++y) {
    EXPECT_EQ(g.cells[size_t(s->top + y) * 200 + s->left].c, U'│') << y;
    EXPECT_EQ(g.cells[size_t(s->top + y) * 200 + s->left + s->width - 1].c, U'│') << y;
  }
  EXPECT_EQ(g.cells[size_t(s->top + s->height - 1) * 200 + s->left].c, U'╰');
  const std::string prompt_row = row_text(g, s->top + 1 + s->prompt_box.row);
  EXPECT_NE(prompt_row.find("❯ prompt · -- flags · @ node · ! shell · ? help"), std::string::npos);
  // An empty prompt puts the cursor right after the sign: one column for the border and two for "❯
  // ".
  EXPECT_EQ(*cursor, std::make_pair(uint16_t(s->left + 3), uint16_t(s->top + 1 + s->prompt_box.row)));
  // The box is two columns wider than the pill's text, which gives the blank before the ×.
  EXPECT_NE(row_text(g, s->top + 1 + s->pills_top).find("--verbose ×"), std::string::npos);
  // The phase stands on the row directly after the last hint line.
  EXPECT_NE(row_text(g, s->top + 1 + s->hints_top + s->hint_lines.size())
                .find("launched w1 (interactive launch; no seed sent)"),
            std::string::npos);
  EXPECT_NE(row_text(g, s->top + 1 + s->hints_top).find("↵ launch · tab next · ^j newline · esc close"),
            std::string::npos);
}

// The frame's top and bottom rows are kept between draws; each draw must still
// show the frame of its own width and theme and report its close button.
TEST(Sheet, FrameRowsFollowTheWidthAndThemeOfEachDraw) {
  const auto names = theme::builtin_names();
  // The cases below use two different themes.
  ASSERT_GE(names.size(), 2u);
  // Each case changes either the width or the theme from the one before and keeps the other. A
  // cache that compared only one of them would return stale rows in some case, and going back to
  // the first pair checks that an entry replaced earlier is built again.
  struct Case {
    uint16_t cols;
    std::string_view theme;
  } cases[] = {{200, names[0]}, {60, names[0]}, {60, names[1]}, {200, names[1]}, {200, names[0]}, {61, names[0]}};
  LauncherApp app;
  app.catalog = sheet_slot();
  app.open = sheet_launcher();
  for (const auto& c : cases) {
    const auto th = theme::from_name(c.theme).theme;
    auto g = screen(40, c.cols);
    // begin and take enclose a single draw, so the spans compared below belong to it alone.
    chrome::begin_close_spans();
    ASSERT_TRUE(draw_overlay(app, g, th));
    const auto spans = chrome::take_close_spans();
    const auto s = sheet_layout(*app.open, app.catalog, 40, c.cols);
    ASSERT_TRUE(s);
    // What laying out and painting the frame afresh gives on the same screen.
    auto want = screen(40, c.cols);
    // Built with the same title and inner width but painted straight into the grid, without the
    // cached cells in between.
    const auto framed = chrome::frame({}, chrome::Chrome::make("new agent", true), s->width - 2u);
    chrome::begin_close_spans();
    for (auto [line, row] : {std::pair{&framed.lines.front(), s->top}, {&framed.lines.back(), uint16_t(s->top + s->height - 1)}}) {
      chrome::paint_line(want.cells, want.rows, want.cols, row, s->left, line->text, line->roles, th);
      chrome::record_close_spans(row, s->left, uint16_t(framed.width), line->hits, want.cols);
    }
    const auto want_spans = chrome::take_close_spans();
    // Only the two frame rows are compared, as nothing else was painted into the expected screen.
    for (uint16_t row : {s->top, uint16_t(s->top + s->height - 1)})
      for (uint16_t x = 0; x < c.cols; ++x)
        EXPECT_EQ(g.cells[size_t{row} * c.cols + x], want.cells[size_t{row} * c.cols + x])
            << c.cols << " " << c.theme << " row " << row << " col " << x;
    // Guards the comparison below: two empty lists would be equal and prove nothing about the
    // close button.
    EXPECT_FALSE(want_spans.empty());
    EXPECT_EQ(spans, want_spans) << c.cols << " " << c.theme;
  }
}

}  // namespace
}  // namespace jiv::client::agent_launcher
