#pragma once
// The sections of the health report that need only the backlog entries: the
// id maps they look nodes up in and the orphan fold.

#include <string>
#include <unordered_map>
#include <vector>

#include "backlog/triage/entries.h"

namespace jiv::backlog::triage_health {

/// Id to entry over the entries whose `id` is text; a later entry wins. Valid while the entries are.
using IdMap = std::unordered_map<std::string, const json_text::Json*>;
IdMap id_map(const triage::Entries& entries);

/// The open tasks and features whose chain of parents never reaches an epic.
struct Orphans {
  json_text::Json nodes;  ///< `orphan_feature_nodes`: their ids, in scope order
  double rate = 0.0;      ///< `orphan_feature_rate`: their share of the candidates, to four decimals
};
/// The orphan fold over the scoped entries, walking parents through `all` (every entry of the backlog).
Orphans orphan_fold(const triage::Entries& scoped, const IdMap& all);

}  // namespace jiv::backlog::triage_health
