#include "spawn/gate/share_reading.h"

namespace jiv::spawn_gate_lanes {

// How the cap is split among teams (their levels, live counts and reservations)
// comes with the lanes' share rules; until then the share is absent, which its
// readers report as unreadable rather than as a share of zero or of the whole cap.
Result<ShareReading, std::string> share_reading(const std::filesystem::path& registry, std::uint32_t effective_cap,
                                                const claims::Identity& identity) {
  (void)registry;
  (void)effective_cap;
  (void)identity;
  return ShareReading{};
}

}  // namespace jiv::spawn_gate_lanes
