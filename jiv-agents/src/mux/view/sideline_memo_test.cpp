/*
 * Checks that keeping the sideline's rows and painted panel between frames never changes what is
 * seen in the cases tried. The row tests compare shared pointers: the same pointer means the list
 * was reused, another one that it was rebuilt. The panel tests draw each view along two roads, one
 * that keeps its cells and one that paints from scratch, and require equal cells. The last tests
 * go through the composed screen, where the clock alone can also change the picture. Views come
 * from one small fixture with fixed ages, so expected texts and counts follow from it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "base/testkit/test_env.h"
#include "base/time_text/testing/fixed_clock.h"
#include "base/text/text.h"
#include "mux/view/lattice.h"
#include "mux/view/sideline_memo.h"
#include "mux/view/sideline_paint.h"
#include "mux/view/sideline_select.h"
#include "mux/view/view.h"

namespace jiv::client::sideline_memo_tests {
namespace {

namespace t = jiv::testing;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using K = DisplayRow::Kind;

// Agents' ages are set relative to this second, which is passed in as the current time, so the
// texts do not depend on the machine's clock.
constexpr uint64_t kEpoch = 1'700'000'000;

proto::AgentRow agent(std::string name, uint64_t squad, uint64_t updated) {
  proto::AgentRow a;
  a.name = std::move(name);
  a.squad = squad;
  // Reads `a.name`, since `name` has been moved from by this point.
  a.attach_id = "att-" + a.name;
  a.updated_at = updated;
  return a;
}

// Two workspaces; alpha was last active 59 s before kEpoch, so one more second
// turns its age from "59s" to "1m".
LayoutView layout_with(std::string first_name) {
  LayoutView l;
  for (uint64_t id : {1u, 2u}) {
    proto::SquadMeta w;
    w.id = id;
    w.name = "ws" + std::to_string(id);
    proto::TabMeta tab;
    tab.id = 10 + id;
    w.tabs = {tab};
    l.workspaces.push_back(w);
  }
  l.active_workspace = 1;
  // At kEpoch the ages are 59 s for alpha, one hour for beta and 10 s for gamma. Only gamma sits
  // in workspace 2, which is not the active one and therefore starts collapsed.
  l.agents = {agent(std::move(first_name), 1, kEpoch - 59), agent("beta", 1, kEpoch - 3600),
              agent("gamma", 2, kEpoch - 10)};
  // Gives beta a badge that alpha lacks.
  l.agents[1].badge = proto::AgentBadge::blocked;
  return l;
}

// Each view its own preferences file: a case that stores a toggle leaves the next case alone.
View make_view() {
  static int made = 0;
  View v(30, 120, "s", layout_with("alpha"), t::tree() / ("mux-view-" + std::to_string(++made) + ".json"));
  v.sideline_width = 50;
  v.card_layout = false;
  v.status_row = false;
  return v;
}

proto::Frame blank(const View& v) {
  proto::Frame g;
  g.rows = v.rows();
  g.cols = v.cols();
  // The cast comes before the product so that it is computed in `size_t`: a view of 30 by 120 gets
  // 3600 cells.
  g.cells.assign(size_t(g.rows) * g.cols, proto::Cell{});
  return g;
}

// The panel through the composition's road, which keeps what it painted.
proto::Frame kept_panel(const View& v, Clock::time_point now, uint64_t epoch) {
  proto::Frame g = blank(v);
  draw_sideline(v, g, now, epoch);
  return g;
}

// The same panel painted from scratch, with nothing kept.
proto::Frame fresh_panel(const View& v, Clock::time_point now, uint64_t epoch) {
  // Calls the overload that takes the panel's place explicitly. The table in the agents view
  // starts one row down and is one row shorter, so 30 rows leave 29; the two roads can only match
  // if this agrees with where the keeping road puts the panel.
  proto::Frame g = blank(v);
  const bool table = v.table_rows_on && v.sideline_view == SidelineView::Agents;
  const uint16_t top = table ? 1 : 0;
  draw_sideline(v, g, top, static_cast<uint16_t>(v.rows() - top), sideline_paint_w(v), now, epoch);
  return g;
}

// Characters only, row after row with no line breaks. Differences in colour do not show here,
// which is why some tests compare cells instead.
std::string screen_text(const proto::Frame& g) {
  std::string out;
  for (const proto::Cell& c : g.cells) text::append_utf8(out, c.c);
  return out;
}

// Finds the index in the list as painted now, so it has to be asked again after a change to the
// rows. Without a name the first row of the kind is returned.
size_t row_of(const View& v, K kind, std::string_view name = {}) {
  const Rows rows = v.painted_rows_with_depths();
  for (size_t i = 0; i < rows.rows.size(); ++i)
    if (rows.rows[i].kind == kind && (name.empty() || (rows.rows[i].agent && rows.rows[i].agent->name == name)))
      return i;
  // Records the failure and lets the test go on with row 0, since a function that returns a value
  // cannot use the fatal form.
  ADD_FAILURE() << "no such row";
  return 0;
}

TEST(SidelineMemo, RowsAreBuiltOncePerChangeOfTheirInputs) {
  View v = make_view();
  // Holding the pointer keeps the first list alive, so a new list cannot turn up at the same
  // address and pass for it.
  const auto first = v.painted_rows_shared();
  EXPECT_EQ(v.painted_rows_shared(), first) << "nothing changed: the same list";
  v.selection = 1;
  v.scroll_offset = 0;
  EXPECT_EQ(v.painted_rows_shared(), first) << "the selection is not an input of the rows";

  struct Case {
    const char* what;
    std::function<void(View&)> change;
    // Runs before the first list is taken, for changes that matter only in a certain mode.
    std::function<void(View&)> setup = [](View&) {};
  };
  // Each case changes one input of the rows. The workspaces are given no directory, so their
  // section keys are the plain names "ws1" and "ws2".
  const std::vector<Case> cases = {
      {"layout", [](View& x) { x.set_layout(layout_with("delta")); }},
      {"density", [](View& x) { x.density = Density::Slim; }},
      {"full-screen table", [](View& x) { x.table_rows_on = true; }},
      {"grouping", [](View& x) { x.grouping = AgentGroup::Status; }},
      {"section view", [](View& x) { x.section_views[SectionKey{SectionKey::Kind::Squad, "ws2"}] = SectionView::Expanded; }},
      {"idle shown", [](View& x) { x.sections_showing_idle.insert(SectionKey{SectionKey::Kind::Squad, "ws1"}); }},
      {"card head", [](View& x) { x.card_head = false; },
       [](View& x) {
         // The card head decides about the column header only in the table with cards on, and
         // `make_view` turns cards off.
         x.table_rows_on = true;
         x.card_layout = true;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    View w = make_view();
    c.setup(w);
    const auto before = w.painted_rows_shared();
    c.change(w);
    const auto after = w.painted_rows_shared();
    EXPECT_NE(after, before);
    // The kept list is the list built from scratch.
    const Rows built = w.table_rows_on ? w.table_rows_with_depths() : w.display_rows_with_depths();
    // Fatal, because the loop below indexes both lists by the same number.
    ASSERT_EQ(after->rows.rows.size(), built.rows.size());
    for (size_t i = 0; i < built.rows.size(); ++i) {
      EXPECT_EQ(after->rows.rows[i].kind, built.rows[i].kind) << i;
      // Compares addresses: both lists must point into the same layout, not merely at agents that
      // look alike.
      EXPECT_EQ(after->rows.rows[i].agent, built.rows[i].agent) << i;
    }
    EXPECT_EQ(after->rows.depths, built.depths);
  }
}

TEST(SidelineMemo, ACopiedViewsRowsPointIntoItsOwnLayout) {
  View v = make_view();
  (void)v.painted_rows_shared();
  // The copy has its own agents array, so a list carried over from `v` fails the address check in
  // `same_inputs` and is built again.
  View copy = v;
  const auto rows = copy.painted_rows_shared();
  for (const DisplayRow& r : rows->rows.rows)
    if (r.agent) {
      // A row left pointing into the agents of `v` would fall outside this range.
      EXPECT_TRUE(r.agent >= copy.layout().agents.data() && r.agent < copy.layout().agents.data() + copy.layout().agents.size());
    }
}

TEST(SidelineMemo, WorkspaceBandsCountTheirAgents) {
  View v = make_view();
  const auto rows = v.painted_rows_shared();
  // The first workspace band, which is that of workspace 1.
  const size_t band = row_of(v, K::WorkspaceHeader);
  ASSERT_EQ(rows->rows.rows[band].workspace, 1u);
  uint32_t counted = 0;
  for (const auto& [state, n] : rows->bands[band].rollup) counted += n;
  EXPECT_EQ(counted, 2u) << "alpha and beta, not gamma of the other workspace";
  EXPECT_EQ(rows->bands[band].view, SectionView::Expanded) << "the active workspace is open";
  // Workspace 2 is collapsed, so its band is followed directly by the separator and then the
  // new-workspace row, which puts it two rows above the latter.
  const auto& other = rows->bands[row_of(v, K::NewWorkspace) - 2];
  EXPECT_EQ(other.view, SectionView::Collapsed);
  // Gamma is its only agent, so there is one state to count, and it is counted although the band
  // is collapsed.
  EXPECT_EQ(other.rollup.size(), 1u);
}

// Each thing the panel shows, changed after the panel was kept: the kept road
// shows the change, exactly as a panel painted from scratch does.
TEST(SidelineMemo, EachShownChangeReachesTheScreenAfterThePanelWasKept) {
  const Clock::time_point t0 = Clock::now();
  struct Case {
    const char* what;
    std::function<void(View&)> change;
    std::chrono::seconds later{0};
    // Seconds added to the epoch for the second drawing, for a case where only time passes.
    uint64_t epoch_later = 0;
    std::function<void(View&)> setup = [](View&) {};
  };
  // Cases that need a row's index ask `row_of` inside the change, when the view is in its final
  // mode. The last case changes nothing in the view: one second takes alpha from 59 s to 60 s.
  const std::vector<Case> cases = {
      {"layout", [](View& v) { v.set_layout(layout_with("delta")); }},
      {"selection", [](View& v) { v.selection = row_of(v, K::AgentItem, "beta"); }},
      {"selection moved", [](View& v) { v.selection = row_of(v, K::NewWorkspace); }},
      {"density", [](View& v) { cycle_density(v); }},
      {"slim density", [](View& v) { v.density = Density::Slim; }},
      {"hovered row", [](View& v) { v.side.hovered_row = row_of(v, K::AgentItem, "alpha"); }},
      {"hovered border", [](View& v) { v.side.edge_hovered = true; }},
      {"marked row", [](View& v) { v.side.marked.insert("att-alpha"); }},
      {"footer key", [](View& v) { v.side.menu_key = "C-m"; }},
      {"section folded", [](View& v) { set_section_view(v, SectionKey{SectionKey::Kind::Squad, "ws1"}, SectionView::Collapsed); }},
      {"sort column", [](View& v) { v.sort.column = view_store::AgentSortColumn::Agent; }, 0s, 0,
       [](View& v) { v.density = Density::Extended; }},
      {"theme", [](View& v) { v.theme.needs_you = proto::Color{proto::Color::Kind::Indexed, 5, 0, 0, 0}; }},
      {"resized", [](View& v) { v.resize(24, 100); }},
      {"messages view", [](View& v) { v.sideline_view = SidelineView::Messages; }},
      {"full-screen table", [](View& v) { v.table_rows_on = true; }},
      {"a notice resolves the row stamp",
       [](View& v) {
         v.row_stamps.arm("beta", Clock::now());
         v.row_stamps.resolve("beta stopped", Clock::now());
       }},
      {"ages one second later", [](View&) {}, 0s, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    View v = make_view();
    c.setup(v);
    const proto::Frame before = kept_panel(v, t0, kEpoch);
    // Drawn again with the same view and clocks, so this frame should come from the kept cells;
    // the paint count below confirms it.
    EXPECT_EQ(screen_text(kept_panel(v, t0, kEpoch)), screen_text(before));
    const uint64_t paints = v.painted_sideline().paints;
    EXPECT_EQ(paints, 1u) << "the second frame copies the kept panel";

    c.change(v);
    const Clock::time_point t1 = t0 + c.later;
    const uint64_t e1 = kEpoch + c.epoch_later;
    const proto::Frame after = kept_panel(v, t1, e1);
    const proto::Frame fresh = fresh_panel(v, t1, e1);
    // Cells are compared whole, so a changed colour counts as much as a changed letter. Equality
    // with the fresh panel alone would also hold if the change did nothing, hence the comparison
    // with `before`.
    EXPECT_TRUE(after.cells == fresh.cells) << "the kept road draws what painting afresh draws";
    EXPECT_TRUE(after.cells != before.cells) << "the change is on the screen";
    // Exactly one more paint: the change caused it, and the panel painted from scratch does not
    // add to the count.
    EXPECT_EQ(v.painted_sideline().paints, paints + 1);
  }
}

TEST(SidelineMemo, TheAgeAndTheStampFollowTheClocks) {
  View v = make_view();
  const Clock::time_point t0 = Clock::now();
  EXPECT_NE(screen_text(kept_panel(v, t0, kEpoch)).find("59s"), std::string::npos);
  // Alpha is now 60 s old. The view is untouched, so only the epoch in the panel's key can cause
  // the new drawing.
  const std::string a_minute = screen_text(kept_panel(v, t0, kEpoch + 1));
  EXPECT_EQ(a_minute.find("59s"), std::string::npos);
  EXPECT_NE(a_minute.find("  1m"), std::string::npos);

  v.row_stamps.arm("beta", t0);
  v.row_stamps.resolve("beta stopped", t0);
  // Fatal, because the stamp's end is read from it below.
  ASSERT_TRUE(v.row_stamps.stamp);
  EXPECT_NE(screen_text(kept_panel(v, t0, kEpoch)).find("beta stopped"), std::string::npos);
  // The stamp lapses by the clock alone: nothing else changes.
  const Clock::time_point lapsed = v.row_stamps.stamp->until + 1s;
  EXPECT_EQ(screen_text(kept_panel(v, lapsed, kEpoch)).find("beta stopped"), std::string::npos);
}

// The attach loop draws an unchanged view's screen again without composing it
// while the compose clock stays the same, so wherever the clock alone moves the
// screen (the spinner, an age, the row stamp, the pane numbers) it moves too.
TEST(SidelineMemo, TheComposeClockMovesWheneverTheClockAloneMovesTheScreen) {
  lattice::set_spin_epoch(Clock::now());  // the first in the process holds
  // Read back and not assumed, since another test may have set it earlier. All moments below are
  // offsets from it, which fixes the spinner's phase.
  const Clock::time_point e = *lattice::spin_epoch();
  LayoutView l = layout_with("alpha");
  l.panes = {PaneRect{1, proto::Rect{0, 0, 28, 68}}};
  l.focused_pane = 1;
  // Ties alpha to the only pane, which also has the focus.
  l.agents[0].pane_id = 1;
  l.agents[0].badge = proto::AgentBadge::working;  // its spinner on its row and on the pane's border
  View v(30, 120, "s", l, t::tree() / "mux-view-compose-clock.json");
  v.sideline_width = 50;
  v.card_layout = false;
  v.status_row = false;
  // Set directly and not through `arm` and `resolve`, so that it ends at a known offset, apart
  // from the end of the pane numbers at 600 ms.
  v.row_stamps.stamp = RowStamp{"beta", "beta stopped", e + 1100ms, false};
  v.pane_numbers_until = e + 600ms;
  // Holds the wall clock still, so that ages move only when the test advances it, separately from
  // the steady times passed in.
  time_text::testing::FixedClock wall{time_text::Clock::time_point(std::chrono::seconds(kEpoch))};
  struct Sample {
    std::string at;
    ComposeClock clock;
    proto::Frame grid;
  };
  std::vector<Sample> samples;
  auto take = [&](std::chrono::milliseconds d, std::string label) {
    // Clock and screen are taken at the same moment, and the index returned lets the pairs below
    // name their samples.
    samples.push_back({std::move(label), v.compose_clock(e + d), v.compose_at(e + d)});
    return samples.size() - 1;
  };
  const size_t first = take(0ms, "0");
  take(100ms, "100");
  const size_t spun = take(250ms, "250");
  // 599 and 600 ms lie on either side of the end of the pane numbers, as 1099 and 1100 ms do for
  // the stamp. Such close pairs leave little else to differ.
  const size_t numbers = take(599ms, "599");
  const size_t numbered_off = take(600ms, "600");
  const size_t stamped = take(1099ms, "1099");
  const size_t unstamped = take(1100ms, "1100");
  const size_t before_age = take(1250ms, "1250");
  wall.advance(1s);  // alpha's age turns from 59s to 1m
  // The same steady offset as the sample before, so only the wall clock tells the two apart.
  const size_t after_age = take(1250ms, "1250, a second on the wall");
  take(1300ms, "1300, a second on the wall");
  // Goes through all 45 pairs of the 10 samples. The demand runs one way: equal clocks must mean
  // equal screens, while a clock that moves without a visible change is allowed.
  for (size_t i = 0; i < samples.size(); ++i)
    for (size_t j = i + 1; j < samples.size(); ++j)
      if (samples[i].clock == samples[j].clock) {
        EXPECT_TRUE(samples[i].grid == samples[j].grid) << samples[i].at << " and " << samples[j].at;
      }
  // Each pair differs on the screen by one of the clock's shows alone.
  for (const auto& [a, b] : std::vector<std::pair<size_t, size_t>>{
           {first, spun}, {numbers, numbered_off}, {stamped, unstamped}, {before_age, after_age}})
    EXPECT_FALSE(samples[a].grid == samples[b].grid) << samples[a].at << " and " << samples[b].at;
}

TEST(SidelineMemo, TheComposedScreenShowsChangesAfterTheKeptPanel) {
  View v = make_view();
  const Clock::time_point t0 = Clock::now();
  (void)v.compose_at(t0);
  // The second composition of an unchanged view, so the baseline is a screen drawn after a panel
  // was already kept.
  const proto::Frame kept = v.compose_at(t0);
  v.set_notice("kept-panel notice");
  // Changes the sideline along with the notice, so both have to appear in the next screen.
  v.selection = row_of(v, K::AgentItem, "beta");
  const proto::Frame after = v.compose_at(t0);
  EXPECT_NE(screen_text(after).find("kept-panel notice"), std::string::npos);
  // A copy of the view keeps nothing yet, so its screen is painted afresh.
  const View copy = v;
  // Compares the screen built over the kept panel with one that could not have reused it.
  EXPECT_TRUE(copy.compose_at(t0).cells == after.cells);
  EXPECT_TRUE(after.cells != kept.cells);
}

}  // namespace
}  // namespace jiv::client::sideline_memo_tests
