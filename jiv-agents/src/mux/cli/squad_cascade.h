#pragma once
// The last two evidence legs of the workspace prune. The reap receipts the
// agents' removal leaves prove a row gone; `jiv-agents node-route` may call a
// still-undecided worker retire-eligible or its session live. Both only add to
// the evidence: whatever fails or answers badly adds nothing.

#include <filesystem>
#include <string>
#include <vector>

#include "mux/store/member_evidence.h"

namespace jiv::mux_cli::squad_cascade {

/// Folds every readable receipt of `reap-receipts` beside the registry file in:
/// its session pair and its row name are dead.
void fold_receipt_leg(squad_store::MemberEvidence& evidence, const std::filesystem::path& registry_path);

/// Asks `agents_bin node-route` once about the members of `squads` the evidence
/// leaves undecided, waiting at most two seconds for its answer.
squad_store::MemberEvidence fold_cascade_verdicts(squad_store::MemberEvidence evidence,
                                                  const std::vector<squad_store::StoredSquad>& squads,
                                                  const std::string& agents_bin);

}  // namespace jiv::mux_cli::squad_cascade
