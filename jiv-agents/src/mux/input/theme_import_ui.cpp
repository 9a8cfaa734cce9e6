/*
 * Moves the theme import panel through its stages: a path field, then waiting for the picker or
 * loading, then a preview, or back to the field with a notice. The state sits in the view's aux,
 * and each change rebuilds the settings popup. Tasks carry the panel's generation and report
 * through the import queue; apply_result compares it with the current one before showing anything.
 */
#include "mux/input/theme_import_ui.h"

#include <filesystem>

#include "base/text/text.h"
#include "mux/input/aux.h"
#include "mux/input/settings_keys.h"
#include "mux/settings/theme.h"
#include "mux/settings/theme_import.h"
#include "mux/settings/theme_import_task.h"
#include "mux/view/view.h"

namespace jiv::client::theme_import_ui {

namespace {

EntryText empty_path() { return EntryText{"", "path, folder or GitHub file URL", 0}; }

}  // namespace

void open(View& v) {
  // Has to come before the stage is set, because dropping clears the import state.
  v.aux.drop_theme_import();
  v.aux.theme_import = ThemeImportStage::PathEntry;
  v.aux.theme_import_path = empty_path();
  reopen_settings_keeping_sel(v);
}

void cancel(View& v) {
  v.aux.drop_theme_import();
  reopen_settings_keeping_sel(v);
}

void pick(View& v, AuxIo& aio) {
  const auto picker = theme_import::local_picker();
  // The stage is left alone here, so the path field stays open for typing.
  if (!picker || !aio.import_queue) {
    v.set_notice(std::string(theme_import::kNoPicker));
    return;
  }
  v.aux.theme_import = ThemeImportStage::AwaitingPicker;
  theme_import::start_picker_task(aio.import_queue, *picker, working_dir(), theme::themes_dir(),
                                  v.aux.theme_import_gen);
  reopen_settings_keeping_sel(v);
}

bool submit(View& v, AuxIo& aio, std::string_view text) {
  if (!v.aux.theme_import) return false;
  // Copied first: `text` may point into the panel's own field, as it does when path_key submits.
  const std::string typed(text::trim(text));
  if (typed.empty()) {
    pick(v, aio);
    return true;
  }
  const auto cwd = working_dir();
  auto source = theme_import::parse_source(typed, cwd);
  if (!source) {
    // Counts as taken although refused; the stage and the typed text stay for correction.
    v.set_notice(std::move(source.error()));
    return true;
  }
  if (!aio.import_queue) return false;
  v.aux.theme_import = ThemeImportStage::Loading;
  // Read before the source is moved into the task below.
  v.aux.theme_import_label = theme_import::source_label(*source);
  theme_import::start_source_task(aio.import_queue, std::move(*source), typed, cwd, theme::themes_dir(),
                                  v.aux.theme_import_gen);
  reopen_settings_keeping_sel(v);
  return true;
}

bool path_key(View& v, AuxIo& aio, std::string_view key) {
  if (v.aux.theme_import != ThemeImportStage::PathEntry || !v.aux.theme_import_path || key.empty()) return false;
  EntryText& e = *v.aux.theme_import_path;
  if (key == "\r" || key == "\n") return submit(v, aio, e.text);
  // Keys the editor does not take, such as Esc, are returned as not taken for the caller to
  // handle.
  if (!settings_modal::edit_entry(e, key, kPathLimit)) return false;
  reopen_settings_keeping_sel(v);
  return true;
}

bool apply_result(View& v, theme_import::ImportMsg msg) {
  // A panel closed or opened afresh since the task started has moved the generation on.
  if (!v.aux.theme_import || msg.generation != v.aux.theme_import_gen) return false;
  if (auto* preview = std::get_if<theme_import::Preview>(&msg.result)) {
    v.aux.theme_import = ThemeImportStage::Preview;
    v.aux.theme_import_label = std::move(msg.label);
    v.aux.theme_import_preview = std::make_shared<const theme_import::Preview>(std::move(*preview));
  } else {
    v.set_notice(std::get<std::string>(msg.result));
    v.aux.theme_import = ThemeImportStage::PathEntry;
    v.aux.theme_import_path = empty_path();
    // The typed text comes back with the cursor at its end, counted by entry_chars and not in
    // bytes.
    v.aux.theme_import_path->text = msg.text;
    v.aux.theme_import_path->cursor = settings_modal::entry_chars(msg.text);
  }
  // The state is updated either way, but another popup must not be replaced by the settings.
  if (v.aux.popup && v.aux.popup->is_settings()) reopen_settings_keeping_sel(v);
  return true;
}

}  // namespace jiv::client::theme_import_ui
