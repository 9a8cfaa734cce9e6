#pragma once
// A lead's share of the live agent slots: the effective cap divided evenly
// among the leads, and the live workers the asking lead already holds.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace jiv::spawn_gate_lanes {

/// The share reading; every field is absent when the registry cannot be read.
struct ShareReading {
  std::optional<std::uint32_t> leads;                    ///< distinct lead sessions
  std::optional<std::uint32_t> share;                    ///< each lead's share of the effective cap
  std::optional<std::uint32_t> held;                     ///< live workers the asking lead spawned
  std::optional<std::vector<std::string>> held_rows;     ///< their names, in registry order
  std::optional<std::vector<std::string>> unattributed;  ///< live workers naming no spawner
};

/// The reading of the registry at `registry` for the lead `lead_session` under
/// `effective_cap`; never fails.
ShareReading share_reading(const std::filesystem::path& registry, std::uint32_t effective_cap,
                           const std::optional<std::string>& lead_session);

}  // namespace jiv::spawn_gate_lanes
