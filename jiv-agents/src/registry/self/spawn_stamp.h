#pragma once
// The checks and the provenance the spawn verb puts on an agent.spawn request
// before it is sent: the inherited model-tier refusal and the lineage stamp.

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/result/result.h"
#include "registry/identity/spawn_contract.h"

namespace jiv::paths {
class AgentsHome;
}

namespace jiv::spawn_context {

using Json = nlohmann::ordered_json;

/// A refusal of the spawn verb's request, printed as it stands.
struct StampRefusal {
  std::string text;

  std::string message() const { return text; }
};

/// Refuses a Claude spawn of a bare tier alias that this environment remaps to another vendor's model.
std::optional<std::string> refuse_inherited_tier_remap(const Json& params);

/// What the ancestry proves about the process that runs the spawn verb.
spawn_contract::CarrierProof carrier_proof(const paths::AgentsHome& home);

/// Sets `origin` and `owner` of the spawn parameters from the carrier variables or
/// the parent proof; a refusal leaves the parameters as they were and is journaled.
Result<void, StampRefusal> stamp_spawn_lineage(Json& params);

}  // namespace jiv::spawn_context
