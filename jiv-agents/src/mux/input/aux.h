#pragma once
// Runs the actions of the aux popup's rows (the sideline menu and the settings
// modal): the openers, the setting toggles with their stored writes, the theme
// choice and the settings' sub-panel steps. Each action is one short step on
// the client's loop; a setting write is waited for, bounded by its limit.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result/result.h"
#include "mux/input/dispatch.h"
#include "mux/input/keys.h"
#include "mux/links/open.h"
#include "mux/view/settings_modal.h"

namespace jiv::theme_import {
class ImportQueue;
}  // namespace jiv::theme_import

namespace jiv::client {

class View;

/// What the aux actions reach beyond the dispatch's own doors; an empty door is
/// the real one (the configuration verb, the operator's editor, the key map).
struct AuxIo {
  DispatchIo& io;
  /// Writes one configuration setting and waits for it: nothing, or the error text.
  std::function<std::optional<std::string>(std::string key, std::string value)> config_set{};
  /// Hands the terminal to the operator's editor on a file and takes it back:
  /// true when the editor exited with status 0.
  std::function<bool(const std::filesystem::path&)> edit_file{};
  /// Puts a freshly read key map in force for the whole client.
  std::function<void(keys::Keymap)> install_keys{};
  /// Where the theme import tasks report; the client drains it on its loop.
  std::shared_ptr<theme_import::ImportQueue> import_queue{};
  /// Runs the system opener on a release-note link; empty is the real one.
  link::Opener opener{};
};

/// The default of `AuxIo::config_set`: `jiv config set`, bounded by its limit.
std::optional<std::string> write_config_setting(std::string key, std::string value);
/// The client's working directory, "." when it cannot be read.
std::filesystem::path working_dir();

/// Opens the sideline menu at a screen position, with the backlog key of the installed map.
void open_sideline_menu(View& v, popup::PopupAnchor::At at);

/// Opens the settings modal afresh on its current tab: sub-panels reset, scroll at the top.
void open_settings(View& v);

/// The gate in front of the update modal's upgrade and restart: closes the
/// popup, and refuses with a notice while an upgrade is pending or running.
bool update_tap(View& v);

/// Stores `colour` for the lane `key` on `axis` by rewriting the axis's whole
/// table, reads it back through a fresh palette and reports in the notice.
void lane_color_save(View& v, AuxIo& aio, const std::string& axis, const std::string& key, const std::string& colour);
/// One key for the lane colours panel's open text field (the new key or the
/// colour of the operator's own); false when no field is open or the key is not the field's.
bool lane_entry_key(View& v, AuxIo& aio, std::string_view key);

/// Carries out one aux action.
Result<DispatchFlow, std::string> execute_aux_action(View& v, AuxIo& aio, AuxAction action);
/// Runs the selected row of the open aux popup; the bell when there is none.
Result<DispatchFlow, std::string> aux_execute_selected(View& v, AuxIo& aio);

}  // namespace jiv::client
