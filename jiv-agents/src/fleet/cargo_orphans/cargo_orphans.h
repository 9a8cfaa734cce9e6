#pragma once
// The owner chain an admitted cargo's claims carry: who started it, each by pid
// and start time, so that a pid reused later never passes for an owner.

#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "os/census/census.h"

namespace jiv::cargo_orphans {

/// {"owner_chain": [[pid, start ms], ...], "full_suite": bool} for `pid` read
/// from `table`: its live ancestors nearest first, at most 32, never process 1
/// nor the topmost ancestor below it; none when `pid` is not in the table.
std::optional<nlohmann::ordered_json> owner_metadata(std::uint32_t pid, const std::vector<census::ProcessRow>& table);

/// The same over the machine's process table now.
std::optional<nlohmann::ordered_json> owner_metadata(std::uint32_t pid);

}  // namespace jiv::cargo_orphans
