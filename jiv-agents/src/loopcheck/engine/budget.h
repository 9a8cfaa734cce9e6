#pragma once
// The budget caps of a driven session: minutes since its manifest was created
// and dollars it spent. A cap written wrongly fails closed, as reached.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "loopcheck/engine/manifest.h"

namespace jiv::loopcheck {

namespace settings {
/// The caps the settings file gives per kind of session, and the general cost cap.
struct BudgetSettings {
  Cap<std::uint64_t> attended_wall_clock, unattended_wall_clock;
  Cap<double> attended_cost, unattended_cost, budget_cap;
};

/// The session's summed `cost_usd` rows of a ledger; 0 when nothing can be read.
double session_cost_from_ledger(const std::filesystem::path& ledger, std::string_view identity);
}  // namespace settings

namespace budget {

struct Verdict {
  enum class Kind { within, wall_clock, cost } kind = Kind::within;
  std::uint64_t elapsed_minutes = 0;
  double cost = 0;
  std::optional<double> cap;  ///< none when the cap was malformed
};

/// Wall clock first, then cost; the first reached cap decides.
Verdict check_budget(const settings::Manifest& m, const settings::BudgetSettings& s, std::int64_t now_ms,
                     const std::filesystem::path& ledger);

}  // namespace budget

}  // namespace jiv::loopcheck
