#pragma once
// The ship ledger's write side as the backlog reaches it: the harvest that
// fills entries' sessions from the nodes they shipped, and the backstop that
// makes sure a closed node has its entry. The backstop does not write in this
// build; it lands with the axes fill it reports.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::ledger_axes {

/// The marker that is an entry's whole `sessions` when no session was found.
inline constexpr const char* kUnresolvedSessions = "unresolved:no-harness-session";

/// `names` trimmed, blanks and repeats dropped, in order; the marker alone when
/// none is left. Never empty.
json_text::Json sessions_or_unresolved(const std::vector<std::string>& names);

/// Gives each execution entry without a `sessions` member the session ids of
/// its node in `rows` (id to node record), under the ledger lock; the counts
/// (harvested, unresolved). A ledger that does not exist is (0, 0) with no lock
/// taken; a dry run counts and writes nothing.
Result<std::pair<std::int64_t, std::int64_t>, std::string> harvest_sessions(
    const std::filesystem::path& ledger_path, const std::map<std::string, json_text::Json>& rows, bool dry_run);

/// Writes the closed node's ledger entry when it has none. This build has no
/// ledger writer and says so.
Result<void, std::string> ledger_backstop_core(const std::vector<json_text::Json>& rows,
                                               const json_text::Json& ledger_row);

}  // namespace jiv::ledger_axes
