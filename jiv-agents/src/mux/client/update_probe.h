#pragma once
// The update probe: the program's own readiness report (`jiv doctor update
// --check`, read into the records below) beside the installer's release check,
// joined into one value the update modal and the sideline menu render.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result/result.h"
#include "mux/client/release_check.h"
#include "mux/view/update_records.h"

namespace jiv::client::update_menu {

/// Reads one readiness report: a single JSON object, white space around it
/// allowed. Errors name the missing or mistyped key, its record and where it sits.
Result<UpdateReadiness, std::string> read_readiness(std::string_view text);

/// Runs `jiv doctor update --check` (the program `server::jiv_bin` names) under
/// 30 seconds and reads its report. Blocking.
UpdateOutcome probe_update_readiness();

/// Both halves at once, returned together when both are done. Blocking.
UpdateProbe probe_update();
/// As `probe_update` with the release half given.
UpdateProbe probe_update_with(const std::function<release_check::ReleaseOutcome()>& release);

}  // namespace jiv::client::update_menu
