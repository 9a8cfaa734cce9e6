#pragma once
// The lead history readers: the check-in rows of several journals (each
// journal's store brought up to date first, mirror copies collapsed, malformed
// legacy rows reported, and from when on the stores together are complete),
// and a holder session's transcript.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result/result.h"

namespace jiv::store_conn {
class Stmt;
}

namespace jiv::lead_history {

/// The scan report of the `lead_checkin` rows of `journals` (of `scope` when
/// given): the journals read, the canonical rows newest first, the rejected
/// legacy rows oldest first, the counts and `complete_since`.
Result<nlohmann::ordered_json, std::string> scan_scopes(const std::vector<std::filesystem::path>& journals,
                                                        const std::optional<std::string>& scope);

/// How a `lead_checkin` row counts for a scope.
struct Classification {
  bool matched = false;   ///< a canonical check-in of the scope (of any scope without one)
  bool rejected = false;  ///< a malformed legacy check-in
  /// For a rejected row of the requested scope: {"forbidden": [...], "missing": [...]}.
  std::optional<nlohmann::ordered_json> detail;
};

/// Classifies one row; no side effects.
Classification classify(const nlohmann::ordered_json& row, const std::optional<std::string>& scope);

/// Binds `params` in order (their count must be the statement's) and appends
/// column 0 of every row, as text, to `out`; the database's message on failure.
Result<void, std::string> lead_rows(store_conn::Stmt& stmt, const std::vector<std::string>& params,
                                    std::vector<std::string>& out);

/// A store time as the report writes it: RFC 3339 with milliseconds, its
/// decimal count as text outside the calendar, null when absent.
nlohmann::ordered_json coverage_time(const std::optional<std::int64_t>& ms);

/// From when on all the journals of a report together are complete: the latest
/// `complete_since` when every coverage is "complete" or "partial", else null.
nlohmann::ordered_json combined_complete_since(const nlohmann::ordered_json& journals);

/// The transcript of `session` under `harness`: for "claude" the session's file
/// in the Claude projects directory; for "codex" the first file (by path) of the
/// Codex home's `sessions` tree whose name begins "rollout-" and holds the id.
/// None for an empty id, another harness, or nothing found.
std::optional<std::filesystem::path> hygiene_transcript_for_holder(const std::string& harness,
                                                                   const std::string& session);

}  // namespace jiv::lead_history
