#pragma once
// Whether a session is attended: a person typed into it within the last
// fifteen minutes, so the sweep must not retire it however quiet it looks.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "evidence/provenance/bus_index.h"
#include "gc/hold/hold.h"

namespace jiv::attended {

/// A typed turn at most this old makes a session attended.
inline constexpr std::int64_t kAttendedSecs = 900;

/// The age at `now` (Unix seconds) of the newest typed turn (unmarked user text
/// or a command someone entered, with a time) in the session's transcripts,
/// mail addressed to `session` on the bus not counted; a transcript last
/// written more than 900 seconds ago is not opened. None without such a turn.
std::optional<std::int64_t> newest_typed_turn_age_s(const std::vector<std::filesystem::path>& transcripts,
                                                    const provenance::BusIndex& bus, const std::string& session,
                                                    std::int64_t now);

/// The sweep's hold of session `id` when it is attended: reason "attended",
/// detail "typed user turn {}s ago", the sweep's own `age_s` and `age_basis`.
/// None when `waive` is set or no transcript list is given (nothing is read
/// then); the bus is the one beside the parent of `state_path`.
std::optional<gc_sweep::Hold> sweep_hold(const std::string& id, const std::filesystem::path& state_path,
                                         const std::optional<std::vector<std::filesystem::path>>& transcripts,
                                         const std::string& session, bool waive, std::int64_t now,
                                         std::optional<std::int64_t> age_s, const std::string& age_basis);

}  // namespace jiv::attended
