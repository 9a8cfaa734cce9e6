#pragma once
// The plan status vocabulary, the plan status a node's status implies, the
// roll-up of a node's children and the waves its children fall into.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::plan_doc::status {

/// Trimmed of whitespace, then of quotes, lower-cased, with the aliases
/// shipped, archived and stub mapped; empty when absent.
std::string canonical_status(const std::optional<std::string>& status);

/// The status words a plan may carry as they are: the canonical words and the
/// legacy words that alias them.
const std::set<std::string, std::less<>>& known_statuses();

/// design 0, ready 1, in_progress 2, in_review 3, done 4; -1 for any other text.
int projection_rank(std::string_view status);

/// The plan status to write for a plan at `plan_status` whose node is at
/// `node_status`, or nothing when the plan must not change: plans only move
/// forward, and a done or superseded plan never moves (a done one is never superseded).
std::optional<std::string> project_plan_status(const std::optional<std::string>& plan_status,
                                               std::string_view node_status);

}  // namespace jiv::plan_doc::status

namespace jiv::plan_doc::node_accessors {

/// The nodes whose `parent` is the string `parent_id`, in list order.
std::vector<const json_text::Json*> direct_children(const std::vector<json_text::Json>& nodes,
                                                    std::string_view parent_id);

}  // namespace jiv::plan_doc::node_accessors

namespace jiv::plan_doc::rollup {

/// The counts of a node's leaf work items, epics looked through.
struct Rollup {
  std::string progress = "0/0";  ///< "{done}/{total}"
  int64_t total = 0;
  int64_t done = 0;
  int64_t in_flight = 0;
  int64_t blocked = 0;
};

/// The roll-up of `parent_id`'s children.
Rollup compute_rollup(std::string_view parent_id, const std::vector<json_text::Json>& nodes);

/// As `compute_rollup`, with the ids already visited, so a parent cycle is counted once.
Rollup compute_rollup_seen(std::string_view parent_id, const std::vector<json_text::Json>& nodes,
                           std::set<std::string>& seen);

/// Each child id's wave (0 first), by id, and the highest wave (-1 for none).
struct Waves {
  std::map<std::string, int64_t> wave;
  int64_t highest = -1;
};

/// The waves of `parent_id`'s children by their sibling blockers; a blocking
/// cycle's members start again at wave 0.
Waves compute_waves(std::string_view parent_id, const std::vector<json_text::Json>& nodes);

/// True when `id` reaches itself through blockers that are all still in `unplaced`.
bool on_cycle(const std::string& id, const std::map<std::string, std::vector<std::string>>& blockers,
              const std::set<std::string>& unplaced);

}  // namespace jiv::plan_doc::rollup
