#pragma once
// The selections that features make over registry rows already read into memory:
// which rows each keeps, what it yields, in which order, and how duplicates and ties
// resolve. Every selection is pure: none reads or writes storage, none fails, and
// rows keep registry order unless the result is a map or a set. Text comparisons
// are exact and byte-wise unless a selection says otherwise.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "registry/row/registry_entry.h"

namespace jiv::row_select {

using state::RegistryEntry;
using Rows = std::vector<RegistryEntry>;
using RowRefs = std::vector<const RegistryEntry*>;
using NameSet = std::set<std::string, std::less<>>;
using Json = nlohmann::ordered_json;

// ---------------------------------------------------------------------------
// Derived values

/// `harness_session_id` when not empty, else `short_id` when not empty, else `name`.
std::string truth_handle(const RegistryEntry& row);
/// `harness_session_id` when present (even empty), else `session_id` when present.
std::optional<std::string> session_key(const RegistryEntry& row);
/// True for `failed`, `exited` and `permanent_dead`.
bool is_terminal_status(state::AgentStatus s);

// ---------------------------------------------------------------------------
// Spawn gate and lanes

/// Rows whose status is active (`spawning` to `restarting`).
RowRefs active_rows(const Rows& rows);
/// The active rows whose `provider` is present and equals `provider`.
RowRefs provider_rows(const Rows& rows, std::string_view provider);
/// Name to watch kind for the provider rows whose session key the watched-ids map
/// holds; the later of two rows with one name wins.
std::map<std::string, std::string> watched_rows(const RowRefs& provider_rows,
                                                const std::map<std::string, std::string>& watched_ids);
/// The `short_id`s of provider rows with no pid, a Claude effective harness and a short id.
NameSet claude_worker_candidates(const RowRefs& provider_rows);
/// Live rows whose name parses as a dispatch name with verb code exactly "bp".
RowRefs blueprint_rows(const RowRefs& live_rows);
/// The blueprint rows whose `node` is in the territory's node set.
RowRefs territory_rows(const RowRefs& blueprint_rows, const NameSet& territory_nodes);
/// The rows' names, in their order.
std::vector<std::string> row_names(const RowRefs& rows);
/// The live rows' names followed by the live slot reservations' names.
std::vector<std::string> slot_names(const RowRefs& live_rows, const std::vector<std::string>& reservation_names);
/// {"kind": "registry", "name", "node", "provider"} per live row; absent values null.
Json registry_spawns(const RowRefs& live_rows);
/// `provider` of the active rows that have a non-empty one, duplicates kept.
std::vector<std::string> providers_in_use(const Rows& rows);

// ---------------------------------------------------------------------------
// GC, retirement and reaping

/// Facts the sweep owner supplies to the retirement test.
struct RetirementFacts {
  bool has_graph_read = false;                                 ///< the sweep holds a reading of the work graph
  std::function<bool(uint32_t pid)> pid_gone;                  ///< kill(pid, 0) fails with ESRCH
  std::function<bool(const RegistryEntry&)> adopted_finished;  ///< the adopted row has finished
};
/// Rows the sweep may retire; none without a work-graph reading.
RowRefs retirement_candidates(const Rows& rows, const RetirementFacts& facts);
/// The row with the byte-wise smallest name among rows of `cwd` not named in `excluded`
/// (the first of equal names); nothing when none qualifies.
const RegistryEntry* heir_of_cwd(const Rows& rows, std::string_view cwd, const NameSet& excluded);
/// How owners report an heir: its `short_id`, or its `name` when that is empty.
std::string heir_label(const RegistryEntry& row);
/// The rows that stay after a retirement commit, and the names removed.
struct Removal {
  Rows remaining;
  NameSet removed;
};
/// Drops each row whose name has a retire order recorded with the row's own `created_at`.
Removal commit_retirements(Rows rows, const std::map<std::string, std::string>& retire_created_at);
/// Trimmed, ASCII-lower-cased, non-empty `harness_session_id`s of the removed rows.
NameSet closed_session_ids(const Rows& rows, const NameSet& removed);
/// Each row's truth handle, one per row, duplicates kept.
std::vector<std::string> probe_handles(const Rows& rows);
/// Aliases, name, short id and session id of every row but adopted rows without a role level.
NameSet roster_identities(const Rows& rows);
/// The row a reap names: an exact match of name, short id, harness session id or
/// session id first; only when no row matches exactly, the one row whose name
/// matches ignoring ASCII case. Two rows of different names matching that way is
/// ambiguous and selects none, so a reap never lands on a row the target did not name.
const RegistryEntry* reap_row_of_target(const Rows& rows, std::string_view target);

// ---------------------------------------------------------------------------
// Fleet incidents, daemon lists and restart

/// Every non-empty `session_id`, `harness_session_id`, `codex_session_id` and `claude_session_uuid`.
NameSet known_session_ids(const Rows& rows);
/// Each row's truth handle, kept at its first appearance only.
std::vector<std::string> first_truth_handles(const Rows& rows);
/// Names of rows `spawning`, `busy` or `restarting` that the ignore list does not name.
std::vector<std::string> rows_still_working(const Rows& rows, const std::vector<std::string>& ignore);
/// `harness_session_id` to row; a later row replaces an earlier one with the same key.
std::map<std::string, const RegistryEntry*> rows_by_session(const Rows& rows);
/// What a restart needs of a thread row.
struct ThreadRow {
  std::string name;
  std::optional<std::string> harness;
  std::optional<std::string> harness_session_id;
  std::optional<uint32_t> keeper_child_pid;
  bool operator==(const ThreadRow&) const = default;
};
/// Rows `spawning`, `ready`, `idle` or `live` with a harness session id or a keeper child pid.
std::vector<ThreadRow> thread_rows(const Rows& rows);

// ---------------------------------------------------------------------------
// Leads, sessions and names

/// Rows not terminal, not orphaned-and-finished, whose `role_scope` overlaps the lead's scope.
/// `finished` is asked about orphaned rows only.
RowRefs lead_scope_rows(const Rows& rows, std::string_view lead_scope,
                        const std::function<bool(std::string_view, std::string_view)>& scopes_overlap,
                        const std::function<bool(const RegistryEntry&)>& finished);
/// Rows whose name equals `name`.
RowRefs rows_named(const Rows& rows, std::string_view name);
/// The calling session's own rows, and of those the rows with a role level.
struct OwnRows {
  RowRefs own;
  RowRefs own_leads;
};
OwnRows own_rows(const Rows& rows, std::string_view session_id);
/// Rows of the given effective harness whose `harness_session_id` equals `session_id`.
std::vector<RegistryEntry*> rows_to_rebind(Rows& rows, std::string_view harness, std::string_view session_id);
/// Removes every row named `name`, keeping the order of the rest.
void remove_named(Rows& rows, std::string_view name);
/// The text values of the row object's "harness_session_id" and "related_session_id".
std::vector<std::string> row_session_ids(const Json& row);
/// The text values of the object's members `keys`, in that order; others add nothing.
std::vector<std::string> text_members(const Json& object, const std::vector<std::string_view>& keys);

// ---------------------------------------------------------------------------
// Board, backlog, accounting and the update transaction

/// {"name", "node", "token"} per active row that has a node (its own, else the map's
/// for its harness session id); the token is the harness session id, else the name.
Json driver_rows(const Rows& rows, const std::map<std::string, std::string>& node_of_session);
/// The four name prefixes of a node's joiners.
std::vector<std::string> joiner_prefixes(std::string_view node);
/// Rows whose name begins with a joiner prefix of `node`, as the registry stores them.
Json live_joiners(const Rows& rows, std::string_view node);
/// Every row as the registry stores it.
Json rows_as_json(const Rows& rows);
/// The elements of a "before" array that decode as rows.
Rows rows_before_removal(const Json& before);
/// Names of the rows already `exited`.
NameSet exited_names(const Rows& rows);

}  // namespace jiv::row_select
