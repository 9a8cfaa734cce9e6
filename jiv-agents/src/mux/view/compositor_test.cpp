/*
 * Draws small grids through a Compositor and checks the escape sequences it sends. Most tests
 * write into a string in memory, and some feed that string to a ScreenOracle to compare the
 * resulting screen with the grid. What a draw sends depends on the grid drawn before it, so the
 * order of draws within a test matters, and the captured bytes are taken out between draws to look
 * at one draw alone. Failed writes, a grid without rows and a real pipe are covered as well.
 */
#include "mux/view/compositor.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <gtest/gtest.h>

#include "base/text/text.h"
#include "mux/view/testing/screen_oracle.h"

namespace jiv::client {
namespace {

using proto::Cell;
using proto::Color;
using proto::Frame;
namespace flag = proto::cell_flags;

// Bytes kept in memory; a write can be made to fail.
struct Captured : TerminalOut {
  // The descriptor is never used, because write is overridden; -1 only satisfies the base class.
  Captured() : TerminalOut(-1) {}
  int write(std::string_view b) override {
    // A failing write keeps none of the bytes, and the error makes the compositor drop its
    // previous grid.
    if (fail) return EIO;
    bytes.append(b);
    return 0;
  }
  // Leaves the buffer empty, so the next take returns only what was written since this one.
  std::string take() { return std::exchange(bytes, {}); }
  std::string bytes;
  bool fail = false;
};

// Fills the cells row by row, one character per cell; a short fill leaves the other cells at their
// default and a long one is cut. The cursor sits at row 1, column 2, counted from zero, which the
// terminal sequence writes as 2;3. It is not fitted to the size, so a grid of one row or none
// still reports that position.
Frame grid(uint16_t rows, uint16_t cols, std::u32string fill = U"") {
  Frame f;
  f.rows = rows;
  f.cols = cols;
  f.cells.assign(size_t(rows) * cols, Cell{});
  for (size_t i = 0; i < fill.size() && i < f.cells.size(); ++i) f.cells[i].c = fill[i];
  f.cursor_row = 1;
  f.cursor_col = 2;
  f.cursor_visible = true;
  return f;
}

// Counts matches that do not overlap. The needle must not be empty, since the search advances by
// its length.
size_t count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + needle.size())) ++n;
  return n;
}

TEST(Compositor, FirstThenIdenticalThenOneRowThenResize) {
  Compositor comp;
  Captured out;
  Frame f = grid(3, 4, U"abcdefghijkl");
  ASSERT_EQ(comp.draw(f, out), 0);
  std::string first = out.take();
  EXPECT_TRUE(first.starts_with("\x1b[2J\x1b[?25l\x1b[1;1H")) << first;
  EXPECT_TRUE(first.ends_with("\x1b[2;3H\x1b[?25h"));
  EXPECT_LT(first.find("\x1b[1;1H"), first.find("\x1b[2;1H"));
  EXPECT_LT(first.find("\x1b[2;1H"), first.find("\x1b[3;1H"));
  testing::ScreenOracle screen(3, 4);
  screen.feed(first);
  EXPECT_EQ(screen.row(0), "abcd");
  EXPECT_EQ(screen.row(2), "ijkl");
  EXPECT_EQ(screen.cursor_row(), 1);
  EXPECT_EQ(screen.cursor_col(), 2);

  // The same grid again sends no row, just the cursor being hidden, moved and shown.
  ASSERT_EQ(comp.draw(f, out), 0);
  EXPECT_EQ(out.take(), "\x1b[?25l\x1b[2;3H\x1b[?25h");

  // Cell 9 in a grid four columns wide is row 2, column 1, so only the third row may be sent. The
  // cursor's own move is 2;3 and cannot be mistaken for the start of a row.
  f.cells[9].c = U'X';
  f.cursor_visible = false;
  ASSERT_EQ(comp.draw(f, out), 0);
  std::string one = out.take();
  EXPECT_EQ(count(one, "\x1b[3;1H"), 1u);
  EXPECT_EQ(one.find("\x1b[1;1H"), std::string::npos);
  EXPECT_EQ(one.find("\x1b[2;1H"), std::string::npos);
  EXPECT_EQ(one.find("\x1b[2J"), std::string::npos);
  EXPECT_TRUE(one.ends_with("\x1b[2;3H\x1b[?25l"));
  screen.feed(one);
  EXPECT_EQ(screen.row(2), "iXkl");

  // A new width makes the old grid useless for comparison, so the screen is cleared and drawn in
  // full.
  ASSERT_EQ(comp.draw(grid(3, 5), out), 0);
  EXPECT_TRUE(out.take().starts_with("\x1b[2J"));
}

TEST(Compositor, CellLooks) {
  struct Case {
    const char* name;
    std::vector<Cell> cells;
    std::optional<Color> ground;
    std::vector<std::string> present, absent;
  };
  const Color rgb{Color::Kind::Rgb, 0, 1, 2, 3};
  const Color ix{Color::Kind::Indexed, 200, 0, 0, 0};
  // Each case lists byte runs that must or must not appear. Inverse and selected are combined as
  // an exclusive or, so both together send no inverse sequence. The pen compares the raw flags,
  // though, so a plain cell after such a cell gets the whole sequence again even if it looks the
  // same. The ground replaces a default background before that comparison is made.
  std::vector<Case> cases = {
      {"wide prints once", {{U'界', {}, {}, 0}, {U' ', {}, {}, flag::wide_spacer}, {U'a', {}, {}, 0}}, {},
       {"界a"}, {"界 "}},
      {"inverse and selected cancel", {{U'a', {}, {}, flag::inverse | flag::selected}}, {}, {}, {"\x1b[7m"}},
      {"inverse alone", {{U'a', {}, {}, flag::inverse}}, {}, {"\x1b[0m\x1b[7m\x1b[39m\x1b[49ma"}, {}},
      {"every attribute in order", {{U'a', ix, rgb, flag::bold | flag::italic | flag::underline | flag::dim}}, {},
       {"\x1b[0m\x1b[1m\x1b[3m\x1b[4m\x1b[2m\x1b[38;5;200m\x1b[48;2;1;2;3ma"}, {}},
      {"ground for a default background", {{U'a', {}, {}, 0}, {U'b', {}, ix, 0}}, rgb,
       {"\x1b[48;2;1;2;3ma", "\x1b[48;5;200mb"}, {"\x1b[49m"}},
      {"a run of like cells is bare", {{U'a', ix, {}, 0}, {U'b', ix, {}, 0}}, {}, {"\x1b[38;5;200m\x1b[49mab"}, {}},
      {"look-alike flags still rewrite", {{U'a', {}, {}, flag::inverse | flag::selected}, {U'b', {}, {}, 0}}, {},
       {"\x1b[49ma\x1b[0m\x1b[39m\x1b[49mb"}, {}},
      {"controls become U+FFFD",
       {{U'\x1b', {}, {}, 0}, {U'\x9b', {}, {}, 0}, {U'\x07', {}, {}, 0}, {U'\x7f', {}, {}, 0}}, {},
       {"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"}, {"\x07", "\xc2\x9b", "\x7f"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Frame f = grid(1, static_cast<uint16_t>(c.cells.size()));
    f.cells = c.cells;
    // A new compositor for each case makes the draw a full one, so no cell is skipped as
    // unchanged.
    Compositor comp;
    comp.set_ground(c.ground);
    Captured out;
    ASSERT_EQ(comp.draw(f, out), 0);
    for (const auto& p : c.present) EXPECT_NE(out.bytes.find(p), std::string::npos) << p;
    for (const auto& a : c.absent) EXPECT_EQ(out.bytes.find(a), std::string::npos) << a;
  }
}

TEST(Compositor, OutsideTextCannotReachTheTerminal) {
  // An agent tail carrying an OSC title and a CSI that would clear the screen.
  std::u32string tail = U"\x1b]0;pwned\x07\x1b[2Jok";
  // One column per character: each control is replaced within its own cell, so the text after it
  // keeps its column.
  Frame f = grid(1, static_cast<uint16_t>(tail.size()), tail);
  Compositor comp;
  Captured out;
  ASSERT_EQ(comp.draw(f, out), 0);
  testing::ScreenOracle screen(1, static_cast<int>(tail.size()));
  screen.feed(out.bytes);
  EXPECT_EQ(screen.title(), "");
  EXPECT_EQ(screen.at(0, 0), U'\uFFFD');
  EXPECT_EQ(screen.at(0, 1), U']');
  EXPECT_EQ(screen.row(0).substr(screen.row(0).size() - 2), "ok");
}

// A screen drawn again unchanged writes what a draw of the same grid writes, and
// leaves the previous grid as it was for the next real draw.
TEST(Compositor, DrawingTheLastGridAgainWritesWhatItsDrawWould) {
  // Both compositors get the same grids; one repeats a grid with draw_unchanged, the other with an
  // ordinary draw, and their bytes must match.
  Compositor again, plain;
  Captured a, p;
  EXPECT_EQ(again.draw_unchanged(a), EINVAL) << "nothing drawn yet";
  EXPECT_EQ(a.take(), "");
  Frame f = grid(3, 4, U"abcdefghijkl");
  struct Cursor {
    uint16_t row, col;
    bool visible;
  };
  // After the first round only the cursor differs. draw_unchanged reads it from the previous grid,
  // so this also shows that a draw without changed rows still stores the new cursor.
  for (const Cursor c : {Cursor{1, 2, true}, Cursor{0, 0, false}, Cursor{2, 3, true}}) {
    f.cursor_row = c.row;
    f.cursor_col = c.col;
    f.cursor_visible = c.visible;
    ASSERT_EQ(again.draw(f, a), 0);
    ASSERT_EQ(plain.draw(f, p), 0);
    EXPECT_EQ(a.take(), p.take());
    ASSERT_EQ(again.draw_unchanged(a), 0);
    ASSERT_EQ(plain.draw(f, p), 0);
    EXPECT_EQ(a.take(), p.take()) << c.row << "," << c.col;
  }
  // Cell 5 lies in row 1. Equal bytes here show that draw_unchanged left the stored grid intact.
  // The cursor was last put at 2, 3, so its move is not confused with the start of a row.
  f.cells[5].c = U'Z';
  ASSERT_EQ(again.draw(f, a), 0);
  ASSERT_EQ(plain.draw(f, p), 0);
  const std::string changed = a.take();
  EXPECT_EQ(changed, p.take());
  EXPECT_NE(changed.find("\x1b[2;1H"), std::string::npos);
  EXPECT_EQ(changed.find("\x1b[1;1H"), std::string::npos);
  // A failed write drops the previous grid: the next draw is a full one.
  a.fail = true;
  EXPECT_EQ(again.draw_unchanged(a), EIO);
  EXPECT_FALSE(again.previous());
}

TEST(Compositor, AFailedWriteMakesTheNextDrawFull) {
  Compositor comp;
  Captured out;
  Frame f = grid(2, 2, U"abcd");
  ASSERT_EQ(comp.draw(f, out), 0);
  out.take();
  out.fail = true;
  // Only row 0 differs from the last good draw, yet the draw after the failure must send both
  // rows, as nobody knows how much of the failed frame arrived.
  f.cells[0].c = U'z';
  EXPECT_EQ(comp.draw(f, out), EIO);
  EXPECT_FALSE(comp.previous());
  out.fail = false;
  ASSERT_EQ(comp.draw(f, out), 0);
  std::string again = out.take();
  EXPECT_TRUE(again.starts_with("\x1b[2J"));
  EXPECT_NE(again.find("\x1b[2;1H"), std::string::npos);  // the unchanged row too
}

TEST(Compositor, ZeroRowsAndARealDescriptor) {
  Compositor comp;
  Captured out;
  // With no rows there are no cells to compare: the first draw is still a full one and clears the
  // screen, the second sends the cursor alone.
  Frame empty = grid(0, 3);
  empty.cursor_visible = false;
  ASSERT_EQ(comp.draw(empty, out), 0);
  EXPECT_EQ(out.take(), "\x1b[2J\x1b[?25l\x1b[2;3H\x1b[?25l");
  ASSERT_EQ(comp.draw(empty, out), 0);
  EXPECT_EQ(out.take(), "\x1b[?25l\x1b[2;3H\x1b[?25l");

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Uses the real write loop instead of the captured one. The frame is small enough to wait in the
  // pipe until it is read below.
  TerminalOut term(fds[1]);
  Compositor c2;
  ASSERT_EQ(c2.draw(grid(1, 2, U"hi"), term), 0);
  // The write end has to be closed first, or the read loop would wait for more bytes instead of
  // seeing the end.
  close(fds[1]);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
  close(fds[0]);
  EXPECT_EQ(got, Compositor().frame_bytes(grid(1, 2, U"hi")));
  // The descriptor is closed by now, so write must hand back an errno rather than try again.
  TerminalOut closed(fds[1]);
  EXPECT_NE(closed.write("x"), 0);
}

namespace edits {

// What the terminal should show on row `r` of `f`: each character once, a wide
// one covering its spacer.
std::string shown(const Frame& f, int r) {
  std::string out;
  for (int c = 0; c < f.cols; ++c) {
    const Cell& cell = f.cells[size_t(r) * f.cols + size_t(c)];
    // Takes the character as it stands, without the replacement the compositor makes for controls,
    // so the result matches the screen only for grids that hold none.
    if (!(cell.flags & flag::wide_spacer)) text::append_utf8(out, cell.c);
  }
  return out;
}

// Finds rows by the move to their first column, in ascending order. A cursor resting in the first
// column produces the same sequence, so the caller must cut the cursor's part off first.
std::vector<int> rows_written(const std::string& bytes, int rows) {
  std::vector<int> out;
  for (int r = 0; r < rows; ++r)
    if (bytes.find("\x1b[" + std::to_string(r + 1) + ";1H") != std::string::npos) out.push_back(r);
  return out;
}

}  // namespace edits

// A long run of draws, each an edit of the last; after every one the terminal
// shows the grid, only the rows that differ from the last drawn grid are written,
// and an edit that changes nothing writes only the cursor.
TEST(Compositor, ASeriesOfEditsWritesExactlyTheRowsThatChanged) {
  struct Edit {
    const char* name;
    void (*apply)(Frame&, int step);
  };
  // Characters, colours and flags are changed separately, because a difference in just one of them
  // must be enough to send the row. The step number picks the row, column or value, so the same
  // edit lands in different places.
  const std::vector<Edit> table = {
      {"nothing", [](Frame&, int) {}},
      {"one typed cell", [](Frame& f, int s) { f.cells[size_t(s % f.rows) * f.cols + size_t(s % f.cols)].c = U'a' + char32_t(s % 26); }},
      {"a look only", [](Frame& f, int s) { f.cells[size_t((s * 7) % f.rows) * f.cols + 3].fg = Color{Color::Kind::Rgb, 0, 1, uint8_t(s), 3}; }},
      {"a background's last byte", [](Frame& f, int s) { f.cells[size_t(s % f.rows) * f.cols].bg = Color{Color::Kind::Rgb, 0, 0, 0, uint8_t(s)}; }},
      {"a flag only", [](Frame& f, int s) { f.cells[size_t(s % f.rows) * f.cols + 5].flags ^= flag::underline; }},
      {"a wide character at the row's end", [](Frame& f, int s) {
         // The character takes the last two columns, with its spacer in the final one.
         size_t at = size_t(s % f.rows) * f.cols + f.cols - 2;
         f.cells[at] = Cell{U'界', {}, {}, 0};
         f.cells[at + 1] = Cell{U' ', {}, {}, flag::wide_spacer};
       }},
      {"the wide character narrowed again", [](Frame& f, int s) {
         size_t at = size_t(s % f.rows) * f.cols + f.cols - 2;
         f.cells[at] = Cell{U'n', {}, {}, 0};
         f.cells[at + 1] = Cell{U'm', {}, {}, 0};
       }},
      {"the cursor only", [](Frame& f, int s) { f.cursor_col = uint16_t(s % f.cols), f.cursor_visible = s % 2; }},
      {"a row put back as it was two draws ago", [](Frame& f, int s) { f.cells[size_t(s % f.rows) * f.cols + 1].c = U'.'; }},
      {"an overlay box over every row", [](Frame& f, int s) {
         // The dim flag follows the parity of the step, so the box changes in all rows when the
         // parity differs from its last drawing and may change nothing otherwise.
         for (int r = 0; r < f.rows; ++r) f.cells[size_t(r) * f.cols + 8] = Cell{U'│', {}, {}, uint8_t(s % 2 ? flag::dim : 0)};
       }},
  };
  Compositor comp;
  Captured out;
  Frame f = grid(6, 12, U"the quick brown fox jumps over the lazy dog");
  testing::ScreenOracle screen(6, 12);
  ASSERT_EQ(comp.draw(f, out), 0);
  screen.feed(out.take());
  for (int step = 0; step < 400; ++step) {
    // Seven shares no factor with the ten edits, so ten steps in a row reach each of them unless a
    // shift falls between. The step / 13 term shifts the order every 13 steps; without it an edit
    // would always fall on steps with the same last digit. Step 1 picks entry 7, step 13 picks (91
    // + 1) % 10 = 2.
    const Edit& e = table[size_t(step * 7 + step / 13) % table.size()];
    SCOPED_TRACE(std::string(e.name) + " at step " + std::to_string(step));
    const Frame last = f;
    e.apply(f, step);
    // Worked out from the cells rather than from the edit's name, since an edit may write a value
    // that is already there. It uses the cells' own comparison, which is independent of the
    // compositor's comparison by words.
    std::vector<int> differ;
    for (int r = 0; r < f.rows; ++r)
      if (!std::equal(f.cells.begin() + r * f.cols, f.cells.begin() + (r + 1) * f.cols, last.cells.begin() + r * f.cols))
        differ.push_back(r);
    ASSERT_EQ(comp.draw(f, out), 0);
    std::string bytes = out.take();
    const std::string cursor = "\x1b[" + std::to_string(f.cursor_row + 1) + ";" + std::to_string(f.cursor_col + 1) +
                               "H" + (f.cursor_visible ? "\x1b[?25h" : "\x1b[?25l");
    // This must hold before the tail is cut off below, as the length subtraction relies on it.
    ASSERT_TRUE(bytes.ends_with(cursor));
    EXPECT_EQ(edits::rows_written(bytes.substr(0, bytes.size() - cursor.size()), f.rows), differ);
    if (differ.empty()) {
      EXPECT_EQ(bytes, "\x1b[?25l" + cursor);
    }
    // The same screen is kept for the whole run, so a row wrongly left out stays stale and fails
    // the comparison of all rows that follows.
    screen.feed(bytes);
    for (int r = 0; r < f.rows; ++r) ASSERT_EQ(screen.row(r), edits::shown(f, r)) << "row " << r;
    ASSERT_TRUE(comp.previous());
    // A draw that is not full copies just the sent rows and the cursor into the stored grid.
    // Anything missed there would mislead later comparisons, so the whole grid is checked after
    // each step.
    ASSERT_TRUE(*comp.previous() == f);
  }
}

}  // namespace
}  // namespace jiv::client
