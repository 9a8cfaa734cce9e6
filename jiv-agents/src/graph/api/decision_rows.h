#pragma once
// The decision log read back: every decision row of the backlog store, in the
// order it was stored.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::backlog::api {

/// Each row's stored data object with `ts` (its creation time) and
/// `_event_type` added, for the store the anchor (`graph.json`) maps to. With
/// a node, that node's linked decisions (the decision id is then not applied);
/// otherwise every row, kept only where its "decision_id" is the given one.
Result<std::vector<json_text::Json>, std::string> decisions(const std::filesystem::path& graph_anchor,
                                                            const std::optional<std::string>& node_id = std::nullopt,
                                                            const std::optional<std::string>& decision_id = std::nullopt);

}  // namespace jiv::backlog::api
