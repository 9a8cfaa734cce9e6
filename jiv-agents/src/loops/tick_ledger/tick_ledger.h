#pragma once
// Where the control plane's rows are journaled: the agents home's journal and
// the one in the directory above it, where a project's rows may land.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/time_text/time_text.h"

namespace jiv::paths {
class AgentsHome;
}

namespace jiv::tick_ledger {

/// `events.jsonl` in the agents home, then in its parent directory (the home
/// itself when it has none; then the one path is given once).
std::vector<std::filesystem::path> journals(const paths::AgentsHome& home);

/// The data of one `control_plane_tick` row: arm, scheduler, acted, interval_s,
/// skip_reason and detail in that order, a missing reason or detail as null.
nlohmann::ordered_json tick_data(const std::string& arm, const std::string& scheduler, std::uint64_t acted,
                                 const std::optional<std::string>& skip_reason,
                                 const std::optional<std::string>& detail, std::uint64_t interval_s);

/// The journal stamp reader, named here for the readers of tick rows.
using time_text::parse_rfc3339_unix;

/// The value of a JSON integer that is not negative (a float never is one).
std::optional<std::uint64_t> non_negative(const nlohmann::ordered_json& v);

/// A `pr_heal_tick` row as the `heal` arm's `control_plane_tick` row: its data
/// (copied; null without one) gains `arm`, `acted`, `scheduler` and `detail`
/// from the five heal counters when it is an object; never fails.
nlohmann::ordered_json heal_tick_as_arm_row(const nlohmann::ordered_json& row);

}  // namespace jiv::tick_ledger
