#pragma once
// The surfaces a containment or a supersession declares: repository-relative
// paths, compared in one normal form.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::backlog::supersession {

/// Trimmed, every backslash turned into "/", one leading "./" dropped.
std::string normalize_surface(std::string_view surface);

/// Successors that shipped (completed, with an integer PR) while a node they
/// supersede is still unverified, each once, with a copy of its row.
std::map<std::string, json_text::Json> successors_owing_verification(const std::vector<json_text::Json>& rows);

/// Stamps each pending supersession by `successor_id` whose declared surfaces
/// the changed surfaces cover; one event record per one that stays unverified,
/// in row order. `verified_at` is the merge time, else now.
std::vector<json_text::Json> verify_pending_supersessions(std::vector<json_text::Json>& rows,
                                                          const std::string& successor_id,
                                                          const std::vector<std::string>& changed_surfaces,
                                                          std::int64_t evidence_pr,
                                                          const std::optional<std::string>& verified_at,
                                                          bool files_complete);

/// Writes the settled `blocked_by` lists of the ids the settlement names; its receipts.
std::vector<json_text::Json> apply_edge_settlement(std::vector<json_text::Json>& rows, const json_text::Json& settlement);

/// "blocked_by edges settled: {p} pruned, {r} rewired, {h} held (...)".
std::string summarize_edge_settlement(const std::vector<json_text::Json>& receipts);

}  // namespace jiv::backlog::supersession
