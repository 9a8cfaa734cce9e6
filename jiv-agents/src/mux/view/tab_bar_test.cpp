/*
 * Checks the tab bar, the notice painted over it, the bottom row and two text helpers against
 * layouts built in memory. `tab` and `layout` make one workspace, and `view` wraps it in a View of
 * a chosen terminal size. From there a test either reads the spans of `tab_bar_window` directly,
 * or composes a whole frame and reads a row back as characters with `row_text`. The first way
 * shows what was chosen and folded, the second what is really painted.
 */
#include "mux/view/tab_bar.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "mux/view/bottom_row.h"
#include "mux/view/notice.h"
#include "mux/view/view.h"

namespace jiv::client {
namespace {

namespace t = jiv::testing;
namespace flag = proto::cell_flags;

// The panes get ids 1, 2, 3 and so on within their own tab, so ids repeat between tabs. Their
// number is what the bar shows: three panes add "·3" to the label, one pane adds nothing.
proto::TabMeta tab(uint64_t id, std::string name, bool named, size_t panes = 1) {
  proto::TabMeta m;
  m.id = id;
  m.name = std::move(name);
  m.named = named;
  for (size_t i = 0; i < panes; ++i) m.panes.push_back(proto::PaneMeta{i + 1, "p", std::nullopt, std::nullopt, std::nullopt});
  return m;
}

// `active` is an index into `tabs`, not a tab id: with tabs 10 and 11, passing 1 makes tab 11
// active. The workspace id is fixed at 7, so agents added to the layout must carry `squad = 7` to
// belong to it.
LayoutView layout(std::vector<proto::TabMeta> tabs, uint64_t active = 0) {
  LayoutView l;
  proto::SquadMeta w;
  w.id = 7;
  w.name = "demo";
  w.canonical_cwd = "/work/demo";
  w.tabs = std::move(tabs);
  w.active_tab = active;
  l.workspaces = {w};
  l.active_workspace = 7;
  return l;
}

// The sideline is hidden so that the bar starts at column 0. The column numbers in the click tests
// and the text offsets in the painted rows count on this.
View view(LayoutView l, uint16_t rows = 40, uint16_t cols = 120) {
  View v(rows, cols, "main", std::move(l), t::tree() / "view" / "mux-view.json");
  v.sideline_shown = false;
  return v;
}

// The characters of one grid row, wide spacers left out.
std::u32string row_text(const proto::Frame& g, uint16_t r) {
  std::u32string out;
  for (uint16_t c = 0; c < g.cols; ++c) {
    const auto& cell = g.cells[size_t(r) * g.cols + c];
    // A wide character fills two cells, and the second only marks the space. Skipping it gives one
    // character per glyph, so an index in the result equals the column only while no wide glyph
    // stands to its left.
    if (!(cell.flags & flag::wide_spacer)) out.push_back(cell.c);
  }
  return out;
}

// Joined into one string so that `tab_cols` can measure the bar as a whole.
std::u32string texts(const std::vector<TabSpan>& spans) {
  std::u32string out;
  for (const auto& s : spans) out += s.text;
  return out;
}

TEST(TabBar, LabelsTable) {
  struct Case {
    std::string name;
    size_t index;
    bool named;
    std::string want;
  };
  // The index counts from zero, so index 1 is shown as "2:". A tab whose name already is its
  // number gets no prefix, named or not. The cut to 14 characters applies to the name alone: the
  // last case yields 16 characters with its "1:".
  const std::vector<Case> cases = {
      {"build", 1, false, "2:build"},
      {"build", 1, true, "build"},
      {"2", 1, false, "2"},
      {"2", 1, true, "2"},
      {"abcdefghijklmnopqrst", 0, true, "abcdefghijklmn"},
      {"abcdefghijklmnopqrst", 0, false, "1:abcdefghijklmn"},
  };
  for (const auto& c : cases) EXPECT_EQ(tab_label_text(c.name, c.index, c.named), c.want) << c.name;
}

TEST(TabBar, EntriesWithPaneCountsGlyphsAndTheActiveTab) {
  LayoutView l = layout({tab(10, "sh", true), tab(11, "build", false, 3)}, 1);
  // Both agents sit in tab 11 with different badges, yet an entry has one colour. The blocked
  // agent must win over the working one, which gives `needs_you`.
  proto::AgentRow blocked, working;
  blocked.squad = working.squad = 7;
  blocked.tab = working.tab = 11;
  blocked.badge = proto::AgentBadge::blocked;
  working.badge = proto::AgentBadge::working;
  l.agents = {blocked, working};
  View v = view(l);
  const auto spans = tab_bar_window(v);
  // The five entries are the logo, the workspace name, two tabs and the new-tab button, so the
  // tabs start at index 2.
  ASSERT_EQ(spans.size(), 5u);
  EXPECT_EQ(spans[2].text, U" sh ");
  EXPECT_EQ(spans[3].text, U"[ ▲ ▤ 2:build·3 ]");
  EXPECT_EQ(spans[3].colour, v.theme.needs_you);
  EXPECT_TRUE(spans[3].flags & flag::inverse);
  EXPECT_EQ(spans[3].target, (TabTarget{TabTarget::Kind::Tab, 11}));
  EXPECT_EQ(spans[4].kind, TabSpanKind::NewTabButton);
  const std::u32string want = U" Ｊ[iv]  demo  sh [ ▲ ▤ 2:build·3 ] + ";
  EXPECT_EQ(row_text(v.compose_at({}), 0).substr(0, want.size()), want);

  View none = view(LayoutView{});
  EXPECT_EQ(tab_bar_window(none).size(), 1u) << "no active workspace: the logo alone";
}

// A bar that does not fit keeps a window of entries and folds the rest into a
// right mark that counts them and points at the first hidden tab.
TEST(TabBar, NarrowingFoldsTabsIntoTheRightMark) {
  std::vector<proto::TabMeta> tabs;
  // Each name is 13 characters, below the label limit, and takes 15 columns with its spaces, or 17
  // in the active tab's brackets. With logo 8, workspace 6 and button 3 the bar needs 8 + 6 + 17 +
  // 45 + 3 = 79 columns: it fits in 120 but not in 60.
  for (uint64_t i = 0; i < 4; ++i) tabs.push_back(tab(10 + i, "workspace-tab", true));
  const LayoutView l = layout(tabs, 0);
  EXPECT_EQ(tab_bar_window(view(l, 40, 120)).size(), 7u) << "wide enough: everything shown";
  for (uint16_t cols : {60, 40, 24}) {
    const auto spans = tab_bar_window(view(l, 40, cols));
    EXPECT_LE(tab_cols(texts(spans)), cols - 1u) << cols;
    size_t shown = 0;
    const TabSpan* right = nullptr;
    for (const auto& s : spans) {
      shown += s.kind == TabSpanKind::Tab;
      if (s.kind == TabSpanKind::HiddenRight) right = &s;
    }
    ASSERT_NE(right, nullptr) << cols;
    // No tab may get lost or be counted twice. The sum works without a left mark because the
    // active tab is the first one.
    EXPECT_EQ(shown + right->count, 4u) << cols;
    // Ids run from 10 in tab order and the visible tabs are the leading ones, so with two shown
    // the first hidden tab is 12.
    EXPECT_EQ(right->target, (TabTarget{TabTarget::Kind::Tab, 10 + shown})) << cols;
    EXPECT_EQ(spans.back().kind, TabSpanKind::NewTabButton);
  }
}

// Trimming: when the window's one entry is still too wide, labels lose
// characters (the one before the last), the logo first, down to 3 characters.
TEST(TabBar, AnEntryTooWideForTheBarIsTrimmed) {
  LayoutView l = layout({tab(10, "a", true)});
  l.workspaces[0].name = "a-really-long-workspace-name";
  const auto spans = tab_bar_window(view(l, 40, 30));
  EXPECT_LE(tab_cols(texts(spans)), 29u);
  ASSERT_GE(spans.size(), 3u);
  // The full logo has 7 characters. Three are left, but they still take 4 columns, because the
  // letter counts two.
  EXPECT_EQ(spans[0].text.size(), 3u);
  EXPECT_EQ(spans[0].text, U" Ｊ ") << "the characters before the last go first";
  EXPECT_EQ(spans[1].text.back(), U' ');
  // The name has 28 characters, 30 with its spaces, so fewer than 30 proves that this entry was
  // trimmed as well.
  EXPECT_LT(spans[1].text.size(), 30u);
}

TEST(TabBar, ActiveTabFarRightGetsALeftMark) {
  std::vector<proto::TabMeta> tabs;
  for (uint64_t i = 0; i < 12; ++i) tabs.push_back(tab(10 + i, "t" + std::to_string(i), true));
  // Tab index 11 has id 21. The left mark is expected right after the logo, where the workspace
  // name stands in a bar that fits, so the name gives way before the active tab does.
  const auto spans = tab_bar_window(view(layout(tabs, 11), 40, 40));
  ASSERT_GE(spans.size(), 3u);
  EXPECT_EQ(spans[1].kind, TabSpanKind::HiddenLeft);
  EXPECT_GE(spans[1].count, 1u);
  bool active_shown = false;
  for (const auto& s : spans) active_shown |= s.target.tab == 21 && s.kind == TabSpanKind::Tab;
  EXPECT_TRUE(active_shown);
}

TEST(TabBar, HitTestWalksTheEntriesAndSkipsTheNotice) {
  View v = view(layout({tab(10, "a", true), tab(11, "b", true)}, 1), 40, 60);
  // " Ｊ[iv] " is 8 columns, " demo " 6, " a " 3, "[ b ]" 5.
  EXPECT_EQ(tab_cell_at(v, 0, 3), std::nullopt) << "the logo selects nothing";
  // Adding up the widths puts tab 10 at columns 14 to 16 and tab 11 at columns 17 to 21.
  EXPECT_EQ(tab_cell_at(v, 0, 15), 10u);
  EXPECT_EQ(tab_cell_at(v, 0, 18), 11u);
  EXPECT_EQ(tab_cell_at(v, 1, 15), std::nullopt) << "not the bar's row";
  EXPECT_EQ(active_squad_active_tab_id(v), 11u);
  // Fifty characters at the right end of 60 columns must reach left past column 15, so they cover
  // tab 10. A click there belongs to the notice, while `strip_at` below still counts the row as
  // the bar.
  v.set_notice(std::string(50, 'n'));
  EXPECT_EQ(tab_cell_at(v, 0, 15), std::nullopt) << "under the notice";
  EXPECT_TRUE(strip_at(v, 0, 0));
}

TEST(Notice, PaintedInverseAtTheRightEndUntilCleared) {
  View v = view(layout({tab(10, "a", true)}), 40, 60);
  v.set_notice("no tab 3 (2 open)");
  ASSERT_TRUE(v.notice_until());
  const auto place = notice_overlay(v, 60);
  ASSERT_TRUE(place);
  // The message has 17 characters. A start at column 41 leaves 18 columns for the notice and one
  // free column at the right edge.
  EXPECT_EQ(place->first, 60 - 1 - 18);
  const auto g = v.compose_at({});
  const auto row = row_text(g, 0);
  EXPECT_NE(row.find(U"no tab 3 (2 open)"), std::u32string::npos);
  // Row 0 comes first in the cell array, so the column alone serves as the index.
  EXPECT_TRUE(g.cells[place->first].flags & flag::inverse);
  v.clear_notice();
  EXPECT_EQ(row_text(v.compose_at({}), 0).find(U"no tab"), std::u32string::npos);
}

TEST(BottomRow, PrefixHintStatusRowAndShortTerminals) {
  View v = view(layout({tab(10, "a", true)}), 40, 80);
  {
    const auto row = row_text(v.compose_at({}), 39);
    EXPECT_EQ(row.substr(0, 8), U" main │ ");
    // The right-hand text is 16 characters long and ends flush with the edge: 64 + 16 = 80.
    EXPECT_EQ(row.substr(64), U"? keys · glyphs ");
  }
  v.prefix_pending = " esc cancel · w workspaces ";
  EXPECT_EQ(row_text(v.compose_at({}), 39).substr(0, 27), U" esc cancel · w workspaces ");
  // The hint is cleared first, so that the blank row below is the work of `status_row` alone.
  v.prefix_pending.reset();
  v.status_row = false;
  EXPECT_EQ(row_text(v.compose_at({}), 39), std::u32string(80, U' '));

  View small = view(layout({tab(10, "a", true)}), 6, 80);
  small.prefix_pending = "hint";
  EXPECT_EQ(row_text(small.compose_at({}), 5), std::u32string(80, U' ')) << "6 rows: no bottom row";
}

TEST(BottomRow, MeterReadingWhileTheMeterIsOn) {
  View v = view(layout({tab(10, "a", true)}), 40, 100);
  // Composes a new frame on each call, so the result follows the flags as they stand at that
  // moment. A half that is `npos` means that text is not painted.
  auto meter_at = [&] {
    const auto row = row_text(v.compose_at({}), 39);
    const auto at = row.find(U"│ cpu");
    const auto sensor = row.find(U"│ meter:");
    return std::make_pair(at, sensor);
  };
  EXPECT_EQ(meter_at(), std::make_pair(std::u32string::npos, std::u32string::npos)) << "off: no meter cell";
  v.resource_meter = true;
  EXPECT_NE(row_text(v.compose_at({}), 39).find(U"│ meter: sensor unavailable "), std::u32string::npos)
      << "on before any reading";
  v.meter_text = "cpu 23% 12W · cap 3 of 6";
  EXPECT_NE(row_text(v.compose_at({}), 39).find(U"│ cpu 23% 12W · cap 3 of 6 "), std::u32string::npos);
  EXPECT_EQ(meter_at().second, std::u32string::npos);
  // The reading stays set here, which shows that the flag alone decides whether the meter is
  // painted.
  v.resource_meter = false;
  EXPECT_EQ(meter_at().first, std::u32string::npos);
}

// The home directory must match up to a path boundary: "/Users/mel" begins with "/Users/me" but
// lies outside it. A home of "/" shortens only "/" itself, and an empty home shortens nothing.
TEST(BottomRow, HomeShortening) {
  EXPECT_EQ(short_dir("/Users/me/src", "/Users/me"), "~/src");
  EXPECT_EQ(short_dir("/Users/me", "/Users/me"), "~");
  EXPECT_EQ(short_dir("/Users/mel", "/Users/me"), "/Users/mel");
  EXPECT_EQ(short_dir("/tmp", "/"), "/tmp");
  EXPECT_EQ(short_dir("/", "/"), "~");
  EXPECT_EQ(short_dir("/x", ""), "/x");
}

}  // namespace
}  // namespace jiv::client

#include "mux/view/row_message.h"

namespace jiv::client {
namespace {

// One row is filled step by step, each new field outranking the ones before it: a pull request
// beats nothing, and a tail with text beats the pull request.
TEST(RowMessage, TailThenPullRequestThenNothing) {
  proto::AgentRow r;
  EXPECT_EQ(row_message_text(r), std::nullopt);
  r.pr = 12;
  EXPECT_EQ(row_message_text(r), "attach no session");
  r.pr_session_short = "ab12";
  EXPECT_EQ(row_message_text(r), "attach ab12");
  r.tail = "";
  EXPECT_EQ(row_message_text(r), "attach ab12") << "an empty tail falls through";
  r.tail = "## **Fix** `foo` now";
  EXPECT_EQ(row_message_text(r), "Fix foo now");
  // Marks are removed without closing the gap, so the spaces on both sides remain.
  EXPECT_EQ(strip_md("a ** b"), "a  b");
  EXPECT_EQ(strip_md("x # y"), "x # y") << "only leading marks go";
}

}  // namespace
}  // namespace jiv::client
