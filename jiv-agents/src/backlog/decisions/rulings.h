#pragma once
// Plan rulings: rejections of a node that plan documents record in their front
// matter (`consolidation.rejected`), which no decision record carries.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_text/json_text.h"

namespace jiv::backlog::decisions_cli {

/// Where the plans lie, or why that is not known (the detail text).
struct PlansDir {
  std::optional<std::filesystem::path> dir;
  std::string detail;
};

/// The plans directory the umbrella program names: the parent of the path it
/// prints for `do plan path --slug _plans_dir_probe`, run in the current
/// directory and killed with its group after `timeout_secs`.
PlansDir probe_plans_dir(std::uint64_t timeout_secs);

/// The configured plans directory of the current directory; the probe (30 s)
/// only when that value holds a placeholder this program cannot fill.
PlansDir locate_plans_dir();

/// The plan-rulings object (`status`, `dir`, `rulings`, `skipped`) for `node`
/// over the plans at `where`; one warning on standard error when unavailable.
json_text::Json scan_plan_rulings(const PlansDir& where, std::string_view node);

/// `scan_plan_rulings` over `locate_plans_dir`.
json_text::Json plan_rulings_in(std::string_view node);

}  // namespace jiv::backlog::decisions_cli
