#include <gtest/gtest.h>

#include <chrono>

#include "base/testkit/test_env.h"
#include "base/text/text.h"
#include "mux/settings/sideline_color.h"
#include "mux/view/lattice.h"
#include "mux/view/sideline_memo.h"
#include "mux/view/sideline_paint.h"
#include "mux/view/sideline_table.h"
#include "mux/view/view.h"

namespace jiv::client::sideline_paint_tests {
namespace {

namespace t = jiv::testing;
using K = DisplayRow::Kind;
using Clock = std::chrono::steady_clock;

proto::AgentRow agent(std::string name, std::optional<uint64_t> pane = {}) {
  proto::AgentRow a;
  a.name = std::move(name);
  a.squad = 1;
  a.pane_id = pane;
  return a;
}

LayoutView one_workspace(std::vector<proto::AgentRow> agents) {
  LayoutView l;
  proto::SquadMeta w;
  w.id = 1;
  w.name = "w";
  proto::TabMeta tab;
  tab.id = 10;
  w.tabs = {tab};
  l.workspaces = {w};
  l.active_workspace = 1;
  l.agents = std::move(agents);
  return l;
}

// The characters of grid row `r` from column `from` up to (not including) `to`.
std::string row_text(const proto::Frame& g, uint16_t r, uint16_t from, uint16_t to) {
  std::string out;
  for (uint16_t c = from; c < to && c < g.cols; ++c) {
    const proto::Cell& cell = g.cells[size_t(r) * g.cols + c];
    if (cell.flags & proto::cell_flags::wide_spacer) continue;
    text::append_utf8(out, cell.c);
  }
  return out;
}

View make_view(uint16_t rows, uint16_t cols, LayoutView l, uint16_t width, Density d = Density::Regular) {
  View v(rows, cols, "s", std::move(l), t::tree() / "mux-view.json");
  v.density = d;
  v.sideline_width = width;
  v.status_row = false;
  return v;
}

TEST(SidelinePaint, TopTabsByPaintWidth) {
  struct Case {
    uint16_t width;
    std::vector<TopSpan> spans;
    std::string agents, messages;
  };
  const std::vector<Case> cases = {
      {30, {{21, 1, SidelineView::Agents}, {25, 1, SidelineView::Messages}}, "A", "M"},
      {31, {{10, 6, SidelineView::Agents}, {19, 8, SidelineView::Messages}}, "Agents", "Messages"},
      {40, {{19, 6, SidelineView::Agents}, {28, 8, SidelineView::Messages}}, "Agents", "Messages"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    View v = make_view(30, 120, one_workspace({agent("alpha")}), c.width);
    ASSERT_EQ(sideline_paint_w(v), c.width);
    EXPECT_EQ(top_row_spans(v), c.spans);
    const proto::Frame g = v.compose_at(Clock::now());
    const TopSpan a = c.spans[0], m = c.spans[1];
    EXPECT_EQ(row_text(g, 0, a.start, a.start + a.width), c.agents);
    EXPECT_EQ(row_text(g, 0, m.start, m.start + m.width), c.messages);
    // The shown view's tab is bold and underlined, the other dim.
    EXPECT_EQ(g.cells[a.start].flags, proto::cell_flags::bold | proto::cell_flags::underline);
    EXPECT_EQ(g.cells[m.start].flags, 0);
  }
}

TEST(SidelinePaint, FooterLabelsByWidthAndMarks) {
  struct Case {
    const char* name;
    uint16_t W;
    size_t marked;
    FooterLabels want;
  };
  const std::vector<Case> cases = {
      {"a 20-column panel has no menu label", 20, 0, {"+ new workspace", "", false, 0, 19}},
      {"room for the keys", 40, 0, {"+ new workspace (C-b N)", "menu (C-b P)", true, 27, 39}},
      {"short labels", 30, 0, {"+ new workspace", "menu", true, 25, 29}},
      {"two marked rows", 40, 2, {"+ new workspace   2 marked ·R", "", false, 0, 39}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    View v = make_view(30, 120, one_workspace({}), 28);
    v.side.new_workspace_key = "C-b N";
    v.side.menu_key = "C-b P";
    for (size_t i = 0; i < c.marked; ++i) v.side.marked.insert("att-" + std::to_string(i));
    EXPECT_EQ(footer_labels(v, c.W), c.want);
  }
}

std::vector<proto::AgentRow> working_agents(int n) {
  std::vector<proto::AgentRow> out;
  for (int i = 0; i < n; ++i) {
    proto::AgentRow a = agent("a" + std::to_string(i));
    a.badge = proto::AgentBadge::working;  // none is folded away
    out.push_back(a);
  }
  return out;
}

TEST(SidelinePaint, TwentyColumnPanelShowsTheNewWorkspaceRowAlone) {
  View v = make_view(12, 120, one_workspace(working_agents(30)), 20, Density::Slim);
  v.side.new_workspace_key = "C-b N";
  v.side.menu_key = "C-b P";
  ASSERT_EQ(sideline_paint_w(v), 20);
  const proto::Frame g = v.compose_at(Clock::now());
  // The rows overflow: the pinned row sits on the last list row, the org block below it.
  EXPECT_EQ(row_text(g, 7, 0, 19), "+ new workspace    ");
  EXPECT_EQ(g.cells[size_t(7) * g.cols].flags, proto::cell_flags::bold);
  EXPECT_EQ(row_text(g, 8, 0, 19), "  org     expand fo") << "cut at the panel's width";
  EXPECT_EQ(row_text(g, 2, 2, 4), "a0");
  for (uint16_t r = 0; r < 12; ++r) EXPECT_EQ(g.cells[size_t(r) * g.cols + 19].c, U'│') << r;
}

TEST(SidelinePaint, BandsAndRules) {
  EXPECT_EQ(section_rule(2), "  ");
  EXPECT_EQ(section_rule(5), " ─── ");
  const std::vector<std::pair<int, uint32_t>> rollup = {{int(lattice::State::NeedsAttention), 2},
                                                        {int(lattice::State::Idle), 3}};
  EXPECT_EQ(header_band_text("▾*w", rollup, 12), "▾*w ── ▲2 ○3");
  EXPECT_EQ(header_band_text("▾*w", rollup, 9), "▾*w ▲2 ○3");
  EXPECT_EQ(header_band_text("▾*w", rollup, 8), "▾*w ─ ▲2");  // the last count goes first
  EXPECT_EQ(header_band_text("▾*w", rollup, 5), "▾*w  ");
  EXPECT_EQ(header_band_text("workspace", rollup, 4), "work");
}

TEST(SidelinePaint, OverflowPinsTheFooterAndPaintedLinesFollowTheOffset) {
  View v = make_view(12, 120, one_workspace(working_agents(30)), 30);
  // 12 rows, no bottom chrome, the org block's four lines at the foot: 7 list
  // rows, 6 painted and the footer on the last.
  EXPECT_EQ(sideline_visible_rows(v), 6u);
  v.scroll_offset = 5;
  const auto lines = sideline_painted_lines(v);
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines.front(), (PaintedLine{5, 1}));
  EXPECT_EQ(lines[5], (PaintedLine{10, 6}));
  EXPECT_EQ(lines.back().screen_row, 7);
  EXPECT_EQ(v.painted_rows()[lines.back().index].kind, K::NewWorkspace);
  const proto::Frame g = v.compose_at(Clock::now());
  EXPECT_EQ(row_text(g, 7, 0, 15), "+ new workspace");
  EXPECT_EQ(row_text(g, 8, 0, 29), "  org     expand for a machin");
  EXPECT_EQ(sideline_row_at(v, 7, 3), lines.back().index);
  EXPECT_EQ(sideline_row_at(v, 9, 3), std::nullopt);  // the org block
  EXPECT_EQ(sideline_row_at(v, 1, 3), 5u);
  EXPECT_EQ(sideline_row_at(v, 1, 29), std::nullopt);  // the border
  EXPECT_EQ(sideline_row_at(v, 0, 3), std::nullopt);   // the tabs
}

TEST(SidelinePaint, SelectionHighlightsItsRow) {
  View v = make_view(30, 120, one_workspace({agent("alpha"), agent("beta")}), 40);
  v.card_layout = false;
  v.selection = 2;
  const proto::Frame g = v.compose_at(Clock::now());
  const auto rects = worker_column_rects(v, 39);
  ASSERT_EQ(rects.size(), 5u);
  EXPECT_NE(row_text(g, 3, rects[1].x, rects[1].x + rects[1].width).find("beta"), std::string::npos);
  EXPECT_EQ(g.cells[size_t(3) * g.cols + 10].bg, v.theme.sel);
  EXPECT_NE(g.cells[size_t(2) * g.cols + 10].bg, v.theme.sel);
  EXPECT_EQ(row_text(g, 2, rects[0].x, rects[0].x + rects[0].width), " Idle");
}

TEST(SidelinePaint, DensityMarkAndBorderLook) {
  struct Case {
    const char* name;
    uint16_t width;
    Density density;
    char32_t want;  ///< at row 0, column width - 3
  };
  const std::vector<Case> cases = {
      {"slim at 9 columns", 9, Density::Slim, U'▁'},
      {"regular", 30, Density::Regular, U'▄'},
      {"extended", 40, Density::Extended, U'█'},
      {"no mark at 8 columns", 8, Density::Slim, U' '},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    View v = make_view(30, 200, one_workspace({agent("alpha")}), c.width, c.density);
    const proto::Frame g = v.compose_at(Clock::now());
    if (c.want == U' ') {
      for (uint16_t col = 0; col < c.width; ++col) {
        const char32_t ch = g.cells[col].c;
        EXPECT_TRUE(ch != U'▁' && ch != U'▄' && ch != U'█') << col;
      }
    } else {
      EXPECT_EQ(g.cells[c.width - 3].c, c.want);
      EXPECT_EQ(g.cells[c.width - 3].flags, proto::cell_flags::inverse);
    }
    const proto::Cell& border = g.cells[size_t(5) * g.cols + c.width - 1];
    EXPECT_EQ(border.c, U'│');
    EXPECT_EQ(border.flags, proto::cell_flags::dim);
  }
  // A hovered border is bright and bold.
  View v = make_view(30, 200, one_workspace({}), 30);
  v.side.edge_hovered = true;
  const proto::Frame g = v.compose_at(Clock::now());
  EXPECT_EQ(g.cells[size_t(5) * g.cols + 29].flags, proto::cell_flags::bold);
  EXPECT_EQ(g.cells[size_t(5) * g.cols + 29].fg, v.theme.brand);
}

TEST(SidelinePaint, FullScreenTableStartsBelowTheTabBar) {
  View v = make_view(30, 120, one_workspace({agent("alpha"), agent("beta")}), 30);
  v.table_rows_on = true;
  v.card_layout = false;
  EXPECT_EQ(sideline_paint_w(v), 120);
  const proto::Frame g = v.compose_at(Clock::now());
  // The panel's own tab row is screen row 1; its rows: the column header, the band, alpha, beta.
  const auto spans = top_row_spans(v);
  EXPECT_EQ(row_text(g, 1, spans[0].start, spans[0].start + spans[0].width), "Agents");
  const auto rects = worker_column_rects(v, 119);
  EXPECT_EQ(row_text(g, 2, rects[1].x, rects[1].x + 5), "agent");
  EXPECT_NE(row_text(g, 4, rects[1].x, rects[1].x + rects[1].width).find("alpha"), std::string::npos);
  EXPECT_EQ(g.cells[size_t(4) * g.cols + 119].c, U'│');
  const auto lines = sideline_painted_lines(v);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), (PaintedLine{0, 2}));
  EXPECT_EQ(sideline_row_at(v, 4, 3), 2u);
}

TEST(SidelineTable, CardCellsAndStamps) {
  View v = make_view(30, 120, one_workspace({}), 40);
  proto::AgentRow lead = agent("lead");
  lead.role_level = 1;
  lead.role_title = "reviewer";
  DisplayRow r;
  r.kind = K::AgentItem;
  r.agent = &lead;
  const TableRow cells = sideline_table_row(v, r, 0, 30, 0, Clock::now());
  ASSERT_EQ(cells.size(), 2u);
  EXPECT_EQ(cells[0].text, "○");
  EXPECT_EQ(cells[1].text, "lead · reviewer");
  v.side.marked.insert("att-l");
  lead.attach_id = "att-l";
  EXPECT_EQ(sideline_table_row(v, r, 0, 30, 0, Clock::now())[1].text, "*lead · reviewer");

  // A stamp shows at the right end of its agent's row while it lasts.
  View s = make_view(30, 120, one_workspace({agent("alpha")}), 40);
  s.row_stamps.stamp = RowStamp{"alpha", "stopped", Clock::now() + std::chrono::seconds(8), false};
  const proto::Frame g = s.compose_at(Clock::now());
  EXPECT_EQ(row_text(g, 2, 30, 39), "✓ stopped");
  s.row_stamps.stamp->until = Clock::now() - std::chrono::seconds(1);
  EXPECT_EQ(row_text(s.compose_at(Clock::now()), 2, 29, 39).find("stopped"), std::string::npos);
}

// Table cells: a wide name takes two columns with a spacer after each wide
// character and never crosses its column; counts
// sit against the right edge of theirs; a blocked row keeps its colour.
TEST(SidelineTable, CellsPaintedIntoTheirColumns) {
  proto::AgentRow wide = agent("漢字漢字漢字漢字漢字漢字x");
  wide.badge = proto::AgentBadge::blocked;
  wide.pr = 7;
  View v = make_view(30, 120, one_workspace({wide}), 50);
  v.card_layout = false;
  const proto::Frame g = v.compose_at(Clock::now());
  const auto rects = worker_column_rects(v, 49);
  ASSERT_GE(rects.size(), 4u);
  const uint16_t y = 2;  // below the tabs and the workspace band
  auto at = [&](uint16_t c) { return g.cells[size_t(y) * g.cols + c]; };
  const uint16_t x = rects[1].x + 2;  // after the mark column and its blank
  EXPECT_EQ(at(x).c, U'漢');
  EXPECT_TRUE(at(x + 1).flags & proto::cell_flags::wide_spacer);
  EXPECT_EQ(at(x + 2).c, U'字');
  const uint16_t end = rects[1].x + rects[1].width;
  // The name keeps its end, and no wide character crosses into the gap after its column.
  EXPECT_NE(row_text(g, y, rects[1].x, end).find("字x"), std::string::npos);
  EXPECT_EQ(at(end), proto::Cell{});
  EXPECT_EQ(row_text(g, y, rects[3].x, rects[3].x + rects[3].width), "    #7");
  EXPECT_EQ(row_text(g, y, rects[0].x, rects[0].x + rects[0].width), "Input");
  EXPECT_EQ(at(rects[0].x).fg, v.theme.needs_you);
  EXPECT_TRUE(at(rects[0].x).flags & proto::cell_flags::bold);
}

TEST(SidelineTable, ColumnSets) {
  View v = make_view(30, 200, one_workspace({}), 40, Density::Extended);
  v.card_layout = false;
  EXPECT_EQ(worker_columns(v, 63).size(), 5u);
  EXPECT_EQ(worker_columns(v, 64).size(), 7u);
  v.density = Density::Regular;
  EXPECT_EQ(worker_columns(v, 64).size(), 5u);
  EXPECT_EQ(worker_columns(v, 43)[1].value, 22);
  EXPECT_EQ(worker_columns(v, 115)[1].value, 40);
  v.card_layout = true;
  EXPECT_EQ(worker_column_rects(v, 30), (std::vector<ColumnRect>{{0, 2}, {3, 27}}));
}

TEST(SidelineTable, AgeCells) {
  const std::vector<std::pair<std::optional<uint64_t>, std::string>> cases = {
      {59, " 59s"}, {60, "  1m"},  {61, "  1m"},  {3599, " 59m"}, {3600, "  1h"},
      {86400, "  1d"}, {90000, "  1d"}, {uint64_t{10} * 365 * 86400, "999d"}, {std::nullopt, "    "}};
  for (const auto& [age, want] : cases) EXPECT_EQ(humanize_age(age), want) << age.value_or(0);
}

TEST(SidelineTable, AgentCells) {
  View v = make_view(30, 120, one_workspace({}), 40);
  v.card_layout = false;
  const Clock::time_point tick = Clock::now();
  auto cells = [&](proto::AgentRow a, uint8_t depth = 0, uint16_t name_w = 22) {
    DisplayRow r;
    r.kind = K::AgentItem;
    r.agent = &a;
    return sideline_table_row(v, r, depth, name_w, 1000, tick);
  };
  proto::AgentRow working = agent("w");
  working.badge = proto::AgentBadge::working;
  std::string spin;
  text::append_utf8(spin, lattice::spinner(tick));
  EXPECT_EQ(cells(working)[0].text, spin + "Work");
  EXPECT_TRUE(cells(working)[0].bold);
  EXPECT_EQ(cells(agent("i"))[0].text, "Idle");
  EXPECT_TRUE(cells(agent("i"))[0].right);

  proto::AgentRow ext = agent("e");
  ext.external = true;
  ext.badge = proto::AgentBadge::blocked;
  EXPECT_FALSE(cells(ext)[0].dim);
  EXPECT_EQ(cells(ext)[0].fg, v.theme.needs_you);
  ext.exited = true;
  EXPECT_TRUE(cells(ext)[1].dim);

  EXPECT_EQ(cells(agent("deep"), 2)[1].text, "     deep");
  EXPECT_EQ(cells(agent("abcdefgh"), 0, 7)[1].text, "  defgh");
  proto::AgentRow reasoned = agent("abcdefgh");
  reasoned.reason = "waiting on a review";
  EXPECT_EQ(cells(reasoned, 0, 10)[1].text, "  abcdefgh");  // the suffix does not fit and is left out
  EXPECT_EQ(cells(reasoned, 0, 40)[1].text, "  abcdefgh: waiting on a review");

  proto::AgentRow aged = agent("a");
  aged.updated_at = 1000 - 61;
  aged.pr = 7;
  EXPECT_EQ(cells(aged)[4].text, "  1m");
  EXPECT_EQ(cells(aged)[3].text, "#7");
  EXPECT_EQ(cells(agent("b"))[3].text, "—");
}

TEST(SidelineTable, HeaderShowsTheSortColumn) {
  View v = make_view(30, 120, one_workspace({}), 40);
  v.card_layout = false;
  DisplayRow h;
  h.kind = K::ColumnHeader;
  auto labels = [&] {
    std::vector<std::string> out;
    for (const auto& c : sideline_table_row(v, h, 0, 22, 0, Clock::now())) out.push_back(c.text);
    return out;
  };
  EXPECT_EQ(labels(), (std::vector<std::string>{"st ↑", "agent", "last msg", "pr", "age"}));
  v.sort = {view_store::AgentSortColumn::Created, true};
  EXPECT_EQ(labels().back(), "created ↓");
  v.sort = {view_store::AgentSortColumn::Age, false};
  EXPECT_EQ(labels().back(), "age↑");
}

}  // namespace
}  // namespace jiv::client::sideline_paint_tests

namespace jiv::client::sideline_paint_tests {
namespace {

// The card density: each agent is three lines, with a dotted rule between two cards.
TEST(SidelinePaint, CardsPaintDetailMessageAndRule) {
  auto a = agent("alpha"), b = agent("beta");
  a.harness = "pi";
  a.model = "claude-opus-4-5";
  a.session_cost_cents = 1205;
  a.context_used_pct = 40;
  View v = make_view(30, 120, one_workspace({a, b}), 40, Density::Extended);
  v.card_layout = true;
  v.card_head = false;
  const proto::Frame g = v.compose_at(Clock::now());
  std::vector<std::string> lines;
  for (uint16_t r = 0; r < 12; ++r) lines.push_back(row_text(g, r, 0, 39));
  auto find = [&](std::string_view needle) {
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i].find(needle) != std::string::npos) return long(i);
    return -1L;
  };
  const long head = find("alpha"), detail = find("opus · ~$12.05"), message = find("- · 40%"), rule = find("┄┄┄");
  ASSERT_GE(head, 0);
  EXPECT_EQ(detail, head + 1);
  EXPECT_EQ(message, head + 2);
  EXPECT_EQ(rule, head + 3);
  EXPECT_EQ(find("beta"), head + 4);
  // The detail line's times end at column W - 2: no start time reads "–".
  EXPECT_EQ(lines[size_t(detail)].substr(lines[size_t(detail)].rfind(' ') + 1), "–");
  // Unlit card lines carry the dim edge bar in column 0; the rule does not.
  EXPECT_EQ(row_text(g, uint16_t(detail), 0, 1), "▎");
  EXPECT_EQ(row_text(g, uint16_t(message), 0, 1), "▎");
  EXPECT_EQ(row_text(g, uint16_t(rule), 0, 1), "┄");
}

}  // namespace
}  // namespace jiv::client::sideline_paint_tests

namespace jiv::client::sideline_paint_tests {
namespace {

namespace fs = std::filesystem;

// The palette read from a project config of its own, for the lane colours.
struct PaletteScope {
  explicit PaletteScope(const std::string& toml)
      : env({{"PWD", (t::tree() / "lanes").string()},
             {"JIV_GLOBAL_SETTINGS_PATH", (t::tree() / "lanes-global" / "settings.json").string()}}) {
    t::write_file(t::tree() / "lanes" / ".jiv" / "config.toml", toml);
    sideline_color::reload_palette();
  }
  ~PaletteScope() { sideline_color::reload_palette(); }
  t::EnvScope env;
};

const proto::Cell& cell(const proto::Frame& g, long r, long c) { return g.cells[size_t(r) * g.cols + size_t(c)]; }

// The grid row an agent's card head is painted on, from the painted lines.
long head_row(const View& v, std::string_view name) {
  const auto memo = v.painted_rows_shared();
  for (const PaintedLine& p : sideline_painted_lines(v)) {
    const DisplayRow& r = memo->rows.rows[p.index];
    if (r.kind == K::AgentItem && r.agent && r.agent->name == name) return p.screen_row;
  }
  return -1;
}

size_t row_index(const View& v, std::string_view name) {
  const auto memo = v.painted_rows_shared();
  for (size_t i = 0; i < memo->rows.rows.size(); ++i)
    if (memo->rows.rows[i].kind == K::AgentItem && memo->rows.rows[i].agent->name == name) return i;
  return SIZE_MAX;
}

proto::Color ix(uint8_t n) { return proto::Color{proto::Color::Kind::Indexed, n, 0, 0, 0}; }

// The head line's node and pull-request labels over the head text, in the lane colour and the brand.
TEST(CardHead, NodeAndPullRequestLabelsOverTheHeadText) {
  PaletteScope pal("");
  auto a = agent("abcdefghijklmnopqrstuvwxyz0123");
  a.harness = "codex";
  a.node = "n-7";
  a.pr = 42;
  auto b = agent("short");
  b.node = "ab";
  b.pr = 1234567;  // "#1234567" is too wide for a badge: the node takes the line's end
  View v = make_view(30, 120, one_workspace({a, b}), 40, Density::Extended);
  v.card_head = false;
  const proto::Frame g = v.compose_at(Clock::now());
  const long y = head_row(v, a.name);
  ASSERT_GE(y, 0);
  EXPECT_EQ(row_text(g, uint16_t(y), 0, 39), "▎○ abcdefghijklmnopqrstuvwxy …n-7 · #42");
  EXPECT_EQ(cell(g, y, 30).fg, ix(4));  // codex's built-in lane colour
  EXPECT_EQ(cell(g, y, 30).flags, proto::cell_flags::bold);
  EXPECT_EQ(cell(g, y, 36).fg, v.theme.brand);
  EXPECT_EQ(cell(g, y, 36).flags, 0);
  EXPECT_EQ(cell(g, y, 34).c, U'·');
  const long yb = head_row(v, "short");
  ASSERT_GE(yb, 0);
  EXPECT_EQ(row_text(g, uint16_t(yb), 0, 39), "▎○ short                             ab");
  EXPECT_EQ(cell(g, yb, 37).fg, proto::Color{});  // no lane colour: Default
}

// A lead's head line counts its members by state, ending at column W - 2; a
// member's head names its lead.
TEST(CardHead, LeadTallyCountsItsMembers) {
  PaletteScope pal("");
  auto lead = agent("boss");
  lead.role_level = 1;
  lead.harness_session_id = "s-boss";
  std::vector<proto::AgentRow> all{lead};
  const proto::AgentBadge badges[] = {proto::AgentBadge::working, proto::AgentBadge::working,
                                      proto::AgentBadge::blocked};
  for (int k = 0; k < 3; ++k) {
    auto m = agent("m" + std::to_string(k));
    m.lineage_kind = "child";
    m.spawned_by_session = "s-boss";
    m.badge = badges[k];
    all.push_back(m);
  }
  auto other = agent("other-lead");  // a lead of its own is nobody's member
  other.role_level = 1;
  all.push_back(other);
  View v = make_view(40, 120, one_workspace(all), 40, Density::Extended);
  v.card_head = false;
  const proto::Frame g = v.compose_at(Clock::now());
  const long y = head_row(v, "boss");
  ASSERT_GE(y, 0);
  EXPECT_EQ(row_text(g, uint16_t(y), 34, 40), "▲1 ●2│");
  EXPECT_EQ(cell(g, y, 34).fg, v.theme.dim);
  const long yo = head_row(v, "other-lead");
  ASSERT_GE(yo, 0);
  EXPECT_EQ(row_text(g, uint16_t(yo), 30, 39), std::string(9, ' '));  // no members, no tally
  const long ym = head_row(v, "m0");
  ASSERT_GE(ym, 0);
  EXPECT_NE(row_text(g, uint16_t(ym), 0, 39).find("m0 · boss"), std::string::npos);
  // Selected, the tally takes the stamp colour.
  v.selection = row_index(v, "boss");
  const proto::Frame s = v.compose_at(Clock::now());
  EXPECT_EQ(cell(s, y, 34).fg, v.theme.stamp);
}

// The focused agent's card: every line in base on brand with the bar in column 0,
// its labels in base; the other cards keep their dim edge.
TEST(CardHead, FocusColoursTakeTheWholeCard) {
  PaletteScope pal("");
  auto a = agent("alpha", 5), b = agent("beta", 6);
  a.pr = 9;
  View v = make_view(30, 120, one_workspace({a, b}), 40, Density::Extended);
  v.card_head = false;
  LayoutView l = v.layout();
  l.focused_pane = 5;
  v.set_layout(l);
  const proto::Frame g = v.compose_at(Clock::now());
  const long y = head_row(v, "alpha");
  ASSERT_GE(y, 0);
  for (long r = y; r < y + 3; ++r) {
    EXPECT_EQ(cell(g, r, 0).c, U'▎') << r;
    for (long c = 0; c < 39; ++c) {
      EXPECT_EQ(cell(g, r, c).bg, v.theme.brand) << r << "," << c;
      EXPECT_EQ(cell(g, r, c).fg, v.theme.background) << r << "," << c;
    }
  }
  EXPECT_EQ(row_text(g, uint16_t(y), 36, 39), " #9");
  EXPECT_EQ(cell(g, y + 3, 0).c, U'┄');  // the rule is no card line
  const long yb = head_row(v, "beta");
  EXPECT_EQ(cell(g, yb, 0).fg, v.theme.dim);
  EXPECT_EQ(cell(g, yb, 5).bg, proto::Color{});
}

// Slim density with cards: the rows stay one line each, and the bar replaces the
// glyph in column 0 of every agent row but a selected one that is not focused;
// the row shows the slug.
TEST(CardHead, SlimDensityWithCards) {
  PaletteScope pal("");
  auto a = agent("fix-login-opus", 5), b = agent("beta", 6), c = agent("gamma", 7);
  a.model = "claude-opus-4-5";
  View v = make_view(30, 120, one_workspace({a, b, c}), 20, Density::Slim);
  v.card_head = false;
  LayoutView l = v.layout();
  l.focused_pane = 5;
  v.set_layout(l);
  v.selection = row_index(v, "beta");
  const proto::Frame g = v.compose_at(Clock::now());
  const long ya = head_row(v, "fix-login-opus"), yb = head_row(v, "beta"), yc = head_row(v, "gamma");
  ASSERT_GE(ya, 0);
  EXPECT_EQ(row_text(g, uint16_t(ya), 0, 19), "▎ fix-login        ");
  EXPECT_EQ(cell(g, ya, 3).bg, v.theme.brand);
  EXPECT_EQ(row_text(g, uint16_t(yb), 0, 6), "○ beta");
  EXPECT_EQ(cell(g, yb, 2).bg, v.theme.sel);
  EXPECT_EQ(yb, ya + 1);  // slim rows are never expanded into cards
  EXPECT_EQ(row_text(g, uint16_t(yc), 0, 7), "▎ gamma");
  EXPECT_EQ(cell(g, yc, 0).fg, v.theme.dim);
}

// The list sets: the state cell takes the lane colour and the name the deviation token.
TEST(SidelineTable, LaneColourAndDeviationToken) {
  PaletteScope pal("[sideline.colors.model]\n\"glm-4\" = \"#102030\"\n");
  View v = make_view(30, 120, one_workspace({}), 40);
  v.card_layout = false;
  auto cells = [&](proto::AgentRow a) {
    DisplayRow r;
    r.kind = K::AgentItem;
    r.agent = &a;
    return sideline_table_row(v, r, 0, 22, 1000, Clock::now());
  };
  auto glm = agent("w");
  glm.harness = "claude";
  glm.model = "glm-4";
  EXPECT_EQ(cells(glm)[1].text, "  w glm");
  EXPECT_EQ(cells(glm)[0].fg, (proto::Color{proto::Color::Kind::Rgb, 0, 0x10, 0x20, 0x30}));
  auto own = agent("x");
  own.harness = "codex";
  own.model = "gpt-5";
  EXPECT_EQ(cells(own)[1].text, "  x");
  EXPECT_EQ(cells(own)[0].fg, ix(4));
  own.badge = proto::AgentBadge::blocked;  // blocked outranks the lane
  EXPECT_EQ(cells(own)[0].fg, v.theme.needs_you);
  v.card_layout = true;  // the card set shows no token
  EXPECT_EQ(cells(glm)[1].text, "w");
}

}  // namespace
}  // namespace jiv::client::sideline_paint_tests
