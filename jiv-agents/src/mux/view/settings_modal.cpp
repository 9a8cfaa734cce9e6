/*
 * Turns the view's state into popup rows and, alongside them, a list of actions, for the sideline
 * menu and for the settings modal. The two lists are tied by position: the selection is an index
 * into the selectable rows and selected_action uses it on the actions, so a selectable row and its
 * action must be pushed together and in the same order. Both popups share one slot in the view and
 * are rebuilt whole after a change, with the old selection carried over by index. The remaining
 * functions flip the backlog view, record an upgrade's result and paint the slot.
 */
#include "mux/view/settings_modal.h"

#include <fmt/format.h>

#include <algorithm>

#include "mux/settings/theme.h"
#include "mux/settings/theme_import.h"
#include "mux/view/menu_status.h"
#include "mux/view/overlay_paint.h"
#include "mux/view/view.h"

namespace jiv::client {

namespace {

using popup::Item;
using popup::PopupRow;
using Kind = AuxAction::Kind;

// The floor for the modal's content width; build_settings_modal raises it when a tab needs more.
constexpr size_t kSettingsMinW = 60;
// Both the measuring loop and the chip strip walk this list. It must hold each SettingsTab value,
// because build_settings_modal finds the current tab's popup here and dereferences it without a
// check.
constexpr SettingsTab kTabs[] = {SettingsTab::General, SettingsTab::Theme, SettingsTab::Keybindings,
                                 SettingsTab::Colors};

const char* check(bool on) { return on ? "☑" : "☐"; }

// The built-in lanes the sideline colours without configuration, by axis.
struct BuiltinLane {
  // Compared by text with the axis names in kAxes.
  const char* axis;
  const char* key;
  // Written as a configured colour would be, since value_row parses both the same way.
  const char* colour;
};
// Shown in this order within an axis. The model and row axes have no entries, so they list just
// what is configured.
constexpr BuiltinLane kBuiltinLanes[] = {
    {"harness", "codex", "blue"},      {"harness", "agy", "yellow"},     {"harness", "opencode", "light_magenta"},
    {"harness", "cursor", "light_blue"}, {"harness", "pi", "light_yellow"}, {"route", "zai", "green"},
    {"route", "openrouter", "magenta"}, {"route", "openai", "blue"},      {"route", "anthropic", "cyan"},
};
// The order of the groups on the first level of the colours tab.
constexpr const char* kAxes[] = {"harness", "route", "model", "row"};

// The pointer leads into `a`, so it is good until lane_tables changes. Null means that nothing is
// configured for the axis, which callers treat as an empty table.
const LaneTable* lane_table(const AuxState& a, std::string_view axis) {
  for (const auto& [name, table] : a.lane_tables)
    if (name == axis) return &table;
  return nullptr;
}

// These texts are saved as they stand and compared as text with the configured colour, so a lane
// set to a custom #rrggbb marks none of them.
constexpr const char* kColourChoices[] = {
    "black",      "red",         "green",        "yellow",     "blue",          "magenta",    "cyan",       "white",
    "gray",       "light_red",   "light_green",  "light_yellow", "light_blue",  "light_magenta", "light_cyan", "light_white"};

// A lane's colour as its sample: the theme's own RGB for a palette slot it
// defines, else the colour as written; a text that is no colour is a plain item.
PopupRow value_row(std::string glyph, std::string label, std::string_view colour, const theme::Theme& th) {
  auto c = theme::parse_color(colour);
  // The row stays selectable even when its colour can't be read, so its action keeps its place in
  // the list and the lane can still be recoloured.
  if (!c) return Item{true, std::move(glyph), std::move(label), ""};
  if (c->kind == proto::Color::Kind::Indexed)
    if (auto rgb = theme::terminal16_slot(c->index, th)) c = rgb;
  // Tested after the palette lookup, so "blue" gains a hex value when the theme defines that slot
  // and stays bare when it doesn't. Each channel takes two digits: 10 prints as 0a.
  if (c->kind == proto::Color::Kind::Rgb) label += fmt::format(" #{:02x}{:02x}{:02x}", c->r, c->g, c->b);
  return popup::Swatch{true, std::move(glyph), std::move(label), "", theme::Role::literal(*c)};
}

// One axis's lanes: the configured ones, then the built-in ones not configured,
// each chosen to recolour it; then the add row when there is a label for it.
void push_axis_rows(std::vector<PopupRow>& rows, std::vector<AuxAction>& acts, const View& v, std::string_view axis,
                    std::optional<std::string> add_label) {
  const LaneTable* table = lane_table(v.aux, axis);
  if (table)
    for (const auto& [key, colour] : *table) {
      rows.push_back(value_row("○", fmt::format("{} = {}", key, colour), colour, v.theme));
      acts.push_back(AuxAction::lane(Kind::LanePick, std::string(axis), key));
    }
  // A configured key hides the built-in of the same name: with harness codex set to red, "codex =
  // red" is listed and "codex = blue (default)" is skipped.
  for (const auto& b : kBuiltinLanes) {
    if (axis != b.axis) continue;
    const bool configured =
        table && std::any_of(table->begin(), table->end(), [&](const auto& kv) { return kv.first == b.key; });
    if (configured) continue;
    rows.push_back(value_row("○", fmt::format("{} = {} (default)", b.key, b.colour), b.colour, v.theme));
    // The same action as for a configured lane, with no colour in it, so the action alone does not
    // tell a default from a configured lane.
    acts.push_back(AuxAction::lane(Kind::LanePick, std::string(axis), b.key));
  }
  if (add_label) {
    rows.emplace_back(Item{true, "+", *add_label, ""});
    acts.push_back(AuxAction::lane(Kind::LaneAddKey, std::string(axis)));
  }
}

// An entry row has no action of its own. Callers push none for it, or the later actions would
// shift by one.
popup::PopupRow entry_row(const EntryText& e, std::string label) {
  return popup::Input{e.cursor, std::move(label), e.text, e.placeholder};
}

// The steps are tested from the innermost outwards, because outer ones may still be set: with both
// `axis` and `editing` present, the colour choices are shown. A colour_entry takes effect only
// together with `editing`, which names the lane it is for.
void lane_rows(const View& v, std::vector<PopupRow>& rows, std::vector<AuxAction>& acts) {
  const LaneColorsUi& ui = v.aux.lanes;
  if (!ui.any()) {
    for (const char* axis : kAxes) {
      rows.emplace_back(popup::Header{axis});
      push_axis_rows(rows, acts, v, axis, fmt::format("add {} key", axis));
    }
    // Leaving here keeps the back row off the first level, which has no step to go back to.
    return;
  }
  rows.push_back(back_row());
  acts.push_back(AuxAction::of(Kind::SettingsBack));
  if (ui.editing && ui.colour_entry) {
    rows.push_back(entry_row(*ui.colour_entry, ui.editing->first + "." + ui.editing->second));
  } else if (ui.editing) {
    const auto& [axis, key] = *ui.editing;
    rows.emplace_back(popup::Header{axis + "." + key});
    rows.emplace_back(popup::Separator{});
    // Stays empty for a lane that isn't configured, a built-in default included, and an empty
    // optional equals no choice, so no row is marked.
    std::optional<std::string> current;
    if (const LaneTable* table = lane_table(v.aux, axis))
      for (const auto& [k, c] : *table)
        if (k == key) current = c;
    for (const char* choice : kColourChoices) {
      rows.push_back(value_row(current == choice ? "●" : "○", choice, choice, v.theme));
      acts.push_back(AuxAction::lane(Kind::LaneColorSave, axis, key, choice));
    }
    rows.emplace_back(popup::Separator{});
    rows.emplace_back(Item{true, "✎", "custom…", "indexed(n), #rrggbb"});
    acts.push_back(AuxAction::lane(Kind::LaneColorEntry, axis, key));
  } else if (ui.adding) {
    rows.push_back(entry_row(ui.adding->second, ui.adding->first + " key"));
    rows.emplace_back(popup::Separator{});
    // No add row here, since the entry above is already taking the new key.
    push_axis_rows(rows, acts, v, ui.adding->first, std::nullopt);
  } else if (ui.axis) {
    rows.emplace_back(popup::Header{*ui.axis});
    rows.emplace_back(popup::Separator{});
    push_axis_rows(rows, acts, v, *ui.axis, "add key");
  }
}

// Shows either the list of themes or, while an import is open, the import panel in its place.
void theme_rows(const View& v, std::vector<PopupRow>& rows, std::vector<AuxAction>& acts) {
  if (v.aux.theme_import) {
    // The import panel leads with its way back, then the ways to name a source.
    rows.push_back(back_row());
    acts.push_back(AuxAction::of(Kind::SettingsBack));
    if (v.aux.theme_import == ThemeImportStage::PathEntry && v.aux.theme_import_path)
      rows.push_back(entry_row(*v.aux.theme_import_path, "path"));
    // Both the stage and its data are needed. Without the preview data the panel falls through to
    // the file chooser row.
    if (v.aux.theme_import == ThemeImportStage::Preview && v.aux.theme_import_preview) {
      // Each candidate with what it would be saved as, and whatever blocks its save.
      rows.emplace_back(popup::Header{v.aux.theme_import_label});
      // Names, warnings and problems are text rows without actions, so the preview's actions are
      // back, save and cancel at 0, 1 and 2 however many candidates there are.
      for (const auto& c : v.aux.theme_import_preview->candidates) {
        rows.emplace_back(popup::Text{c.name + (c.note ? " (" + *c.note + ")" : std::string())});
        for (const auto& w : c.warnings) rows.emplace_back(popup::Text{"  ! " + w});
      }
      for (const auto& p : v.aux.theme_import_preview->problems) rows.emplace_back(popup::Text{"  skipped: " + p});
      rows.emplace_back(Item{true, "✓", "save", ""});
      acts.push_back(AuxAction::of(Kind::ThemeImportSave));
      rows.emplace_back(Item{true, "×", "cancel", ""});
      acts.push_back(AuxAction::of(Kind::ThemeImportCancel));
      return;
    }
    rows.emplace_back(Item{true, "…", "choose file…", ""});
    acts.push_back(AuxAction::of(Kind::ThemeImportPick));
    return;
  }
  auto add = [&](const std::string& name) {
    // Matched by name alone, against the theme the view is using now.
    const bool active = name == v.theme.name;
    rows.emplace_back(Item{true, active ? "●" : "○", name, active ? "active" : ""});
    acts.push_back(AuxAction::theme(name));
  };
  for (std::string_view name : theme::builtin_names()) add(std::string(name));
  for (const auto& name : v.aux.user_theme_names) add(name);
  rows.emplace_back(Item{true, "+", "add theme file", ""});
  acts.push_back(AuxAction::of(Kind::ThemeImportOpen));
}

}  // namespace

const AuxAction* AuxPopup::selected_action() const {
  // Covers a popup with nothing to select, such as the keybindings tab. The returned pointer lasts
  // until the popup is rebuilt or replaced.
  if (popup.targets().empty() || popup.selection >= actions.size()) return nullptr;
  return &actions[popup.selection];
}

// Rests on build_sideline_menu adding the OpenKeys row unconditionally; refresh_open_sideline_menu
// relies on this to leave the settings alone.
bool AuxPopup::is_sideline_menu() const {
  return std::any_of(actions.begin(), actions.end(), [](const AuxAction& a) { return a.kind == Kind::OpenKeys; });
}

const char* settings_tab_label(SettingsTab t) {
  switch (t) {
    case SettingsTab::General: return "general";
    case SettingsTab::Theme: return "theme";
    case SettingsTab::Keybindings: return "keybindings";
    case SettingsTab::Colors: return "colors";
  }
  return "general";
}

// The 4 is the number of tabs and has to follow the enum: from Colors, (3 + 1) % 4 gives 0, which
// is General.
SettingsTab next_settings_tab(SettingsTab t) { return static_cast<SettingsTab>((static_cast<uint8_t>(t) + 1) % 4); }

popup::PopupRow back_row() { return Item{true, "‹", "back", ""}; }

AuxPopup build_sideline_menu(popup::PopupAnchor::At at, const std::optional<std::string>& backlog_key,
                             bool backlog_view_on, const update_menu::UpdateProbe* probe) {
  // The header and separator carry no action, so selection 0 is the first item below them.
  std::vector<PopupRow> rows = {popup::Header{"menu"}, popup::Separator{}};
  std::vector<AuxAction> acts;
  auto item = [&](const char* glyph, std::string label, std::string hint, Kind k) {
    rows.emplace_back(Item{true, glyph, std::move(label), std::move(hint)});
    acts.push_back(AuxAction::of(k));
  };
  // When present, the status item comes first and moves the other items down by one index.
  if (probe)
    if (auto status = update_menu::menu_status_label(*probe)) item("⬆", std::move(*status), "", Kind::OpenUpdate);
  item("♺", "sweep threads", "", Kind::Sweep);
  item("＋", "new agent", "", Kind::NewAgent);
  item(check(backlog_view_on), "experimental: backlog view", "", Kind::ToggleBacklogView);
  if (backlog_view_on)
    item("▦", "backlog", backlog_key ? fmt::format("prefix {}", *backlog_key) : "", Kind::OpenBacklogBoard);
  item("⌨", "keybindings", "", Kind::OpenKeys);
  item("⚙", "settings", "", Kind::OpenSettings);
  item("⇄", "connections", "", Kind::OpenConnections);
  item("⏏", "detach", "", Kind::Detach);
  popup::Popup p(std::move(rows), popup::PopupAnchor{at});
  return AuxPopup{std::move(p), std::move(acts)};
}

void open_sideline_menu(View& v, popup::PopupAnchor::At at, const std::optional<std::string>& backlog_key) {
  v.aux.popup = build_sideline_menu(at, backlog_key, v.experimental_backlog_view,
                                    v.aux.last_update_probe ? &*v.aux.last_update_probe : nullptr);
  // Kept so that a later refresh can rebuild the menu in the same place; without it the refresh
  // does nothing.
  v.aux.menu_anchor = at;
  v.aux.typed.clear();
  v.aux.update_check_wanted = true;
}

void refresh_open_sideline_menu(View& v, const std::optional<std::string>& backlog_key) {
  if (!v.aux.popup || !v.aux.popup->is_sideline_menu() || !v.aux.menu_anchor) return;
  const size_t old = v.aux.popup->popup.selection;
  AuxPopup fresh = build_sideline_menu(*v.aux.menu_anchor, backlog_key, v.experimental_backlog_view,
                                       v.aux.last_update_probe ? &*v.aux.last_update_probe : nullptr);
  const size_t n = fresh.popup.targets().size();
  // Zero targets are handled apart because n - 1 would wrap around on an unsigned size. With 7
  // items left, an old selection of 7 becomes 6.
  fresh.popup.selection = n == 0 ? 0 : std::min(old, n - 1);
  v.aux.popup = std::move(fresh);
}

std::pair<std::vector<popup::PopupRow>, std::vector<AuxAction>> settings_rows_for(const View& v, SettingsTab tab) {
  std::vector<PopupRow> rows;
  std::vector<AuxAction> acts;
  switch (tab) {
    case SettingsTab::General: {
      auto toggle = [&](bool on, const char* label, Kind k) {
        rows.emplace_back(Item{true, check(on), label, ""});
        acts.push_back(AuxAction::of(k));
      };
      toggle(v.hover_focus, "focus follows mouse", Kind::ToggleHoverFocus);
      toggle(v.status_row, "status row", Kind::ToggleStatusRow);
      toggle(v.resource_meter, "resource meter (needs vizira)", Kind::ToggleResourceMeter);
      toggle(v.confirm_lifecycle, "confirm before stop/remove", Kind::ToggleConfirmLifecycle);
      toggle(v.card_layout, "sideline card layout", Kind::ToggleSidelineLayout);
      break;
    }
    case SettingsTab::Theme: theme_rows(v, rows, acts); break;
    case SettingsTab::Keybindings: break;  // the key code opens the keys modal instead
    case SettingsTab::Colors: lane_rows(v, rows, acts); break;
  }
  return {std::move(rows), std::move(acts)};
}

// Builds the popup of each tab, keeps the current one and gives it the largest width found.
AuxPopup build_settings_modal(const View& v) {
  // Every tab is measured so that switching tabs never changes the width.
  size_t width = kSettingsMinW;
  std::optional<AuxPopup> current;
  for (SettingsTab t : kTabs) {
    auto [rows, acts] = settings_rows_for(v, t);
    popup::Popup p(std::move(rows), popup::PopupAnchor{popup::PopupAnchor::Centred{}});
    width = std::max(width, p.measure_content_w());
    if (t == v.aux.tab) current = AuxPopup{std::move(p), std::move(acts)};
  }
  popup::Popup& p = current->popup;
  p.min_w = width;
  // Keeps the upper limit from falling below the new minimum when a tab is wider than the popup's
  // usual limit.
  p.max_w = std::max(p.max_w, width);
  p.chrome.title = "settings";
  // The chips also mark this popup as the settings, since is_settings tests that they are not
  // empty.
  for (SettingsTab t : kTabs) p.chrome.chips.emplace_back(settings_tab_label(t), t == v.aux.tab);
  p.chrome.footer = v.aux.sub_panel_active() ? "esc back" : "tab or click a section · esc close";
  return std::move(*current);
}

void reopen_settings_keeping_sel(View& v) {
  // The old position is read before the slot is overwritten. With the slot empty, selection and
  // scroll both start at 0.
  const bool was_open = v.aux.popup.has_value();
  const size_t old_sel = was_open ? v.aux.popup->popup.selection : 0;
  const size_t old_scroll = was_open ? v.aux.popup->popup.scroll : 0;
  AuxPopup fresh = build_settings_modal(v);
  const size_t n = fresh.popup.targets().size();
  fresh.popup.selection = (!was_open || n == 0) ? 0 : std::min(old_sel, n - 1);
  fresh.popup.scroll = old_scroll;
  // Comes after the selection and scroll are set, so it works from the clamped row and not the old
  // one.
  fresh.popup.follow_sel(v.rows(), v.cols());
  v.aux.popup = std::move(fresh);
}

void toggle_enabled(View& v, const std::optional<std::string>& backlog_key) {
  const bool was_on = v.experimental_backlog_view;
  v.experimental_backlog_view = !was_on;
  v.save_experimental_backlog_view();
  if (was_on) {
    // The board belongs to the view being turned off.
    if (v.overlays.open == Overlay::BacklogBoard) v.overlays.open.reset();
    v.board.reset();
    // The sideline goes back to the agents and that choice is stored too, so the saved state
    // doesn't name a backlog view that is switched off.
    v.sideline_view = SidelineView::Agents;
    v.save_sideline_view();
  }
  v.set_notice(fmt::format("experimental backlog view: {}", v.experimental_backlog_view ? "on" : "off"));
  // Must follow the flip, as the check box and the backlog item are built from the flag.
  refresh_open_sideline_menu(v, backlog_key);
}

void paint_aux(const View& v, proto::Frame& grid) {
  // The painter is handed raw cells with their dimensions, so a frame whose cell count disagrees
  // with them is left unpainted. A 40 by 120 frame needs 4800 cells.
  if (grid.cells.size() != size_t(grid.rows) * grid.cols) return;
  if (v.aux.popup)
    overlay_paint::draw_popup_overlay(grid.cells, grid.rows, grid.cols, v.aux.popup->popup, v.rows(), v.cols(),
                                      v.theme);
  if (v.aux.keys_modal)
    overlay_paint::draw_popup_overlay(grid.cells, grid.rows, grid.cols, v.aux.keys_modal->popup, v.rows(), v.cols(),
                                      v.theme);
}

// The text is shown as given, whether the upgrade worked or failed; the flag is cleared either
// way.
void land_update_verdict(View& v, std::string text) {
  v.aux.upgrade_running = false;
  v.set_notice(std::move(text));
  v.aux.update_check_wanted = true;
}

}  // namespace jiv::client
