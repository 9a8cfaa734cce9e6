#pragma once
// The client's one auxiliary popup slot, shared by the sideline menu and the
// settings modal, with the actions its rows carry and the state the settings
// modal keeps between openings: the current tab, the lane colours panel's
// steps, the theme import panel's presence with its generation, and the keys
// modal slot with the flag that brings the settings back when it closes.
// Building the rows lives here; running the actions is the key code's.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mux/view/keys_modal.h"
#include "mux/view/popup.h"
#include "mux/view/update_records.h"
#include "mux/wire/records.h"

namespace jiv::theme_import {
struct Preview;
}  // namespace jiv::theme_import

namespace jiv::client {

class View;

/// What one selectable row of an aux popup does when chosen.
struct AuxAction {
  enum class Kind : uint8_t {
    OpenKeys, OpenSettings, OpenConnections, NewAgent, OpenUpdate, OpenPr, Restart, UpdateAction, Sweep,
    SweepApply, Detach, ToggleHoverFocus, ToggleBacklogView, OpenBacklogBoard, ToggleSidelineLayout,
    ToggleStatusRow, ToggleResourceMeter, ToggleConfirmLifecycle, ApplyTheme, ThemeImportOpen, ThemeImportSave,
    ThemeImportCancel, SettingsBack, ThemeImportPick, LanePick, LaneAddKey, LaneColorEntry, LaneColorSave,
  };
  Kind kind = Kind::OpenKeys;
  uint8_t byte = 0;   ///< UpdateAction: the update kind; SweepApply: the scope 0-5
  std::string text;   ///< OpenPr: the url; ApplyTheme: the theme name
  std::string axis, key, colour;  ///< the lane actions

  static AuxAction of(Kind k) { return AuxAction{k, 0, {}, {}, {}, {}}; }
  static AuxAction theme(std::string name) {
    AuxAction a = of(Kind::ApplyTheme);
    a.text = std::move(name);
    return a;
  }
  static AuxAction lane(Kind k, std::string axis, std::string key = {}, std::string colour = {}) {
    AuxAction a = of(k);
    a.axis = std::move(axis);
    a.key = std::move(key);
    a.colour = std::move(colour);
    return a;
  }
  bool operator==(const AuxAction&) const = default;
};

/// The open aux popup: one action per popup target, in target order.
struct AuxPopup {
  popup::Popup popup;
  std::vector<AuxAction> actions;
  /// The selected target's action, when the selection points at one.
  const AuxAction* selected_action() const;
  /// The settings modal is the aux popup with a tab strip.
  bool is_settings() const { return !popup.chrome.chips.empty(); }
  /// The sideline menu is the aux popup that carries OpenKeys.
  bool is_sideline_menu() const;
};

/// The settings modal's sections, in tab-strip order.
enum class SettingsTab : uint8_t { General = 0, Theme = 1, Keybindings = 2, Colors = 3 };
/// The tab label shown on the strip.
const char* settings_tab_label(SettingsTab t);
/// The tab after `t` in the cycle general, theme, keybindings, colors, general.
SettingsTab next_settings_tab(SettingsTab t);

/// A one-line text being typed in a sub-panel.
struct EntryText {
  std::string text, placeholder;
  size_t cursor = 0;  ///< in characters
  bool operator==(const EntryText&) const = default;
};

/// The lane colours panel's steps, outermost first; each may be absent.
struct LaneColorsUi {
  std::optional<std::string> axis;
  std::optional<std::pair<std::string, std::string>> editing;  ///< (axis, key)
  std::optional<std::pair<std::string, EntryText>> adding;     ///< (axis, the key being typed)
  std::optional<EntryText> colour_entry;
  void reset() { *this = LaneColorsUi{}; }
  void clear_entry() {
    adding.reset();
    colour_entry.reset();
  }
  bool any() const { return axis || editing || adding || colour_entry; }
  bool operator==(const LaneColorsUi&) const = default;
};

/// Where the theme import panel stands while it is open.
enum class ThemeImportStage : uint8_t { PathEntry, AwaitingPicker, Loading, Preview };

/// The lane rows of one axis, as configured ((key, colour text) in table order).
using LaneTable = std::vector<std::pair<std::string, std::string>>;

/// The aux popup slot and the settings modal's lasting state.
struct AuxState {
  std::optional<AuxPopup> popup;
  std::string typed;  ///< typed into the open aux popup; cleared on every opening
  std::optional<popup::PopupAnchor::At> menu_anchor;  ///< where the sideline menu was opened
  SettingsTab tab = SettingsTab::General;
  LaneColorsUi lanes;
  std::vector<std::pair<std::string, LaneTable>> lane_tables;  ///< by axis, as the sideline palette read them
  std::optional<ThemeImportStage> theme_import;
  std::optional<EntryText> theme_import_path;  ///< the path typed in the PathEntry stage
  /// The Preview stage's candidates and the label of the source they came from.
  std::shared_ptr<const theme_import::Preview> theme_import_preview;
  std::string theme_import_label;
  uint64_t theme_import_gen = 0;
  std::vector<std::string> user_theme_names;  ///< in their loaded order
  std::optional<KeysModal> keys_modal;
  bool keys_from_settings = false;
  bool update_check_wanted = false;  ///< a probe is asked for and not started yet
  bool restart_requested = false;
  bool sweep_running = false;
  enum class Sweep : uint8_t { Idle, Choosing, Chosen } sweep = Sweep::Idle;
  uint8_t sweep_scope = 0;
  // The update driver's state: the latest probe, the probe running, and an
  // upgrade asked for (its value: through Homebrew) or running.
  std::optional<update_menu::UpdateProbe> last_update_probe;
  bool update_probing = false;
  std::optional<bool> pending_upgrade;
  bool upgrade_running = false;

  /// Drops the theme import panel; a result still in flight no longer applies.
  void drop_theme_import() {
    ++theme_import_gen;
    theme_import.reset();
    theme_import_path.reset();
    theme_import_preview.reset();
    theme_import_label.clear();
  }
  /// Whether a sub-panel holds the settings modal (its footer says "esc back").
  bool sub_panel_active() const { return theme_import.has_value() || lanes.any(); }
  /// Whether a one-line text entry of a sub-panel takes the typing.
  bool text_entry_active() const {
    return lanes.adding || lanes.colour_entry || theme_import == ThemeImportStage::PathEntry;
  }
};

/// The back row that leads a sub-panel.
popup::PopupRow back_row();

/// The sideline menu at `at`; `backlog_key` is the key bound to open the backlog board,
/// `probe` the latest update probe, which adds the status item when it has news.
AuxPopup build_sideline_menu(popup::PopupAnchor::At at, const std::optional<std::string>& backlog_key,
                             bool backlog_view_on, const update_menu::UpdateProbe* probe = nullptr);
/// Opens the sideline menu in the aux slot: the peek closes, typed text clears,
/// and the update check is asked for.
void open_sideline_menu(View& v, popup::PopupAnchor::At at, const std::optional<std::string>& backlog_key);
/// Rebuilds an open sideline menu in place, keeping the selection clamped; nothing otherwise.
void refresh_open_sideline_menu(View& v, const std::optional<std::string>& backlog_key);

/// The rows of one settings tab with one action per selectable row.
std::pair<std::vector<popup::PopupRow>, std::vector<AuxAction>> settings_rows_for(const View& v, SettingsTab tab);
/// The settings popup for the current tab, as wide as the widest tab.
AuxPopup build_settings_modal(const View& v);
/// Rebuilds the settings into the aux slot, the selection clamped and the scroll kept.
void reopen_settings_keeping_sel(View& v);

/// Paints the open aux popup, then the keys modal over it.
void paint_aux(const View& v, proto::Frame& grid);

/// Flips and stores the experimental backlog view, with its notice.
void toggle_enabled(View& v, const std::optional<std::string>& backlog_key);
/// Lands an upgrade's verdict: the notice, and a fresh update check.
void land_update_verdict(View& v, std::string text);

}  // namespace jiv::client
