#pragma once
// The lease heartbeat: while a remote store is shared, the daemon renews once a
// minute the leases this machine holds on the primary's claims, for as long as
// each claim's own process lives, and journals `claim_lost` for a claim it had
// renewed that another machine has since taken.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/result/result.h"
#include "daemon/arms/arm_rows.h"

namespace jiv::daemon {
struct Ctx;
}

namespace jiv::lease_heartbeat {

/// The least time between two beat starts.
inline constexpr std::chrono::seconds kPeriod{60};
/// How far ahead of the primary's clock a renewal pushes a lease.
inline constexpr std::int64_t kLeaseMs = 600000;
/// The failure of a beat on a machine without an id.
inline constexpr std::string_view kNoMachineId =
    "this machine has no stable id, so the primary cannot tell its claims";

/// The claims the last successful beat renewed: key to holder.
using Held = std::map<std::string, std::string>;

/// What one beat did.
struct Beat {
  std::vector<std::string> renewed;                          ///< in the primary's order
  std::vector<std::pair<std::string, std::string>> lost;     ///< key and reason
};

/// One beat as `machine_id` (this machine's id): reads its leased claims,
/// renews the live ones, reports the remembered ones another machine took, and
/// leaves `held` the renewed set; on a failure `held` is left as it was.
Result<Beat, std::string> beat_as(const store_remote::Remote& remote, Held& held, std::int64_t lease_ms,
                                  const std::string& machine_id);
/// One beat as this machine.
Result<Beat, std::string> beat(const store_remote::Remote& remote, Held& held, std::int64_t lease_ms);

/// The held map and its lock, which a beat holds for its whole run.
struct HeldMap {
  std::mutex lock;
  Held map;
};

/// One run of the arm: nothing without a store (one "lease-heartbeat: {error}"
/// line per `warned` for a broken setting), else one beat under the map's lock,
/// its failure printed.
void run_with(const daemon_arms::StoreSetting& setting, std::atomic<bool>& warned, std::ostream& err,
              HeldMap& held, const std::string& machine_id);

/// The arm's body: the process's store setting, held map and machine id.
void run_arm(const daemon::Ctx& ctx);

}  // namespace jiv::lease_heartbeat
