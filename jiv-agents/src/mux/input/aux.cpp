/*
 * Turns the chosen popup row into a change of the view and of the state shared in v.aux.
 * aux_execute_selected finds the row's action and execute_aux_action branches on its kind.
 * Configuration writes go through aio.config_set or, when that is empty, write_config_setting; the
 * outcome becomes the notice and the settings modal is then rebuilt from the changed state.
 * Upgrade, sweep and restart are not run here: they leave a flag in v.aux for the client's loop.
 * The error result is used only when a resize cannot be sent.
 */
#include "mux/input/aux.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

#include "base/text/text.h"
#include "mux/backlog_board/refresh.h"
#include "mux/input/config_set.h"
#include "mux/input/keys.h"
#include "mux/input/keys_modal_keys.h"
#include "mux/input/settings_keys.h"
#include "mux/input/sweep_scope.h"
#include "mux/input/theme_ground.h"
#include "mux/input/theme_import_ui.h"
#include "mux/input/update_actions.h"
#include "mux/settings/sideline_color.h"
#include "mux/settings/theme.h"
#include "mux/settings/theme_import.h"
#include "mux/view/update_modal.h"
#include "mux/view/view.h"

namespace jiv::client {

namespace {

using Kind = AuxAction::Kind;
constexpr auto go = DispatchFlow::Continue;
constexpr size_t kLaneEntryLimit = 256;

// Looked up at each use and not kept, so the menu and the backlog toggle follow the key map in
// force at that moment.
std::optional<std::string> backlog_key() { return keys::key_for("open-backlog-board"); }

// Drops the popup alone. Lane editing and theme import state stay in v.aux until open_settings
// resets them.
void close_aux(View& v) { v.aux.popup.reset(); }

// A toggle is already in force when its write starts, so a failed write leaves
// it on for the session and says so.
void store_toggle(View& v, AuxIo& aio, const char* key, bool on, const char* what) {
  const std::string value = on ? "true" : "false";
  // An empty result means the write succeeded; a value is the error text. The notice says only
  // that the setting was not saved and leaves that text out.
  std::optional<std::string> failed =
      aio.config_set ? aio.config_set(key, value) : write_config_setting(key, value);
  v.set_notice(failed ? config_set::unsaved_notice(what) : fmt::format("{}: {}", what, value));
  // Comes after the flip and the notice, since the rows are rebuilt from the view and must show
  // the new state.
  reopen_settings_keeping_sel(v);
}

// The local date, such as 2024-03-09, which save_all receives along with the themes. Ten
// characters and the terminator fit the 16-byte buffer.
std::string today() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
  return buf;
}

// The theme with its ground, stored through the configuration verb and waited for.
void apply(View& v, AuxIo& aio, const std::string& name) {
  // The lambda holds aio by reference, so it must not be kept beyond this call.
  theme_ground::apply(v, name, [&aio](std::string key, std::string value) {
    return aio.config_set ? aio.config_set(std::move(key), std::move(value))
                          : write_config_setting(std::move(key), std::move(value));
  });
}

// Saves the previewed themes as new files; the panel stays open on a refusal.
Result<DispatchFlow, std::string> save_import(View& v, AuxIo& aio) {
  // A reference into v.aux and not a copy. Its last use is the save_all call, before any
  // drop_theme_import.
  const auto& preview = v.aux.theme_import_preview;
  if (v.aux.theme_import != ThemeImportStage::Preview || !preview || preview->candidates.empty()) return go;
  // One warning holds back the whole batch: with a good and a bad candidate neither is written.
  // The return is silent, without a notice.
  for (const auto& c : preview->candidates)
    if (!c.warnings.empty()) return go;
  const std::filesystem::path cwd = working_dir();
  const std::filesystem::path dir = theme::themes_dir();
  if (dir.empty()) {
    v.set_notice("cannot resolve the user theme folder");
    reopen_settings_keeping_sel(v);
    return go;
  }
  // On a refusal the import state is left alone, so the rebuilt modal still shows the preview and
  // the save can be tried again. On success the result holds the names actually saved.
  auto saved = theme_import::save_all(dir, preview->candidates, v.aux.theme_import_label, today());
  if (!saved) {
    v.set_notice(std::move(saved.error()));
    reopen_settings_keeping_sel(v);
    return go;
  }
  // Reads the theme folder again so that user_theme_names reflects the disk. The loop below
  // depends on it, and so does applying a theme that was only just written.
  theme_ground::reload_user_themes(v, cwd);
  const std::string names = fmt::format("{}", fmt::join(*saved, ", "));
  for (const auto& name : *saved) {
    const std::string trimmed = std::string(text::trim(name));
    // A name that from_name resolves without a warning needs no entry in the user list; any other
    // must appear there after the reload.
    const bool builtin = !theme::from_name(trimmed).warning;
    const bool read_back = std::find(v.aux.user_theme_names.begin(), v.aux.user_theme_names.end(), trimmed) !=
                           v.aux.user_theme_names.end();
    if (builtin || read_back) continue;
    // The notice lists all saved names, not just the one that is missing. The files are already
    // written at this point, so the import is dropped here, unlike after a refusal.
    v.set_notice(fmt::format("saved {} but it did not read back from {}", names, dir.string()));
    v.aux.drop_theme_import();
    reopen_settings_keeping_sel(v);
    return go;
  }
  v.aux.drop_theme_import();
  // A single theme is clearly the one wanted, so it is applied at once, and the notice is left to
  // that step. With several there is no such choice: the current theme stays and the names are
  // listed.
  if (saved->size() == 1) {
    apply(v, aio, saved->front());
    reopen_settings_keeping_sel(v);
    return go;
  }
  v.set_notice(fmt::format("saved themes: {}", names));
  reopen_settings_keeping_sel(v);
  return go;
}

// Turns the optional error text of send_resize into the Result that the dispatch returns; the word
// "resize" ends up in that text.
Result<DispatchFlow, std::string> resize(View& v, DispatchIo& io) {
  if (auto failed = send_resize(v, io, "resize")) return Err(std::move(*failed));
  return go;
}

}  // namespace

std::filesystem::path working_dir() {
  // With an error code the call reports a vanished or unreadable directory instead of throwing,
  // and "." takes its place.
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::filesystem::path(".") : cwd;
}

std::optional<std::string> write_config_setting(std::string key, std::string value) {
  return config_set::spawn_config_set(std::move(key), std::move(value));
}

void open_settings(View& v) {
  // The resets and the fresh lane tables come before build_settings_modal(v), because the modal is
  // built from v; built first, it would still show the old sub-panel. The current tab is not
  // touched.
  v.aux.lanes.reset();
  v.aux.lane_tables = sideline_color::palette()->tables;
  v.aux.drop_theme_import();
  AuxPopup p = build_settings_modal(v);
  p.popup.scroll = 0;
  v.aux.popup = std::move(p);
}

void open_sideline_menu(View& v, popup::PopupAnchor::At at) { open_sideline_menu(v, at, backlog_key()); }

// The popup closes even when the answer is no, so the notice is not left behind a menu. What
// counts for pending_upgrade is that it holds a value: a stored false is an upgrade too and also
// blocks.
bool update_tap(View& v) {
  close_aux(v);
  if (v.aux.pending_upgrade || v.aux.upgrade_running) {
    v.set_notice("an update action is already running");
    return false;
  }
  return true;
}

void lane_color_save(View& v, AuxIo& aio, const std::string& axis, const std::string& key, const std::string& colour) {
  const std::string lane = axis + "." + key;
  // The table written starts from the files as they are now, not as first read.
  sideline_color::reload_palette();
  // Builds the whole axis table as JSON. With pi blue and zz cyan stored, codex red gives
  // {"pi":"blue","zz":"cyan","codex":"red"}; recolouring pi instead moves it behind zz. An empty
  // string means there is no table to write.
  const std::string value = sideline_color::merged_axis_json(sideline_color::palette()->table(axis), key, colour);
  std::optional<std::string> failed;
  if (!value.empty())
    failed = aio.config_set ? aio.config_set("sideline.colors." + axis, value)
                            : write_config_setting("sideline.colors." + axis, value);
  // Tested before failed: when nothing was written, failed is empty as well and would otherwise
  // pass for success.
  if (value.empty()) {
    v.set_notice(lane + ": save failed");
  } else if (failed) {
    v.set_notice(config_set::unsaved_notice(lane));
  } else {
    // A project file setting the same table wins over the file the verb wrote.
    sideline_color::reload_palette();
    // Asks for the colour the sideline would really use. The write may have succeeded and still be
    // hidden, for instance by a project table that gives codex green.
    const auto read_back = sideline_color::current_lane_color(*sideline_color::palette(), axis, key);
    v.set_notice(read_back == colour
                     ? lane + ": " + colour
                     : lane + ": save did not stick in the config the sideline reads; check config layering");
  }
  // Refreshed on every outcome, and before the rebuild, which would otherwise list the colours as
  // they were.
  v.aux.lane_tables = sideline_color::palette()->tables;
  reopen_settings_keeping_sel(v);
}

// Two fields can be open, and the colour field is asked first. Enter in the new-key field leads on
// to choosing a colour for that key; Enter in the colour field saves. A false return means the key
// was not used and the caller may treat it otherwise.
bool lane_entry_key(View& v, AuxIo& aio, std::string_view key) {
  LaneColorsUi& l = v.aux.lanes;
  const bool enter = key == "\r" || key == "\n";
  if (l.colour_entry && l.editing) {
    if (!enter) {
      // A key the field does not take is handed back without a rebuild, since nothing changed.
      if (!settings_modal::edit_entry(*l.colour_entry, key, kLaneEntryLimit)) return false;
      reopen_settings_keeping_sel(v);
      return true;
    }
    // Axis, key and text are copied out here because the resets below destroy the fields they come
    // from, while the save still needs them.
    const auto [axis, lane_key] = *l.editing;
    const std::string typed = l.colour_entry->text;
    if (!theme::parse_color(typed)) {
      // Nothing is written; the field stays for a correction.
      v.set_notice(axis + "." + lane_key + ": invalid color (name, indexed(n), #rrggbb)");
      reopen_settings_keeping_sel(v);
      return true;
    }
    // Both are cleared before the save because the save rebuilds the modal, which should then be
    // back at the lane list.
    l.colour_entry.reset();
    l.editing.reset();
    lane_color_save(v, aio, axis, lane_key, typed);
    return true;
  }
  if (l.adding) {
    EntryText& e = l.adding->second;
    if (!enter) {
      if (!settings_modal::edit_entry(e, key, kLaneEntryLimit)) return false;
      reopen_settings_keeping_sel(v);
      return true;
    }
    // Enter on an empty name counts as handled but does nothing: the field stays open and no
    // nameless lane comes about.
    if (e.text.empty()) return true;
    // Nothing is stored yet. The name becomes the lane being edited and reaches the configuration
    // once a colour is saved. It is read before adding is reset, because e refers into it.
    l.editing = std::make_pair(l.adding->first, e.text);
    l.adding.reset();
    reopen_settings_keeping_sel(v);
    return true;
  }
  return false;
}

// The action is taken by value on purpose: the selected one lives inside the popup, which many of
// the cases close or replace before they are done with its text or key.
Result<DispatchFlow, std::string> execute_aux_action(View& v, AuxIo& aio, AuxAction a) {
  DispatchIo& io = aio.io;
  switch (a.kind) {
    case Kind::OpenKeys:
      close_aux(v);
      open_keys_modal(v);
      return go;
    case Kind::OpenSettings: open_settings(v); return go;
    case Kind::OpenConnections:
      // The client that keeps the overlay opens it on its next turn.
      close_aux(v);
      v.overlays.connections_open = true;
      return go;
    case Kind::NewAgent:
      close_aux(v);
      (void)sideline::show_composer(v);
      return go;
    case Kind::Restart:
      if (!update_tap(v)) return go;
      // The detach that follows becomes the restart and the reattach.
      v.aux.restart_requested = true;
      return DispatchFlow::Detach;
    case Kind::OpenUpdate: {
      AuxPopup modal = update_menu::build_update_modal(v.aux.last_update_probe);
      modal.popup.scroll = 0;
      v.aux.popup = std::move(modal);
      v.aux.typed.clear();
      return go;
    }
    case Kind::OpenPr:
      // The action's text is the link. An empty opener in aio is replaced by the system one, so
      // tests can put their own in its place.
      update_menu::open_pr(v, a.text, aio.opener ? aio.opener : link::Opener(link::spawn_opener));
      return go;
    case Kind::UpdateAction:
      // The next loop turn starts the upgrade; the probe never does.
      if (update_tap(v)) v.aux.pending_upgrade = a.byte == update_menu::kUpgradeViaBrew;
      return go;
    case Kind::Sweep:
      // Closed before the check, so the popup goes away whether the sweep is started or refused.
      close_aux(v);
      if (v.aux.sweep_running) {
        v.set_notice("a sweep is already running");
        return go;
      }
      // The attach loop runs the dry run and opens the scope modal with its counts.
      v.aux.sweep = AuxState::Sweep::Choosing;
      return go;
    case Kind::SweepApply:
      // The byte carries the chosen scope.
      begin_sweep_apply(v, a.byte);
      return go;
    case Kind::Detach: close_aux(v); return DispatchFlow::Detach;
    case Kind::ToggleHoverFocus:
      v.hover_focus = !v.hover_focus;
      store_toggle(v, aio, "mux.hover_focus", v.hover_focus, "focus follows mouse");
      return go;
    case Kind::ToggleBacklogView: toggle_enabled(v, backlog_key()); return go;
    case Kind::OpenBacklogBoard:
      close_aux(v);
      backlog_board::backlog_board_open_fresh(v, std::chrono::steady_clock::now());
      v.overlays.open = Overlay::BacklogBoard;
      v.sideline_view = SidelineView::Backlog;
      v.save_sideline_view();
      return go;
    case Kind::ToggleSidelineLayout: {
      v.card_layout = !v.card_layout;
      const std::string value = v.card_layout ? "card" : "list";
      // Written out instead of using store_toggle because the stored value is "card" or "list",
      // not true or false. The rest takes the same steps.
      auto failed = aio.config_set ? aio.config_set("sideline.layout", value) : write_config_setting("sideline.layout", value);
      v.set_notice(failed ? config_set::unsaved_notice("sideline layout") : fmt::format("sideline layout: {}", value));
      reopen_settings_keeping_sel(v);
      return go;
    }
    case Kind::ToggleStatusRow: {
      v.status_row = !v.status_row;
      // The pane area changes with the row; the server hears it before the write.
      if (auto r = resize(v, io); !r) return r;
      store_toggle(v, aio, "mux.status_row", v.status_row, "status row");
      return go;
    }
    case Kind::ToggleResourceMeter:
      v.resource_meter = !v.resource_meter;
      store_toggle(v, aio, "resource_meter.enabled", v.resource_meter, "resource meter");
      return go;
    case Kind::ToggleConfirmLifecycle:
      v.confirm_lifecycle = !v.confirm_lifecycle;
      // Kept in the view's own store and not in the configuration, so no config_set call is made.
      v.save_confirm_lifecycle();
      v.set_notice(fmt::format("confirm before stop/remove: {}", v.confirm_lifecycle ? "true" : "false"));
      reopen_settings_keeping_sel(v);
      return go;
    case Kind::ApplyTheme:
      apply(v, aio, a.text);
      // A theme can be applied with no settings modal open; only an open one is rebuilt, so none
      // pops up unasked.
      if (v.aux.popup && v.aux.popup->is_settings()) reopen_settings_keeping_sel(v);
      return go;
    case Kind::ThemeImportOpen: theme_import_ui::open(v); return go;
    case Kind::ThemeImportCancel: theme_import_ui::cancel(v); return go;
    case Kind::ThemeImportPick: theme_import_ui::pick(v, aio); return go;
    case Kind::ThemeImportSave: return save_import(v, aio);
    case Kind::SettingsBack: (void)settings_modal::back(v); return go;
    case Kind::LanePick:
      v.aux.lanes.editing = std::make_pair(a.axis, a.key);
      reopen_settings_keeping_sel(v);
      return go;
    case Kind::LaneAddKey:
      v.aux.lanes.adding = std::make_pair(a.axis, EntryText{"", "new key name, e.g. glm-5", 0});
      reopen_settings_keeping_sel(v);
      return go;
    case Kind::LaneColorEntry:
      // lane_entry_key takes colour keys only while both editing and colour_entry are set, so the
      // two are set together.
      v.aux.lanes.editing = std::make_pair(a.axis, a.key);
      v.aux.lanes.colour_entry = EntryText{"", "name, indexed(n) or #rrggbb", 0};
      reopen_settings_keeping_sel(v);
      return go;
    case Kind::LaneColorSave:
      // Cleared first because lane_color_save rebuilds the modal at its end, and the lane's colour
      // choice should be gone by then.
      v.aux.lanes.editing.reset();
      lane_color_save(v, aio, a.axis, a.key, a.colour);
      return go;
  }
  return go;
}

Result<DispatchFlow, std::string> aux_execute_selected(View& v, AuxIo& aio) {
  // Null both when no popup is open and when the selection lies past the actions. Either way the
  // bell rings, if there is one, and the popup stays as it was.
  const AuxAction* a = v.aux.popup ? v.aux.popup->selected_action() : nullptr;
  if (!a) {
    if (aio.io.bell) aio.io.bell();
    return go;
  }
  return execute_aux_action(v, aio, *a);
}

}  // namespace jiv::client
