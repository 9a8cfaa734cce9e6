#pragma once
// This machine's leased claims on the shared primary, and their renewal in one
// statement on the primary's own clock. Only the daemon's lease heartbeat uses
// them: a lease lives while its holder does, and never longer than that.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"
#include "claims/store/claim_db.h"
#include "claims/store/claim_record.h"

namespace jiv::claim_store {

/// The claims of `machine_id` on the primary that carry an expiry, decode as
/// records and belong to a family kept there (node:, dispatch:, reconcile:,
/// name:), in row order; rows that do not decode are left out.
Result<std::vector<claims::ClaimRecord>, std::string> leased_on(Db& primary, std::string_view machine_id);

/// Pushes the expiry of each claim still held as listed (same key, holder and
/// acquisition) to the primary's now plus `lease_ms`, never shortening a later
/// one; the keys renewed, in the order the primary returned them.
Result<std::vector<std::string>, std::string> extend_leases(const store_remote::Remote& primary,
                                                            std::string_view machine_id, std::int64_t lease_ms,
                                                            const std::vector<claims::ClaimRecord>& claims);

}  // namespace jiv::claim_store
