#pragma once
// The ship ledger's write side as the backlog reaches it: the harvest that
// fills entries' sessions from the nodes they shipped, and the backstop that
// makes sure a closed node has its entry. Neither writes in this build; the
// ledger's writer lands with the roster's attribution work.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::ledger_axes {

/// Fills entries' sessions from the node rows (id to row) and marks those
/// filled; the (filled, marked) counts. This build fills and marks nothing.
Result<std::pair<std::int64_t, std::int64_t>, std::string> harvest_sessions(
    const std::filesystem::path& ledger_path, const std::map<std::string, json_text::Json>& rows, bool dry_run);

/// Writes the closed node's ledger entry when it has none. This build has no
/// ledger writer and says so.
Result<void, std::string> ledger_backstop_core(const std::vector<json_text::Json>& rows,
                                               const json_text::Json& ledger_row);

}  // namespace jiv::ledger_axes
