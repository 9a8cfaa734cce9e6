// The view's row menus and small modals: which row gets which menu, the mouse
// tests of the open menu, what each opening closes, and how the menu and the
// modals are laid out and painted into the composed screen.

#include "mux/view/view_modals.h"

#include "mux/view/peek.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "base/text/text.h"
#include "mux/view/view.h"
#include "mux/view/view_menus.h"
#include "mux/view/width.h"

namespace jiv::client {
namespace {

namespace t = jiv::testing;
using K = DisplayRow::Kind;
using popup::PopupAnchor;

// The fields left alone keep their defaults, so a row is neither exited nor external and has no
// pane until the caller sets one. `squad` is not checked against any workspace; drift uses that to
// point at one that does not exist.
proto::AgentRow named_row(std::string name, std::optional<uint64_t> squad) {
  proto::AgentRow a;
  a.name = std::move(name);
  a.squad = squad;
  return a;
}

// Workspaces 1 "main" (tab 10 with panes 1-3) and 2 "side"; alpha in pane 1 of
// main, beta paneless in main, gamma exited in main, ext an external row, and
// drift exited in no known workspace.
LayoutView layout(bool two_workspaces = true) {
  LayoutView l;
  proto::SquadMeta main;
  main.id = 1;
  main.name = "main";
  proto::TabMeta build;
  build.id = 10;
  build.name = "build";
  // Three panes in the tab, though `l.panes` below places pane 1 alone on screen. The close-tab
  // prompt counts these entries, which is where its "3 panes" comes from.
  for (uint64_t p = 1; p <= 3; ++p) build.panes.push_back(proto::PaneMeta{p, "sh", std::nullopt, std::nullopt, std::nullopt});
  main.tabs = {build};
  l.workspaces = {main};
  if (two_workspaces) {
    proto::SquadMeta side;
    side.id = 2;
    side.name = "side";
    l.workspaces.push_back(side);
  }
  proto::AgentRow alpha = named_row("alpha", 1);
  alpha.pane_id = 1;
  alpha.tab = 10;
  // Alpha has a pane, a session id and an attach id, so a lookup by each of them can be told
  // apart. Beta has an attach id without a pane, and gamma has nothing but its name.
  alpha.harness_session_id = "hs-a";
  alpha.attach_id = "att-a";
  proto::AgentRow beta = named_row("beta", 1);
  beta.attach_id = "att-b";
  proto::AgentRow gamma = named_row("gamma", 1);
  gamma.exited = true;
  proto::AgentRow ext = named_row("ext", 1);
  ext.external = true;
  ext.attach_id = "att-x";
  // Workspace 9 is not in the layout, so this row falls into the elsewhere section. It must stay
  // the last agent: one test brings it back to life through `l.agents.back()`.
  proto::AgentRow drift = named_row("drift", 9);
  drift.exited = true;
  l.agents = {alpha, beta, gamma, ext, drift};
  l.panes = {PaneRect{1, proto::Rect{0, 0, 20, 60}}};
  l.active_workspace = 1;
  l.focused_pane = 1;
  // These fit the default view of `make_view`: 40 rows less the tab bar and the status row give
  // 38, and 120 columns less the default sideline of 28 give 92.
  l.area_rows = 38;
  l.area_cols = 92;
  return l;
}

// The preferences path lies in the test's own tree and nothing here writes to it, so the widths
// and the density start at their defaults. The rows and columns count the whole terminal, not the
// pane area.
View make_view(LayoutView l = layout(), uint16_t rows = 40, uint16_t cols = 120) {
  View v(rows, cols, "s", std::move(l), t::tree() / "view" / "mux-view.json");
  return v;
}

// Finds the index by walking the same list that the opening functions index into. `name` is
// compared on agent rows and `ws` on workspace headers; for other kinds both are ignored and the
// first row of that kind is returned.
std::optional<size_t> row_of(const View& v, K kind, std::string_view name = {}, uint64_t ws = 0) {
  const auto rows = v.display_rows();
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].kind != kind) continue;
    if (kind == K::AgentItem && rows[i].agent->name != name) continue;
    if (kind == K::WorkspaceHeader && rows[i].workspace != ws) continue;
    return i;
  }
  return std::nullopt;
}

// Stand-in builders that record what the view asked for and build a small menu.
struct Recorder {
  // The builders capture `this`, so a recorder must stay in place and outlive the builders it
  // hands out. The calls are kept in order across several openings, which lets one comparison
  // check a whole sequence.
  std::vector<std::string> calls;
  MenuBuilders builders() {
    MenuBuilders b;
    // The single action belongs to the single item; the header and the separator are not targets
    // and get none. The view appends its own entry after this, so the two lists have to start in
    // step.
    b.agent = [this](const proto::AgentRow& a, PopupAnchor::At at, bool portal) {
      calls.push_back(a.name + (portal ? " portal" : " pane"));
      RowMenu m{MenuTarget{MenuTarget::Agent{AgentIdent{a.pane_id, a.name, a.attach_id}}},
                popup::Popup({popup::Header{a.name}, popup::Separator{}, popup::Item{true, "→", "Focus", ""}},
                             PopupAnchor{at}),
                {MenuAction{MenuKind::Focus}}};
      return m;
    };
    b.section = [this](const view_store::SectionKey& key, const std::string& title, std::optional<uint64_t> ws,
                       size_t dead, PopupAnchor::At at) {
      // Four parts joined by bars: the key's wire form, the title, the workspace id or "-" for
      // none, and the count of dead rows. The header of main gives "squad:main|main|1|1", the last
      // 1 being gamma.
      calls.push_back(key.wire() + "|" + title + "|" + (ws ? std::to_string(*ws) : "-") + "|" + std::to_string(dead));
      RowMenu m{MenuTarget{MenuTarget::Section{ws, key, title}},
                popup::Popup({popup::Header{"▤ " + title + " · 3"}, popup::Separator{},
                              popup::Item{true, "✕", "Clear dead", ""}},
                             PopupAnchor{at}),
                {MenuAction{MenuKind::ClearDead}}};
      return m;
    };
    return b;
  }
};

// Headers and separators are skipped, so the last label is the last thing that can be chosen,
// whatever separator was put before it.
std::vector<std::string> labels(const RowMenu& m) {
  std::vector<std::string> out;
  for (const auto& r : m.popup.rows)
    if (const auto* it = std::get_if<popup::Item>(&r)) out.push_back(it->label);
  return out;
}

TEST(RowMenuOpen, AgentRowsGetTheirMenuAndMoveToWorkspaceWhereTheyCanMove) {
  struct Case {
    std::string name;
    bool two_workspaces;
    bool moves;
  };
  const Case cases[] = {
      {"alpha", true, true},
      {"alpha", false, false},  // one workspace: nowhere to move to
      {"beta", true, false},    // no pane to move
  };
  for (const Case& c : cases) {
    View v = make_view(layout(c.two_workspaces));
    Recorder rec;
    const auto row = row_of(v, K::AgentItem, c.name);
    ASSERT_TRUE(row);
    ASSERT_TRUE(open_row_menu(v, *row, {5, 30}, rec.builders()));
    EXPECT_EQ(rec.calls, std::vector<std::string>{c.name + " pane"});
    const RowMenu& m = *v.overlays.row_menu;
    const auto ls = labels(m);
    // The builder's menu ends in "Focus", so the last label tells whether the view added its own
    // entry. Alpha gets it with two workspaces and loses it with one; beta has no pane and goes
    // without it even with two.
    EXPECT_EQ(ls.back() == "Move to workspace", c.moves) << c.name;
    // Every target keeps its action: the appended entry's is the last.
    ASSERT_EQ(m.actions.size(), m.popup.targets().size());
    EXPECT_EQ(m.actions.back().kind == MenuKind::MoveToWorkspace, c.moves);
  }
  View v = make_view();
  // The view's split setting reaches the builder as its `portal` argument. The same row that was
  // recorded as "alpha pane" is now recorded as "alpha portal".
  v.split_opens = mux_config::SplitOpens::Portal;
  Recorder rec;
  ASSERT_TRUE(open_row_menu(v, *row_of(v, K::AgentItem, "alpha"), {5, 30}, rec.builders()));
  EXPECT_EQ(rec.calls, std::vector<std::string>{"alpha portal"});
}

TEST(RowMenuOpen, WorkspaceAndSectionRows) {
  View v = make_view();
  Recorder rec;
  // Text left over from an earlier menu. Opening a menu has to clear it, or the new menu would
  // start with keys typed for the old one.
  v.overlays.row_menu_text = "typed";
  ASSERT_TRUE(open_row_menu(v, *row_of(v, K::WorkspaceHeader, {}, 1), {2, 3}, rec.builders()));
  EXPECT_TRUE(v.overlays.row_menu_text.empty());
  // The elsewhere section holds drift, which exited.
  const auto rows = v.display_rows();
  // The size of the list stands for "not found", which the assertion after the loop checks before
  // the index is used. The loop has no break, so with several section headers the last one wins.
  size_t section = rows.size();
  for (size_t i = 0; i < rows.size(); ++i)
    if (rows[i].kind == K::SectionHeader) section = i;
  ASSERT_LT(section, rows.size());
  ASSERT_TRUE(open_row_menu(v, section, {2, 3}, rec.builders()));
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"squad:main|main|1|1", "elsewhere|~ elsewhere|-|1"}));

  // Without dead rows the section opens nothing and says why; the open menu stays.
  LayoutView l = layout();
  // With drift alive again the elsewhere section is still listed but has nothing to clear, which
  // is the case in which its menu is refused.
  l.agents.back().exited = false;
  View w = make_view(l);
  // Alpha's menu is opened first so that the refusal below has something it could wrongly close.
  // Its name is read back from the menu's target at the end.
  ASSERT_TRUE(open_row_menu(w, *row_of(w, K::AgentItem, "alpha"), {2, 3}, rec.builders()));
  const auto wrows = w.display_rows();
  for (size_t i = 0; i < wrows.size(); ++i)
    if (wrows[i].kind == K::SectionHeader) {
      EXPECT_FALSE(open_row_menu(w, i, {2, 3}, rec.builders()));
    }
  EXPECT_EQ(w.notice(), "no dead rows in ~ elsewhere");
  EXPECT_EQ(std::get<MenuTarget::Agent>(w.overlays.row_menu->target.v).ident.name, "alpha");

  // Past the end and on the new-workspace row nothing opens.
  View x = make_view();
  // An index past the end is refused instead of being read. A row list can shrink between a click
  // and its handling, so callers may pass an old index.
  EXPECT_FALSE(open_row_menu(x, 999, {0, 0}, rec.builders()));
  EXPECT_FALSE(open_row_menu(x, *row_of(x, K::NewWorkspace), {0, 0}, rec.builders()));
  EXPECT_FALSE(x.overlays.row_menu);
}

TEST(RowMenuOpen, PaneMenuOpensInsideTheFrameOnly) {
  View v = make_view();
  // Without the sideline the pane area starts at screen column 0, so the columns below are also
  // the pane's own columns.
  v.sideline_shown = false;
  Recorder rec;
  // Pane 1 is framed (20 × 60 at row 1, column 0): row 1 and column 0 are its frame.
  EXPECT_FALSE(open_pane_menu(v, {1, 10}, rec.builders()));
  EXPECT_FALSE(open_pane_menu(v, {5, 0}, rec.builders()));
  EXPECT_FALSE(open_pane_menu(v, {0, 10}, rec.builders()));
  // Column 70 is right of the pane, which is 60 columns wide. Row 0 in the case before it is the
  // tab bar.
  EXPECT_FALSE(open_pane_menu(v, {5, 70}, rec.builders()));
  EXPECT_TRUE(rec.calls.empty());
  // Row 2, column 1 is the first cell inside the frame. The pane is mapped to the agent that runs
  // in it, so the builder is asked for alpha's menu.
  EXPECT_TRUE(open_pane_menu(v, {2, 1}, rec.builders()));
  EXPECT_EQ(rec.calls, std::vector<std::string>{"alpha pane"});
}

TEST(RowMenuHits, TargetsUnderThePointerAndTheMenusRectangle) {
  View v = make_view();
  Recorder rec;
  // With no menu open both tests answer no for any cell, so mouse code can ask without looking for
  // a menu first.
  EXPECT_FALSE(row_menu_hit(v, 5, 30));
  EXPECT_FALSE(row_menu_block_contains(v, 5, 30));
  ASSERT_TRUE(open_row_menu(v, *row_of(v, K::AgentItem, "alpha"), {5, 30}, rec.builders()));
  // The compact box opens at (5, 30): border, header, separator, Focus, separator, Move to workspace, border.
  EXPECT_EQ(row_menu_hit(v, 8, 33), 0u);
  // Counting down from the anchor, Focus is on row 8 and the added entry on row 10. The hit is an
  // index among the targets, not among the lines, so row 10 gives 1.
  EXPECT_EQ(row_menu_hit(v, 10, 33), 1u);
  EXPECT_FALSE(row_menu_hit(v, 6, 33));  // the header
  EXPECT_FALSE(row_menu_hit(v, 5, 33));  // the border
  EXPECT_TRUE(row_menu_block_contains(v, 5, 30));
  EXPECT_FALSE(row_menu_block_contains(v, 5, 29));
  // The box has seven lines, from row 5 to row 11, so row 12 is the first one below it. The
  // borders count as part of the rectangle although they hit no target.
  EXPECT_FALSE(row_menu_block_contains(v, 12, 30));
}

TEST(SectionDeadRows, ByKeyByIdAndElsewhere) {
  View v = make_view();
  using SK = view_store::SectionKey;
  auto names = [](const std::vector<const proto::AgentRow*>& rows) {
    std::vector<std::string> out;
    for (const auto* a : rows) out.push_back(a->name);
    return out;
  };
  // With the flag false the key's text picks the workspace by name. Gamma is the one exited row in
  // main; alpha, beta and ext are still live and are left out.
  EXPECT_EQ(names(section_dead_rows(v, SK{SK::Kind::Squad, "main"}, false, 0)), std::vector<std::string>{"gamma"});
  // With the flag true the id decides and the key's text is not consulted: "ignored" names no
  // workspace, yet id 1 still finds gamma.
  EXPECT_EQ(names(section_dead_rows(v, SK{SK::Kind::Squad, "ignored"}, true, 1)), std::vector<std::string>{"gamma"});
  EXPECT_TRUE(section_dead_rows(v, SK{SK::Kind::Squad, "nowhere"}, false, 0).empty());
  // Elsewhere takes the exited rows whose workspace is not in the layout. Drift, in workspace 9,
  // is such a row, while gamma belongs to main and is not.
  EXPECT_EQ(names(section_dead_rows(v, SK{SK::Kind::Elsewhere, ""}, false, 0)), std::vector<std::string>{"drift"});
  EXPECT_TRUE(section_dead_rows(v, SK{SK::Kind::Group, "x"}, false, 0).empty());
}

// ---- modals

// Every slot an opening may close, set.
void open_everything(View& v) {
  // The slots are filled directly, not through their openers, because those would close each other
  // on the way. The peek is the exception and is opened before the two picks below it are set.
  v.selection = 2;
  v.overlays.open = Overlay::Yard;
  v.overlays.create_input = "new";
  v.overlays.name_modal = NameModal{RenameTarget{RenameTarget::Tab{10}}, "x"};
  v.overlays.confirm = confirm::ConfirmAction{confirm::ReapAgents{}, ""};
  v.overlays.move_pick = MovePick{};
  v.overlays.recruit_input = "r";
  open_peek(v, 0, "alpha", std::chrono::steady_clock::time_point{});
  v.overlays.attach_place = AttachPlace{};
  v.overlays.portal_pick = PortalPick{};
}

TEST(ModalOpening, EachOpeningClosesWhatItShould) {
  // Each flag tells whether a slot is set after the opening, either because it was left alone or
  // because the opening filled it. For "create", `keeps_create` is true for the second reason and
  // `keeps_confirm` for the first.
  struct Case {
    const char* what;
    void (*open)(View&);
    bool keeps_selection, keeps_yard, keeps_create, keeps_name, keeps_confirm, keeps_pick, keeps_recruit;
  };
  // The flags follow the order of the fields: selection, yard, create, name, confirm, pick,
  // recruit. The move pick is the one case that leaves the yard open, and the recruit filter and
  // the move pick are the two that close a confirmation.
  const Case cases[] = {
      {"confirm", [](View& v) { open_confirm(v, {confirm::StopAgent{1, "alpha", {}}, "alpha"}); }, false, false, false,
       false, true, false, false},
      {"create", [](View& v) { open_create(v); }, false, false, true, false, true, false, false},
      {"recruit", [](View& v) { open_recruit(v); }, false, false, false, false, false, false, true},
      {"rename", [](View& v) { open_rename_seeded(v, RenameTarget{RenameTarget::Agent{"alpha"}}, "alpha"); }, false,
       false, false, true, true, false, false},
      {"move-to", [](View& v) { open_move_to(v, 10); }, false, false, false, true, true, false, false},
      {"move pick", [](View& v) { open_move_pick(v, MovePick::What::Pane, 1, {2}); }, false, true, false, false,
       false, true, false},
  };
  // A new view for each case, since every slot must be set again before an opening can be seen to
  // close it.
  for (const Case& c : cases) {
    View v = make_view();
    open_everything(v);
    c.open(v);
    const Overlays& o = v.overlays;
    EXPECT_EQ(v.selection.has_value(), c.keeps_selection) << c.what;
    EXPECT_EQ(o.open.has_value(), c.keeps_yard) << c.what;
    EXPECT_EQ(o.create_input.has_value(), c.keeps_create) << c.what;
    EXPECT_EQ(o.name_modal.has_value(), c.keeps_name) << c.what;
    EXPECT_EQ(o.confirm.has_value(), c.keeps_confirm) << c.what;
    EXPECT_EQ(o.move_pick.has_value(), c.keeps_pick) << c.what;
    EXPECT_EQ(o.recruit_input.has_value(), c.keeps_recruit) << c.what;
    // Every opening closes the peek and the attach picker; all but the rename close the portal picker.
    EXPECT_FALSE(o.peek.open) << c.what;
    EXPECT_FALSE(o.attach_place) << c.what;
    EXPECT_EQ(o.portal_pick.has_value(), std::string_view(c.what) == "rename") << c.what;
  }
  // What each opens: an empty input, or the replaced modal.
  View v = make_view();
  open_everything(v);
  open_confirm(v, {confirm::StopAgent{1, "alpha", {}}, "alpha"});
  // The confirmation set beforehand had an empty label, so "alpha" shows that it was replaced and
  // not kept.
  EXPECT_EQ(v.overlays.confirm->label, "alpha");
  open_create(v);
  // The slot held "new" before. An opening drops the typed text instead of carrying it over.
  EXPECT_EQ(v.overlays.create_input, "");
  open_move_pick(v, MovePick::What::Tab, 10, {2, 1});
  // The ids stay in the order given, 2 before 1, because the list shows them in that order. The
  // last two fields start empty and at 0.
  EXPECT_EQ(v.overlays.move_pick, (MovePick{MovePick::What::Tab, 10, {2, 1}, {}, 0}));
  open_move_to(v, 10);
  EXPECT_EQ(v.overlays.move_to, (MoveToPrompt{10, {}}));
}

TEST(ModalOpening, RenameAtCursor) {
  View v = make_view();
  rename_at_cursor(v, *row_of(v, K::AgentItem, "alpha"));
  // An agent's name is offered for editing, whereas the workspace below gets an empty text
  // although it is called "side".
  EXPECT_EQ(v.overlays.name_modal, (NameModal{RenameTarget{RenameTarget::Agent{"alpha"}}, "alpha"}));
  v.overlays.name_modal.reset();
  rename_at_cursor(v, *row_of(v, K::WorkspaceHeader, {}, 2));
  EXPECT_EQ(v.overlays.name_modal, (NameModal{RenameTarget{RenameTarget::Workspace{2}}, ""}));
  v.overlays.name_modal.reset();
  // The name of an external row cannot be changed from here, so the key leaves a notice in place
  // of a modal.
  rename_at_cursor(v, *row_of(v, K::AgentItem, "ext"));
  EXPECT_FALSE(v.overlays.name_modal);
  EXPECT_EQ(v.notice(), "an external row's name belongs to its claude session");
  const auto rows = v.display_rows();
  for (size_t i = 0; i < rows.size(); ++i)
    if (rows[i].kind == K::SectionHeader) rename_at_cursor(v, i);
  EXPECT_EQ(v.notice(), "r renames a workspace or agent row");
  // The notice expected next has the same words as the one just checked. Clearing it first proves
  // that the row past the end sets it again.
  v.clear_notice();
  rename_at_cursor(v, 9999);
  EXPECT_EQ(v.notice(), "r renames a workspace or agent row");
  EXPECT_FALSE(v.overlays.name_modal);
}

// Reads the first body line and drops everything outside ASCII, such as borders and signs. The
// text around a dropped character closes up, so search for phrases that have none inside them. An
// index out of range throws and fails the test.
std::string body_text(const overlay_paint::OverlayLayout& l) {
  std::string out;
  for (char32_t c : l.lines.at(l.body_top).text)
    if (c < 0x80) out.push_back(char(c));
  return out;
}

TEST(ConfirmLayout, AnchoredToTheTargetRowWhileItIsShown) {
  View v = make_view();
  EXPECT_FALSE(confirm_overlay_layout(v));
  const size_t alpha = *row_of(v, K::AgentItem, "alpha");
  open_confirm(v, {confirm::StopAgent{1, "alpha", "hs-a"}, "alpha"});
  EXPECT_EQ(confirm_target_index(v, *v.overlays.confirm), std::vector<size_t>{alpha});
  auto l = confirm_overlay_layout(v);
  ASSERT_TRUE(l);
  EXPECT_NE(body_text(*l).find("stop alpha?"), std::string::npos);
  // With no scrolling the index of a display row is also its screen row, so the two can be
  // compared directly.
  EXPECT_EQ(l->top, alpha);
  EXPECT_EQ(active_overlay_layout(v)->top, l->top);
  // Scrolled out of view, the prompt goes to the bottom row (and opens above it).
  v.scroll_offset = alpha + 1;
  l = confirm_overlay_layout(v);
  // Here both limits are 39: the terminal's 40 rows less the last one, and the tab bar's row plus
  // 38 rows of panes. The box therefore starts at 39 less its own height.
  const size_t h = l->lines.size(), area_bottom = 1 + v.content_dims().first;
  EXPECT_EQ(l->top, std::min(size_t(v.rows() - 1) - h, area_bottom - h));
  // A tab's prompt is centred over the pane area and counts its panes.
  open_confirm(v, {confirm::CloseTab{10}, "build"});
  l = confirm_overlay_layout(v);
  EXPECT_NE(body_text(*l).find("close tab build and its 3 panes?"), std::string::npos);
  const auto [rows, cols] = v.content_dims();
  // Half of the space left over goes above the box, after one row for the tab bar. The column is
  // worked out the same way and then moved right by the sideline's width.
  EXPECT_EQ(l->top, 1 + (rows - l->lines.size()) / 2);
  EXPECT_EQ(l->left, v.panel_w() + (cols - l->width) / 2);
}

TEST(ConfirmLayout, TargetsByWorkspaceAttachmentSessionPaneOrName) {
  View v = make_view();
  struct Case {
    confirm::ConfirmKind kind;
    std::optional<size_t> row;
  };
  // The rows are looked up in `v` while the table is built, so the table holds for this view and
  // scroll state alone. Pane 1 finds alpha although the name given is "nobody", but the session
  // "hs-other" finds nothing although pane and name both fit alpha.
  const Case cases[] = {
      {confirm::RemoveWorkspace{2, 0, false}, row_of(v, K::WorkspaceHeader, {}, 2)},
      {confirm::DismissMember{"att-b", 1}, row_of(v, K::AgentItem, "beta")},
      {confirm::RemoveExternal{"att-x", "ext"}, row_of(v, K::AgentItem, "ext")},
      {confirm::RemoveAgent{1, "nobody", {}, false}, row_of(v, K::AgentItem, "alpha")},  // by pane
      {confirm::StopAgent{{}, "gamma", {}}, row_of(v, K::AgentItem, "gamma")},             // by name
      {confirm::StopAgent{1, "alpha", "hs-other"}, std::nullopt},  // the session decides
      {confirm::ReapAgents{}, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = confirm_target_index(v, {c.kind, ""});
    EXPECT_EQ(got, c.row ? std::vector<size_t>{*c.row} : std::vector<size_t>{}) << c.kind.index();
  }
}

TEST(NameModal, WidthAndTitles) {
  View v = make_view();
  auto l = name_modal_layout(v, "rename tab", "abc", "empty resets to auto");
  // A short text does not shrink the box: it keeps at least 40 cells for the input and two more
  // beside them.
  EXPECT_GE(l.width, 40u + 2);
  // A very narrow terminal still gets a box with room for the text's cell.
  View narrow = make_view(layout(), 20, 3);
  narrow.sideline_shown = false;
  auto n = name_modal_layout(narrow, "rename tab", "", std::nullopt);
  EXPECT_GE(n.width, 1u);
  EXPECT_FALSE(n.lines.empty());

  // An empty footer means that the case does not check for one, not that the modal has none.
  struct Case {
    void (*open)(View&);
    std::string title, footer;
  };
  const Case cases[] = {
      {[](View& x) { open_create(x); }, "new workspace", ""},
      {[](View& x) { open_rename_seeded(x, RenameTarget{RenameTarget::Tab{10}}, "b"); }, "rename tab",
       "empty resets to auto"},
      {[](View& x) { open_rename_seeded(x, RenameTarget{RenameTarget::Workspace{1}}, "b"); }, "rename workspace",
       "empty resets to auto"},
      {[](View& x) { open_rename_seeded(x, RenameTarget{RenameTarget::Agent{"alpha"}}, "b"); }, "rename row",
       "a-z 0-9 - _ (1-64 chars)"},
      {[](View& x) { open_recruit(x); }, "recruit 0 into", "create-if-absent"},
      {[](View& x) {
         const auto rows = x.display_rows();
         for (size_t i = 0; i < rows.size(); ++i)
           if (rows[i].agent && rows[i].agent->name == "alpha") open_peek(x, i, "alpha", {});
       },
       "alpha", "esc close"},
  };
  for (const Case& c : cases) {
    View x = make_view();
    c.open(x);
    auto a = active_overlay_layout(x);
    ASSERT_TRUE(a) << c.title;
    std::string all;
    // The lines are joined without separators, which is enough here because each title and footer
    // is searched for as one unbroken piece.
    for (const auto& line : a->lines)
      for (char32_t ch : line.text) text::append_utf8(all, ch);
    EXPECT_NE(all.find(c.title), std::string::npos) << all;
    if (!c.footer.empty()) {
      EXPECT_NE(all.find(c.footer), std::string::npos) << all;
    }
  }
}

TEST(MovePick, NumbersTheFirstNineAndNamesGoneWorkspaces) {
  View v = make_view();
  std::vector<uint64_t> ids{2, 1, 77};
  // Three ids and nine more make twelve entries, enough to go past the nine that can have a digit.
  // An id may appear more than once and each copy gets its own line.
  for (uint64_t i = 0; i < 9; ++i) ids.push_back(1);
  open_move_pick(v, MovePick::What::Pane, 1, ids);
  v.overlays.move_pick->selected = 1;
  const auto lines = move_pick_lines(v);
  // One title line, twelve entries and two lines of key help.
  ASSERT_EQ(lines.size(), 1 + 12 + 2u);
  // Width is measured in screen cells, not bytes. The `substr` lengths below are in bytes: " › 2
  // main " is 10 cells but 12 bytes, since "›" takes three.
  for (const auto& l : lines) EXPECT_EQ(chrome::str_cols(l), 40u) << l;
  EXPECT_EQ(lines[0].substr(0, 15), " move pane to: ");
  EXPECT_EQ(lines[1].substr(0, 11), "   1 side  ");
  EXPECT_EQ(lines[2].substr(0, 12), " › 2 main ");
  EXPECT_EQ(lines[3].substr(0, 13), "   3 (gone)  ");
  EXPECT_EQ(lines[9].substr(0, 5), "   9 ");
  // The tenth entry has blanks where the digit would be, so the names stay in one column.
  EXPECT_EQ(lines[10].substr(0, 5), "     ");
  EXPECT_EQ(lines[13].substr(0, 36), " hjkl/arrows move · enter move here");
  EXPECT_EQ(lines[14].substr(0, 39), " 1-9 move to first nine · esc/q cancel");
}

// The spacer after a wide character is left out, so the text reads without gaps. As a result an
// index into the string is not a screen column; use the cells themselves to check a position.
std::string grid_row(const proto::Frame& g, size_t r) {
  std::string out;
  for (size_t c = 0; c < g.cols; ++c) {
    const proto::Cell& cell = g.cells[r * g.cols + c];
    if (!(cell.flags & proto::cell_flags::wide_spacer)) text::append_utf8(out, cell.c);
  }
  return out;
}

TEST(ModalPainting, MenuAndModalsAreComposedIntoTheScreen) {
  View v = make_view();
  Recorder rec;
  ASSERT_TRUE(open_row_menu(v, *row_of(v, K::WorkspaceHeader, {}, 1), {5, 30}, rec.builders()));
  proto::Frame g = v.compose_at(std::chrono::steady_clock::now());
  // The menu's corner is at the anchor itself, so it was not moved to fit; the 40 by 120 screen
  // has room for it below and to the right.
  EXPECT_EQ(g.cells[5 * g.cols + 30].c, U'╭');
  const std::string header = grid_row(g, 6);
  const size_t at = header.find("▤ main · 3");
  ASSERT_NE(at, std::string::npos) << header;
  // The header is drawn in the accent role, the item below it in the body's.
  const theme::CellStyle accent = theme::cell_style(chrome::Role{chrome::RoleKind::Accent}, v.theme);
  EXPECT_EQ(g.cells[6 * g.cols + 34].fg, accent.fg);
  EXPECT_NE(grid_row(g, 8).find("Clear dead"), std::string::npos);

  // A confirmation is painted under the menu; the name modal blanks the bottom row.
  open_confirm(v, {confirm::StopAgent{1, "alpha", "hs-a"}, "alpha"});
  g = v.compose_at(std::chrono::steady_clock::now());
  bool asked = false;
  // All rows are searched because the prompt's place depends on where alpha's row is, which is not
  // what this test checks.
  for (size_t r = 0; r < g.rows; ++r) asked |= grid_row(g, r).find("stop alpha?") != std::string::npos;
  EXPECT_TRUE(asked);
  v.overlays.row_menu.reset();
  v.overlays.confirm.reset();  // a rename leaves an open confirmation, which is drawn first
  open_rename_seeded(v, RenameTarget{RenameTarget::Tab{10}}, "build");
  g = v.compose_at(std::chrono::steady_clock::now());
  // A blank cell is one byte here, so a row of `cols` spaces also shows that nothing of the status
  // row is left.
  EXPECT_EQ(grid_row(g, g.rows - 1), std::string(g.cols, ' '));
  bool named = false;
  // The seed is followed by an underscore that marks the end of the input, so this finds the modal
  // and not the tab named "build" elsewhere on the screen.
  for (size_t r = 0; r < g.rows; ++r) named |= grid_row(g, r).find("build_") != std::string::npos;
  EXPECT_TRUE(named);

  open_move_pick(v, MovePick::What::Tab, 10, {2});
  g = v.compose_at(std::chrono::steady_clock::now());
  bool picked = false;
  for (size_t r = 0; r < g.rows; ++r) picked |= grid_row(g, r).find(" › 1 side") != std::string::npos;
  EXPECT_TRUE(picked);
}

TEST(ModalPainting, TinyTerminalsStillComposeEveryModal) {
  struct Size {
    uint16_t rows, cols;
  };
  // The sizes cover a single cell, sizes too small for any box, and screens that are long in one
  // direction and very short in the other.
  for (Size sz : {Size{1, 1}, Size{2, 3}, Size{3, 200}, Size{6, 12}, Size{200, 4}}) {
    View v = make_view(layout(), sz.rows, sz.cols);
    Recorder rec;
    // The anchor is five cells past the screen in both directions, as an old mouse position may be
    // after the terminal shrinks.
    ASSERT_TRUE(open_row_menu(v, *row_of(v, K::AgentItem, "alpha"), {uint16_t(sz.rows + 5), uint16_t(sz.cols + 5)},
                              rec.builders()));
    open_move_pick(v, MovePick::What::Tab, 10, {1, 2});
    open_confirm(v, {confirm::CloseTab{10}, "build"});
    // Set directly so that the prompt already holds typed text; its opener would leave it empty.
    v.overlays.move_to = MoveToPrompt{10, "3"};
    const proto::Frame g = v.compose_at(std::chrono::steady_clock::now());
    ASSERT_EQ(g.cells.size(), size_t(std::max<uint16_t>(sz.rows, 1)) * std::max<uint16_t>(sz.cols, 1));
    // The menu keeps inside the screen whatever its anchor.
    const popup::Rendered r = v.overlays.row_menu->popup.render(sz.rows, sz.cols);
    // A menu wider than the screen counts as the screen's width, which forces its left edge to 0.
    // With 3 columns and a wider menu this reads left + 3 <= 3. The rows follow the same rule.
    EXPECT_LE(r.left + std::min<size_t>(r.width, sz.cols), size_t(sz.cols)) << sz.rows << "x" << sz.cols;
    EXPECT_LE(r.top + std::min<size_t>(r.height(), sz.rows), size_t(sz.rows)) << sz.rows << "x" << sz.cols;
    const auto name = name_modal_layout(v, "rename tab", "abc", "empty resets to auto");
    EXPECT_GE(name.width, 1u);
  }
}

TEST(ModalLayout, ThePeekComesAfterEveryOtherModal) {
  View v = make_view();
  EXPECT_FALSE(active_overlay_layout(v));
  open_peek(v, 0, "alpha", {});
  const auto peek = active_overlay_layout(v);
  ASSERT_TRUE(peek);
  // Set beside it without an opener (which would close it), the prompt is the one laid out.
  v.overlays.confirm = confirm::ConfirmAction{confirm::ReapAgents{}, ""};
  const auto prompt = active_overlay_layout(v);
  ASSERT_TRUE(prompt);
  EXPECT_NE(body_text(*prompt).find("reap all exited"), std::string::npos) << body_text(*prompt);
  EXPECT_NE(body_text(*peek), body_text(*prompt));
  // The peek and the confirmation sit in separate slots, so both have to be cleared before the
  // overlay layer is empty.
  clear_peek(v);
  v.overlays.confirm.reset();
  EXPECT_FALSE(active_overlay_layout(v));
}

}  // namespace
}  // namespace jiv::client
