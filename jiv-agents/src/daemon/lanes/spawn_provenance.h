#pragma once
// Where a lane row came from: the provenance an `agent.spawn` request may carry,
// the lineage of the new row, the lineage kind the reconcile sweep stamps, and
// the spawn id of a new row.

#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result/result.h"
#include "registry/identity/spawn_contract.h"
#include "registry/row/registry_entry.h"

namespace jiv::lanes {

/// No provenance, a validated one, or why the request's `origin` and `owner` do not stand.
Result<std::optional<spawn_contract::SpawnProvenance>, std::string> parse_request_provenance(
    const nlohmann::ordered_json& params);

/// The parent's session id, harness and working directory of a "session" origin.
std::tuple<std::optional<std::string>, std::optional<std::string>, std::optional<std::string>> compatibility_parent(
    const spawn_contract::SpawnOrigin& origin);

/// The lineage the request's own `spawned_by_*` members give (trimmed, blank ones absent).
state::Lineage lineage_from_request(const nlohmann::ordered_json& params);

/// The lineage of a new lane row: the provenance's parent when it names all three parts, else the request's.
state::Lineage thread_lineage(const nlohmann::ordered_json& params,
                              const std::optional<spawn_contract::SpawnProvenance>& provenance);

/// "sp-" and 16 lowercase hex digits from the secure random source; nothing when it fails.
std::optional<std::string> allocate_spawn_id();

/// Stamps "child" or "peer" on every row that names a parent session.
void stamp_lineage_kinds(std::vector<state::RegistryEntry>& rows);

/// Fleet cores and machine cores of the spawn gate's footprint answer (its
/// `admission` object), or nothing when the answer is not such JSON.
std::optional<std::pair<double, double>> fleet_split_of(const std::optional<std::string>& answer);
/// The same from the gate's footprint probe run now.
std::optional<std::pair<double, double>> fleet_split();

}  // namespace jiv::lanes
