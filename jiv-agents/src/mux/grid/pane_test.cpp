/*
 * Feeds raw terminal bytes to a Pane, as a program's output would arrive, and reads back frames,
 * text, command blocks, modes, replies and links. No pane is shared between tests, and most are
 * small enough to count rows and columns by hand. Several tests cut one sequence into two feeds,
 * since the result must not depend on where the input is split. Later tests use seeded random
 * input and check properties instead of fixed results: the shape of a frame, screen_text()
 * agreeing with frame_text(), and equal row versions meaning equal cells.
 */
#include "mux/grid/pane.h"

#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::vt {
namespace {

using jiv::testing::EnvScope;
namespace flags = proto::cell_flags;

// Cells lie row after row, so row 1, column 2 of a 20-column frame is index 22. at() throws when
// the index is past the last cell, but a column past the width would silently read from the next
// row.
const proto::Cell& cell(const proto::Frame& f, size_t row, size_t col) { return f.cells.at(row * f.cols + col); }

// Goes through a whole frame, so it shows what a client would see, including a held update or a
// scrolled view.
std::string screen_text(const Pane& p) { return frame_text(p.frame()); }

TEST(PaneSize, NoScreenIsLargerThanTheBoundAndLargerRequestsAreRefused) {
  // Both bounds are inclusive: 2048 by 4096 passes, and one more row or one more column is
  // refused. Zero is not refused here, because the pane raises it to one.
  struct Case {
    uint16_t rows, cols;
    bool refused;
  } cases[] = {{0, 0, false},    {24, 80, false},   {2048, 4096, false},
               {2049, 80, true}, {24, 4097, true},  {65535, 65535, true}};
  for (const auto& c : cases) EXPECT_EQ(size_refusal(c.rows, c.cols).has_value(), c.refused) << c.rows << "x" << c.cols;
  EXPECT_EQ(size_refusal(65535, 1).value(),
            "a screen of 65535 rows and 1 columns is refused: at most 2048 rows and 4096 columns");
  // The constructor and resize() cut an oversized request down instead of refusing it, and only on
  // the axis that is too large: 65535 by 3 keeps its 3 columns.
  Pane p(65535, 3);
  EXPECT_EQ(p.rows(), kMaxRows);
  EXPECT_EQ(p.cols(), 3);
  p.resize(2, 65535);
  EXPECT_EQ(p.rows(), 2);
  EXPECT_EQ(p.cols(), kMaxCols);
}

TEST(PaneMarks, AMarkSplitAcrossChunksOpensABlockAndReachesNoEngine) {
  Pane p(5, 20);
  // The cut falls inside the number 133, so the pane must hold back the bytes until it knows
  // whether they form a mark. The empty screen and the cursor still in column 0 show that none of
  // them were printed.
  p.feed("\x1b]13");
  p.feed("3;C\x07");
  ASSERT_TRUE(p.open_block());
  EXPECT_EQ(p.open_block()->seq, 0u);
  EXPECT_EQ(screen_text(p), "");
  EXPECT_EQ(p.cursor_col(), 0u);
  EXPECT_EQ(p.activity(), ShellActivity::Running);
}

TEST(PaneMarks, AChunkEndingInEscapeHandsTheSequenceOverWhole) {
  Pane p(3, 20);
  // A lone ESC at the end of a chunk could start a mark or an ordinary sequence. If it were
  // dropped or passed on twice, "[31m" would show as text or the colour would be lost.
  p.feed("ab\x1b");
  p.feed("[31mc");
  const auto f = p.frame();
  EXPECT_EQ(frame_text(f), "abc");
  // Only the "c" after the sequence is red (index 1); the "b" before it keeps the default colour.
  EXPECT_EQ(cell(f, 0, 2).fg, (proto::Color{proto::Color::Kind::Indexed, 1, 0, 0, 0}));
  EXPECT_EQ(cell(f, 0, 1).fg, proto::Color{});
}

TEST(PaneMarks, PayloadsAndFinishStatuses) {
  struct Case {
    std::string payload;
    std::optional<Osc133Mark> want;
  };
  using K = Osc133Mark::Kind;
  // The first field must match a letter exactly, so "AB" is no mark. For D, only the second field
  // is read as the status, with either sign allowed. 2147483648 is one more than an int32_t holds,
  // so the mark still counts but carries no status.
  const std::vector<Case> cases = {
      {"A", Osc133Mark{K::PromptStart, std::nullopt}},
      {"B;x", Osc133Mark{K::CommandStart, std::nullopt}},
      {"D;-1;x", Osc133Mark{K::CommandFinished, -1}},
      {"D;+7", Osc133Mark{K::CommandFinished, 7}},
      {"D;abc", Osc133Mark{K::CommandFinished, std::nullopt}},
      {"D", Osc133Mark{K::CommandFinished, std::nullopt}},
      {"D;-", Osc133Mark{K::CommandFinished, std::nullopt}},
      {"D;2147483648", Osc133Mark{K::CommandFinished, std::nullopt}},
      {"X", std::nullopt},
      {"AB", std::nullopt},
      {"\xff", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_osc133(c.payload), c.want) << c.payload;

  Pane p(5, 40);
  p.feed("\x1b]133;X\x07");
  EXPECT_FALSE(p.marks_seen()) << "an unparsable mark changes nothing";
  // This feed closes its first mark with BEL and its second with ESC backslash, so both endings
  // are covered. The block's text keeps the CR LF of the output but none of the marks' bytes.
  p.feed("\x1b]133;C\x07out\r\n\x1b]133;D;-1;x\x1b\\");
  ASSERT_EQ(p.blocks().size(), 1u);
  EXPECT_EQ(p.blocks()[0].exit, -1);
  EXPECT_EQ(p.blocks()[0].text, "out\r\n");
  EXPECT_EQ(p.activity(), ShellActivity::Idle);
}

TEST(PaneMarks, PayloadOfSixtyFiveBytesGoesToTheEngine) {
  Pane p(3, 80);
  // The length limit covers what follows "133;": "A;" plus 62 letters makes 64 bytes and is
  // accepted, while 63 letters make 65 and are not.
  p.feed("\x1b]133;A;" + std::string(62, 'k') + "\x07");
  EXPECT_TRUE(p.marks_seen()) << "64 bytes is a mark";
  Pane q(3, 80);
  // The "z" after the overlong sequence proves that the pane recovers and prints normal text
  // again.
  q.feed("\x1b]133;A;" + std::string(63, 'k') + "\x07" + "z");
  EXPECT_FALSE(q.marks_seen());
  EXPECT_EQ(screen_text(q), "z") << "the whole OSC went to the engine, which swallowed it";
}

TEST(PaneMarks, ActivityAndBlocksFollowTheMarks) {
  Pane p(10, 40);
  EXPECT_EQ(p.activity(), ShellActivity::Unmeasured);
  // The activity is Unmeasured until a first mark arrives. A then gives Empty, C gives Running and
  // D gives Idle.
  p.feed("\x1b]133;A\x07$ ");
  EXPECT_EQ(p.activity(), ShellActivity::Empty);
  // The command is the text between B and C with its outer spaces removed.
  p.feed("\x1b]133;B\x07  ls -l  \x1b]133;C\x07");
  EXPECT_EQ(p.activity(), ShellActivity::Running);
  ASSERT_TRUE(p.open_block());
  EXPECT_EQ(p.open_block()->command, "ls -l");
  // No B precedes this second C, so the new block opens without a command, and the one it closes
  // has no exit status.
  p.feed("\x1b]133;C\x07");
  ASSERT_EQ(p.blocks().size(), 1u) << "a second C finishes the first block without a status";
  EXPECT_EQ(p.blocks()[0].exit, std::nullopt);
  EXPECT_EQ(p.open_block()->command, std::nullopt);
  p.feed("\x1b]133;D;0\x07");
  EXPECT_EQ(p.activity(), ShellActivity::Idle);
  // The two blocks are the one closed by the second C and the one closed by "D;0". This D finds
  // nothing open, so its status 3 is dropped.
  p.feed("\x1b]133;D;3\x07");
  EXPECT_EQ(p.blocks().size(), 2u) << "D without an open block does nothing";
}

TEST(PaneMarks, HistoryKeepsTheNewest512Blocks) {
  Pane p(5, 20);
  // The 513 blocks have sequence numbers 0 to 512. Keeping 512 drops number 0, and since each
  // block holds the single byte "x", the byte total must fall to 512 as well.
  for (int i = 0; i < 513; ++i) p.feed("\x1b]133;C\x07x\x1b]133;D;0\x07");
  ASSERT_EQ(p.blocks().size(), 512u);
  EXPECT_EQ(p.blocks().front().seq, 1u);
  EXPECT_EQ(p.blocks().back().seq, 512u);
  EXPECT_EQ(p.block_bytes(), 512u);
}

TEST(PaneMarks, ABigOutputIsTruncatedToItsLastCapture) {
  Pane p(5, 20);
  p.feed("\x1b]133;C\x07");
  const std::string chunk(100000, 'a');
  // Three chunks and "END" make 300003 bytes, more than the capture limit. The beginning is
  // dropped, so the text still ends with the newest output.
  for (int i = 0; i < 3; ++i) p.feed(chunk);
  p.feed("END\x1b]133;D;1\x07");
  ASSERT_EQ(p.blocks().size(), 1u);
  EXPECT_TRUE(p.blocks()[0].truncated);
  EXPECT_EQ(p.blocks()[0].text.size(), Pane::kCaptureLimit);
  EXPECT_TRUE(p.blocks()[0].text.ends_with("aEND"));
}

TEST(PaneTitles, OscZeroAndTwoSetTheTitle) {
  Pane p(3, 20);
  // Only the first semicolon separates the number from the title, so later ones belong to the
  // title.
  p.feed("\x1b]2;a;b\x07");
  EXPECT_EQ(p.title(), "a;b");
  p.feed("\x1b]1;icon\x07");
  EXPECT_EQ(p.title(), "a;b");
  // The title "two" is put together from two feeds, and the cut must not lose or repeat a letter.
  p.feed("\x1b]0;t");
  p.feed("wo\x1b\\");
  EXPECT_EQ(p.title(), "two");
  // An ESC followed by something other than a backslash does not finish the title, so "lost" is
  // never taken over.
  p.feed("\x1b]2;lost\x1bX");
  EXPECT_EQ(p.title(), "two");
  // A title that is too long is discarded whole, not shortened, and the previous one stays.
  p.feed("\x1b]2;" + std::string(5000, 'x') + "\x07");
  EXPECT_EQ(p.title(), "two");
}

TEST(PaneSettings, ScrollbackLengthFallsBackOnAnythingUnusable) {
  // Unset, empty, non-numeric, zero, negative and overflowing values all give the default of
  // 100000. A leading plus sign is accepted, so "+500" gives 500.
  const std::vector<std::pair<std::optional<std::string>, size_t>> cases = {
      {std::nullopt, 100000}, {"12x", 100000}, {"0", 100000},       {"-5", 100000},
      {"", 100000},           {"+", 100000},   {"+500", 500},       {"99999999999999999999999", 100000},
  };
  for (const auto& [value, want] : cases) {
    // The pane is built while the variable is in force, because the limit must already be known
    // when the constructor returns.
    EnvScope e("JIV_MUX_SCROLLBACK_LINES", value);
    EXPECT_EQ(Pane(2, 2).scrollback_limit(), want) << value.value_or("(unset)");
  }
  // A size of zero is raised to one on both axes, so a pane has at least one cell.
  Pane tiny(0, 0);
  EXPECT_EQ(tiny.rows(), 1u);
  EXPECT_EQ(tiny.cols(), 1u);
}

TEST(PaneModes, ModeDiffSendsOnlyWhatChanged) {
  Modes off;
  EXPECT_EQ(mode_diff(off, off), "");
  Modes on;
  on.bracketed_paste = 1;
  on.app_keypad = 1;
  // The expected bytes also fix the order in which changes are sent, with bracketed paste before
  // the keypad mode.
  EXPECT_EQ(mode_diff(off, on), "\x1b[?2004h\x1b=");
  Modes all = on;
  all.app_cursor = 1;
  all.focus_events = 1;
  all.keyboard_flags = 5;
  all.mouse_clicks = 1;
  all.alternate_scroll = 1;
  // Mouse clicks and alternate scroll differ too, yet nothing is sent for them: mode_diff()
  // reports only the cursor keys, focus events, bracketed paste, keypad and keyboard flags.
  EXPECT_EQ(mode_diff(all, off), "\x1b[?1l\x1b[?1004l\x1b[?2004l\x1b>\x1b[=0;1u");
}

TEST(PaneModes, TrackerReadsModesSplitAcrossChunksAndResets) {
  Pane p(3, 20);
  p.feed("\x1b[?20");
  // One sequence may set several modes, as "?1;1004h" does. For the keyboard flags, "=5;1u"
  // replaces the value and "=2;2u" adds bits to it, so 5 | 2 gives 7.
  p.feed("04h\x1b=\x1b[?1;1004h\x1b[?1006h\x1b[?1000h\x1b[=5;1u\x1b[=2;2u");
  Modes m = p.modes();
  EXPECT_EQ(m.bracketed_paste, 1);
  EXPECT_EQ(m.app_keypad, 1);
  EXPECT_EQ(m.app_cursor, 1);
  EXPECT_EQ(m.focus_events, 1);
  EXPECT_EQ(m.sgr_mouse, 1);
  EXPECT_EQ(m.mouse_clicks, 1);
  EXPECT_EQ(m.mouse_drag, 0);
  EXPECT_EQ(m.keyboard_flags, 7);
  p.feed("\x1b[?u");
  EXPECT_EQ(p.take_replies(), "\x1b[?7u");
  // This is the soft reset; the full reset, ESC c, is tried below. Both must clear the tracked
  // modes.
  p.feed("\x1b[!p");
  EXPECT_EQ(p.modes().bracketed_paste, 0);
  EXPECT_EQ(p.modes().keyboard_flags, 0);
  // The literal is split before "c" because c is a hex digit and would otherwise become part of
  // the \x1b escape.
  p.feed("\x1b[?2004h\x1b" "c");
  EXPECT_EQ(p.modes().bracketed_paste, 0);
}

TEST(PaneModes, DeviceStatusIsAnsweredOnThePanesInput) {
  Pane p(5, 20);
  p.feed("ab\r\nc\x1b[6n");
  // The report counts from one: after "c" on the second line the cursor is at row 2, column 2.
  // Taking the replies empties them, so the same answer is not sent twice.
  EXPECT_EQ(p.take_replies(), "\x1b[2;2R");
  EXPECT_EQ(p.take_replies(), "");
  p.feed("\x1b[?25l");
  EXPECT_FALSE(p.frame().cursor_visible);
}

TEST(PaneCells, DimHiddenWrapAndLinksSurviveIntoTheCells) {
  Pane p(4, 10);
  // The numbers 2 and 8 mean dim and hidden on their own, but inside 38;5;n and 38;2;r;g;b they
  // are parts of a colour. A parser that reads each number alone would get the last two cells
  // wrong.
  p.feed("\x1b[2md\x1b[22m\x1b[8mh\x1b[28mv\x1b[38;5;2mg\x1b[1;38;2;1;2;8mr");
  auto f = p.frame();
  EXPECT_EQ(cell(f, 0, 0).flags, flags::dim);
  EXPECT_EQ(cell(f, 0, 1).c, U' ') << "hidden";
  EXPECT_EQ(cell(f, 0, 2).flags, 0);
  EXPECT_EQ(cell(f, 0, 2).c, U'v');
  EXPECT_EQ(cell(f, 0, 3).flags, 0) << "38;5;2 is a colour, not dim";
  EXPECT_EQ(cell(f, 0, 4).flags, flags::bold) << "38;2;1;2;8 is a colour, not hidden";
  EXPECT_EQ(cell(f, 0, 4).fg, (proto::Color{proto::Color::Kind::Rgb, 0, 1, 2, 8}));
  EXPECT_EQ(p.rows_text(0, 0), "d vgr") << "a hidden cell reads as a space";

  Pane w(4, 10);
  // Thirteen characters in ten columns run on into row 1, so rows 0 and 1 form one logical line
  // and "xy" stands alone in row 2.
  w.feed("0123456789abc\r\nxy");
  EXPECT_EQ(w.wrap_region(0), (WrapRegion{0, 1, false, false}));
  EXPECT_EQ(w.wrap_region(2), (WrapRegion{2, 2, false, false})) << "CR LF is no wrap";
  Pane exact(4, 10);
  // Exactly ten characters fill the row without needing another, so the next row must not be
  // joined to it.
  exact.feed("0123456789\r\nnext");
  EXPECT_EQ(exact.wrap_region(0), (WrapRegion{0, 0, false, false})) << "a full line ended by CR LF does not wrap";

  Pane l(4, 20);
  // The link text covers columns 1 to 4. The plain "a" before it and "b" after it lie outside the
  // span.
  l.feed("a\x1b]8;;https://e.x/\x1b\\link\x1b]8;;\x1b\\b");
  auto span = l.link_span(0, 2, "/");
  ASSERT_TRUE(span);
  EXPECT_EQ(span->target, "https://e.x/");
  EXPECT_EQ(span->cells, (std::vector<std::pair<uint16_t, uint16_t>>{{0, 1}, {0, 2}, {0, 3}, {0, 4}}));
  EXPECT_FALSE(l.link_span(0, 5, "/"));
}

TEST(PaneCells, WidthsInvalidBytesAndFrames) {
  Pane p(3, 10);
  // The emoji takes two columns: its character is in the first and a spacer in the second. The bar
  // therefore lands in column 2 and the cursor in column 3.
  p.feed("\xf0\x9f\xa7\xa0|");
  auto f = p.frame();
  EXPECT_EQ(cell(f, 0, 0).c, U'\U0001F9E0');
  EXPECT_EQ(cell(f, 0, 1).flags & flags::wide_spacer, flags::wide_spacer);
  EXPECT_EQ(cell(f, 0, 2).c, U'|');
  EXPECT_EQ(p.cursor_col(), 3u);

  Pane bad(3, 10);
  // The bytes 0xff and 0xfe can never begin a character, so each becomes its own replacement
  // character. 0xc3 at the end of a chunk may still be completed, so it has to wait for 0xa9.
  bad.feed("a\xff\xfe");
  bad.feed("b\xc3");
  bad.feed("\xa9");
  EXPECT_EQ(bad.rows_text(0, 0), "a\xEF\xBF\xBD\xEF\xBF\xBD" "b\xC3\xA9") << "a character split across chunks is whole";

  Pane big(50, 200);
  std::string rows;
  for (int r = 0; r < 50; ++r) {
    // Each row is addressed directly with a one-based cursor position, so no scrolling or wrapping
    // is involved in filling the 50 by 200 cells.
    rows += "\x1b[" + std::to_string(r + 1) + ";1H" + std::string(1, static_cast<char>('A' + r % 26));
  }
  big.feed(rows);
  auto bf = big.frame();
  ASSERT_EQ(bf.cells.size(), 10000u);
  for (int r = 0; r < 50; ++r) EXPECT_EQ(cell(bf, r, 0).c, static_cast<char32_t>('A' + r % 26)) << r;
}

TEST(PaneScrollback, LinesLeaveTheTopIntoABoundedRing) {
  EnvScope e("JIV_MUX_SCROLLBACK_LINES", "5");
  Pane p(3, 20);
  // Ten lines in three rows push seven off the top. The ring holds five, so line0 and line1 are
  // gone, line2 to line6 are history and line7 to line9 are on screen.
  for (int i = 0; i < 10; ++i) p.feed((i ? "\r\nline" : "line") + std::to_string(i));
  EXPECT_EQ(p.history(), 5u);
  // Negative rows count back into the history, with -1 just above the screen. Ranges that reach
  // too far are cut to what exists.
  EXPECT_EQ(p.rows_text(-5, -1), "line2\nline3\nline4\nline5\nline6");
  EXPECT_EQ(p.read_tail(0), "line9");
  EXPECT_EQ(p.read_tail(4), "line6\nline7\nline8\nline9");
  EXPECT_EQ(p.rows_text(-100, 100), "line2\nline3\nline4\nline5\nline6\nline7\nline8\nline9");
  // Scrolling back by two moves the view two lines up, so line5 comes to the top. The cursor is
  // reported as hidden while the view is away from the bottom.
  p.scroll_lines(2);
  auto f = p.frame();
  EXPECT_EQ(f.scroll_offset, 2u);
  EXPECT_FALSE(f.cursor_visible);
  EXPECT_EQ(frame_text(f), "line5\nline6\nline7");
  p.scroll_to_bottom();
  EXPECT_TRUE(p.frame().cursor_visible);

  Pane alt(3, 20);
  // Leaving the alternate screen brings the main text back, and nothing from the full-screen
  // program enters the history.
  alt.feed("main\r\n\x1b[?1049hfull screen\x1b[?1049l");
  EXPECT_EQ(screen_text(alt), "main");
  EXPECT_EQ(alt.history(), 0u);
}

TEST(PaneScrollback, ShrinkingPushesTheTopIntoTheScrollbackAndKeepsTheCursor) {
  Pane p(5, 20);
  p.feed("a\r\nb\r\nc\r\nd\r\ne");
  // The cursor is on the last of five rows, so two lines must leave at the top for it to stay
  // visible. It lands on row 2, still after the "e", as the next character shows.
  p.resize(3, 10);
  EXPECT_EQ(p.history(), 2u);
  EXPECT_EQ(screen_text(p), "c\nd\ne");
  EXPECT_EQ(p.cursor_line(), 2);
  p.feed("!");
  EXPECT_EQ(p.read_tail(1), "e!");
  Pane blank(5, 20);
  blank.feed("top");
  // Here the cursor is on row 0 with four blank rows beneath it. Three of those are dropped, and
  // the history stays empty.
  blank.resize(2, 20);
  EXPECT_EQ(blank.history(), 0u) << "blank lines below the cursor go first";
  EXPECT_EQ(screen_text(blank), "top");
}

TEST(PaneScrollback, LinesKeepTheirOrderWhateverScrolledThemBefore) {
  // Seven lines into four rows leave the screen scrolled three times before each edit.
  const std::string before = "l1\r\nl2\r\nl3\r\nl4\r\nl5\r\nl6\r\nl7";
  struct Case {
    const char* name;
    std::string edit;
    uint16_t rows, cols;  ///< a resize after the edit, 0 for none
    const char* screen;
    uint32_t history;
  };
  // Before each edit l4 to l7 are on screen and l1 to l3 in history. Reverse index pushes l7 off
  // the bottom, and scrolling the region of rows 2 and 3 discards l5; neither adds to the history.
  // Shrinking to two rows moves l4 and l5 into it, and growing takes nothing back out.
  const std::vector<Case> cases = {
      {"more lines", "\r\nl8", 0, 0, "l5\nl6\nl7\nl8", 4},
      {"reverse index at the top", "\x1b[H\x1bM", 0, 0, "\nl4\nl5\nl6", 3},
      {"a region of the middle rows", "\x1b[2;3r\x1b[3;1H\n\x1b[r", 0, 0, "l4\nl6\n\nl7", 3},
      {"the alternate screen and back", "\x1b[?1049hALT\r\nx\r\ny\r\nz\r\nw\x1b[?1049l", 0, 0,
       "l4\nl5\nl6\nl7", 3},
      {"shrinking", "", 2, 10, "l6\nl7", 5},
      {"growing", "", 6, 10, "l4\nl5\nl6\nl7", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pane p(4, 10);
    p.feed(before);
    (void)p.frame();  // the lines drawn before the edit must not show through after it
    p.feed(c.edit);
    (void)p.frame();
    if (c.rows) p.resize(c.rows, c.cols);
    EXPECT_EQ(screen_text(p), c.screen);
    EXPECT_EQ(p.history(), c.history);
    // The first eight bytes cover the three oldest lines, which must be unchanged in all the
    // cases.
    EXPECT_EQ(p.rows_text(-static_cast<int64_t>(c.history), -1).substr(0, 8), "l1\nl2\nl3");
  }
}

TEST(PaneScrollback, ACleanedLineKeepsItsColouredBlanks) {
  Pane p(2, 20);
  // Erasing to the end of the line fills columns 2 to 19 with the red background. They hold no
  // characters, so a store that trims blanks without looking at their colour would lose them.
  p.feed("ab\x1b[41m\x1b[K\x1b[0m\r\nnext\r\nlast");
  ASSERT_EQ(p.history(), 1u);
  p.scroll_lines(1);
  const auto f = p.frame();
  const proto::Color red{proto::Color::Kind::Indexed, 1, 0, 0, 0};
  EXPECT_EQ(cell(f, 0, 1).c, U'b');
  EXPECT_EQ(cell(f, 0, 1).bg, proto::Color{});
  EXPECT_EQ(cell(f, 0, 19).bg, red) << "the erased tail of the line is stored with its background";
  EXPECT_EQ(cell(f, 1, 19).bg, proto::Color{});
}

TEST(PaneScrollback, ErasedCellsLeaveTheStoredLineAsItShows) {
  Pane p(2, 20);
  (void)p.frame();
  // Three cells erased in the middle, then everything from the ninth column on.
  p.feed("abcdefghij\x1b[1;4H\x1b[3X\x1b[1;9H\x1b[K");
  EXPECT_EQ(screen_text(p), "abc   gh");
  p.feed("\x1b[2;1Hnext\r\nlast");
  ASSERT_EQ(p.history(), 1u);
  EXPECT_EQ(p.rows_text(-1, -1), "abc   gh");
  p.feed("\x1b[2J");
  EXPECT_EQ(screen_text(p), "");
}

TEST(PaneScrollback, SynchronizedUpdatesHoldTheFrame) {
  Pane p(3, 20);
  p.feed("before");
  // The clear and the new text arrive inside a held update, so the frame must go on showing the
  // earlier screen and never the blank one in between.
  p.feed("\x1b[?2026h\x1b[2J\x1b[Hafter");
  EXPECT_TRUE(p.update_held());
  EXPECT_EQ(screen_text(p), "before");
  p.feed("\x1b[?2026l");
  EXPECT_FALSE(p.update_held());
  EXPECT_EQ(screen_text(p), "after");
}

TEST(PaneText, StripAnsiDropsEverySequenceKind) {
  // The rows cover colour codes, string sequences with both endings, a charset choice, an ESC that
  // restarts a sequence, a two-byte sequence, one cut off by the end of input, and an invalid
  // byte.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a\x1b[1;31mb\x1b[0mc", "abc"},
      {"a\x1b]0;t\x07" "b\x1b]8;;u\x1b\\c", "abc"},
      {"a\x1b(Bb", "ab"},
      {"a\x1b\x1b[2Kb", "ab"},
      {"a\x1b=b\r\n", "ab\r\n"},
      {"cut\x1b[12", "cut"},
      {"bad\xff", "bad\xEF\xBF\xBD"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(strip_ansi(in), want);
}

TEST(PaneText, ActivityWords) {
  EXPECT_EQ(activity_word(ShellActivity::Idle), "idle");
  EXPECT_EQ(activity_diagnostic(ShellActivity::Running), "Running");
  // The JSON reader accepts the lower-case word or an object with that word and null. The
  // capitalised diagnostic form and any other value are rejected.
  EXPECT_EQ(activity_from_json_text("\"empty\""), ShellActivity::Empty);
  EXPECT_EQ(activity_from_json_text("{\"running\":null}"), ShellActivity::Running);
  EXPECT_EQ(activity_from_json_text("\"Idle\""), std::nullopt);
  EXPECT_EQ(activity_from_json_text("{\"idle\":1}"), std::nullopt);
}

}  // namespace
}  // namespace jiv::vt

namespace jiv::vt {
namespace {

// Arbitrary bytes in arbitrary chunks, with resizes and scrolling between them:
// the pane never crashes and its frames keep their shape.
TEST(PaneRobustness, ArbitraryOutputKeepsThePaneWhole) {
  // The fixed seed makes a failing run repeatable.
  std::mt19937 rng(7);
  const std::string alphabet = "\x1b[]?;:0123456789mhlHJKABCDPc=>\\\x07\r\n\t\x08 abc\xc3\xa9\xf0\x9f\xa7\xa0\xff";
  for (int round = 0; round < 20; ++round) {
    Pane p(static_cast<uint16_t>(1 + rng() % 30), static_cast<uint16_t>(1 + rng() % 90));
    for (int chunk = 0; chunk < 60; ++chunk) {
      std::string bytes;
      const size_t len = rng() % 300;
      // Three bytes in four come from the alphabet of escape and control characters, so real
      // sequences form often; the rest may have any value.
      for (size_t i = 0; i < len; ++i) bytes.push_back(rng() % 4 ? alphabet[rng() % alphabet.size()] : static_cast<char>(rng()));
      if (rng() % 8 == 0) bytes += "\x1b]133;" + std::string(1, "ABCD"[rng() % 4]) + "\x07";
      p.feed(bytes);
      // The new size may be zero on either axis, which the pane has to cope with.
      if (rng() % 10 == 0) p.resize(static_cast<uint16_t>(rng() % 40), static_cast<uint16_t>(rng() % 120));
      // The amount runs from -5 to 14, so the view moves both ways and may be pushed past either
      // end.
      if (rng() % 5 == 0) p.scroll_lines(static_cast<int64_t>(rng() % 20) - 5);
      const auto f = p.frame();
      // A held frame may still have the size from before a resize, so it is compared with the pane
      // only when no update is held. Its cell count must match its own size in either case.
      if (!p.update_held()) {
        ASSERT_EQ(f.rows, p.rows());
        ASSERT_EQ(f.cols, p.cols());
      }
      ASSERT_EQ(f.cells.size(), size_t{f.rows} * f.cols);
      (void)p.search_open("ab");
      (void)p.link_span(static_cast<uint16_t>(rng() % 40), static_cast<uint16_t>(rng() % 120), "/");
      (void)p.read_tail(static_cast<uint16_t>(rng() % 50));
      (void)p.take_replies();
    }
  }
}

}  // namespace
}  // namespace jiv::vt

namespace jiv::vt {
namespace {

// A cell keeps its character in a narrow field: the six-byte forms the engine
// still decodes past Unicode must not come back as some other character.
TEST(PaneCells, ACodePointPastUnicodeShowsAsTheReplacementCharacter) {
  Pane p(2, 10);
  // The fd lead byte starts a six-byte form, which must give one replacement character. The f4 8f
  // bf bf that follows "b" is U+10FFFF, the highest valid code point, and must come through
  // unchanged.
  p.feed("a\xfd\xbf\xbf\xbf\xbf\xbf" "b\xf4\x8f\xbf\xbf");
  const proto::Frame f = p.frame();
  ASSERT_GE(f.cells.size(), 4u);
  EXPECT_EQ(f.cells[0].c, U'a');
  EXPECT_EQ(f.cells[1].c, char32_t{0xFFFD});
  EXPECT_EQ(f.cells[2].c, U'b');
  EXPECT_EQ(f.cells[3].c, char32_t{0x10FFFF});
}

}  // namespace
}  // namespace jiv::vt

namespace jiv::vt {
namespace {

// The screen's text made without a frame is the frame's text, whatever the
// screen went through: colours and hidden cells, wide characters, lines
// longer than the pane, a view scrolled into the history, a narrower size and
// an update the program holds back.
TEST(PaneScreenText, IsTheFramesTextThroughEverythingAScreenGoesThrough) {
  Pane p(6, 12);
  std::mt19937 rng(7);
  const std::vector<std::string> pieces = {
      "plain words ", "\x1b[31mred\x1b[0m ", "\x1b[8msecret\x1b[28m ", "\xe4\xb8\xad\xe6\x96\x87", "\r\n",
      "\x1b[2J", "\x1b[H", "\x1b[5;3Hat", "\x1b[K", "\t|", std::string(30, 'w'), "\x1b[?2026h", "\x1b[?2026l",
      "\x1b[7minverse\x1b[27m", "\xf0\x9f\x98\x80", "\r\n\r\n\r\n",
  };
  int checks = 0;
  for (int step = 0; step < 400; ++step) {
    p.feed(pieces[rng() % pieces.size()]);
    if (step == 150) p.scroll_lines(3);
    if (step == 160) p.scroll_to_bottom();
    if (step == 250) p.resize(4, 7);
    if (step == 300) p.scroll_lines(2);
    // Comparing after each step, not just at the end, also covers the steps with a scrolled view,
    // a held update and the narrower size.
    ASSERT_EQ(p.screen_text(), frame_text(p.frame())) << "after step " << step;
    ++checks;
  }
  EXPECT_EQ(checks, 400);
  EXPECT_GT(p.history(), 0u) << "the history was reached";
}

}  // namespace
}  // namespace jiv::vt

namespace jiv::vt {
namespace {

// A row's version stands for its cells: wherever a version shows again, in a
// later frame or another pane's, its row holds the same cells, through
// everything a screen goes through; a key typed into a quiet screen gives a new
// version to its own row alone.
TEST(PaneRowVersions, ARowOfOneVersionHoldsTheSameCellsInEveryFrameOfAnyPane) {
  Pane a(6, 12), b(6, 12);
  std::mt19937 rng(11);
  const std::vector<std::string> pieces = {
      "plain words ", "\x1b[31mred\x1b[0m ", "\x1b[8msecret\x1b[28m ", "\xe4\xb8\xad\xe6\x96\x87", "\r\n",
      "\x1b[2J", "\x1b[H", "\x1b[5;3Hat", "\x1b[K", "\t|", std::string(30, 'w'), "\x1b[?2026h", "\x1b[?2026l",
      "\x1b[7minverse\x1b[27m", "\xf0\x9f\x98\x80", "\r\n\r\n\r\n", "\x1b[?1049h", "\x1b[?1049l", "\x1b[1L",
      "\x1b[2M", "\x1b[3@", "\x1b[2P",
  };
  // One map serves both panes and all steps, so a version reused for different cells is caught
  // even if the two uses are in different panes or far apart in time.
  std::map<uint64_t, std::vector<proto::Cell>> seen;
  size_t versioned = 0;
  for (int step = 0; step < 600; ++step) {
    Pane& p = step % 3 == 0 ? b : a;
    p.feed(pieces[rng() % pieces.size()]);
    if (step == 150) p.scroll_lines(3);
    if (step == 170) p.scroll_to_bottom();
    if (step == 200) {
      p.selection_start(1, 2);
      p.selection_extend(3, 5);
    }
    if (step == 230) p.selection_clear();
    if (step == 250) p.resize(4, 7);
    if (step == 400) p.resize(6, 12);
    std::vector<uint64_t> versions;
    const proto::Frame f = p.frame(versions);
    // Asking for versions must not change the frame itself.
    ASSERT_EQ(f, p.frame()) << "after step " << step;
    ASSERT_EQ(versions.size(), size_t{f.rows}) << "after step " << step;
    for (size_t r = 0; r < f.rows; ++r) {
      // Version 0 makes no statement about the cells, so such a row is not compared.
      if (versions[r] == 0) continue;
      ++versioned;
      const std::vector<proto::Cell> row(f.cells.begin() + static_cast<std::ptrdiff_t>(r * f.cols),
                                         f.cells.begin() + static_cast<std::ptrdiff_t>((r + 1) * f.cols));
      // The first sight of a version stores its row; later sights leave the stored row alone and
      // are compared with it.
      auto [it, fresh] = seen.try_emplace(versions[r], row);
      ASSERT_TRUE(fresh || it->second == row) << "row " << r << " after step " << step;
    }
  }
  // Guards against the loop passing only because all versions were 0.
  EXPECT_GT(versioned, 0u);

  Pane quiet(4, 10);
  quiet.feed("$ ");
  std::vector<uint64_t> before, after;
  (void)quiet.frame(before);
  // Moving to the next line and typing "x" changes the cells of row 1 only. Row 0 keeps its
  // version although the cursor has left it.
  quiet.feed("\r\nx");
  (void)quiet.frame(after);
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after[0], before[0]);
  EXPECT_NE(after[1], before[1]);
  EXPECT_EQ(after[2], before[2]);
  EXPECT_EQ(after[3], before[3]);
  EXPECT_NE(after[2], 0u);
}

}  // namespace
}  // namespace jiv::vt
