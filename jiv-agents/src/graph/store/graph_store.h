#pragma once
// The work graph store: the backlog as node rows (one JSON object per node) over
// graph.db. Reads, the row pipeline every writer runs (defaults, slugs, status
// recompute, readiness, canonical form, write-time policies), the bounded graph
// lock, and the locked read-modify-write with its retrying verb frame.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "graph/db/db_error.h"
#include "os/file_lock/file_lock.h"

namespace jiv::backlog {
struct RowQuery;
}

namespace jiv::graph_store {

using Json = json_text::Json;
/// An ordered list of stored values; node rows are the objects among them.
using Rows = std::vector<Json>;

/// The error of the work graph store and of every backlog verb that reads or writes nodes.
struct StoreError {
  enum class Kind {
    Message,          ///< "{}": a ready-made message
    Unreadable,       ///< "graph at {} could not be read: {}"
    NoEntries,        ///< "graph at {} root object has no 'entries' key"
    LockBusy,         ///< "lock at {} stayed busy past the {} deadline; {}"
    VersionConflict,  ///< "version conflict: the graph changed since the caller's snapshot"
    MissingValue,     ///< "a field update carries no value: {}"
    Refused,          ///< "{}": a policy, gate or step refusal
    MutationFailed,   ///< "{}": a caller's step failed
    Sqlite,           ///< "sqlite: {}"
    Io,               ///< "io: {}"
  };
  Kind kind = Kind::Message;
  std::string text;                       ///< the carried text (detail text for Unreadable)
  std::string path;                       ///< Unreadable, NoEntries: graph path; LockBusy: lock path
  std::string holder;                     ///< LockBusy: the holder text
  std::chrono::nanoseconds deadline{0};   ///< LockBusy: the deadline that passed
  std::optional<backlog::DbError> cause;  ///< Sqlite: the graph.db failure, when one caused it

  /// The display text.
  std::string message() const;

  static StoreError of(Kind k, std::string t = {}) {
    StoreError e;
    e.kind = k;
    e.text = std::move(t);
    return e;
  }
  static StoreError message_of(std::string t) { return of(Kind::Message, std::move(t)); }
  static StoreError refused(std::string t) { return of(Kind::Refused, std::move(t)); }
  static StoreError missing_value(std::string t) { return of(Kind::MissingValue, std::move(t)); }
  static StoreError mutation_failed(std::string t) { return of(Kind::MutationFailed, std::move(t)); }
  static StoreError sqlite(std::string t) { return of(Kind::Sqlite, std::move(t)); }
  static StoreError sqlite(backlog::DbError e) {
    StoreError s = of(Kind::Sqlite);
    s.cause = std::move(e);
    return s;
  }
  static StoreError io(std::string t) { return of(Kind::Io, std::move(t)); }
  static StoreError version_conflict() { return of(Kind::VersionConflict); }
  static StoreError lock_busy(std::string lock, std::string holder, std::chrono::nanoseconds deadline);
};

// ---- Reads ---------------------------------------------------------------

/// All node rows with the default query; non-objects dropped.
Result<Rows, StoreError> read_rows(const std::filesystem::path& graph_path);
/// All stored values with the default query; non-objects kept.
Result<Rows, StoreError> read_rows_strict(const std::filesystem::path& graph_path);
/// The rows of a caller's query; non-objects dropped.
Result<Rows, StoreError> read_rows_where(const std::filesystem::path& graph_path, const backlog::RowQuery& q);
/// The rows of a caller's query; non-objects kept.
Result<Rows, StoreError> read_rows_where_strict(const std::filesystem::path& graph_path, const backlog::RowQuery& q);
/// One row by id (or slug) as the row query matches it; see the case rule in the source.
Result<std::optional<Json>, StoreError> read_one(const std::filesystem::path& graph_path, std::string_view id);

// ---- Row helpers -----------------------------------------------------------

/// The string under `key`, when the row is an object holding a string there.
std::optional<std::string> s_str(const Json& row, std::string_view key);
/// The row's string `id`.
std::optional<std::string> entry_id(const Json& row);
/// The row's string `id` in place, or null; valid while the row is unchanged.
const std::string* entry_id_ref(const Json& row);
/// Id text to row over object rows with a string id; a later duplicate wins.
/// The keys are the rows' own id texts, valid while the rows are unchanged.
using IdIndex = std::unordered_map<std::string_view, const Json*>;
IdIndex index_by_id(const Rows& rows);
/// Frees `rows`, a graph's worth on a thread of its own so that the caller
/// need not wait for it (a reader done with a whole graph's rows); a small
/// set is freed here.
void let_go_rows(Rows&& rows);
/// The ids of the object rows with a string id.
std::unordered_set<std::string> id_set(const Rows& rows);
/// True when both paths resolve to the same file (component-wise when either cannot be resolved).
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);
/// The first object row whose `id` equals `id` exactly.
Json* find_row(Rows& rows, std::string_view id);
const Json* find_row(const Rows& rows, std::string_view id);
/// True when the key is present and not null.
bool is_set(const Json& row, std::string_view key);
/// Sets `key` in place when present, else appends it.
void set_key(Json& row, std::string_view key, Json value);
/// The number of Unicode scalar values of UTF-8 text.
size_t char_count(std::string_view s);
/// The text quoted for a message: double quotes, with quotes, backslashes and
/// control characters escaped by a backslash.
std::string debug_quote(std::string_view s);

// ---- The bounded lock --------------------------------------------------------

/// The lock file of a store path. A backlog anchor (graph.json, graph-archive.json)
/// or graph.db locks "graph.json.lock" beside the database, whatever spelling or
/// path rule named it; any other store locks its resolved path plus ".lock".
std::filesystem::path graph_lock_path(const std::filesystem::path& store_path);

/// The holder text used when the lock file records no usable holder.
std::string unstamped_summary(const std::filesystem::path& lock_path);

/// An exclusive cross-process lock on a store, granted in arrival order and
/// held until dropped. Dropping it deletes its ticket and empties the lock file.
class BoundedLock {
 public:
  BoundedLock(BoundedLock&& o) noexcept;
  BoundedLock& operator=(BoundedLock&&) = delete;
  BoundedLock(const BoundedLock&) = delete;
  BoundedLock& operator=(const BoundedLock&) = delete;
  ~BoundedLock();

  /// Waits up to `deadline` for the lock of `store_path`; LockBusy or Io otherwise.
  static Result<BoundedLock, StoreError> acquire(const std::filesystem::path& store_path,
                                                 std::chrono::nanoseconds deadline);

  /// The lock file held.
  const std::filesystem::path& lock_path() const { return lock_path_; }
  /// The backlog anchor the lock was keyed on, as the state root placed it when
  /// the lock was taken (not canonicalised); empty for any other store. A caller
  /// that opens the backlog's database under this lock opens this anchor's, so
  /// the lock and the store it guards come from one look at the root.
  const std::filesystem::path& anchor() const { return anchor_; }

 private:
  BoundedLock() = default;
  std::filesystem::path lock_path_;
  std::filesystem::path anchor_;
  std::optional<std::filesystem::path> ticket_;
  file_lock::FileLock file_;
};

// ---- Graph JSON text, times, files --------------------------------------------

/// Appends the store's indented JSON text of `v` at `level` (two spaces a level, ASCII only).
void write_value(const Json& v, int level, std::string& out);
/// The graph JSON text of a whole value.
std::string to_python_json(const Json& v);
/// Appends one quoted, escaped string.
void write_json_string(std::string_view s, std::string& out);
/// Writes `bytes` to a temporary file beside `path`, syncs it and renames it over `path`.
Result<void, StoreError> write_atomic(const std::filesystem::path& path, std::string_view bytes);
/// Copies graph.db to backups/graph.db.<stamp> at most once an hour (VACUUM INTO) and rotates.
Result<void, backlog::DbError> snapshot_db(const std::filesystem::path& graph_path, std::int64_t now_ms);
/// `snapshot_db` through the caller's write connection to the graph.
Result<void, backlog::DbError> snapshot_db(store_conn::Conn& conn, const std::filesystem::path& graph_path,
                                           std::int64_t now_ms);
/// The receipt object of edge settling.
Json json_receipt(std::string_view kind, std::string_view node, std::string_view blocker, std::string_view reason);

// ---- Lock fields and work state ------------------------------------------------

/// Keeps `locked_by`, `session_id` and the harness keys consistent on every object row.
void normalize_lock_fields(Rows& rows);
/// "fresh", "old" or "unreadable" for a row's lock time.
std::string lock_timestamp_quality(const Json& row);
/// TASK_LOCK_TTL_HOURS, read once (default 2).
double lock_ttl_hours();
/// TASK_DO_TTL_HOURS, read once (default 12).
double do_ttl_hours();
/// The hours a setting text gives, or `fallback` when unset or not a number.
double hours_setting(const char* text, double fallback);
/// Age in hours of an RFC 3339 time (with "Z" accepted), or nothing when it does not parse.
std::optional<double> age_hours(std::string_view time_text);

/// Which node a session works on.
struct WorkState {
  enum class Kind { AllDone, Working, Unknown } kind = Kind::Unknown;
  std::vector<std::string> done_ids;  ///< AllDone: the node ids in index order
  std::string node_id;                ///< Working: the node
  std::string status;                 ///< Working: its status
};
/// Session key to (node id, node status) pairs.
using SessionIndex = std::map<std::string, std::vector<std::pair<std::string, std::string>>>;
/// The index key of a session id: "ses_" ids as given, others ASCII-lower-cased.
std::string work_state_key(std::string_view session_id);
/// The work state of a session in the index.
WorkState work_state(const SessionIndex& index, std::string_view session_id);

// ---- Predicates ----------------------------------------------------------------

/// Is the node still open (not completed, not verifiably superseded)?
bool is_open_entry(const Json& row);
/// Is the node finished?
bool is_terminal_entry(const Json& row);
/// Is the session row an open work phase of kind `phase`?
bool is_open_phase_row(const Json& session_row, std::string_view phase);
/// ("old" or "unreadable", holder session id) for a stale or unreadable open execute phase.
std::optional<std::pair<std::string, std::string>> open_do_quality_and_holder(const Json& row);
/// Which nodes each session works on, open entries first, newest start first.
SessionIndex sessions_index_with(const Rows& rows, bool include_ship);

// ---- Defaults, slugs, children, canonical form -----------------------------------

/// Fills every missing default key, rewrites legacy spellings, then normalises
/// lock fields, applies the readiness overlay and recomputes children.
void apply_defaults(Rows& rows, bool keep_non_objects);
/// The part of `apply_defaults` that reads one row alone: the missing default
/// keys and the legacy spellings. Non-objects are left as they are.
void fill_row_defaults(Json& row);
/// `row` made a copy of `from` given its own defaults, as `fill_row_defaults`
/// gives them, laid out once with room for every default key it lacks.
void copy_with_row_defaults(const Json& from, Json& row);
/// As above, with only the default keys among `only` (sorted) appended: what
/// the whole fill gives for those keys, for a row read for a few of them.
void fill_row_defaults(Json& row, std::span<const std::string_view> only);
/// The rest of `apply_defaults`, over rows whose own defaults are filled: lock
/// fields, the readiness overlay, children and the non-objects dropped.
void finish_defaults(Rows& rows, bool keep_non_objects);
/// What finishing one row set keeps for bringing it up to date row by row:
/// each row's status before the readiness overlay (its filled row's status,
/// when a string) and the members other rows' readiness and child lists read
/// of it, row for row, and each id's last row.
struct FinishState {
  struct Links {
    std::optional<std::string> id, parent, superseded_by;
    std::vector<std::string> blocked_by;  ///< its strings, in order
  };
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::vector<std::optional<std::string>> own_status;
  std::vector<Links> links;
  std::unordered_map<std::string, size_t, TextHash, std::equal_to<>> at;
};
/// `finish_defaults(rows, true)`, keeping in `st` what `finish_changed` needs.
void finish_defaults_keeping(Rows& rows, FinishState& st);
/// `finish_defaults(rows, true)` for rows finished by it but for those at
/// `changed` (distinct positions), which were put in place with their own
/// defaults filled: the rows come out as finishing their filled rows whole
/// gives them, with only the overlays and child lists that can differ worked
/// out again. `st` is as `finish_defaults_keeping` or the last call kept it
/// and is brought up to date. False, and the rows of no use, when the
/// arguments do not fit together.
bool finish_changed(Rows& rows, const std::vector<size_t>& changed, FinishState& st);
/// A short lower-case slug from a title (empty when the title has no a-z or 0-9).
std::string derive_base_slug(std::string_view title);
/// Gives every row without a usable slug a new one unique in the list; returns how many.
size_t ensure_slugs(Rows& rows);
/// Recomputes every row's `children` summaries.
void compute_children(Rows& rows);
/// Children, lock fields, `claimed_at` dropped, keys in canonical order.
void canonicalize_entries(Rows& rows);
/// Each row's members in the canonical key order `canonicalize_entries` puts
/// them in, with nothing dropped (`claimed_at` goes with the unknown keys).
void order_members(Rows& rows);
/// The canonical key order of one row's members after another: the known keys
/// by rank, then every other key (`claimed_at` among them) in its own order.
/// Rows mostly share a layout, and a row laid out as the one before costs a
/// key comparison a member.
class KeyOrder {
 public:
  KeyOrder();
  /// The places of the members in canonical key order (the k-th member in
  /// that order is `members[(*order)[k]]`), or null when they are in that
  /// order already. Valid until the next call.
  const std::vector<size_t>* of(const Json::object_t& members);
  /// Whether the last call's members held `claimed_at`.
  bool had_claimed_at() const { return claimed_at_; }

 private:
  std::vector<size_t> last_layout_, ranks_, start_, order_;
  std::vector<std::string> last_other_;  // the keys of no canonical rank in the last layout, by place
  bool claimed_at_ = false;
};
/// `canonicalize_entries` for rows in canonical form but for those at
/// `changed` (distinct positions), which were put in place of `was` (the
/// canonical rows there before, in the same order): the rows come out as
/// `canonicalize_entries` gives them, with only the child lists that can
/// differ worked out again.
void canonicalize_changed(Rows& rows, const std::vector<size_t>& changed, const Rows& was);
/// Per row: the members of it a summary in its parent's child list reads
/// that the passes after a step may rewrite in a row the step did not move
/// (its status, `completed_at`, `deferred_at`, `superseded_by`, and the
/// `blocked_reason` that marks the readiness overlay), absent when missing.
using StatusMembers = std::vector<std::array<std::optional<Json>, 5>>;
StatusMembers status_members(const Rows& rows);
/// `canonicalize_entries` for rows copied from rows in canonical form, in
/// which the rows at `moved` (ascending positions) were changed, `moved_was`
/// holding their ids and parents as they were, and every other row differs
/// from its copy at most in members no summary reads and in those `before`
/// (`status_members` of the copies) kept: only the child lists that can
/// differ are worked out again.
void canonicalize_copied(Rows& rows, const std::vector<size_t>& moved, const Rows& moved_was,
                         const StatusMembers& before);

// ---- Write-time policies -------------------------------------------------------------

/// A refusal when a write newly persists a blank `details`, `completion_note` or `title`.
std::optional<std::string> refuse_new_empty_presence(const Rows& prior, const Rows& rows);
/// The prose budget and the no-growth rule for `progress_notes` on migrated rows.
Result<void, StoreError> enforce_node_state_policy(const Rows& prior, const Rows& rows);
/// Moves a legacy "deferred:<time>" out of `completed_at`.
void normalize_legacy_deferred(Rows& rows);
/// The textual normal form of a plan path.
std::optional<std::string> normalize_plan_path(std::optional<std::string_view> path);
/// The id of another node that already owns the plan path.
std::optional<std::string> plan_path_owner_conflict(const Rows& rows, std::optional<std::string_view> node_id,
                                                    std::optional<std::string_view> plan_path);
/// [status, priority, rank, parent, blocked_by, size] of a row, nulls for missing keys.
Json curation_key(const Json& row);
/// `curation_key(a) == curation_key(b)`, decided without building either key.
bool same_curation_key(const Json& a, const Json& b);

/// How a filled gate slot takes a write whose moved rows are known: the rows
/// the write changed, beside the stored rows of the same ids (their twins).
enum class MovedRows {
  alone,   ///< judged on the moved rows beside their twins: no other row can trip it
  whole,   ///< judged on the whole rows before and after the write
  passes,  ///< no moved row can trip it, so the write passes it
};
/// A slot's answer for the moved rows of one write, given their twins first.
using MovedRule = std::function<MovedRows(const Rows& twins, const Rows& moved)>;

/// The gates of node creation and lifecycle verbs that every node-row writer
/// runs after the node-state policy. Each slot is filled by the module that owns
/// the gate; an empty slot passes. Beside each slot, the rule that says how it
/// takes a write whose moved rows are known; a slot without one judges the
/// whole rows.
struct WriteGates {
  std::function<Result<void, StoreError>(const Rows& stored, const Rows& rows)> title_gate;
  std::function<std::optional<std::string>(const std::filesystem::path& graph_path, const Rows& stored,
                                           const Rows& rows)>
      epic_cap;
  std::function<std::optional<std::string>(const std::filesystem::path& graph_path, const Rows& stored,
                                           const Rows& rows)>
      idea_cap;
  std::function<std::optional<std::string>(const Rows& stored, const Rows& rows)> done_evidence;
  MovedRule title_gate_moved, epic_cap_moved, idea_cap_moved, done_evidence_moved;
};
/// The process's gate slots.
WriteGates& write_gates();
/// Node-state policy, title gate, epic cap, idea cap and done evidence, in that
/// order: the same checks for the locked mutation and the single-row write.
Result<void, StoreError> enforce_write_gates(const std::filesystem::path& graph_path, const Rows& stored,
                                             const Rows& rows);
/// `enforce_write_gates` for a write whose moved rows and their twins are
/// known (every other row equal to its stored twin): the node-state policy on
/// the moved rows, and each slot as its rule says, on the moved rows or on the
/// whole rows, so that a write no slot needs the whole rows for makes no pass
/// over them.
Result<void, StoreError> enforce_write_gates_moved(const std::filesystem::path& graph_path, const Rows& stored,
                                                   const Rows& rows, const Rows& twins, const Rows& moved);

/// Turns a status of "blocked" that the readiness overlay derived (the row carries
/// its `blocked_reason`) back into the status `stored` holds for that id, so a
/// derived status is never written. Rows without a stored twin become "ready".
void underive_blocked(Rows& rows, const Rows& stored);
/// `underive_blocked` where the stored row of each row's id is known:
/// `stored[twin[k]]` for `rows[k]` (every stored row has an id, each id once).
void underive_blocked_at(Rows& rows, const Rows& stored, const std::vector<size_t>& twin);

// ---- Status recompute and readiness ---------------------------------------------------

/// Node id to the rung (or raw status) of its plan document.
using PlanRungs = std::map<std::string, std::string>;
/// Derives every row's status from its fields, sessions, children and plan rungs.
void recompute_statuses_with_plan_rungs(Rows& rows, const PlanRungs* plan_rungs);
/// The members of an object row that the status recompute, the derived-blocked
/// check and the curation key read, in the row's order: recomputing copies of
/// just these gives every row the status the whole rows would get.
Json status_inputs(const Json& row);
/// The rung of a plan document's status text.
std::string_view plan_rung_from_status(std::string_view text);

/// A readiness verdict: "ready", "unknown-dep", "blocked-by" or "blocked-by-deferred".
struct Readiness {
  std::string verdict;
  std::optional<std::string> id;
};
/// The live end of a supersession chain, or the id at which the chain fails.
struct Blocker {
  const Json* row = nullptr;  ///< null on failure
  std::string id;             ///< the live row's id, or the failing id
};
Blocker effective_blocker(const Json& row, std::string_view id, const IdIndex& index);
Readiness compute_readiness(const Json& row, const IdIndex& index);
/// The status and `blocked_reason` the overlay gives a row.
struct ReadinessStatus {
  std::optional<std::string> status;
  std::optional<std::string> reason;
};
ReadinessStatus readiness_status(const Json& row, const IdIndex& index);
/// Writes every object row's derived `status` and `blocked_reason`.
void apply_readiness_overlay(Rows& rows);

// ---- The locked mutation and the verb frame ------------------------------------------------

/// One whole-set mutation.
struct MutateRequest {
  std::optional<PlanRungs> plan_rungs;  ///< passed to the status recompute
  Rows rows;                            ///< the caller's complete edited set
  std::string expected_version;         ///< the version the caller read
  std::optional<std::filesystem::path> release_report_path;
  /// The stored rows as exported right after `expected_version` was read, when
  /// the caller has them; the mutation then exports nothing itself.
  std::optional<Rows> stored;
  /// `stored` with defaults filled (non-objects dropped), as the caller's step
  /// received it before editing, or the `status_inputs` of those rows;
  /// computed from `stored` when absent.
  std::optional<Rows> prior;
};
/// What a successful mutation wrote. When it goes out of scope its rows are
/// kept for the next mutation to write its copy of the graph into, instead
/// of being freed.
struct MutateOutcome {
  MutateOutcome() = default;
  MutateOutcome(const MutateOutcome&) = default;
  MutateOutcome(MutateOutcome&&) noexcept = default;
  MutateOutcome& operator=(const MutateOutcome&) = default;
  MutateOutcome& operator=(MutateOutcome&&) noexcept = default;
  ~MutateOutcome();

  Rows rows;
  std::vector<std::pair<std::string, std::string>> released;  ///< (id, status) entering done/superseded
  std::string version;
  size_t non_object_rows = 0;
  bool same_store = false;
  /// Why the snapshot after the committed write failed, when it did; the write stands.
  std::optional<std::string> snapshot_warning;
  /// The shared primary's refusal of this write's publication: the write stands
  /// locally, and callers report the two apart instead of failing the write.
  std::optional<std::string> publish_refusal;
};
/// Runs under the graph lock with the rows as stored, after every gate and before the write.
using Hook = std::function<Result<void, StoreError>(const Rows& stored)>;

/// Takes the graph lock, proves the version unchanged, normalises and gates the
/// rows, runs the hook, and writes the difference in one transaction that
/// re-checks the version before it changes anything.
Result<MutateOutcome, StoreError> locked_mutate_with_hook(const std::filesystem::path& graph_path,
                                                          MutateRequest request, std::chrono::nanoseconds deadline,
                                                          const Hook* hook = nullptr);

/// How long this thread's last successful locked mutation held the graph lock
/// (from taking it to the snapshot after the write); read by the benchmarks.
std::chrono::nanoseconds last_lock_hold();
/// Whether this thread's last locked mutation judged only the rows its step
/// moved where each check allows it (read by tests).
bool last_mutation_narrowed();

/// What a verb's mutation step answers.
enum class StepAnswer { write, no_change };
/// A verb's edit of the whole row list; it may run several times in one call.
using MutationStep = std::function<Result<StepAnswer, StoreError>(Rows& rows)>;

/// The optimistic read-step-write frame: retried on LockBusy, VersionConflict or a
/// refusal by the shared primary, five attempts in all. Nothing when the step
/// made no change.
Result<std::optional<MutateOutcome>, StoreError> mutate_rows(const std::filesystem::path& graph_path,
                                                             std::chrono::nanoseconds deadline,
                                                             const std::optional<PlanRungs>& plan_rungs,
                                                             const Hook* hook, const MutationStep& step);

}  // namespace jiv::graph_store
