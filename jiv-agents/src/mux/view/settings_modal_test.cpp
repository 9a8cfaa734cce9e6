// The aux popup slot: the sideline menu's rows and rebuilds, the settings
// modal's tabs, rows, width and footer, keeping the selection across rebuilds,
// the backlog view toggle, and both popups painted over the screen.

#include "mux/view/settings_modal.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "base/text/text.h"
#include "mux/settings/theme.h"
#include "mux/settings/view_store.h"
#include "mux/view/view.h"

namespace jiv::client {
namespace {

namespace t = jiv::testing;
using Kind = AuxAction::Kind;
using popup::PopupAnchor;

// The layout is empty, as most of these tests look at rows and state and not at panes. The store
// path is the file that the backlog toggle test reads back.
View aux_view() { return View(40, 120, "s", LayoutView{}, t::tree() / "v" / "mux-view.json"); }

// Keeps the order and drops what the actions carry, for tests that care only which action sits at
// which index.
std::vector<Kind> aux_kinds(const AuxPopup& p) {
  std::vector<Kind> out;
  for (const auto& a : p.actions) out.push_back(a.kind);
  return out;
}

// Flattens rows into strings that can be compared as a list. Items and swatches come out alike, as
// glyph and label, and hints and colours are left out, so tests that depend on those look at the
// row itself. A row of another type, such as plain text, becomes "?".
std::vector<std::string> aux_labels(const std::vector<popup::PopupRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) {
    if (const auto* it = std::get_if<popup::Item>(&r)) out.push_back(it->glyph + " " + it->label);
    else if (const auto* sw = std::get_if<popup::Swatch>(&r)) out.push_back(sw->glyph + " " + sw->label);
    else if (const auto* h = std::get_if<popup::Header>(&r)) out.push_back("# " + h->text);
    else if (std::holds_alternative<popup::Separator>(r)) out.push_back("---");
    else if (const auto* in = std::get_if<popup::Input>(&r)) out.push_back("[" + in->label + "]");
    else out.push_back("?");
  }
  return out;
}

// Turns a frame into text with one line per grid row, so a test can search it for a label. Spacer
// cells are skipped to keep them from adding characters of their own to the line.
std::string aux_screen(const proto::Frame& g) {
  std::string out;
  for (size_t r = 0; r < g.rows; ++r) {
    for (size_t c = 0; c < g.cols; ++c) {
      const proto::Cell& cell = g.cells[r * g.cols + c];
      if (!(cell.flags & proto::cell_flags::wide_spacer)) text::append_utf8(out, cell.c);
    }
    out += '\n';
  }
  return out;
}

// Compares the whole menu, rows and actions, with the backlog view off and on. The key is "B" in
// both cases, which shows that a bound key alone does not bring the backlog item.
TEST(SidelineMenu, RowsAndActionsFollowTheBacklogView) {
  struct Case {
    bool backlog_on;
    std::optional<std::string> key;
    std::vector<std::string> rows;
    std::vector<Kind> actions;
  };
  const std::vector<Kind> off_actions = {Kind::Sweep,           Kind::NewAgent,    Kind::ToggleBacklogView,
                                         Kind::OpenKeys,        Kind::OpenSettings, Kind::OpenConnections,
                                         Kind::Detach};
  std::vector<Kind> on_actions = off_actions;
  // Index 3 is right after the backlog check box, where the menu adds the board's item, making 8
  // actions out of 7.
  on_actions.insert(on_actions.begin() + 3, Kind::OpenBacklogBoard);
  const std::vector<Case> cases = {
      {false, "B",
       {"# menu", "---", "♺ sweep threads", "＋ new agent", "☐ experimental: backlog view", "⌨ keybindings",
        "⚙ settings", "⇄ connections", "⏏ detach"},
       off_actions},
      {true, "B",
       {"# menu", "---", "♺ sweep threads", "＋ new agent", "☑ experimental: backlog view", "▦ backlog",
        "⌨ keybindings", "⚙ settings", "⇄ connections", "⏏ detach"},
       on_actions},
  };
  for (const auto& c : cases) {
    // No probe is passed, so no update item appears at the top to shift the rest.
    const AuxPopup m = build_sideline_menu({3, 4}, c.key, c.backlog_on);
    EXPECT_EQ(aux_labels(m.popup.rows), c.rows);
    EXPECT_EQ(aux_kinds(m), c.actions);
    // The rule that lets a selection index pick an action: as many targets as actions.
    EXPECT_EQ(m.popup.targets().size(), m.actions.size());
    EXPECT_TRUE(m.is_sideline_menu());
    EXPECT_FALSE(m.is_settings());
  }
  // The backlog item's hint names the bound key, and is empty without one.
  auto hint = [](const std::optional<std::string>& key) {
    // Row 5 is the backlog item: header, separator, sweep, new agent and the check box take 0 to
    // 4. The view has to be on for it to exist.
    return std::get<popup::Item>(build_sideline_menu({0, 0}, key, true).popup.rows[5]).hint;
  };
  EXPECT_EQ(hint("B"), "prefix B");
  EXPECT_EQ(hint(std::nullopt), "");
}

TEST(SidelineMenu, OpeningAndRefreshing) {
  View v = aux_view();
  // Left over from an earlier popup; opening the menu has to clear it.
  v.aux.typed = "old";
  open_sideline_menu(v, {5, 6}, std::nullopt);
  ASSERT_TRUE(v.aux.popup);
  EXPECT_TRUE(v.aux.update_check_wanted);
  EXPECT_EQ(v.aux.typed, "");
  EXPECT_EQ(v.aux.popup->popup.anchor, (PopupAnchor{PopupAnchor::At{5, 6}}));
  // On the last item; the rebuild with the backlog item added keeps the index.
  v.aux.popup->popup.select(6);
  // The flag is set directly, without toggle_enabled, so that the refresh is tested by itself.
  v.experimental_backlog_view = true;
  refresh_open_sideline_menu(v, std::nullopt);
  // The index is kept, not the item: 6 was detach among 7 items and is connections among 8.
  EXPECT_EQ(v.aux.popup->popup.selection, 6u);
  EXPECT_EQ(v.aux.popup->actions.size(), 8u);
  // Removing the item clamps the selection to the new last item.
  v.aux.popup->popup.select(7);
  v.experimental_backlog_view = false;
  refresh_open_sideline_menu(v, std::nullopt);
  // The old selection 7 is past the end of the 7 items left, so min(7, 6) gives 6, which is detach
  // again.
  EXPECT_EQ(v.aux.popup->popup.selection, 6u);
  EXPECT_EQ(v.aux.popup->selected_action()->kind, Kind::Detach);
  // A settings modal in the slot is not the menu: a refresh leaves it alone.
  v.aux.popup = build_settings_modal(v);
  const auto before = aux_labels(v.aux.popup->popup.rows);
  // The menu's anchor is still set from the opening above, so it is the is_sideline_menu test that
  // stops this refresh.
  refresh_open_sideline_menu(v, std::nullopt);
  EXPECT_TRUE(v.aux.popup->is_settings());
  EXPECT_EQ(aux_labels(v.aux.popup->popup.rows), before);
}

TEST(SidelineMenu, BacklogToggleOffClosesTheBoardAndIsStored) {
  View v = aux_view();
  // Sets up all that turning the view off has to undo: the flag, the open board and the sideline
  // showing the backlog.
  v.experimental_backlog_view = true;
  v.overlays.open = Overlay::BacklogBoard;
  v.sideline_view = SidelineView::Backlog;
  // The menu is open during the toggle, so its rebuild can be checked as well.
  open_sideline_menu(v, {1, 1}, std::nullopt);
  toggle_enabled(v, std::nullopt);
  EXPECT_FALSE(v.experimental_backlog_view);
  EXPECT_FALSE(v.overlays.open);
  EXPECT_EQ(v.sideline_view, SidelineView::Agents);
  EXPECT_EQ(v.notice(), std::string("experimental backlog view: off"));
  // The open menu shows the new check box.
  EXPECT_EQ(aux_labels(v.aux.popup->popup.rows)[4], "☐ experimental: backlog view");
  // Read back from the file, to show that both the flag and the sideline's view were stored and
  // not just changed in memory.
  const auto stored = view_store::read_raw(t::tree() / "v" / "mux-view.json");
  EXPECT_FALSE(view_store::experimental_backlog_view(stored));
  EXPECT_EQ(view_store::sideline_view(stored), SidelineView::Agents);
  toggle_enabled(v, std::nullopt);
  EXPECT_EQ(v.notice(), std::string("experimental backlog view: on"));
  // Read again, because `stored` holds the contents from before the second toggle.
  EXPECT_TRUE(view_store::experimental_backlog_view(view_store::read_raw(t::tree() / "v" / "mux-view.json")));
}

TEST(SidelineMenu, UpdateVerdictLandsAsANotice) {
  View v = aux_view();
  // Stands for an upgrade in progress, so that the cleared flag below means something.
  v.aux.upgrade_running = true;
  land_update_verdict(v, "updated to 1.2");
  EXPECT_FALSE(v.aux.upgrade_running);
  EXPECT_TRUE(v.aux.update_check_wanted);
  EXPECT_EQ(v.notice(), std::string("updated to 1.2"));
}

TEST(SettingsModal, TabsRowsAndActions) {
  View v = aux_view();
  // Turned off by hand so that the list shows a row that differs from the view's default; the
  // other four boxes show their defaults.
  v.status_row = false;
  auto [general, gacts] = settings_rows_for(v, SettingsTab::General);
  EXPECT_EQ(aux_labels(general), (std::vector<std::string>{"☑ focus follows mouse", "☐ status row",
                                                        "☐ resource meter (needs vizira)",
                                                        "☐ confirm before stop/remove", "☑ sideline card layout"}));
  EXPECT_EQ(gacts.size(), 5u);
  // Index 1 in both lists is the status row, as this tab has no header to set rows and actions
  // apart.
  EXPECT_EQ(gacts[1].kind, Kind::ToggleStatusRow);
  // Without user themes: the six built-ins, the current one marked active, then the add row.
  v.theme = theme::from_name("gruvbox").theme;
  auto [themes, tacts] = settings_rows_for(v, SettingsTab::Theme);
  EXPECT_EQ(aux_labels(themes), (std::vector<std::string>{"○ jivane-superscript", "○ jivane-paper", "○ terminal",
                                                       "○ catppuccin", "○ tokyo-night", "● gruvbox",
                                                       "+ add theme file"}));
  // Hints are not part of aux_labels, so the "active" mark is checked on the row itself.
  EXPECT_EQ(std::get<popup::Item>(themes[5]).hint, "active");
  EXPECT_EQ(tacts[5], AuxAction::theme("gruvbox"));
  EXPECT_EQ(tacts.back().kind, Kind::ThemeImportOpen);
  // User themes follow the built-ins in their loaded order.
  v.aux.user_theme_names = {"zeta", "alpha"};
  // The names are given out of alphabetical order on purpose: zeta staying at 6 and alpha at 7
  // shows that they are not sorted.
  auto [with_users, uacts] = settings_rows_for(v, SettingsTab::Theme);
  EXPECT_EQ(aux_labels(with_users)[6], "○ zeta");
  EXPECT_EQ(uacts[7], AuxAction::theme("alpha"));
  EXPECT_TRUE(settings_rows_for(v, SettingsTab::Keybindings).first.empty());
  // With no lane configured: the built-in harness lanes marked default, each to
  // recolour, and an add row closing every axis.
  auto [lanes, lacts] = settings_rows_for(v, SettingsTab::Colors);
  // The labels carry no hex values because the theme is still gruvbox, which leaves palette
  // colours to the terminal.
  const auto ll = aux_labels(lanes);
  const std::vector<std::string> head{"# harness",  "○ codex = blue (default)", "○ agy = yellow (default)",
                                      "○ opencode = light_magenta (default)", "○ cursor = light_blue (default)",
                                      "○ pi = light_yellow (default)", "+ add harness key", "# route"};
  // Guards the range below, which would run past the end of a shorter list.
  ASSERT_GE(ll.size(), head.size());
  EXPECT_EQ(std::vector<std::string>(ll.begin(), ll.begin() + long(head.size())), head);
  // The model and row axes have no built-in lanes, so each header is followed directly by its add
  // row.
  const std::vector<std::string> tail{"# model", "+ add model key", "# row", "+ add row key"};
  EXPECT_EQ(std::vector<std::string>(ll.end() - long(tail.size()), ll.end()), tail);
  EXPECT_EQ(lacts.front(), AuxAction::lane(Kind::LanePick, "harness", "codex"));
  EXPECT_EQ(lacts.back(), AuxAction::lane(Kind::LaneAddKey, "row"));
}

// Runs the panel through three of its steps: one axis, typing a colour and typing a new key. Each
// must start with the back row and its action, while headers, separators and entry rows add no
// action.
TEST(SettingsModal, LaneStepsLeadWithTheBackRow) {
  View v = aux_view();
  // The harness table is for the last check, where a configured codex replaces the built-in one.
  v.aux.lane_tables = {{"model", {{"glm-5", "green"}}}, {"harness", {{"codex", "red"}}}};
  v.theme = theme::from_name("gruvbox").theme;  // palette colours: labels without hex
  struct Case {
    std::function<void(LaneColorsUi&)> set;
    std::vector<std::string> rows;
    std::vector<AuxAction> acts;
  };
  const auto back = AuxAction::of(Kind::SettingsBack);
  const std::vector<Case> cases = {
      {[](LaneColorsUi& l) { l.axis = "model"; },
       {"‹ back", "# model", "---", "○ glm-5 = green", "+ add key"},
       {back, AuxAction::lane(Kind::LanePick, "model", "glm-5"), AuxAction::lane(Kind::LaneAddKey, "model")}},
      {[](LaneColorsUi& l) {
         // Both are set, so the entry row must take the place of the list of colour choices.
         l.editing = std::make_pair("model", "glm-5");
         l.colour_entry = EntryText{"", "name, indexed(n) or #rrggbb", 0};
       },
       {"‹ back", "[model.glm-5]"},
       {back}},
      {[](LaneColorsUi& l) { l.adding = std::make_pair("model", EntryText{}); },
       {"‹ back", "[model key]", "---", "○ glm-5 = green"},
       {back, AuxAction::lane(Kind::LanePick, "model", "glm-5")}},
  };
  for (const auto& c : cases) {
    // Without this the adding case would still have `editing` and the colour entry from the case
    // before it, and those are tested first.
    v.aux.lanes.reset();
    c.set(v.aux.lanes);
    auto [rows, acts] = settings_rows_for(v, SettingsTab::Colors);
    EXPECT_EQ(aux_labels(rows), c.rows);
    EXPECT_EQ(acts, c.acts);
  }
  // A configured harness lane loses its "(default)" twin.
  v.aux.lanes.reset();
  v.aux.lanes.axis = "harness";
  const auto hl = aux_labels(settings_rows_for(v, SettingsTab::Colors).first);
  // Back row, header and separator come first, so the first lane is at 3.
  EXPECT_EQ(hl[3], "○ codex = red");
  EXPECT_EQ(std::count(hl.begin(), hl.end(), "○ codex = blue (default)"), 0);
}

TEST(SettingsModal, LaneEditingMarksTheCurrentColourAndShowsSwatches) {
  View v = aux_view();
  v.aux.lane_tables = {{"row", {{"x", "blue"}}}};
  struct Case {
    std::string key;
    size_t marked;  // how many choices carry "●"
  };
  // The lane "x" has the colour blue and marks that one choice. The row axis has no "codex", so
  // nothing is marked; the built-in of that name belongs to harness.
  for (const Case& c : {Case{"x", 1}, Case{"codex", 0}}) {
    v.aux.lanes.reset();
    v.aux.lanes.editing = std::make_pair("row", c.key);
    auto [rows, acts] = settings_rows_for(v, SettingsTab::Colors);
    const auto labels = aux_labels(rows);
    EXPECT_EQ(labels[1], "# row." + c.key);
    size_t marked = 0;
    // Only swatches are counted, so this also shows that the marked choice was read as a colour.
    for (const auto& r : rows)
      if (const auto* sw = std::get_if<popup::Swatch>(&r)) marked += sw->glyph == "●";
    EXPECT_EQ(marked, c.marked) << c.key;
    EXPECT_EQ(labels.back(), "✎ custom…");
    // The back row, 16 colours and the custom entry: 18 actions. The count is asserted before the
    // indexing below.
    ASSERT_EQ(acts.size(), 1u + 16u + 1u);
    // Index 0 is the back row, so the colours start at 1, with black.
    EXPECT_EQ(acts[1], AuxAction::lane(Kind::LaneColorSave, "row", c.key, "black"));
    EXPECT_EQ(acts.back(), AuxAction::lane(Kind::LaneColorEntry, "row", c.key));
  }
  // A swatch names the theme's RGB of a palette slot when the theme defines one.
  v.aux.lanes.reset();
  v.aux.lanes.axis = "row";
  v.theme = theme::from_name("jivane-superscript").theme;
  // Held in a variable because the swatch pointer below leads into it.
  const auto rows = settings_rows_for(v, SettingsTab::Colors).first;
  const auto* sw = std::get_if<popup::Swatch>(&rows[3]);
  ASSERT_TRUE(sw);
  // Slot 4 is blue. The expected label is worked out from the theme, so the test doesn't fix the
  // theme's actual RGB value.
  const auto slot = theme::terminal16_slot(4, v.theme);
  // Checks that this theme does define the slot as RGB; otherwise the hex comparison would prove
  // nothing.
  ASSERT_TRUE(slot && slot->kind == proto::Color::Kind::Rgb);
  EXPECT_EQ(sw->label, fmt::format("x = blue #{:02x}{:02x}{:02x}", slot->r, slot->g, slot->b));
  EXPECT_EQ(sw->colour, theme::Role::literal(*slot));
  // Under a theme that leaves the palette to the terminal: palette colour 4, no hex.
  v.theme = theme::from_name("gruvbox").theme;
  const auto plain = settings_rows_for(v, SettingsTab::Colors).first;
  const auto* psw = std::get_if<popup::Swatch>(&plain[3]);
  ASSERT_TRUE(psw);
  EXPECT_EQ(psw->label, "x = blue");
  // The swatch keeps the palette colour itself, just as parse_color returns it.
  EXPECT_EQ(psw->colour, theme::Role::literal(*theme::parse_color("blue")));
}

TEST(SettingsModal, WidthStaysAcrossTabsAndFooterFollowsSubPanels) {
  View v = aux_view();
  // A long theme name makes the theme tab the widest one.
  v.aux.user_theme_names = {std::string(70, 'n')};
  std::optional<size_t> width;
  // General comes both first and last, so the width is also compared after coming back to a tab.
  for (SettingsTab tab : {SettingsTab::General, SettingsTab::Theme, SettingsTab::Colors, SettingsTab::General}) {
    v.aux.tab = tab;
    const AuxPopup p = build_settings_modal(v);
    EXPECT_TRUE(p.is_settings());
    EXPECT_EQ(p.popup.chrome.title, "settings");
    ASSERT_EQ(p.popup.chrome.chips.size(), 4u);
    EXPECT_TRUE(p.popup.chrome.chips[static_cast<size_t>(tab)].second);
    EXPECT_EQ(p.popup.chrome.chips[2].first, "keybindings");
    // Compares the rendered width, what the user would see, and not just the minimum set on the
    // popup.
    const size_t w = p.popup.render(v.rows(), v.cols()).width;
    // The first tab has nothing to compare with; each later one is held against the tab before it.
    if (width) {
      EXPECT_EQ(w, *width) << settings_tab_label(tab);
    }
    width = w;
    EXPECT_EQ(p.popup.chrome.footer, std::string("tab or click a section · esc close"));
  }
  // 72 is two more than the 70-character name and well above the floor of 60, so the width must
  // come from the theme tab, even though General is showing.
  EXPECT_GE(*width, 72u);
  // The footer looks only at whether a sub-panel is open, so it changes although the current tab
  // is General.
  v.aux.lanes.axis = "route";
  EXPECT_EQ(build_settings_modal(v).popup.chrome.footer, std::string("esc back"));
  // Cleared so that the next footer depends on the theme import alone.
  v.aux.lanes.reset();
  v.aux.theme_import = ThemeImportStage::AwaitingPicker;
  EXPECT_EQ(build_settings_modal(v).popup.chrome.footer, std::string("esc back"));
}

TEST(SettingsModal, ReopeningKeepsTheSelectionClamped) {
  View v = aux_view();
  v.aux.tab = SettingsTab::Theme;
  reopen_settings_keeping_sel(v);
  EXPECT_EQ(v.aux.popup->popup.selection, 0u);  // closed before: the first row
  v.aux.popup->popup.select(3);
  reopen_settings_keeping_sel(v);
  EXPECT_EQ(v.aux.popup->popup.selection, 3u);
  // The action comes from the rebuilt popup, which shows that rows and actions still line up at
  // index 3.
  EXPECT_EQ(v.aux.popup->selected_action()->text, "catppuccin");
  // Fewer rows after the change: the cursor lands on the new last row.
  v.aux.popup->popup.select(6);
  v.aux.tab = SettingsTab::General;
  reopen_settings_keeping_sel(v);
  // The theme tab has 7 rows and General has 5, so the old selection 6 becomes min(6, 4) = 4, the
  // card layout toggle.
  EXPECT_EQ(v.aux.popup->popup.selection, 4u);
  EXPECT_EQ(v.aux.popup->selected_action()->kind, Kind::ToggleSidelineLayout);
}

TEST(AuxPainting, SettingsAndKeysModalArePaintedOverTheScreen) {
  LayoutView l;
  // A real pane is needed here, since the test also follows the pane's cursor.
  l.panes = {PaneRect{1, proto::Rect{0, 0, 38, 92}}};
  l.focused_pane = 1;
  View v(40, 120, "s", l, t::tree() / "v" / "mux-view.json");
  proto::Frame pane;
  pane.rows = 36;
  pane.cols = 90;
  pane.cells.resize(size_t(36) * 90);
  pane.cursor_visible = true;
  ASSERT_TRUE(v.set_frame(1, pane));
  // The baseline: the cursor shows while no popup is open, so its absence below is due to the
  // popup.
  EXPECT_TRUE(v.compose_at(std::chrono::steady_clock::now()).cursor_visible);
  v.aux.popup = build_settings_modal(v);
  const proto::Frame with_popup = v.compose_at(std::chrono::steady_clock::now());
  // The pane's cursor does not blink under a popup that has the keys.
  EXPECT_FALSE(with_popup.cursor_visible);
  std::string screen = aux_screen(with_popup);
  // On failure the whole screen is printed, which shows what was painted instead.
  EXPECT_NE(screen.find("settings"), std::string::npos) << screen;
  EXPECT_NE(screen.find("focus follows mouse"), std::string::npos) << screen;
  v.aux.popup.reset();
  screen = aux_screen(v.compose_at(std::chrono::steady_clock::now()));
  // The frame is composed anew after the slot is emptied, so no text of the popup may remain.
  EXPECT_EQ(screen.find("focus follows mouse"), std::string::npos);
}

TEST(GlyphLegend, OneRowPerSidelineState) {
  const auto rows = glyph_legend::legend_rows();
  // A blank row, a title and seven glyphs. The count is asserted first because rows up to index 8
  // are read below.
  ASSERT_EQ(rows.size(), 9u);
  EXPECT_EQ(std::get<popup::Text>(rows[0]).text, "");
  EXPECT_EQ(std::get<popup::Text>(rows[1]).text, "sideline glyphs");
  // The glyphs start at index 2, after the blank row and the title. Only the first, third and last
  // are compared in full.
  EXPECT_EQ(std::get<popup::Legend>(rows[2]), (popup::Legend{"●", "working"}));
  EXPECT_EQ(std::get<popup::Legend>(rows[4]), (popup::Legend{"▲", "needs attention"}));
  EXPECT_EQ(std::get<popup::Legend>(rows[8]), (popup::Legend{"∅", "empty shell, nothing running yet"}));
}

}  // namespace
}  // namespace jiv::client
