#pragma once
// The advice attached to each cause an arm can be silent or failing for: a
// short text, the command that repairs it and who heals it, and the builders
// of the repair commands that carry values agents wrote.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace jiv::tick_ledger {
struct ArmStatus;
}

namespace jiv::arm_advice {

/// The advice of one cause.
struct AdviceEntry {
  std::string_view text;
  std::optional<std::string_view> repair;
  std::optional<std::string_view> heal;  ///< "auto" or "operator"
};

/// The advice of `cause` (exactly compared; an unknown cause gets the catch-all
/// row); `scheduler_down` takes its repair and heal from the arm's scheduler.
AdviceEntry entry(std::string_view cause, const std::optional<std::string>& scheduler);

/// " repair: {repair}" and " heal={heal}" for those the status carries.
std::string suffix(const tick_ledger::ArmStatus& status);

/// The claim release command; `JIV_CLAIMS_ROOT={root} ` first unless the root
/// is absent or is HOME. Each inserted value is one shell word.
std::string release_verb(std::string_view key, std::string_view holder, const std::optional<std::filesystem::path>& root);

/// The project fix for the node named after "first: " in the detail ("<id>" without one).
std::string cwd_not_checkout_repair(std::string_view detail);

/// The re-run of the next-node selection for the project named by "project=" in the detail.
std::string select_unmeasured_repair(std::string_view detail);

}  // namespace jiv::arm_advice
