#pragma once
// `route-slot audit`: whether the routing policy can be shown to have held for
// every session spawned for one backlog node in a recent window. The snapshot
// joins the configuration facts, the spawn receipts, the operator's routing-view
// confirmations and the node's registry rows; the verifier judges it, reporting
// every reason proof stops short as a boundary.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "routing/route_slot/output.h"

namespace jiv::route_slot {

/// The audit answer and the exit status (0 when every session is proven, else 1).
std::pair<json_text::Json, int> audit_verify(const json_text::Json& snapshot);

/// The live snapshot of `node` over the last `window_secs`, from the inventory
/// facts, the spawn journal and backlog anchor of `state_dir` and the registry.
Result<json_text::Json, std::string> audit_load_snapshot(const json_text::Json& facts,
                                                         const std::filesystem::path& state_dir,
                                                         const std::filesystem::path& registry,
                                                         const std::string& project, const std::string& node,
                                                         std::int64_t window_secs);

/// "30m", "2h", "7d" or bare seconds, signed; none for anything else.
std::optional<std::int64_t> parse_window(std::string_view text);

/// The audit for the arguments after `audit`.
Output run_route_slot_audit(std::span<const std::string> args);

}  // namespace jiv::route_slot
