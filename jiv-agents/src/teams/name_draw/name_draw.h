#pragma once
// The successor name draw of a team succession: the machine picks a never-used
// name from its fixed pool, claims it for 24 hours and records the draw.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::name_draw {

/// How long a draw waits for another draw on the same agents home before it gives up.
inline constexpr std::chrono::milliseconds kHistoryLockWait{10000};

/// The fixed pool of given names, in pool order.
const std::vector<std::string>& name_pool();

/// Amends a succeeded succession's settlement answer with the drawn name, or declines it.
void settle_draw(const json_text::Json& payload, json_text::Json& answer, const std::filesystem::path& team_names);

/// The accepted or newly drawn successor name (display form for a draw), or a refusal text.
Result<std::string, std::string> draw_successor_name(const std::filesystem::path& team_names,
                                                     const std::filesystem::path& registry, const std::string& scope,
                                                     const std::optional<std::string>& proposed, bool redraw,
                                                     const std::optional<std::filesystem::path>& claims_root,
                                                     std::chrono::milliseconds lock_wait = kHistoryLockWait);

/// Claims "name:{name}" for this host for 24 hours; a refusal text when another holder has it.
Result<void, std::string> claim_name(const std::string& name, const std::optional<std::filesystem::path>& claims_root);

}  // namespace jiv::name_draw
