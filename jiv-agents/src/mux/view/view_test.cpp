/*
 * Drives a whole view without a terminal: a test builds a layout by hand, gives its panes frames
 * through `set_frame`, and composes a grid. The grid is checked cell by cell, or turned into
 * terminal bytes that a `ScreenOracle` reads back as a screen. The layout has to come before the
 * frames, because a frame for a pane the layout does not show is refused. Time is an argument of
 * composing, so animation is tested at chosen instants. Preferences are read when a view is built,
 * from a file in the test's own tree.
 */
#include "mux/view/view.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "mux/view/compositor.h"
#include "mux/view/lattice.h"
#include "mux/view/testing/screen_oracle.h"

namespace jiv::client {
namespace {

namespace t = jiv::testing;
using proto::Cell;
using proto::Color;
using proto::Frame;
namespace flag = proto::cell_flags;

// The file does not exist until a test writes it, and a view built without it starts from
// defaults.
std::filesystem::path prefs() { return t::tree() / "view" / "mux-view.json"; }

// One workspace "demo" with tabs 10 (pane 1 "shell") and 11; pane 1 at 38×92.
LayoutView l1() {
  // Made for a terminal of 40 rows by 92 columns without the sideline: the tab bar and the status
  // row take one row each, which leaves 38. Tab 11 has no panes and neither tab has a name, so the
  // tab bar shows bare numbers.
  LayoutView l;
  proto::SquadMeta w;
  w.id = 7;
  w.name = "demo";
  proto::TabMeta t10;
  t10.id = 10;
  t10.panes.push_back(proto::PaneMeta{1, "shell", std::nullopt, std::nullopt, std::nullopt});
  proto::TabMeta t11;
  t11.id = 11;
  w.tabs = {t10, t11};
  l.workspaces = {w};
  l.panes = {PaneRect{1, proto::Rect{0, 0, 38, 92}}};
  l.active_workspace = 7;
  l.focused_pane = 1;
  l.area_rows = 38;
  l.area_cols = 92;
  return l;
}

// The text goes into row 0, one cell per character, and is cut at `cols`. A wide character
// therefore needs its spacer flagged by the caller. The cursor is at row 3, column 5 whatever the
// size, so in a very small frame it lies outside.
Frame text_frame(uint16_t rows, uint16_t cols, const std::u32string& first_row) {
  Frame f;
  f.rows = rows;
  f.cols = cols;
  f.cells.assign(size_t(rows) * cols, Cell{});
  for (size_t i = 0; i < first_row.size() && i < cols; ++i) f.cells[i].c = first_row[i];
  f.cursor_row = 3;
  f.cursor_col = 5;
  f.cursor_visible = true;
  return f;
}

struct Drawn {
  Frame grid;
  std::string bytes;
  std::unique_ptr<t::ScreenOracle> screen;
};

// The compositor and the oracle are both new for each call, so the bytes owe nothing to an earlier
// frame and whatever the oracle shows was printed by them.
Drawn draw(const View& v) {
  Drawn d;
  d.grid = v.compose_at(std::chrono::steady_clock::now());
  Compositor comp;
  d.bytes = comp.frame_bytes(d.grid);
  d.screen = std::make_unique<t::ScreenOracle>(d.grid.rows, d.grid.cols);
  d.screen->feed(d.bytes);
  return d;
}

// The frame is 36 by 90, the pane's 38 by 92 less one border cell on each side, so it fills the
// box exactly. Hiding the sideline puts the pane's left border in column 0.
View l1_view(uint16_t rows = 40, uint16_t cols = 92) {
  View v(rows, cols, "s", l1(), prefs());
  v.sideline_shown = false;
  EXPECT_TRUE(v.set_frame(1, text_frame(36, 90, U"hello")));
  return v;
}

// Cells are stored row after row, and the index is not checked against the grid.
const Cell& cell(const Frame& g, int r, int c) { return g.cells[size_t(r) * g.cols + c]; }

TEST(ViewCompose, L1PaneWithBorderContentAndCursor) {
  View v = l1_view();
  EXPECT_EQ(v.content_dims(), (std::pair<uint16_t, uint16_t>{38, 92}));
  Drawn d = draw(v);
  const t::ScreenOracle& s = *d.screen;
  // Row 0 is the tab bar, so a pane at the top of the layout starts on screen row 1 and one of 38
  // rows ends on row 38.
  std::string top = s.row(1);
  EXPECT_TRUE(top.starts_with("╭─ shell ─────")) << top;
  EXPECT_TRUE(top.ends_with("──╮"));
  EXPECT_TRUE(s.row(38).starts_with("╰──"));
  EXPECT_TRUE(s.row(38).ends_with("─╯"));
  EXPECT_EQ(s.at(2, 0), U'│');
  EXPECT_EQ(s.at(2, 91), U'│');
  EXPECT_EQ(s.row(2).substr(3, 5), "hello");  // after "│" (3 bytes)
  EXPECT_EQ(s.at(2, 1), U'h');
  // The frame's cursor is at (3, 5). One row for the tab bar and one for the border make row 5;
  // the border alone makes column 6.
  EXPECT_EQ(s.cursor_row(), 5);
  EXPECT_EQ(s.cursor_col(), 6);
  EXPECT_TRUE(s.cursor_visible());
  // Focused: the rules in the border colour, the title in the brand colour and bold.
  EXPECT_EQ(s.fg_rgb(1, 0), 0xe8e8e8);
  EXPECT_FALSE(cell(d.grid, 1, 0).flags & flag::dim);
  EXPECT_TRUE(s.bold(1, 3));
  EXPECT_TRUE(s.row(0).starts_with(" Ｊ[iv]  demo [ 1: ] 2:  + ")) << s.row(0);  // the tab bar
}

TEST(ViewCompose, BorderlessPanesAndFrameSizes) {
  struct Case {
    const char* name;
    proto::Rect rect;
    uint16_t frows, fcols;
    int hello_row, hello_col;
    bool bordered;
  };
  // The sizes lie on both sides of the limit: 19 columns or 3 rows are too few for a border, 20 by
  // 4 is enough. A pane without a border uses its whole rectangle, so "hello" starts at (1, 0) and
  // not at (2, 1).
  for (const Case& c : std::vector<Case>{{"19 columns", {0, 0, 10, 19}, 10, 19, 1, 0, false},
                                         {"3 rows", {0, 0, 3, 40}, 3, 40, 1, 0, false},
                                         {"20 by 4 is bordered", {0, 0, 4, 20}, 2, 18, 2, 1, true}}) {
    SCOPED_TRACE(c.name);
    LayoutView l = l1();
    l.panes = {PaneRect{1, c.rect}};
    l.area_rows = l.area_cols = 0;
    View v(40, 92, "s", l, prefs());
    v.sideline_shown = false;
    ASSERT_TRUE(v.set_frame(1, text_frame(c.frows, c.fcols, U"hello")));
    Drawn d = draw(v);
    EXPECT_EQ(d.screen->at(c.hello_row, c.hello_col), U'h');
    EXPECT_EQ(d.screen->at(1, 0) == U'╭', c.bordered);
  }
  // A frame larger than the content is cut; a smaller one leaves blanks.
  View big = l1_view();
  // 50 by 120 against a content box of 36 by 90. The last x lands in column 90, and the border in
  // column 91 and the bottom rule on row 38 must survive.
  Frame huge = text_frame(50, 120, std::u32string(120, U'x'));
  ASSERT_TRUE(big.set_frame(1, huge));
  Drawn d = draw(big);
  EXPECT_EQ(d.screen->at(2, 90), U'x');
  EXPECT_EQ(d.screen->at(2, 91), U'│');
  EXPECT_EQ(d.screen->at(38, 5), U'─');
  // A wide character cut in half at the content's edge is not printed over the border.
  std::u32string wide(89, U'x');
  // Frame cells 0 to 88 hold x, cell 89 the wide character and cell 90 its spacer. The box ends at
  // cell 89, so half of the character has no room and a blank is drawn in column 90. Printing it
  // whole would push over the border.
  wide += U"界";
  Frame cut = text_frame(36, 91, wide);
  cut.cells[90].flags = flag::wide_spacer;
  ASSERT_TRUE(big.set_frame(1, cut));
  d = draw(big);
  EXPECT_EQ(d.screen->at(2, 89), U'x');
  EXPECT_EQ(d.screen->at(2, 90), U' ');
  EXPECT_EQ(d.screen->at(2, 91), U'│');
  // The view kept the large frame until now, so the blanks also show that nothing of it remains
  // around the three letters.
  ASSERT_TRUE(big.set_frame(1, text_frame(2, 3, U"abc")));
  d = draw(big);
  EXPECT_EQ(d.screen->at(2, 3), U'c');
  EXPECT_EQ(d.screen->at(2, 4), U' ');
  EXPECT_EQ(d.screen->at(3, 1), U' ');
}

TEST(ViewCompose, DividersGripsDotsAndCursorRules) {
  LayoutView l = l1();
  // A rectangle is given as column, row, rows, columns. Pane 1 covers columns 0 to 44 and pane 2
  // columns 46 to 91, which leaves column 45 for the divider.
  l.panes = {PaneRect{1, {0, 0, 38, 45}}, PaneRect{2, {46, 0, 38, 46}}};
  View v(40, 92, "s", l, prefs());
  v.sideline_shown = false;
  Drawn d = draw(v);
  const Cell& div = cell(d.grid, 10, 45);
  EXPECT_EQ(div.c, U'│');
  EXPECT_TRUE(div.flags & flag::dim);
  // This is the terminal sequence for dim text, so the flag on the cell is shown to reach the
  // bytes as well.
  EXPECT_NE(d.bytes.find("\x1b[2m"), std::string::npos);
  // Grips in the middle of each top border.
  EXPECT_EQ(cell(d.grid, 1, 21).c, U'·');
  EXPECT_EQ(cell(d.grid, 1, 46 + 21).c, U'·');
  // No frame for the focused pane: the cursor stays hidden.
  EXPECT_FALSE(d.grid.cursor_visible);

  // One pane: no grip; a smaller layout area dots the rest.
  LayoutView small = l1();
  // The pane area of the terminal is 38 by 92 but the layout fills 20 by 50 of it, as when another
  // client with a smaller terminal sets the size. Cell (5, 60) is right of the layout and (30, 10)
  // below it.
  small.panes = {PaneRect{1, {0, 0, 20, 50}}};
  small.area_rows = 20;
  small.area_cols = 50;
  View w(40, 92, "s", small, prefs());
  w.sideline_shown = false;
  d = draw(w);
  for (int c = 0; c < 50; ++c) EXPECT_NE(cell(d.grid, 1, c).c, U'·') << c;
  EXPECT_EQ(cell(d.grid, 5, 60).c, U'·');
  EXPECT_TRUE(cell(d.grid, 5, 60).flags & flag::dim);
  EXPECT_EQ(cell(d.grid, 30, 10).c, U'·');

  // Focus naming no pane hides the cursor; a 0 by 0 terminal gives one cell.
  View x = l1_view();
  // Pane 1 keeps a frame with a visible cursor, so the cursor is hidden because of the focus and
  // not for want of a frame.
  LayoutView lost = l1();
  lost.focused_pane = 99;
  x.set_layout(lost);
  ASSERT_TRUE(x.set_frame(1, text_frame(36, 90, U"hello")));
  EXPECT_FALSE(x.compose_at({}).cursor_visible);
  // Rows and columns of 0 are raised to 1, so code that works on the grid can count on at least
  // one cell.
  View zero(0, 0, "s", LayoutView{}, prefs());
  Frame g = zero.compose_at({});
  EXPECT_EQ(g.rows, 1);
  EXPECT_EQ(g.cols, 1);
  EXPECT_EQ(g.cells.size(), 1u);
}

TEST(ViewCompose, BadgesAndTitles) {
  struct Case {
    const char* name;
    std::function<void(proto::AgentRow&)> row;  // none: no agent row
    bool meta;
    std::string tail;  // how the top row ends
  };
  auto blocked = [](proto::AgentRow& a) {
    a.badge = proto::AgentBadge::blocked;
    a.model = "gpt-5";
  };
  // The tail has a mark, a word for the state and then the model. Without a model the harness is
  // shown in its place, and with neither the part is left out. An unmeasured agent shows question
  // marks even though it has also exited.
  std::vector<Case> cases = {
      {"blocked with a model", blocked, true, " ▲ Input · gpt-5 ╮"},
      {"exited unmeasured", [](proto::AgentRow& a) { a.exited = a.unmeasured = true; }, true, " ? ? ╮"},
      {"exited", [](proto::AgentRow& a) { a.exited = true; a.harness = "codex"; }, true, " ✗ Stop · codex ╮"},
      {"done unseen", [](proto::AgentRow& a) { a.badge = proto::AgentBadge::done; }, true, " ✓ Done ╮"},
      {"no row and no meta", nullptr, false, "──╮"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LayoutView l = l1();
    // Without pane data there is no label to show, yet the title still reads "shell": that is also
    // the fallback.
    if (!c.meta) l.workspaces[0].tabs[0].panes.clear();
    if (c.row) {
      proto::AgentRow a;
      a.name = "agent";
      a.pane_id = 1;
      c.row(a);
      l.agents.push_back(a);
    }
    View v(40, 92, "s", l, prefs());
    v.sideline_shown = false;
    Drawn d = draw(v);
    std::string top = d.screen->row(1);
    EXPECT_TRUE(top.ends_with(c.tail)) << top;
    EXPECT_TRUE(top.starts_with("╭─ shell ")) << top;
    if (std::string(c.name) == "blocked with a model") {
      // The tail is 18 cells wide and starts with a space, so its mark is at 92 - 18 + 1 = 75.
      // "Input" begins two cells later and the model ten cells later.
      size_t col = 92 - 17;  // where "▲" sits
      EXPECT_EQ(d.screen->at(1, int(col)), U'▲');
      EXPECT_EQ(d.screen->fg_rgb(1, int(col)), 0xc5b784);
      EXPECT_TRUE(d.screen->bold(1, int(col)));
      EXPECT_EQ(d.screen->fg_rgb(1, int(col) + 2), 0xc5b784);  // "Input"
      EXPECT_FALSE(d.screen->bold(1, int(col) + 2));
      EXPECT_TRUE(cell(d.grid, 1, int(col) + 10).flags & flag::dim);  // the model
    }
  }
}

TEST(ViewCompose, HostileLayoutsDrawInsideTheGrid) {
  struct Case {
    const char* name;
    std::vector<PaneRect> panes;
    uint16_t area_rows, area_cols;
  };
  // In "far away" a position plus a size passes 65535, so a sum kept in 16 bits would wrap round
  // to a small number and look valid. "overlapping" also lists pane 1 twice, and "tiny" has panes
  // too small for a border.
  for (const Case& c : std::vector<Case>{
           {"far away", {{1, {65535, 65535, 65535, 65535}}, {2, {65000, 0, 10, 30}}}, 0, 0},
           {"empty rectangles", {{1, {0, 0, 0, 0}}, {2, {3, 3, 0, 50}}, {3, {5, 5, 50, 0}}}, 5, 5},
           {"overlapping", {{1, {0, 0, 30, 60}}, {2, {10, 10, 30, 60}}, {1, {5, 5, 4, 20}}}, 65535, 65535},
           {"tiny", {{1, {0, 0, 1, 1}}, {2, {1, 0, 1, 4}}}, 1, 1},
       }) {
    SCOPED_TRACE(c.name);
    LayoutView l = l1();
    l.panes = c.panes;
    l.area_rows = c.area_rows;
    l.area_cols = c.area_cols;
    // One column has no room for a pair of borders and seven is below the width at which a pane
    // gets one, while 92 lets the ordinary drawing run.
    for (uint16_t cols : {uint16_t(1), uint16_t(7), uint16_t(92)}) {
      View v(12, cols, "s", l, prefs());
      for (const auto& p : c.panes) {
        Frame f = text_frame(40, 100, U"界界界界界界");
        for (size_t i = 1; i < 12; i += 2) f.cells[i].flags = flag::wide_spacer;
        f.scroll_offset = 12;
        // The result is not checked, since this test is about drawing: a refused frame is as good
        // a case as an accepted one.
        v.set_frame(p.id, f);
      }
      // These turn on the extras that are drawn over the panes: a hovered grip, an underlined link
      // with one cell far outside any pane, and pane numbers that stay up for an hour. Each works
      // out positions of its own and has to clip them.
      v.hovered_grip = 1;
      v.link_hover.link_pane = 1;
      v.link_hover.link_cells = std::vector<std::pair<uint16_t, uint16_t>>{{0, 0}, {65535, 65535}};
      v.pane_numbers_until = std::chrono::steady_clock::now() + std::chrono::hours(1);
      Frame g = v.compose_at(std::chrono::steady_clock::now());
      EXPECT_EQ(g.cells.size(), size_t(g.rows) * g.cols);
      EXPECT_EQ(g.rows, 12);
      EXPECT_EQ(g.cols, cols);
    }
  }
}

TEST(ViewLayout, IntakeDropsFramesAndPrunesSections) {
  View v = l1_view();
  LayoutView other = l1();
  other.panes = {PaneRect{2, {0, 0, 38, 92}}};
  other.focused_pane = 2;
  // Of these three, "demo" matches a workspace of the next layout and stays, "gone" matches none
  // and is dropped, and the group section stays because it does not depend on workspaces. That
  // makes the two counted below.
  v.section_views[SectionKey{SectionKey::Kind::Squad, "demo"}] = SectionView::Expanded;
  v.section_views[SectionKey{SectionKey::Kind::Squad, "gone"}] = SectionView::Collapsed;
  v.section_views[SectionKey{SectionKey::Kind::Group, "g"}] = SectionView::Collapsed;
  v.set_layout(other);
  EXPECT_TRUE(v.frames().empty());
  // A late frame for a closed pane is refused, or its text would be kept for a pane that is no
  // longer drawn.
  EXPECT_FALSE(v.set_frame(1, text_frame(36, 90, U"hello")));  // pane 1 is gone
  Drawn d = draw(v);
  for (int r = 0; r < 40; ++r) EXPECT_EQ(d.screen->row(r).find("hello"), std::string::npos);
  EXPECT_EQ(v.section_views.size(), 2u);
  EXPECT_TRUE(v.section_views.contains(SectionKey{SectionKey::Kind::Group, "g"}));
  // A keyed workspace keeps its section across a rename; an empty layout keeps none.
  LayoutView keyed = l1();
  // With a directory set, the section's key is that path and not the name, which is why the rename
  // below does not lose it. The layout is set before the section is stored, since taking in a
  // layout drops keys it does not know.
  keyed.workspaces[0].canonical_cwd = "/w";
  v.set_layout(keyed);
  v.section_views[SectionKey{SectionKey::Kind::Squad, "/w"}] = SectionView::LiveOnly;
  keyed.workspaces[0].name = "renamed";
  v.set_layout(keyed);
  EXPECT_TRUE(v.section_views.contains(SectionKey{SectionKey::Kind::Squad, "/w"}));
  v.set_layout(LayoutView{});
  EXPECT_EQ(v.section_views.size(), 1u);  // the group section only
  // The frame claims 2 by 2 but has three cells, and its pane is not in the layout.
  EXPECT_FALSE(v.set_frame(9, Frame{2, 2, std::vector<Cell>(3), 0, 0, false, 0}));
}

// A NewTab sent arms the watch with the newest tab of the active workspace; the
// first layout whose active tab is newer opens that tab's naming modal, empty.
TEST(ViewLayout, NewTabWatchNamesTheTabThatAppears) {
  // `active` is a position in the list, not a tab id. With an empty list position 0 points at
  // nothing, which stands for a workspace without an active tab.
  auto with_tabs = [](std::vector<uint64_t> ids, size_t active) {
    LayoutView l = l1();
    l.workspaces[0].tabs.clear();
    for (uint64_t id : ids) {
      proto::TabMeta t;
      t.id = id;
      l.workspaces[0].tabs.push_back(t);
    }
    l.workspaces[0].active_tab = active;
    return l;
  };
  const proto::Command new_tab{proto::CommandVariant::NewTab, {}};
  const NameModal named_12{RenameTarget{RenameTarget::Tab{12}}, ""};
  {
    // Tabs 10 and 11 (11 is the newest, though not active): the watch waits past
    // a layout that still shows an older tab, then names 12.
    View v = l1_view();
    v.note_command_sent(proto::Command{proto::CommandVariant::FocusPane, {proto::Value(uint64_t{1})}});
    EXPECT_FALSE(v.new_tab_watch) << "only NewTab arms the watch";
    v.note_command_sent(new_tab);
    ASSERT_TRUE(v.new_tab_watch);
    // There are two levels of optional: the outer one says that the watch is armed, the inner one
    // holds the newest tab id at that time. It is 11, the highest id, although tab 10 is the
    // active one.
    EXPECT_EQ(*v.new_tab_watch, std::optional<uint64_t>(11));
    v.set_layout(with_tabs({10, 11}, 1));
    EXPECT_FALSE(v.overlays.name_modal) << "tab 11 was there before the command";
    EXPECT_TRUE(v.new_tab_watch);
    // Position 2 is tab 12, which is higher than the remembered 11. That satisfies the watch,
    // which names the tab and disarms itself.
    v.set_layout(with_tabs({10, 11, 12}, 2));
    EXPECT_EQ(v.overlays.name_modal, named_12);
    EXPECT_FALSE(v.new_tab_watch);
    // Idle again: the next layout opens nothing.
    v.overlays.name_modal.reset();
    // Tab 13 is new as well, but no command was sent for it. Without the disarming, a tab opened
    // by someone else would bring up the modal here.
    v.set_layout(with_tabs({10, 11, 12, 13}, 3));
    EXPECT_FALSE(v.overlays.name_modal);
  }
  {
    // A workspace with no tabs arms the watch with no id: any active tab is the new one.
    View v(40, 92, "s", with_tabs({}, 0), prefs());
    v.note_command_sent(new_tab);
    ASSERT_TRUE(v.new_tab_watch);
    EXPECT_EQ(*v.new_tab_watch, std::nullopt);
    // The watch has no id to compare with, so it must not take the missing tab for a new one; it
    // stays armed until a tab is active.
    v.set_layout(with_tabs({}, 0));
    EXPECT_TRUE(v.new_tab_watch) << "a layout with no active tab keeps waiting";
    v.set_layout(with_tabs({12}, 0));
    EXPECT_EQ(v.overlays.name_modal, named_12);
  }
  {
    // No active workspace in the layout when the command went out: the same.
    LayoutView none = l1();
    // No workspace has id 99, so there are no tabs to take the newest from and the watch is armed
    // without an id.
    none.active_workspace = 99;
    View v(40, 92, "s", none, prefs());
    v.note_command_sent(new_tab);
    ASSERT_TRUE(v.new_tab_watch);
    EXPECT_EQ(*v.new_tab_watch, std::nullopt);
    v.set_layout(with_tabs({12}, 0));
    EXPECT_EQ(v.overlays.name_modal, named_12);
  }
}

TEST(ViewMetrics, SidelineAndPaneArea) {
  struct Case {
    const char* name;
    uint16_t rows, cols;
    std::optional<uint16_t> width;
    Density density;
    uint16_t panel;
    std::pair<uint16_t, uint16_t> dims;
  };
  // The sideline and the pane area add up to the terminal's width in every case. A stored 90 is
  // held at 60 and leaves 40 columns. At 60 columns the regular sideline of 30 is hidden, while
  // the slim one of 16 fits and leaves 44.
  for (const Case& c : std::vector<Case>{
           {"100 columns, width 30", 40, 100, 30, Density::Regular, 30, {38, 70}},
           {"60 columns hides regular", 40, 60, 30, Density::Regular, 0, {38, 60}},
           {"60 columns shows slim", 40, 60, 16, Density::Slim, 16, {38, 44}},
           {"width 3 gives 8", 40, 100, 3, Density::Regular, 8, {38, 92}},
           {"width 90 held at 60", 40, 100, 90, Density::Regular, 60, {38, 40}},
           {"6 rows reserve no status row", 6, 100, 30, Density::Regular, 30, {5, 70}},
           {"1 by 1", 1, 1, std::nullopt, Density::Regular, 0, {1, 1}},
           {"under 40 columns", 20, 39, 30, Density::Slim, 0, {18, 39}},
       }) {
    SCOPED_TRACE(c.name);
    View v(c.rows, c.cols, "s", LayoutView{}, prefs());
    v.density = c.density;
    // Set after the density and straight into the field, so the value goes in unclamped and the
    // limits are applied when the width is asked for.
    if (c.width) v.sideline_width = *c.width;
    EXPECT_EQ(v.panel_w(), c.panel);
    EXPECT_EQ(v.content_dims(), c.dims);
  }
  View feed(40, 100, "s", LayoutView{}, prefs());
  feed.feed_open = true;
  feed.feed_width = 90;
  // The feed asks for 90 and gets 32, the smaller of 60 and 100 - 68. With the default sideline of
  // 28 that leaves 40 columns for panes.
  EXPECT_EQ(feed.content_dims().second, 100 - 28 - 32);  // the feed's ceiling is min(60, 100 - 68)
}

TEST(ViewPrefs, DefaultsStoredValuesAndTheUnreadableMend) {
  {
    View v(40, 100, "s", LayoutView{}, prefs());
    EXPECT_EQ(v.density, Density::Regular);
    EXPECT_EQ(v.sideline_width, 28);
    EXPECT_EQ(v.feed_width, 40);
    EXPECT_EQ(v.sort, AgentSort{});
  }
  // `width` has the wrong type, so that value alone is replaced by a default; the density and the
  // feed width beside it are still used.
  t::write_file(prefs(), R"({"density":"extended","width":"wide","feed_width":12})");
  {
    View v(40, 100, "s", LayoutView{}, prefs());
    EXPECT_EQ(v.density, Density::Extended);
    EXPECT_EQ(v.sideline_width, 85);  // the density's width: the stored one is not valid
    EXPECT_EQ(v.feed_width, 12);
    v.sideline_width = 33;
    // Saving replaces the invalid width with 33. The feed width is read back too, because a save
    // must not lose the other stored values.
    v.save_width();
    EXPECT_FALSE(v.notice());
    EXPECT_EQ(view_store::width(view_store::read_raw(prefs())), 33);
    EXPECT_EQ(view_store::feed_width(view_store::read_raw(prefs())), 12);
  }
  // The key `width` appears twice, which makes the whole file unreadable, not just that value: the
  // view falls back to 28.
  const std::string bad = R"({"width":30,"width":31,"pinned":["a"]})";
  t::write_file(prefs(), bad);
  View v(40, 100, "s", LayoutView{}, prefs());
  EXPECT_EQ(v.sideline_width, 28);
  v.save_width();
  EXPECT_EQ(v.notice(), std::string(kPrefsUnreadable));
  // A different notice is put up so that a second report about the file would be seen to replace
  // it.
  v.set_notice("other");
  v.save_sort();
  EXPECT_EQ(v.notice(), std::string("other"));  // named once
  // Neither save touched the file. Writing to it would have thrown away what the user had in it,
  // such as the pinned list.
  EXPECT_EQ(t::read_file(prefs()), bad);
}

TEST(ViewPrefs, SettingsFromTheConfiguration) {
  std::filesystem::path proj = t::tree() / "proj";
  std::filesystem::create_directories(proj / ".git");
  // The two variables are cleared and the global settings point at a file that does not exist, so
  // the settings of the machine running the test cannot change the result.
  t::EnvScope env({{"JIV_CONFIG", std::nullopt},
                   {"JIV_REPO_ROOT", std::nullopt},
                   {"JIV_GLOBAL_SETTINGS_PATH", (t::tree() / "none.toml").string()}});
  struct Case {
    std::string toml;
    std::string theme;
    std::optional<std::string> warning;
  };
  // The second theme is defined in the configuration itself and inherits from a built-in one. An
  // unknown name is not an error: the default theme is used and the warning says so.
  for (const Case& c : std::vector<Case>{
           {"[mux]\ntheme = \"gruvbox\"\nstatus_row = false\nhover_focus = \"off\"\n", "gruvbox", {}},
           {"[mux]\ntheme = \"night\"\n[mux.themes.night]\ninherit = \"jivane-paper\"\n", "night", {}},
           {"[mux]\ntheme = \"nope\"\n", "jivane-superscript", "unknown mux theme \"nope\", using jivane-superscript"},
       }) {
    t::write_file(proj / ".jiv" / "config.toml", c.toml);
    theme::Chosen chosen = theme::theme_for(proj);
    EXPECT_EQ(chosen.theme.name, c.theme);
    EXPECT_EQ(chosen.warning, c.warning);
  }
  // The loop left the file naming an unknown theme, so the first settings are written again before
  // a view applies them.
  t::write_file(proj / ".jiv" / "config.toml", "[mux]\ntheme = \"gruvbox\"\nstatus_row = false\nhover_focus = \"off\"\n");
  View v(40, 100, "s", LayoutView{}, prefs());
  v.apply_settings(proj);
  EXPECT_EQ(v.theme.name, "gruvbox");
  EXPECT_FALSE(v.hover_focus);
  EXPECT_FALSE(v.bottom_row_is_chrome());
  // The status row is off, so the 40 rows lose one to the tab bar and none at the bottom.
  EXPECT_EQ(v.content_dims().first, 39);  // no status row reserved
}

TEST(ViewPacing, SpinnerDeadlineAndLinkProbe) {
  View v = l1_view();
  Instant t0 = std::chrono::steady_clock::now();
  // The epoch is set once a process, so a test before this one may have set it:
  // the unset case is seen only when none did, the rest counts from the epoch in effect.
  if (!lattice::spin_epoch()) {
    EXPECT_FALSE(v.frame_deadline(t0));  // no epoch: nothing animates
  }
  lattice::set_spin_epoch(t0);
  ASSERT_TRUE(lattice::spin_epoch());
  const Instant e = *lattice::spin_epoch();
  EXPECT_FALSE(v.frame_deadline(e + std::chrono::milliseconds(1130)));  // no working agent
  LayoutView l = l1();
  proto::AgentRow a;
  a.pane_id = 1;
  a.badge = proto::AgentBadge::working;
  l.agents.push_back(a);
  v.set_layout(l);
  // The deadline is counted in steps from the epoch, not from now: 1130 ms after it gives 1250 ms,
  // which is 120 ms away. Views that ask at different moments so wake at the same ones.
  EXPECT_EQ(v.frame_deadline(e + std::chrono::milliseconds(1130)), e + std::chrono::milliseconds(1250));
  EXPECT_EQ(lattice::spinner(e + std::chrono::milliseconds(260)), U'◒');

  LinkHoverState& h = v.link_hover;
  h.due = t0;
  h.pane = 1;
  h.probe = 4;
  // The state waits for probe 4, so the answer to probe 3 belongs to an earlier pointer position
  // and is dropped.
  EXPECT_FALSE(h.on_reply(1, 3, {{0, 0}}));  // superseded
  EXPECT_TRUE(h.on_reply(1, 4, {{0, 1}, {0, 2}}));
  Drawn d = draw(v);
  // The link covers cells 1 and 2 of the pane's first row. The tab bar and the border move them to
  // screen row 2, columns 2 and 3, so column 4 is plain.
  EXPECT_TRUE(d.screen->underline(2, 2));
  EXPECT_FALSE(d.screen->underline(2, 4));
  // An empty answer is still accepted: it says that there is no link, and so the underline has to
  // go.
  EXPECT_TRUE(h.on_reply(1, 4, {}));
  EXPECT_FALSE(h.link_cells);
  // A new frame in the hovered pane may have moved the text under the pointer, so the state starts
  // again with an unsent probe.
  h.on_frame(1, t0);
  EXPECT_EQ(h.probe, 1u);
  EXPECT_FALSE(h.sent);
}

}  // namespace
// The agent of pane 1, added when there is none.
proto::AgentRow& the_agent(LayoutView& l) {
  // Lets a step change the agent without knowing whether an earlier step added it. The reference
  // points into the vector and is good until the vector grows or is cleared.
  if (l.agents.empty()) {
    l.agents.emplace_back();
    l.agents.back().name = "agent";
    l.agents.back().pane_id = 1;
  }
  return l.agents.back();
}

// One view composing again and again, as the attach loop's does, draws what a
// new view given the same layout draws, whatever changed in between.
TEST(ViewCompose, ComposingAgainMatchesAFreshView) {
  // The steps change one shared layout, so each starts from what the ones before it left.
  // `later_ms` moves the time passed to composing; no real waiting is done.
  struct Step {
    const char* name;
    void (*change)(LayoutView&);
    int later_ms;
  };
  const std::vector<Step> steps = {
      {"a shell", [](LayoutView&) {}, 0},
      {"a working agent", [](LayoutView& l) { the_agent(l).badge = proto::AgentBadge::working; }, 0},
      {"the spinner turns", [](LayoutView&) {}, 260},
      {"blocked with a model", [](LayoutView& l) {
         the_agent(l).badge = proto::AgentBadge::blocked;
         the_agent(l).model = "gpt-5";
       }, 0},
      {"the pane renamed", [](LayoutView& l) { l.workspaces[0].tabs[0].panes[0].label = "build"; }, 0},
      {"a branch and a context", [](LayoutView& l) {
         l.workspaces[0].tabs[0].panes[0].branch = "main";
         l.workspaces[0].tabs[0].panes[0].ctx = "40%";
       }, 0},
      {"narrower", [](LayoutView& l) { l.panes[0].rect.cols = 60; }, 0},
      {"a second pane beside it", [](LayoutView& l) {
         l.workspaces[0].tabs[0].panes.push_back(proto::PaneMeta{2, "other", std::nullopt, std::nullopt, std::nullopt});
         l.panes.push_back(PaneRect{2, proto::Rect{61, 0, 38, 31}});
       }, 0},
      {"back to one wide pane", [](LayoutView& l) {
         l.workspaces[0].tabs[0].panes.resize(1);
         l.panes = {PaneRect{1, proto::Rect{0, 0, 38, 92}}};
       }, 0},
      {"the agent gone", [](LayoutView& l) { l.agents.clear(); }, 500},
  };
  LayoutView l = l1();
  View kept(40, 92, "s", l, prefs());
  kept.sideline_shown = false;
  Frame grid;
  Instant now = std::chrono::steady_clock::now();
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change(l);
    now += std::chrono::milliseconds(step.later_ms);
    kept.set_layout(l);
    // The new view has nothing remembered from earlier layouts, so a difference from `kept` means
    // that the kept one drew something stale.
    View fresh(40, 92, "s", l, prefs());
    fresh.sideline_shown = false;
    for (const auto& p : l.panes) {
      // The panes in these steps are all large enough for a border, so their content is two cells
      // smaller each way.
      const uint16_t rows = uint16_t(p.rect.rows - 2), cols = uint16_t(p.rect.cols - 2);
      ASSERT_TRUE(kept.set_frame(p.id, text_frame(rows, cols, U"hello")));
      ASSERT_TRUE(fresh.set_frame(p.id, text_frame(rows, cols, U"hello")));
    }
    // The same grid is reused for each step, as well as the same view, so old cells in the grid
    // would show up as a difference too.
    kept.compose_into(now, grid);
    const Frame want = fresh.compose_at(now);
    ASSERT_EQ(grid.cells.size(), want.cells.size());
    // Compared row by row so that a failure names the rows that differ.
    for (int r = 0; r < want.rows; ++r)
      EXPECT_TRUE(std::equal(grid.cells.begin() + r * want.cols, grid.cells.begin() + (r + 1) * want.cols,
                             want.cells.begin() + r * want.cols))
          << "row " << r;
  }
}

// A grid kept between frames may hold anything from the last one, at any size:
// composing into it leaves none of that behind, whether the panes' screens fill
// their boxes, leave most of them over, are wider than the screen or are not
// there at all.
TEST(ViewCompose, ComposingIntoAUsedGridLeavesNothingOfIt) {
  struct Screens {
    const char* name;
    int rows_div, cols_div;  // a pane's screen is its content box divided by these; 0: no screen
    int extra_cols;
  };
  const std::vector<Screens> screens = {
      {"filling their boxes", 1, 1, 0}, {"a third of their boxes", 3, 3, 0}, {"wider than the screen", 1, 1, 40},
      {"none", 0, 0, 0}};
  // Every part differs from a blank cell: the character, both colours and the flags. A cell that
  // is only partly overwritten is therefore caught as well.
  const Cell junk{U'#', Color{Color::Kind::Rgb, 0, 1, 2, 3}, Color{Color::Kind::Indexed, 9, 0, 0, 0},
                  proto::cell_flags::underline};
  const Instant now = std::chrono::steady_clock::now();
  for (const auto& sc : screens) {
    LayoutView l = l1();
    l.workspaces[0].tabs[0].panes.push_back(proto::PaneMeta{2, "other", std::nullopt, std::nullopt, std::nullopt});
    l.panes = {PaneRect{1, proto::Rect{0, 0, 38, 60}}, PaneRect{2, proto::Rect{61, 0, 38, 31}}};
    View v(40, 92, "s", l, prefs());
    v.sideline_shown = false;
    // Zero means no screen at all, and the test also keeps the divisions below from dividing by
    // zero. In the third case pane 1's screen is 58 + 40 = 98 columns, wider than the terminal's
    // 92.
    if (sc.rows_div != 0) {
      for (const auto& p : l.panes)
        ASSERT_TRUE(v.set_frame(p.id, text_frame(uint16_t((p.rect.rows - 2) / sc.rows_div),
                                                 uint16_t((p.rect.cols - 2) / sc.cols_div + sc.extra_cols), U"hello")));
    }
    const Frame want = v.compose_at(now);
    // The exact size lets the old cells be reused in place. One cell too few, one row too many,
    // three cells and none each need the grid resized.
    for (const size_t cells : {size_t(40) * 92, size_t(40) * 92 - 1, size_t(41) * 92, size_t(3), size_t(0)}) {
      SCOPED_TRACE(std::string(sc.name) + ", " + std::to_string(cells) + " cells before");
      Frame grid;
      // Its rows and columns are left at their defaults, so composing has to set them along with
      // the cells.
      grid.cells.assign(cells, junk);
      v.compose_into(now, grid);
      EXPECT_TRUE(grid == want);
      // The search below uses one index for both grids, so it runs when their sizes agree; a wrong
      // size has already failed above.
      if (grid.cells.size() != want.cells.size()) continue;
      for (size_t i = 0; i < want.cells.size(); ++i)
        if (!(grid.cells[i] == want.cells[i])) {
          ADD_FAILURE() << "first different cell: row " << i / want.cols << " col " << i % want.cols;
          break;
        }
    }
  }
}

}  // namespace jiv::client
