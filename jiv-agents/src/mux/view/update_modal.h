#pragma once
// The update modal: the latest update probe read back to the operator (up to
// date or not, the release on offer with its notes, the installed build against
// the source checkout, the components still on an old build) with its actions:
// upgrade, restart, and the links of the release-note lines. Building changes
// no state; the key code runs the actions.

#include <optional>

#include "mux/view/settings_modal.h"
#include "mux/view/update_records.h"

namespace jiv::client::update_menu {

/// What `AuxAction::UpdateAction`'s byte says: upgrade through uv or through Homebrew.
inline constexpr uint8_t kUpgradeViaUv = 0;
inline constexpr uint8_t kUpgradeViaBrew = 1;

/// The modal of `probe` (none: no probe has landed yet), one action per item in item order.
AuxPopup build_update_modal(const std::optional<UpdateProbe>& probe);

/// The upgrade command the modal offers: "brew upgrade jiv" or "uv tool upgrade jiv".
const char* upgrade_command(bool via_brew);

}  // namespace jiv::client::update_menu
