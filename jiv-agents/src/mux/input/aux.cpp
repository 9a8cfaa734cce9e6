#include "mux/input/aux.h"

#include <fmt/format.h>

#include "mux/input/config_set.h"
#include "mux/input/keys.h"
#include "mux/input/keys_modal_keys.h"
#include "mux/input/settings_keys.h"
#include "mux/settings/theme.h"
#include "mux/view/view.h"

namespace jiv::client {

namespace {

using Kind = AuxAction::Kind;
constexpr auto go = DispatchFlow::Continue;

std::optional<std::string> backlog_key() { return keys::key_for("open-backlog-board"); }

void close_aux(View& v) { v.aux.popup.reset(); }

// A toggle is already in force when its write starts, so a failed write leaves
// it on for the session and says so.
void store_toggle(View& v, AuxIo& aio, const char* key, bool on, const char* what) {
  const std::string value = on ? "true" : "false";
  std::optional<std::string> failed =
      aio.config_set ? aio.config_set(key, value) : write_config_setting(key, value);
  v.set_notice(failed ? fmt::format("{} applied this session; save failed", what) : fmt::format("{}: {}", what, value));
  reopen_settings_keeping_sel(v);
}

Result<DispatchFlow, std::string> resize(View& v, DispatchIo& io) {
  const auto [rows, cols] = v.content_dims();
  const proto::ClientMsg m{proto::ClientVariant::Resize, {proto::Value(uint64_t{rows}), proto::Value(uint64_t{cols})}};
  if (auto sent = io.send(m); !sent) return Err(fmt::format("resize send failed: {}", sent.error()));
  return go;
}

}  // namespace

std::optional<std::string> write_config_setting(std::string key, std::string value) {
  return config_set::spawn_config_set(std::move(key), std::move(value));
}

std::optional<std::string> apply_named_theme(View& v, const std::string& name) {
  const auto builtin = theme::from_name(name);
  if (!builtin.warning) {
    v.theme = builtin.theme;
  } else {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) cwd = ".";
    auto users = theme::user_themes(cwd, theme::themes_dir());
    bool found = false;
    for (auto& [n, t] : users.themes)
      if (n == name) {
        v.theme = t;
        found = true;
      }
    if (!found) return *builtin.warning;
  }
  return std::nullopt;
}

void open_settings(View& v) {
  v.aux.lanes.reset();
  v.aux.drop_theme_import();
  AuxPopup p = build_settings_modal(v);
  p.popup.scroll = 0;
  v.aux.popup = std::move(p);
}

void open_sideline_menu(View& v, popup::PopupAnchor::At at) { open_sideline_menu(v, at, backlog_key()); }

Result<DispatchFlow, std::string> execute_aux_action(View& v, AuxIo& aio, AuxAction a) {
  DispatchIo& io = aio.io;
  switch (a.kind) {
    case Kind::OpenKeys:
      close_aux(v);
      open_keys_modal(v);
      return go;
    case Kind::OpenSettings: open_settings(v); return go;
    case Kind::OpenConnections:
      // The connections overlay is not built yet; its slot stays closed.
      close_aux(v);
      v.set_notice("connections are not built yet");
      return go;
    case Kind::NewAgent:
      close_aux(v);
      (void)sideline::show_composer(v);
      return go;
    case Kind::OpenUpdate:
    case Kind::OpenPr:
    case Kind::Restart:
    case Kind::UpdateAction:
      close_aux(v);
      v.set_notice("the update modal is not built yet");
      return go;
    case Kind::Sweep:
      close_aux(v);
      if (v.aux.sweep_running) {
        v.set_notice("a sweep is already running");
        return go;
      }
      v.set_notice("the sweep is not built yet");
      return go;
    case Kind::SweepApply:
      v.set_notice("the sweep is not built yet");
      return go;
    case Kind::Detach: close_aux(v); return DispatchFlow::Detach;
    case Kind::ToggleHoverFocus:
      v.hover_focus = !v.hover_focus;
      store_toggle(v, aio, "mux.hover_focus", v.hover_focus, "focus follows mouse");
      return go;
    case Kind::ToggleBacklogView: toggle_enabled(v, backlog_key()); return go;
    case Kind::OpenBacklogBoard:
      close_aux(v);
      v.overlays.open = Overlay::BacklogBoard;
      v.sideline_view = SidelineView::Backlog;
      v.save_sideline_view();
      return go;
    case Kind::ToggleSidelineLayout: {
      v.card_layout = !v.card_layout;
      const std::string value = v.card_layout ? "card" : "list";
      auto failed = aio.config_set ? aio.config_set("sideline.layout", value) : write_config_setting("sideline.layout", value);
      v.set_notice(failed ? std::string("sideline layout applied this session; save failed")
                          : fmt::format("sideline layout: {}", value));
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
      v.save_confirm_lifecycle();
      v.set_notice(fmt::format("confirm before stop/remove: {}", v.confirm_lifecycle ? "true" : "false"));
      reopen_settings_keeping_sel(v);
      return go;
    case Kind::ApplyTheme: {
      auto failed = aio.apply_theme ? aio.apply_theme(v, a.text) : apply_named_theme(v, a.text);
      if (failed) return Err(std::move(*failed));
      if (io.write_setting) io.write_setting("mux.theme", a.text);
      if (v.aux.popup && v.aux.popup->is_settings()) reopen_settings_keeping_sel(v);
      return go;
    }
    case Kind::ThemeImportOpen:
      v.aux.drop_theme_import();
      v.aux.theme_import = ThemeImportStage::Choosing;
      reopen_settings_keeping_sel(v);
      return go;
    case Kind::ThemeImportCancel:
      v.aux.drop_theme_import();
      reopen_settings_keeping_sel(v);
      return go;
    case Kind::ThemeImportPick:
      // No system file picker on this platform.
      v.set_notice("no file picker on this system");
      return go;
    case Kind::ThemeImportSave: return go;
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
      v.aux.lanes.editing = std::make_pair(a.axis, a.key);
      v.aux.lanes.colour_entry = EntryText{"", "name, indexed(n) or #rrggbb", 0};
      reopen_settings_keeping_sel(v);
      return go;
    case Kind::LaneColorSave:
      v.aux.lanes.editing.reset();
      // The lane colours are shown read-only: nothing is stored.
      v.set_notice("lane colours are read-only here");
      reopen_settings_keeping_sel(v);
      return go;
  }
  return go;
}

Result<DispatchFlow, std::string> aux_execute_selected(View& v, AuxIo& aio) {
  const AuxAction* a = v.aux.popup ? v.aux.popup->selected_action() : nullptr;
  if (!a) {
    if (aio.io.bell) aio.io.bell();
    return go;
  }
  return execute_aux_action(v, aio, *a);
}

}  // namespace jiv::client
