#pragma once
// The sideline menu's one status item: the latest update probe summed up in a
// few words, the most pressing finding first.

#include <optional>
#include <string>

#include "mux/view/update_records.h"

namespace jiv::client::update_menu {

/// The status item's label for `probe`; none when the probe has nothing to report.
std::optional<std::string> menu_status_label(const UpdateProbe& probe);

}  // namespace jiv::client::update_menu
