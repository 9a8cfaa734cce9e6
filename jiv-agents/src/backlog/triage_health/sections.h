#pragma once
// The sections of the health report that need only the backlog entries: the
// id maps they look nodes up in and the orphan fold.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "backlog/triage/entries.h"

namespace jiv::backlog::triage_health {

/// Id to entry over the entries whose `id` is text; a later entry wins. Valid while the entries are.
using IdMap = std::unordered_map<std::string, const json_text::Json*>;
IdMap id_map(const triage::Entries& entries);

/// `idea_pile_depth`: the ideas among the scoped entries.
std::size_t idea_pile_depth(const triage::Entries& scoped);
/// `stale_ready_nodes`: ready pending nodes older than `stale_days` whole days at `now_ms`; an
/// unreadable `created_at` is warned about on stderr and passed over.
json_text::Json stale_ready_nodes(const triage::Entries& pending, int64_t stale_days, int64_t now_ms);
/// `failure_prone_nodes`: pending nodes with at least the configured attempts and no pull request.
json_text::Json failure_prone_nodes(const triage::Entries& pending, const json_text::Json& config);
/// `project_cwd_mismatch_nodes`: pending nodes recorded elsewhere than their project's configured root.
json_text::Json project_cwd_mismatch_nodes(const triage::Entries& pending);
/// `ownership_defects`: the scoped nodes that carry an ownership defect record.
json_text::Json ownership_defects(const triage::Entries& scoped);

/// The open tasks and features whose chain of parents never reaches an epic.
struct Orphans {
  json_text::Json nodes;  ///< `orphan_feature_nodes`: their ids, in scope order
  double rate = 0.0;      ///< `orphan_feature_rate`: their share of the candidates, to four decimals
};
/// The orphan fold over the scoped entries, walking parents through `all` (every entry of the backlog).
Orphans orphan_fold(const triage::Entries& scoped, const IdMap& all);

/// `supersession_unverified`: replaced nodes whose shipped successor's cover was never verified.
json_text::Json supersession_unverified(const triage::Entries& scoped, const IdMap& all);
/// `blocked_by_held`: nodes whose block reason names a deferred or unknown node, with its status.
json_text::Json blocked_by_held(const triage::Entries& scoped, const IdMap& all);
/// Each node the failure handling deferred to the scoped nodes that list it in `blocked_by`, by id.
std::map<std::string, std::vector<std::string>> stranded_dependents(const triage::Entries& scoped);
/// `stranded_by_failed_blocker`: those failed nodes with their dependents, looked up in `scoped_map`.
json_text::Json stranded_by_failed_blocker(const triage::Entries& scoped, const IdMap& scoped_map);

}  // namespace jiv::backlog::triage_health
