#pragma once
// Reconcile agents for contract dependents: when a blocker closes, each row
// that depends on it by contract (`dep` "contract") gets a reconcile agent once
// its stub manifest exists and is not reconciled yet; until the manifest is
// written the reconcile waits in a pending claim, fired later by a detached
// child of the request door.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backlog/advance_base/result.h"
#include "base/result/result.h"

namespace jiv::backlog::advance_contract {

using Json = nlohmann::ordered_json;

/// The reconcile steps of every contract dependent of `blocker_id`.
std::vector<advance::AdvanceResult> for_blocker(const std::string& blocker_id);

/// Schedules the pending reconcile of `node_id` in a detached child: nothing when
/// none is pending, the receipt (`decision`, `node_id`, `pid`), or the start error.
Result<std::optional<Json>, std::string> queue_pending(const std::string& node_id, const std::string& root);

/// Dispatches the pending reconcile of `node_id`: nothing when none is pending, else the fire receipt.
std::optional<Json> fire_pending(const std::string& node_id, const std::filesystem::path& root);

/// Dispatches the reconcile agent of one dependent row.
advance::AdvanceResult dispatch(const Json& row, const std::filesystem::path& root,
                                const std::filesystem::path& manifest,
                                const std::optional<std::filesystem::path>& events_path);

/// The skipped result of a reconcile, journaled as `advance_skipped`.
advance::AdvanceResult result(const std::string& node_id, const std::string& reason,
                              const std::optional<std::string>& detail,
                              const std::optional<std::filesystem::path>& events_path);

/// The stub manifest of `node_id` under `root`.
std::filesystem::path manifest_path(const std::filesystem::path& root, const std::string& node_id);

}  // namespace jiv::backlog::advance_contract
