#pragma once
// A lead's share of the live agent slots, as the lanes of the spawn gate split
// the effective cap among the live teams.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result/result.h"

namespace jiv::claims {
struct Identity;
}

namespace jiv::spawn_gate_lanes {

/// The lanes' share reading; the slot share is absent while it cannot be told.
struct ShareReading {
  std::optional<std::uint32_t> slot_share;
};

/// The share of the session `identity` names under `effective_cap`, read from
/// the registry at `registry`.
Result<ShareReading, std::string> share_reading(const std::filesystem::path& registry, std::uint32_t effective_cap,
                                                const claims::Identity& identity);

}  // namespace jiv::spawn_gate_lanes
