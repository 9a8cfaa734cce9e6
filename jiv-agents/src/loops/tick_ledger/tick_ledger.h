#pragma once
// Where the control plane's rows are journaled: the agents home's journal and
// the one in the directory above it, where a project's rows may land.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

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

}  // namespace jiv::tick_ledger
