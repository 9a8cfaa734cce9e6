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

/// Whole seconds since the epoch of an RFC 3339 stamp read as UTC: at least 20
/// characters, "-" 5th and 8th, "T" 11th, digits for the date and time fields
/// (month 1-12, day 1-31); what follows the seconds is ignored. 0 at or before
/// the epoch; none when the text is not of that form.
std::optional<std::uint64_t> parse_rfc3339_unix(std::string_view text);

}  // namespace jiv::tick_ledger
