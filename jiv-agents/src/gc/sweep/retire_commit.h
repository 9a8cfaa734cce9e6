#pragma once
// Committing the retirements one sweep pass staged: what changed since each
// decision is checked once more, the rows leave the registry in one update
// transaction (only while they are still the rows that were decided on), and
// the bookkeeping a removal owes follows.

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "gc/sweep/retire_stage.h"
#include "registry/cleanup/worktree_take.h"

namespace jiv::events {
class EventEmitter;
}

namespace jiv::gc_sweep {

/// How the commit treats a retired row's linked worktree.
enum class WorktreeDisposition { Prune, Keep, Shared };

/// One staged retirement, as the sweep decided it.
struct RetireOrder {
  std::string row_id;      ///< `short_id` when not empty, else `name`
  std::string basis;       ///< the evidence text of the retirement
  std::string created_at;  ///< the row is removed only while it still carries this
  std::optional<std::string> worktree_cwd;
  bool open_work_waived = false;
  bool released = false;
  bool pr_guard_waived = false;
  WorktreeDisposition worktree = WorktreeDisposition::Prune;
};

/// The retire orders of one pass, by row name (byte-wise order).
using RetireOrders = std::map<std::string, RetireOrder>;

/// What a commit did.
struct CommitReport {
  std::vector<std::pair<std::string, std::string>> retired;            ///< (row id, basis)
  std::vector<std::pair<std::string, std::string>> worktrees_pruned;   ///< (row id, taker's text)
  std::vector<std::pair<std::string, std::string>> prune_failures;     ///< (row id, why)
  std::vector<std::pair<std::string, std::string>> kept;               ///< (row name or id, reason)
  std::vector<std::pair<std::string, std::string>> worktrees_shared;   ///< (row id, survivor)
  std::set<std::string> removed;                                        ///< row names
};

/// Takes a removed row's linked worktree.
using WorktreeTaker = std::function<worktree_take::WorktreeTake(const state::RegistryEntry& row)>;

/// Commits `orders` (consumed) against the sweep's `rows`. Never fails: every
/// failure is a report entry, an event or a line on standard error.
CommitReport commit_retirements(const paths::AgentsHome& home, const events::EventEmitter& emitter,
                                const std::string& caller, const std::vector<state::RegistryEntry>& rows,
                                RetireOrders& orders, const StagedReceipts& staged, const WorktreeTaker& take);

/// The row id a retirement names a row by: `short_id` when not empty, else `name`.
std::string retire_row_id(const state::RegistryEntry& row);

}  // namespace jiv::gc_sweep
