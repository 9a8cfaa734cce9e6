// The navigator's rows over a layout, its filters, cursor and lines, and the
// pane search line on the bottom row.

#include "mux/view/navigator.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "base/text/text.h"
#include "mux/view/view.h"
#include "mux/view/width.h"

namespace jiv::client::navigator_cases {
namespace {

namespace t = jiv::testing;
using proto::CommandVariant;
using Strings = std::vector<std::string>;

// The three optional members stay empty, so whatever a pane row shows or matches on comes from the
// id, the label and the place in the layout.
proto::PaneMeta pane(uint64_t id, std::string label) {
  return proto::PaneMeta{id, std::move(label), std::nullopt, std::nullopt, std::nullopt};
}

// Sets only the name, the workspace and the pane. Badge, tab, portal, attach id and the `exited`,
// `seen` and `resumable` flags keep their defaults, so each case adds just the field it is about.
proto::AgentRow agent(std::string name, std::optional<uint64_t> squad, std::optional<uint64_t> pane_id) {
  proto::AgentRow a;
  a.name = std::move(name);
  a.squad = squad;
  a.pane_id = pane_id;
  return a;
}

// Workspace 1 "w" (active): tab 10 "main" unnamed with pane 1 (alpha's) and
// pane 4, tab 11 "Build" named with pane 2. Workspace 2 "ops": tab 20 with pane
// 77 and no agent. Agents: alpha (pane 1, tab 10, working), beta (paneless,
// portal 2, blocked), gamma (done, seen, in tab 11), delta (in workspace 9,
// which the layout does not hold), epsilon (ops, no tab, no badge, its pane shell running).
LayoutView layout() {
  LayoutView l;
  proto::SquadMeta w, ops;
  w.id = 1;
  w.name = "w";
  proto::TabMeta main, build, logs;
  main.id = 10;
  main.name = "main";
  main.panes = {pane(1, "sh"), pane(4, "top")};
  build.id = 11;
  build.name = "Build";
  // Only this tab is marked as named, so its row reads plain `Build`, while the unnamed tabs show
  // their position first, as in `1:main` and `1:logs`.
  build.named = true;
  build.panes = {pane(2, "make")};
  w.tabs = {main, build};
  ops.id = 2;
  ops.name = "ops";
  logs.id = 20;
  logs.name = "logs";
  logs.panes = {pane(77, "tail")};
  ops.tabs = {logs};
  l.workspaces = {w, ops};
  l.active_workspace = 1;
  // Pane 4 hosts no agent and therefore has a pane row of its own, at index 2. The cursor test
  // relies on that index when the navigator opens on the focused pane.
  l.focused_pane = 4;
  auto alpha = agent("alpha", 1, 1);
  alpha.tab = 10;
  alpha.badge = proto::AgentBadge::working;
  auto beta = agent("beta", 1, std::nullopt);
  beta.portal = 2;
  // The attach id differs from the name on purpose: the attach command must carry `att-b`, and a
  // mix-up with `beta` would show.
  beta.attach_id = "att-b";
  beta.badge = proto::AgentBadge::blocked;
  auto gamma = agent("gamma", 1, 2);
  gamma.tab = 11;
  gamma.badge = proto::AgentBadge::done;
  // Together with the done badge this makes gamma count as idle. Without it the row would belong
  // to the done class, and the filter cases below would change.
  gamma.seen = true;
  auto delta = agent("delta", 9, std::nullopt);
  delta.exited = true;
  // Pane 78 is in no tab of the layout, and no badge is set. The working status expected for this
  // row can therefore come only from the running pane activity.
  auto epsilon = agent("epsilon", 2, 78);
  epsilon.pane_activity = proto::PaneActivity::running;
  l.agents = {alpha, beta, gamma, delta, epsilon};
  return l;
}

View make_view(LayoutView l = layout()) { return View(40, 120, "s", std::move(l), t::tree() / "mux-view.json"); }

proto::Command cmd(CommandVariant v, uint64_t id) { return proto::Command{v, {proto::Value(id)}}; }
ChromeHit hit(CommandVariant v, uint64_t id) { return hit::Commands{{cmd(v, id)}}; }

Strings labels(const std::vector<NavRow>& rows) {
  Strings out;
  for (const auto& r : rows) out.push_back(r.label);
  return out;
}

TEST(Navigator, RowsInLayoutOrderWithTheirKeysAndTargets) {
  const View v = make_view();
  const auto rows = nav_rows(v, 0);
  struct Want {
    std::string label, key;
    uint8_t status;
    std::optional<uint64_t> workspace, tab;
  };
  // A key is the lower-cased label followed by further words to search: the pane id, the workspace
  // name and the portal. Alpha's label ends in `·1`, and its key adds `1 w`. The two pane rows
  // show how targets are filled: `top` lies in the active workspace and carries only tab 10, while
  // `tail` lies in workspace 2 and carries both 2 and 20. Delta, whose workspace is not held,
  // comes last under its bare name.
  const std::vector<Want> want = {
      {"w", "w", kNavIdle, {}, {}},
      {"w › 1:main", "w › 1:main w", kNavIdle, {}, {}},
      // Pane 1 hosts alpha, so only pane 4 is listed as a pane.
      {"w › 1:main › top", "w › 1:main › top 4 w", kNavIdle, {}, 10},
      {"w › Build", "w › build w", kNavIdle, {}, {}},
      {"w › alpha ·1", "w › alpha ·1 1 w", kNavWorking, {}, {}},
      {"w › beta", "w › beta w portal:2", kNavBlocked, {}, {}},
      {"gamma › Build", "gamma › build 2 w", kNavIdle, {}, {}},
      {"ops", "ops", kNavIdle, {}, {}},
      {"ops › 1:logs", "ops › 1:logs ops", kNavIdle, {}, {}},
      {"ops › 1:logs › tail", "ops › 1:logs › tail 77 ops", kNavIdle, 2, 20},
      {"ops › epsilon", "ops › epsilon 78 ops", kNavWorking, 2, {}},
      {"delta", "delta", kNavIdle, {}, {}},
  };
  // This has to be an ASSERT: the loop and the checks after it index `rows` by position, up to row
  // 11, and would read past the end of a shorter list.
  ASSERT_EQ(rows.size(), want.size()) << ::testing::PrintToString(labels(rows));
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].label);
    EXPECT_EQ(rows[i].label, want[i].label);
    EXPECT_EQ(rows[i].key, want[i].key);
    EXPECT_EQ(rows[i].status, want[i].status);
    EXPECT_EQ(rows[i].workspace, want[i].workspace);
    EXPECT_EQ(rows[i].tab, want[i].tab);
  }
  // Each kind of row has its own command: a workspace row selects the squad, a tab row selects the
  // tab, and a pane row focuses the pane. An agent that has a pane is reached by focusing that
  // pane.
  EXPECT_EQ(rows[0].hit, hit(CommandVariant::SelectSquad, 1));
  EXPECT_EQ(rows[3].hit, hit(CommandVariant::SelectTab, 11));
  EXPECT_EQ(rows[9].hit, hit(CommandVariant::FocusPane, 77));
  EXPECT_EQ(rows[4].hit, hit(CommandVariant::FocusPane, 1));
  // A paneless live agent attaches under its attach id; an exited one without a resume shows why.
  const auto* attach = std::get_if<hit::Commands>(&rows[5].hit);
  ASSERT_TRUE(attach);
  ASSERT_EQ(attach->commands.size(), 1u);
  EXPECT_EQ(attach->commands[0].variant, CommandVariant::AttachAgent);
  EXPECT_EQ(attach->commands[0].fields[0], proto::Value(std::string("att-b")));
  EXPECT_EQ(rows[11].hit, ChromeHit{hit::Notice{"agent has no pane here"}});
}

// Four states lead to four outcomes. A live agent with a pane focuses it, and one without a pane
// is attached. An exited agent without a pane is resumed when it can be, and otherwise the hit is
// only a notice.
TEST(Navigator, AgentHitByRowState) {
  auto live = agent("a", 1, 3);
  auto paneless = agent("b", 1, std::nullopt);
  auto gone = agent("c", 1, std::nullopt);
  gone.exited = true;
  // Copied from `gone`, so the `resumable` flag is the only difference between the notice and the
  // resume command, which names the agent `c`.
  auto resumable = gone;
  resumable.resumable = true;
  EXPECT_EQ(agent_hit(live, 0), hit(CommandVariant::FocusPane, 3));
  const ChromeHit attach = agent_hit(paneless, 0);
  const auto* c = std::get_if<hit::Commands>(&attach);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->commands[0].fields[0], proto::Value(std::string("b"))) << "no attach id: the name";
  EXPECT_TRUE(std::holds_alternative<hit::Notice>(agent_hit(gone, 0)));
  EXPECT_EQ(agent_hit(resumable, 0),
            (ChromeHit{hit::Commands{{proto::Command{CommandVariant::ResumeAgent, {proto::Value(std::string("c"))}}}}}));
}

TEST(Navigator, FiltersByTextAndStatus) {
  const View v = make_view();
  struct Case {
    std::string filter;
    uint8_t kind;
    Strings want;
  };
  // `77` and `portal:2` appear in no label, so those cases pass only if the key is searched.
  // `BUILD` and `build` must give the same rows. The last case needs both filters to hold: several
  // labels contain an `a`, but of the two working rows only alpha does.
  const std::vector<Case> cases = {
      {"77", kNavAll, {"ops › 1:logs › tail"}},
      {"portal:2", kNavAll, {"w › beta"}},
      {"BUILD", kNavAll, {"w › Build", "gamma › Build"}},
      {"build", kNavAll, {"w › Build", "gamma › Build"}},
      {"", kNavBlocked, {"w › beta"}},
      {"", kNavWorking, {"w › alpha ·1", "ops › epsilon"}},
      // Gamma is done but seen: it counts as idle.
      {"", kNavDone, {}},
      {"gamma", kNavIdle, {"gamma › Build"}},
      {"", kNavUnmeasured, {}},
      {"", kNavEmpty, {}},
      {"zzz", kNavAll, {}},
      // A key holding the filter twice lists its row once; the last row's key is searched too.
      {"ops", kNavAll, {"ops", "ops › 1:logs", "ops › 1:logs › tail", "ops › epsilon"}},
      {"delta", kNavAll, {"delta"}},
      {"a", kNavWorking, {"w › alpha ·1"}},
  };
  // One open view serves all the cases, so changing the filter or the status class must take
  // effect without opening the navigator again.
  View open = make_view();
  open_navigator(open);
  for (const auto& c : cases) {
    NavState s;
    s.filter = c.filter;
    s.kind = c.kind;
    EXPECT_EQ(labels(nav_filtered(nav_rows(v, 0), s)), c.want) << c.filter << " " << int(c.kind);
    // The open navigator filters its kept rows the same way.
    open.overlays.nav->filter = c.filter;
    open.overlays.nav->kind = c.kind;
    EXPECT_EQ(labels(nav_filtered(open)), c.want) << c.filter << " " << int(c.kind);
    EXPECT_EQ(nav_empty(open), c.want.empty()) << c.filter;
  }
}

TEST(Navigator, KeptRowsFollowANewLayout) {
  View v = make_view();
  open_navigator(v);
  v.overlays.nav->filter = "zeta";
  // Filtering here, before the layout changes, makes the navigator use rows of the old layout. If
  // those were kept past `set_layout`, the last check would not find zeta.
  EXPECT_TRUE(nav_empty(v));
  auto l = layout();
  auto zeta = agent("zeta", 2, std::nullopt);
  l.agents.push_back(zeta);
  v.set_layout(l);
  EXPECT_EQ(labels(nav_filtered(v)), Strings{"ops › zeta"});
}

TEST(Navigator, OpensOnTheFocusedPaneAndKeepsTheCursorInTheList) {
  View v = make_view();
  open_navigator(v);
  ASSERT_TRUE(v.overlays.nav);
  EXPECT_EQ(v.overlays.nav->cursor, 2u) << "pane 4's row";
  EXPECT_EQ(v.overlays.open, Overlay::Navigator);
  v.overlays.nav->filter = "ops";
  // Four rows match `ops`, so 7 is past the end. Even a move of 0 pulls the cursor back to index
  // 3, and the larger steps after it stop at 3 and at 0 instead of wrapping round.
  v.overlays.nav->cursor = 7;
  nav_move_cursor(v, 0);
  EXPECT_EQ(v.overlays.nav->cursor, 3u) << "clamped to the last of four rows";
  nav_move_cursor(v, 5);
  EXPECT_EQ(v.overlays.nav->cursor, 3u);
  nav_move_cursor(v, -10);
  EXPECT_EQ(v.overlays.nav->cursor, 0u);
  v.overlays.nav->filter = "zzz";
  v.overlays.nav->cursor = 2;
  nav_move_cursor(v, 1);
  EXPECT_EQ(v.overlays.nav->cursor, 2u) << "an empty list leaves it";
  EXPECT_TRUE(nav_empty(v));
  // Without a focused pane row the cursor starts on the first row.
  auto l = layout();
  // No tab holds pane 99, so there is no row to open on.
  l.focused_pane = 99;
  View other = make_view(l);
  open_navigator(other);
  EXPECT_EQ(other.overlays.nav->cursor, 0u);
}

TEST(Navigator, LinesShowTheFilterTheCursorAndAHint) {
  const View v = make_view();
  NavState s;
  s.filter = "77";
  auto lines = nav_overlay_lines(nav_filtered(nav_rows(v, 0), s), s);
  // The first line shows the filter and the status class, and the rows follow from index 1. Short
  // lines are padded to 54 columns.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], chrome::pad_to(" find › 77   [all]", 54));
  // The label does not contain `77`, so the key word that matched is added after a dot as the
  // hint.
  EXPECT_EQ(lines[1], chrome::pad_to(" ▸ ○ ops › 1:logs › tail ·77", 54));
  // A word the label shows already is no hint; "ops" is in the label.
  s.filter = "op";
  lines = nav_overlay_lines(nav_filtered(nav_rows(v, 0), s), s);
  EXPECT_EQ(lines[1], chrome::pad_to(" ▸ ○ w › 1:main › top", 54));
  EXPECT_EQ(lines[2], chrome::pad_to("   ○ ops", 54));
  s.filter = "portal";
  s.cursor = 5;
  lines = nav_overlay_lines(nav_filtered(nav_rows(v, 0), s), s);
  // The hint is the whole key word `portal:2`, although only `portal` was typed.
  EXPECT_EQ(lines[1], chrome::pad_to("   ▲ w › beta ·portal:2", 54)) << "the cursor is past the one row";
  s = NavState{};
  s.kind = kNavUnmeasured;
  lines = nav_overlay_lines(nav_filtered(nav_rows(v, 0), s), s);
  EXPECT_EQ(lines, (Strings{chrome::pad_to(" find ›    [unmeasured]", 54), chrome::pad_to("   no matches", 54)}));
  // A long label is not shortened.
  auto l = layout();
  // Five columns of marks and 70 of name make 75, well over the 54 that short lines are padded to,
  // so the expected line has neither padding nor an ellipsis.
  l.workspaces[0].name = std::string(70, 'x');
  const View wide = make_view(l);
  lines = nav_overlay_lines(nav_rows(wide, 0), NavState{});
  EXPECT_EQ(lines[1], " ▸ ○ " + std::string(70, 'x'));
}

std::string row_text(const proto::Frame& f, uint16_t r) {
  std::string out;
  for (uint16_t c = 0; c < f.cols; ++c) text::append_utf8(out, f.cells[size_t(r) * f.cols + c].c);
  return out;
}

TEST(Navigator, PaintedOverThePanesWithTitleAndFooter) {
  View v = make_view();
  open_navigator(v);
  v.overlays.nav->filter = "ops";
  const auto f = v.compose_at(Instant{});
  std::string all;
  // The line break after each row keeps a searched text from matching across the end of one row
  // and the start of the next.
  for (uint16_t r = 0; r < f.rows; ++r) all += row_text(f, r) + "\n";
  EXPECT_NE(all.find("navigator"), std::string::npos) << all;
  EXPECT_NE(all.find("type to filter · esc close"), std::string::npos) << all;
  EXPECT_NE(all.find("find › ops   [all]"), std::string::npos) << all;
  EXPECT_NE(all.find("▸ ○ ops"), std::string::npos) << all;
}

TEST(Navigator, ALongListShowsTheCursorsRow) {
  LayoutView l;
  // Workspaces without tabs or agents give one row each, so the cursor index 249 stands on
  // `ws250`, the names being counted from 1.
  for (uint64_t i = 1; i <= 300; ++i) {
    proto::SquadMeta w;
    w.id = i;
    w.name = "ws" + std::to_string(i);
    l.workspaces.push_back(w);
  }
  l.active_workspace = 1;
  View v = make_view(l);
  open_navigator(v);
  v.overlays.nav->cursor = 249;
  const auto f = v.compose_at(Instant{});
  std::string all;
  for (uint16_t r = 0; r < f.rows; ++r) all += row_text(f, r) + "\n";
  EXPECT_NE(all.find("▸ ○ ws250 "), std::string::npos) << all;
  // The space after the number matters: without it `ws1` would also match `ws10` or `ws199`.
  EXPECT_EQ(all.find("○ ws1 "), std::string::npos) << "the top of the list is scrolled away";
}

TEST(SearchLine, ShowsTheQueryAndTheMatches) {
  struct Case {
    SearchField s;
    std::string want;
  };
  // The three states of the field: still being typed, with a trailing `_`; sent with 7 matches,
  // the second being current; and sent with none.
  const std::vector<Case> cases = {
      {{1, "err", false, 0, 0, {}}, " /err_"},
      {{1, "err", true, 7, 2, {}}, " [2/7] /err"},
      {{1, "err", true, 0, 0, {}}, " /err - no matches"},
  };
  for (const auto& c : cases) {
    proto::Frame f{3, 24, std::vector<proto::Cell>(72), 0, 0, false, 0};
    // Every cell starts with a mark, a flag and a colour that the search line does not use, so any
    // cell it fails to reset shows up in the checks below.
    for (auto& cell : f.cells) cell.c = U'#', cell.flags = proto::cell_flags::italic, cell.fg.kind = proto::Color::Kind::Indexed;
    draw_search_line(f, c.s);
    EXPECT_EQ(row_text(f, 2), chrome::pad_to(c.want, 24)) << c.want;
    EXPECT_EQ(row_text(f, 1), std::string(24, '#')) << "only the bottom row";
    for (uint16_t col = 0; col < 24; ++col) {
      // The bottom row starts at cell 48, that is 2 rows of 24. The expected texts are plain
      // ASCII, so `size()` equals their width in columns: bold up to there, and no flags on the
      // padding.
      const auto& cell = f.cells[48 + col];
      EXPECT_EQ(cell.flags, col < c.want.size() ? proto::cell_flags::bold : 0) << col;
      EXPECT_EQ(cell.fg.kind, proto::Color::Kind::Default);
    }
  }
  // The server's counts land only on the open, sent field of their pane.
  View v = make_view();
  v.overlays.search = SearchField{1, "err", false, 0, 0, {}};
  on_search_result(v, 1, 5, 1);
  EXPECT_EQ(v.overlays.search->total, 0u) << "not sent yet";
  v.overlays.search->committed = true;
  on_search_result(v, 2, 5, 1);
  EXPECT_EQ(v.overlays.search->total, 0u) << "another pane";
  on_search_result(v, 1, 5, 3);
  EXPECT_EQ(v.overlays.search->total, 5u);
  EXPECT_EQ(v.overlays.search->current, 3u);
  // A query longer than the row stops at its end.
  proto::Frame narrow{1, 5, std::vector<proto::Cell>(5), 0, 0, false, 0};
  draw_search_line(narrow, SearchField{1, "abcdefgh", false, 0, 0, {}});
  // The leading space and the slash take two of the five columns, which leaves three for the
  // query. The trailing `_` is cut off as well.
  EXPECT_EQ(row_text(narrow, 0), " /abc");
}

}  // namespace
}  // namespace jiv::client::navigator_cases
