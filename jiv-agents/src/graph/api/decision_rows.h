#pragma once
// The decision log read back: every decision row of the backlog store, in the
// order it was stored.

#include <filesystem>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::backlog::api {

/// Each row's stored data object with `ts` (its creation time) and
/// `_event_type` added, for the store the anchor (`graph.json`) maps to.
Result<std::vector<json_text::Json>, std::string> decisions(const std::filesystem::path& graph_anchor);

}  // namespace jiv::backlog::api
