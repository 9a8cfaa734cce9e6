/*
 * Checks the built context menus by their labels, actions, key hints and targets. The entries
 * helper flattens a menu into its selectable labels in target order and, on the way, checks that
 * labels, targets and actions are equal in number, so each test that goes through it or labels
 * also tests that pairing. Sample rows and layouts come from the shared menu fixture, and tests
 * change copies of them to reach other branches. Two tests use a whole view: one opens menus
 * through it, the other relabels an open one.
 */
#include "mux/input/row_menu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "mux/input/testing/menu_fixture.h"
#include "mux/view/view_menus.h"

namespace jiv::client::row_menu {
namespace {

using client::testing::alpha;
using client::testing::beta;
using popup::PopupRow;

// The labels of a menu's selectable targets, in target order (a grid row gives
// one per cell), each beside its action kind.
std::vector<std::pair<std::string, MenuKind>> entries(const RowMenu& m) {
  std::vector<std::string> labels;
  for (const auto& r : m.popup.rows) {
    if (const auto* it = std::get_if<popup::Item>(&r)) {
      // A disabled item cannot be selected and has no action, so counting it would put later
      // labels beside the wrong action.
      if (it->enabled) labels.push_back(it->label);
    } else if (const auto* c = std::get_if<popup::Choice>(&r)) labels.push_back(c->text);
    else if (const auto* g = std::get_if<popup::Grid>(&r))
      for (const auto& cell : g->cells) labels.push_back(cell.label);
  }
  EXPECT_EQ(labels.size(), m.actions.size());
  // Compares the popup's own count of targets as well, since that is the numbering a selection
  // uses; the labels above are counted by this helper.
  EXPECT_EQ(m.popup.targets().size(), m.actions.size());
  std::vector<std::pair<std::string, MenuKind>> out;
  // Bounded by both lengths, because a failed count check above does not stop the test and the
  // shorter list must not be overrun.
  for (size_t i = 0; i < labels.size() && i < m.actions.size(); ++i) out.emplace_back(labels[i], m.actions[i].kind);
  return out;
}

std::vector<std::string> labels(const RowMenu& m) {
  std::vector<std::string> out;
  for (const auto& [l, k] : entries(m)) out.push_back(l);
  return out;
}

// Any position will do; it is named so that one test can check that the anchor comes back
// unchanged.
const At at{3, 4};

TEST(AgentMenu, EntriesByRowKindTable) {
  using L = std::vector<std::string>;
  // Works on a fresh copy of alpha, so a case differs from the plain pane row only by the change
  // it names.
  auto with = [](auto change) {
    proto::AgentRow r = alpha();
    change(r);
    return r;
  };
  struct Case {
    const char* name;
    proto::AgentRow row;
    L want;
  };
  const std::vector<Case> cases = {
      {"pane row", alpha(),
       L{"Focus", "Open in portal...", "Peek", "Mail", "▭ New Tab", "Detach pane", "Move Left", "Move Right", "Move Up",
         "Move Down", "Stop", "Remove", "Diff", "Rename"}},
      {"pane row in a portal", with([](auto& r) { r.portal = 3; }),
       L{"Focus", "Open in portal...", "Peek", "Mail", "▭ New Tab", "Detach pane", "Move Left", "Move Right", "Move Up",
         "Move Down", "Close portal", "Stop", "Remove", "Diff", "Rename"}},
      {"exited row with a pane", with([](auto& r) { r.exited = true; }), L{"Remove", "Peek", "Resume", "Diff", "Rename"}},
      {"paneless without attach id",
       with([](auto& r) {
         // Both ids must go: with the attach id left in place, the row would get the menu of an
         // attachable agent, with Open Here and the split grid.
         r.pane_id.reset(), r.attach_id.reset();
         r.no_pane_reason = proto::AgentNoPaneReason::missing_harness;
       }),
       L{"Peek", "Mail", "Open in portal...", "Stop", "Remove", "Diff", "Rename"}},
      {"live paneless reattaches",
       with([](auto& r) {
         // Same row as the case before except for the reason, so the Reattach entry can come from
         // nothing else.
         r.pane_id.reset(), r.attach_id.reset();
         r.no_pane_reason = proto::AgentNoPaneReason::live_paneless;
       }),
       L{"Peek", "Mail", "Open in portal...", "Reattach", "Stop", "Remove", "Diff", "Rename"}},
      {"attachable paneless", beta(),
       L{"Open Here", "▭ New Tab", "Open in portal...", "split opens: pane", "shift+←", "shift+→", "shift+↑", "shift+↓",
         "Peek", "Mail", "Stop", "Remove", "Diff", "Rename"}},
      {"dnd with a held conversation", with([](auto& r) { r.dnd = r.held_conversation = true; }),
       L{"Focus", "Open in portal...", "Peek", "Mail", "▭ New Tab", "Detach pane", "Move Left", "Move Right", "Move Up",
         "Move Down", "Stop", "Remove", "Diff", "Remove hold", "Rename"}},
      {"dnd external", with([](auto& r) { r.dnd = r.external = true, r.exited = true; }),
       L{"Remove", "Peek", "Resume", "Diff", "Remove DND"}},
  };
  // The split target is passed as false, which is why the attachable row expects "split opens:
  // pane".
  for (const auto& c : cases) EXPECT_EQ(labels(build_row_menu_with(c.row, at, false)), c.want) << c.name;
}

TEST(AgentMenu, TargetsAddressActionsAndCarryHints) {
  const RowMenu m = build_row_menu_with(beta(), at, false);
  // Stops the test on a short menu, since the checks below index up to action 7.
  ASSERT_GE(m.actions.size(), 8u);
  EXPECT_EQ(m.actions[3].kind, MenuKind::ToggleSplitOpens);
  const std::vector<uint8_t> dirs = {0, 1, 2, 3};
  // Open Here, New Tab, Open in portal and the split toggle are targets 0 to 3, so the grid's
  // left, right, up and down are 4 to 7.
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(m.actions[4 + i], (MenuAction{MenuKind::OpenSplit, dirs[i], 0}));
  // The agent beta has an attach id but no pane, and the target must keep that absence and not
  // turn it into a number.
  EXPECT_EQ(std::get<MenuTarget::Agent>(m.target.v).ident, (AgentIdent{std::nullopt, "beta", "att-b"}));
  EXPECT_EQ(std::get<popup::PopupAnchor::At>(m.popup.anchor.v), at);
  // Stop carries its key; Focus has none.
  const RowMenu a = build_row_menu_with(alpha(), at, false);
  // Keyed by label, which works because no two items in this menu share one.
  std::map<std::string, std::string> hints;
  for (const auto& r : a.popup.rows)
    if (const auto* it = std::get_if<popup::Item>(&r)) hints[it->label] = it->hint;
  EXPECT_EQ(hints["Stop"], "s");
  EXPECT_EQ(hints["Diff"], "d");
  EXPECT_EQ(hints["Focus"], "");
}

// Every agent row's menu ends its actions with one Diff target, selectable and keyed.
TEST(AgentMenu, DiffIsATargetOnEveryRow) {
  proto::AgentRow exited = alpha(), external = alpha();
  exited.exited = true;
  // Marked both external and exited, so this row loses its Rename entry and takes the exited
  // branch at once.
  external.external = external.exited = true;
  for (const auto& row : {alpha(), beta(), exited, external}) {
    const RowMenu m = build_row_menu_with(row, at, false);
    size_t shown = 0;
    for (const auto& r : m.popup.rows)
      if (const auto* it = std::get_if<popup::Item>(&r); it && it->label == "Diff") {
        ++shown;
        EXPECT_TRUE(it->enabled) << row.name;
        EXPECT_EQ(it->hint, "d") << row.name;
      }
    EXPECT_EQ(shown, 1u) << row.name;
    // Counted apart from the rows, because a Diff action could also sit behind an entry with
    // another label, which the loop above would miss.
    EXPECT_EQ(std::count_if(m.actions.begin(), m.actions.end(), [](const MenuAction& a) { return a.kind == MenuKind::Diff; }),
              1)
        << row.name;
    EXPECT_EQ(m.popup.targets().size(), m.actions.size()) << row.name;
  }
}

// The view opens a row's menu with these builders and appends "Move to workspace".
TEST(AgentMenu, OpenedByTheViewMovesToAnotherWorkspaceOnly) {
  auto opened = [](size_t workspaces, const std::string& name) {
    client::testing::MenuFixture f;
    // A copy of the layout, so the added workspace has no effect until set_layout hands it back.
    auto l = f.view.layout();
    if (workspaces == 2) l.workspaces.push_back(proto::SquadMeta{2, "other", "/o", {}, 0, 0});
    f.view.set_layout(l);
    const auto rows = f.view.display_rows();
    // A menu is opened by its index among the displayed rows, headers included, so the agent's row
    // has to be searched for by kind and name.
    for (size_t i = 0; i < rows.size(); ++i)
      if (rows[i].kind == DisplayRow::Kind::AgentItem && rows[i].agent->name == name) {
        EXPECT_TRUE(open_row_menu(f.view, i, at, builders()));
        break;
      }
    EXPECT_TRUE(f.view.overlays.row_menu) << name;
    // Focus stands for no menu at all. None of the checks below expects it, so a menu that failed
    // to open fails there as well.
    return f.view.overlays.row_menu ? f.view.overlays.row_menu->actions.back().kind : MenuKind::Focus;
  };
  EXPECT_EQ(opened(1, "alpha"), MenuKind::RenameAgent);
  // With a second workspace the move entry comes last, after Rename. With one there is nowhere to
  // move to, and beta, which has no pane, is not offered it even with two.
  EXPECT_EQ(opened(2, "alpha"), MenuKind::MoveToWorkspace);
  EXPECT_EQ(opened(2, "beta"), MenuKind::RenameAgent);
}

TEST(TabMenu, HeaderAndGrids) {
  auto l = client::testing::menu_layout();
  const RowMenu viewed = build_tab_menu(0, l.workspaces[0].tabs[0], at, true);
  // The index 0 is shown as 1, and a tab with a single pane has neither the glyph nor the count.
  EXPECT_EQ(std::get<popup::Header>(viewed.popup.rows[0]).text, "1:main");
  EXPECT_EQ(labels(viewed), (std::vector<std::string>{"New tab", "Rename", "Move left", "Move right", "Move to…",
                                                      "Split Left", "Split Right", "Split Up", "Split Down", "Close"}));
  proto::TabMeta three = l.workspaces[0].tabs[1];
  // The second tab starts with two panes, so this one makes the three that its header shows.
  three.panes.push_back(proto::PaneMeta{4, "sh", std::nullopt, std::nullopt, std::nullopt});
  const RowMenu other = build_tab_menu(1, three, at, false);
  EXPECT_EQ(std::get<popup::Header>(other.popup.rows[0]).text, "▤ 2:build·3");
  // The five entries from New tab to Move to… take targets 0 to 4, so Join Left is 5 and Join
  // Down, with direction 3, is 8.
  EXPECT_EQ(other.actions[5], (MenuAction{MenuKind::JoinTab, 0, 0}));
  EXPECT_EQ(other.actions[8], (MenuAction{MenuKind::JoinTab, 3, 0}));
  EXPECT_EQ(other.actions[2], (MenuAction{MenuKind::MoveTab, MenuAction::kNoDir, -1}));
  EXPECT_EQ(std::get<MenuTarget::Tab>(other.target.v).id, 11u);
}

TEST(SectionMenu, WorkspaceAndDeadRows) {
  const view_store::SectionKey group{view_store::SectionKey::Kind::Group, "lead"};
  const RowMenu dead = build_section_menu(group, "lead", std::nullopt, 2, at);
  // Header, separator and the one entry; a section with no workspace gets no rename, move or
  // remove entries.
  EXPECT_EQ(dead.popup.rows.size(), 3u);
  EXPECT_EQ(labels(dead), std::vector<std::string>{"Clear dead (2)"});
  // A dead count of zero leaves out the clear entry, and the workspace id brings in the four
  // others.
  const RowMenu ws = build_section_menu({view_store::SectionKey::Kind::Squad, "/work/proj"}, "w", 1, 0, at);
  EXPECT_EQ(labels(ws), (std::vector<std::string>{"Rename", "Move up", "Move down", "Remove workspace"}));
  EXPECT_EQ(ws.actions[1], (MenuAction{MenuKind::MoveWorkspace, MenuAction::kNoDir, -1}));
  EXPECT_EQ(std::get<MenuTarget::Section>(ws.target.v).workspace, std::optional<uint64_t>(1));
}

TEST(AgentMenu, RelabelFollowsTheSplitTarget) {
  client::testing::MenuFixture f;
  f.view.overlays.row_menu = build_row_menu_with(beta(), at, false);
  // Set after the menu was built with the pane label, so the old text is still in place when the
  // relabelling runs.
  f.view.split_opens = mux_config::SplitOpens::Portal;
  relabel_split_toggle(f.view);
  // The toggle is still target 3, and going through labels checks again that the rows and actions
  // match in number.
  EXPECT_EQ(labels(*f.view.overlays.row_menu)[3], "split opens: portal");
}

}  // namespace
}  // namespace jiv::client::row_menu
