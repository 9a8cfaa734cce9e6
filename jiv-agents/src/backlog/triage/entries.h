#pragma once
// The backlog as the triage desk reads it: every node row as a plain JSON object
// (a backlog entry), which entries are pending work and which are ideas, and the
// compact candidate record a model or a person orders work by.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::backlog::triage {

using Json = json_text::Json;
using Entries = std::vector<Json>;

/// Every node row of the graph store, archived ones included, in store order;
/// the error is the store error's display text.
Result<Entries, std::string> triage_entries();

/// Pending work: not a roadmap, no non-empty `completed_at`, status ready,
/// blocked, absent or not text.
bool is_pending(const Json& entry);
/// An idea: not a roadmap, `completed_at` absent or null, status exactly "idea".
bool is_idea(const Json& entry);
/// "p0".."p3" rank 0..3; every other value ranks 2.
int64_t priority_rank(const Json& priority);
/// Stable: by priority rank, then `created_at` as bytes (absent counts as empty).
void sort_entries_by_priority_created(Entries& entries);
/// The first `limit` lines of the plan at `path`, each ending in a newline;
/// empty when the file cannot be read as UTF-8 text.
std::string plan_excerpt(const std::string& path, std::size_t limit);
/// The candidate record of one entry; `deep` adds the plan excerpt.
Json candidate_record(const Json& entry, bool deep);
/// The candidate records of the ideas (`ideas`) or of the pending entries,
/// within the roadmap when one is given and not empty, in candidate order.
std::vector<Json> collect_candidates(const Entries& entries, const std::optional<std::string>& roadmap_id,
                                     bool deep, bool ideas);

}  // namespace jiv::backlog::triage
