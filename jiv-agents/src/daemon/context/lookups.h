#pragma once
// Small lookups the daemon's arms share: the sessions of the live leads and
// who holds each of a set of claims.

#include <map>
#include <set>
#include <string>
#include <vector>

#include "registry/row/registry_entry.h"

namespace jiv::claims {
struct ClaimRecord;
}

namespace jiv::daemon {

/// The distinct `harness_session_id`s, in byte order, of the rows with a role
/// scope and a session whose status is neither exited nor permanently dead.
std::set<std::string> live_lead_sessions(const std::vector<state::RegistryEntry>& rows);

/// Claim key to holder for every record whose key is one of `keys`; of two
/// records of one key the later wins.
std::map<std::string, std::string> held_claims(const std::vector<claims::ClaimRecord>& records,
                                               const std::vector<std::string>& keys);

}  // namespace jiv::daemon
