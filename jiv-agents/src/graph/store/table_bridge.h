#pragma once
// The bridge between the backlog as a document (an ordered list of node rows)
// and its tables in graph.db: the aggregate write with its busy retry, the
// guarded single-row write and its gate event, aggregate loading and the live
// claim projection, the SQL status recompute, and the row queries.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"
#include "claims/store/claim_record.h"
#include "graph/db/db_error.h"
#include "graph/model/api.h"
#include "graph/model/model.h"
#include "graph/store/graph_store.h"
#include "graph/tables/nodes.h"
#include "store/store_conn/store_conn.h"

namespace jiv::backlog {

using graph_store::Json;
using graph_store::Rows;

/// A failure of the write path: what failed, and the SQLite result code when
/// taking the write lock or committing failed (busy is told by that code, never
/// by the words; a failure inside the open transaction carries none).
struct WriteError {
  DbError cause;
  int code = 0;           ///< SQLite extended result code, 0 when not from the lock or the commit
  bool conflict = false;  ///< the stored version moved away from the expected one
  /// True for SQLITE_BUSY and SQLITE_LOCKED.
  bool busy() const;
  std::string message() const { return cause.message(); }
};

/// The ids written and deleted by one `write_changed`, each in ascending order.
struct WriteReport {
  std::vector<std::string> written;
  std::vector<std::string> deleted;
};

/// Row text with null members removed and keys sorted at every depth.
std::string canonical_row(const Json& row);
/// A deep copy with every object's keys in ascending byte order.
Json sorted_value(const Json& v);

/// Publishes a whole document in one BEGIN IMMEDIATE transaction. When
/// `expected_version` is given, the stored version is read inside the
/// transaction first and a different one fails with `conflict` set.
Result<std::string, WriteError> authoritative_sync(const std::filesystem::path& graph_path, const Rows& before,
                                                   const Rows& after,
                                                   const std::optional<std::string>& expected_version = std::nullopt);
/// The content version and how many busy retries preceded the successful attempt.
struct SyncResult {
  std::string version;
  unsigned retries = 0;
};
/// Writes the rows that changed between the two documents; the caller holds the transaction.
Result<WriteReport, WriteError> write_changed(store_conn::Conn& conn, const Rows& before, const Rows& after);

/// What `write_changed` will do for two documents, decided without the
/// database: the after rows validated, the rows compared and the changed ones
/// decoded, so that the write transaction only runs statements. It points into
/// the after rows, which must outlive it unchanged.
struct WritePlan {
  enum class Kind { Delete, Aggregate, Raw };
  struct Step {
    std::string id;
    Kind kind = Kind::Delete;
    std::optional<model::Node> node;  ///< Aggregate: the decoded row, ordinal set
    std::int64_t ordinal = 0;         ///< Aggregate, Raw: the row's position in the after rows
    const Json* row = nullptr;        ///< Aggregate, Raw: the after row
  };
  std::vector<Step> steps;             ///< in ascending id order
  std::vector<std::string> after_ids;  ///< the after rows' ids, ascending
};
/// The plan of `write_changed`, or its validation failure.
Result<WritePlan, WriteError> plan_changes(const Rows& before, const Rows& after);
/// Runs a plan on the caller's open write transaction.
Result<WriteReport, WriteError> apply_plan(store_conn::Conn& conn, const WritePlan& plan);

/// A whole-document publish worked out ahead of its transaction: the plan (or
/// the failure the write would meet) and the content version of the after rows.
struct PreparedSync {
  Result<WritePlan, WriteError> plan = WritePlan{};
  std::string version;
};
/// Plans the write and computes the version; nothing is read or written.
PreparedSync prepare_sync(const Rows& before, const Rows& after);
/// `authoritative_sync` of a prepared publish: only statements run between
/// BEGIN IMMEDIATE and COMMIT.
Result<std::string, WriteError> authoritative_sync_prepared(const std::filesystem::path& graph_path,
                                                            const PreparedSync& prepared,
                                                            const std::optional<std::string>& expected_version);
/// `retry_on_busy` of a prepared publish.
Result<SyncResult, WriteError> retry_on_busy_prepared(const std::filesystem::path& graph_path,
                                                      const PreparedSync& prepared,
                                                      const std::optional<std::string>& expected_version);
/// `retry_on_busy_prepared` on the caller's write connection to the graph.
Result<SyncResult, WriteError> retry_on_busy_prepared(store_conn::Conn& conn, const PreparedSync& prepared,
                                                      const std::optional<std::string>& expected_version);
/// Stores one decoded node (ordinal set) in `nodes` and the side tables.
Result<void, DbError> save_aggregate(store_conn::Conn& conn, const model::Node& node);
/// Removes one node's rows from `nodes` and every side table.
Result<void, DbError> delete_aggregate(store_conn::Conn& conn, std::string_view id);
/// The read-back: the tables hold exactly the ids of the after rows.
Result<void, DbError> confirm_ids_landed(store_conn::Conn& conn, const Rows& after);
/// The read-back over the distinct after ids, given in ascending order.
Result<void, DbError> confirm_ids_landed(store_conn::Conn& conn, const std::vector<std::string>& ids);

/// `authoritative_sync` with the fixed busy retry: 100 ms, then 200 ms, three attempts.
Result<SyncResult, WriteError> retry_on_busy(const std::filesystem::path& graph_path, const Rows& before,
                                             const Rows& after,
                                             const std::optional<std::string>& expected_version = std::nullopt);

/// A single-row change: edits the rows, returns true when it changed them.
using ChangeFn = std::function<Result<bool, DbError>(Rows& rows)>;
/// One guarded single-row write in one BEGIN IMMEDIATE transaction.
Result<bool, WriteError> mutate_single_row_once(const std::filesystem::path& graph_path, const ChangeFn& change);
/// How long this thread's last committed single-row write held SQLite's write
/// lock (BEGIN IMMEDIATE to commit); read by the benchmarks.
std::chrono::nanoseconds last_write_hold();
/// The busy retry loop of the single-row writes; journals the gate event after a
/// committed change.
Result<bool, DbError> mutate_single_row(const std::filesystem::path& graph_path, std::string_view mutation,
                                        const ChangeFn& change);
/// The refusal after three busy attempts.
std::string busy_refusal(unsigned attempts, double seconds, std::string_view last_error);

/// Journals one `graph_write_gate` event into the current directory's space; never fails.
void emit_gate_event(std::string_view mutation, unsigned __int128 waited_ms, std::uint32_t retry_count);

namespace receipt {
/// Writes one line and a line feed, then flushes; errors are dropped.
void emit_line_to(std::ostream& out, std::string_view line);
}  // namespace receipt

// ---- Row queries ---------------------------------------------------------------

/// The query record of `query_rows`.
struct RowQuery {
  api::NodeFilter filter;
  std::optional<std::vector<std::string>> fields;
  bool include_archived = false;
  bool with_blockers = false;
};

/// Normal (0): defaults, objects only; Strict (1): non-objects kept; Export (2):
/// the unrestricted query returns rows as stored with claims projected.
enum class RowReadMode { Normal = 0, Strict = 1, Export = 2 };

/// The central reader of backlog rows. With `unreadable` given, a stored row
/// that cannot be read (nested too deep, refused by the node model) is listed
/// there and the rest are returned; without it that row fails the read.
Result<Rows, DbError> query_rows(store_conn::Conn& conn, const RowQuery& query, RowReadMode mode,
                                 nodes::Unreadable* unreadable = nullptr);
/// Every stored row, as stored (claims projected), in (ordinal, id) order.
Result<Rows, DbError> export_rows(store_conn::Conn& conn);
/// `query_rows` on a graph path through its own read connection.
Result<Rows, DbError> read_entries_where_defaulted(const std::filesystem::path& graph_path, const RowQuery& q,
                                                   RowReadMode mode);
/// Node id to its position in stored order.
Result<std::map<std::string, std::int64_t>, DbError> row_ordinals(const std::filesystem::path& graph_path);
/// The nodes bound to one pull request (number, and repository "owner/name" when
/// known), or to every open merge-granted pull request when no number is given.
Result<Rows, DbError> read_pr_entries(const std::filesystem::path& graph_path, std::optional<std::int64_t> number,
                                      std::optional<std::string_view> repository = std::nullopt);
/// The number of stored rows (nodes plus nodes_raw).
Result<std::int64_t, DbError> materialized_rows(store_conn::Conn& conn);
/// Id, slug and archive stamp of every stored row.
Result<Rows, DbError> read_resolution_index(const std::filesystem::path& graph_path);

/// Each row that decodes as a node replaced by its node's encoding, the others
/// left as they are; a whole graph's rows are worked on a few threads, with
/// the same rows as one by one.
void encode_as_nodes(Rows& rows);
/// As above, with `then` run on each row (encoded or not) in the same pass,
/// on the thread that encoded it; `then` touches only the row it is given.
void encode_as_nodes(Rows& rows, const std::function<void(Json&)>& then);
/// The rows `query_rows` gives in its normal mode, each that decodes as a node
/// replaced by its node's encoding (as `encode_as_nodes` makes them), with
/// `then` run on each on the thread that encoded it. A read of every node,
/// archived ones included, builds each node's encoding from the node loaded,
/// with no row decoded between.
Result<Rows, DbError> query_api_rows(store_conn::Conn& conn, const RowQuery& query,
                                     nodes::Unreadable* unreadable = nullptr,
                                     const std::function<void(Json&)>& then = nullptr);


}  // namespace jiv::backlog

namespace jiv::backlog::nodes {

/// A `nodes` row turned into a node, with the two reserved members of `extras`.
struct BaseEntry {
  model::Node node;
  Json supersession_extras = Json::object();
  std::vector<std::string> present_lists;
};
/// The node built from its `nodes` row alone.
Result<BaseEntry, DbError> base_from_parts(BaseParts parts);
/// Parses the `ownership_defect` column text.
Result<model::OwnershipDefect, DbError> parse_ownership_defect(std::string_view text);

/// One node by id with its claim (looked up when none is given); nothing when
/// `nodes` has no row, or when the row cannot be read and `unreadable` is given
/// (it is listed there). `fields` limits which side tables are read.
Result<std::optional<model::Node>, DbError> load_with_claim(store_conn::Conn& conn, std::string_view id,
                                                            const std::optional<model::NodeClaim>& claim,
                                                            const std::optional<std::vector<std::string>>& fields,
                                                            Unreadable* unreadable = nullptr);

/// The aggregates of many nodes, read in batches and assembled without further reads.
struct NodeParts;
/// Reads the parts of `ids`; a `nodes` row that cannot be read is listed in
/// `unreadable` when given (and has no parts), else fails the read.
Result<std::shared_ptr<NodeParts>, DbError> load_parts_many(store_conn::Conn& conn, const std::vector<std::string>& ids,
                                                            const std::optional<std::vector<std::string>>& fields,
                                                            Unreadable* unreadable = nullptr);
/// As above; with `probe` the base statement also finds which side tables hold
/// rows of each node, and a side table is read only for those nodes.
/// Same parts either way; the probe pays for a short id list.
Result<std::shared_ptr<NodeParts>, DbError> load_parts_many(store_conn::Conn& conn, const std::vector<std::string>& ids,
                                                            const std::optional<std::vector<std::string>>& fields,
                                                            Unreadable* unreadable, bool probe);
/// Whether the probe of `load_parts_many` pays for a list of `ids` ids.
bool probe_pays(size_t ids);
/// Assembles one node from the parts (taking its entries out).
Result<std::optional<model::Node>, DbError> load_from_parts(NodeParts& parts, std::string_view id,
                                                            const std::optional<model::NodeClaim>& claim,
                                                            const std::optional<std::vector<std::string>>& fields);

/// Takes one assembled node.
using NodeVisit = std::function<Result<void, DbError>(model::Node& node)>;
/// Hands every node of `nodes` (archived ones only when `with_archived`), with
/// all its parts and its claim from `claims`, to `visit` in the table's own
/// order (not sorted by ordinal): the nodes `load_parts_many` and
/// `load_from_parts` give for every id, read with one statement per table. The
/// nodes statement is still being stepped while `visit` runs, so a visit must
/// not start another whole-graph read on the same connection. A node that
/// cannot be read is listed in `unreadable` when given, else fails the read.
Result<void, DbError> for_every_node(store_conn::Conn& conn, bool with_archived,
                                     const std::map<std::string, model::NodeClaim>& claims, const NodeVisit& visit,
                                     Unreadable* unreadable = nullptr);

/// The rows of every node, in the table's own order: each node as JSON with its
/// claim projected, beside its ordinal.
struct NodeRows {
  Rows rows;
  std::vector<std::int64_t> ordinals;
  /// With `keep_nodes`, beside each row the node it was cut from, or nothing
  /// where the row was written whole; boxed, so that a graph's worth of them
  /// is put in order and handed on without moving each node's many members.
  std::vector<std::unique_ptr<model::Node>> nodes;
};
/// From how many nodes `every_node_row` builds them on a few threads. A node
/// costs tens of microseconds to build, so a few hundred pay for the starts.
inline constexpr size_t kNodeRowsSplitFrom = 512;
/// The nodes `for_every_node` hands over, each made a row (`to_json` and the
/// claim projected on it), in the same order. SQLite is read on the calling
/// thread alone; once `split_from` nodes are read, the nodes read so far are
/// built on a few more threads while the reading goes on, and the rows are the
/// same either way. Unreadable nodes are listed (or fail the read) as
/// `for_every_node` does. With `fields`, only the side tables they draw on are
/// read, and each node has the parts `load_from_parts` gives for them.
/// With `keep` (sorted, holding "id"), each row is cut to the members it names
/// on the thread that built it, and with `defaults` (sorted) then given its
/// own defaults of those keys (`graph_store::fill_row_defaults`) there too.
/// With `keep_nodes` as well, each node is kept beside its cut row, except a
/// node whose residual holds a known key: its row is written whole (claim
/// projected, no defaults) and no node is kept for it.
Result<NodeRows, DbError> every_node_row(store_conn::Conn& conn, bool with_archived,
                                         const std::map<std::string, model::NodeClaim>& claims,
                                         Unreadable* unreadable = nullptr, size_t split_from = kNodeRowsSplitFrom,
                                         const std::optional<std::vector<std::string>>& fields = std::nullopt,
                                         const std::vector<std::string_view>* keep = nullptr,
                                         const std::vector<std::string_view>* defaults = nullptr,
                                         bool keep_nodes = false);
/// An object row cut down to the members `names` (sorted) holds, in row order;
/// other values are left as they are.
void keep_members(Json& row, const std::vector<std::string_view>& names);

/// Node id to the live claim of its "node:" key, cached per process.
std::map<std::string, model::NodeClaim> node_claims_by_id();
/// The node's live claim, or the all-absent claim.
model::NodeClaim claim_for_node(std::string_view id);
/// The claim of one claim record.
Result<model::NodeClaim, DbError> project_claim(const claims::ClaimRecord& rec);
/// Writes a claim into a node row's lock keys.
void project_claim_value(Json& row, const model::NodeClaim& claim);
/// Writes a claim into a loaded node.
void set_node_claim(model::Node& node, const model::NodeClaim& claim);

/// "old" or "unreadable" for a lock time, or nothing when fresh.
std::optional<std::string> lock_quality(const std::optional<std::string>& locked_at);
/// ("old" or "unreadable", session id) over (started_at, session_id) pairs.
std::optional<std::pair<std::string, std::string>> do_quality(
    const std::vector<std::pair<std::string, std::string>>& sessions);

/// One node whose status or defect the recompute rewrote.
struct StatusChange {
  std::string id;
  std::string status;
  std::optional<std::string> defect;  ///< the new `ownership_defect` text, or none
};
/// Recomputes and writes the derived status of every stored node inside the
/// caller's transaction; returns the rows it rewrote.
Result<std::vector<StatusChange>, DbError> recompute_status(store_conn::Conn& conn);

}  // namespace jiv::backlog::nodes
