#pragma once
// `backlog next`: the node a dispatcher or an agent should take now, optionally
// claimed for a session; "null" with a receipt per passed-over candidate when
// nothing can be taken.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::backlog {
struct RowQuery;
}

namespace jiv::backlog_ready {
class RowPass;
}

namespace jiv::backlog::next {

using IdSet = std::set<std::string>;

/// The options of one run.
struct Opts {
  std::optional<std::string> project, roadmap_id, parent, mission, claim;
  bool all = false, ideas = false, include_deferred = false;
};

/// The options of the words after `next`, or none for an unknown word or a value flag without its value.
std::optional<Opts> parse(const std::vector<std::string>& words);

/// Runs the verb; the exit code (0, 1 or 2).
int run(const std::vector<std::string>& words);

/// The columns the verb reads of every row, with each row's blockers.
RowQuery row_query();

/// The dispatch summaries of the ready selection, or "no such node '{parent}'".
Result<std::vector<json_text::Json>, std::string> select_rows(
    const std::vector<json_text::Json>& rows, const Opts& opts, const std::optional<std::string>& project,
    const std::optional<std::string>& parent_scope, const std::string& repo_root, const IdSet& excluded,
    std::int64_t staleness_days, std::int64_t now_ms, const std::map<std::string, std::string>& held,
    backlog_ready::RowPass* pass = nullptr);

/// The node ids under a live `node:` claim, or "live claim state is unavailable (…)".
Result<IdSet, std::string> live_claimed_node_ids();

/// The excluded ids (claimed or live-worked) and the planned-unclaimed report.
Result<std::pair<IdSet, json_text::Json>, std::string> classify_observer(const std::vector<json_text::Json>& rows,
                                                                         const Opts& opts,
                                                                         const std::optional<std::string>& project,
                                                                         const std::optional<std::string>& parent_scope,
                                                                         backlog_ready::RowPass* pass = nullptr);

/// As `classify_observer`, with the claimed ids and the worked list given.
Result<std::pair<IdSet, json_text::Json>, std::string> classify_with(
    const std::vector<json_text::Json>& rows, const Opts& opts, const std::optional<std::string>& project,
    const std::optional<std::string>& parent_scope, const IdSet& claimed,
    const std::vector<std::string>& worked_ids, backlog_ready::RowPass* pass = nullptr);

/// The observer's inputs besides the selection's rows.
struct ObserverScope {
  std::optional<std::string> project;
  bool all = false;
  std::optional<std::string> mission, roadmap_id;
  std::int64_t now_ms = 0;
  std::int64_t staleness_days = 21;
  std::map<std::string, std::string> held;
  std::string selector_command;
};

/// The nodes the observer offers that pass next's checks and the selection
/// lacks (each journaled as `dispatch_selection_diverged`), then the selection's rows.
std::vector<json_text::Json> with_observer(std::vector<json_text::Json> selected,
                                           const std::vector<json_text::Json>& rows, const IdSet& excluded,
                                           const json_text::Json& classification, const ObserverScope& scope,
                                           backlog_ready::RowPass* pass = nullptr);

/// Nodes some row names as its parent, unless that row is merely contained in it.
IdSet container_ids(const std::vector<json_text::Json>& rows);
/// Not completed and carrying a pull-request number.
bool has_unmerged_open_pr(const json_text::Json& row);

/// One passed-over candidate and why.
struct Receipt {
  std::string id, reason;
  bool operator==(const Receipt&) const = default;
};

/// The receipt scope: the observer's filters and the parent's descendants.
struct ReceiptScope {
  std::optional<std::string> project;
  bool all = false;
  std::optional<IdSet> descendants;
  std::optional<std::string> mission, roadmap_id;
  std::int64_t now_ms = 0;
  std::int64_t staleness_days = 21;
  std::map<std::string, std::string> held;
};

/// Why each candidate in scope was passed over, in row order, at most one per node.
std::vector<Receipt> starvation_receipts(const std::vector<json_text::Json>& rows, const IdSet& excluded,
                                         const ReceiptScope& scope, backlog_ready::RowPass* pass = nullptr);
/// The report of the nodes stranded under terminal parents; empty when none are.
std::vector<std::string> stranded_next_receipts(const std::vector<Receipt>& receipts);

}  // namespace jiv::backlog::next
