#pragma once
// The core node tables of graph.db: `nodes` (scalar fields in columns, the rest
// in the JSON column `extras`), `node_dispatch`, `node_provenance`,
// `supersessions`, and `nodes_raw` for rows the model cannot represent. Also the
// readers that map their rows back into typed parts. Every operation runs on the
// caller's connection inside the caller's transaction.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"
#include "graph/model/model.h"
#include "graph/tables/copied_row.h"
#include "graph/tables/table_error.h"
#include "store/store_conn/store_conn.h"

namespace jiv::backlog::nodes {

using model::Json;
using model::OptText;
using store_conn::Conn;
using store_conn::Stmt;

/// The schema text: `nodes`, its indexes, `node_dispatch`, `node_provenance`, `supersessions`, `nodes_raw`.
std::string ddl();
/// The five touch triggers (`nodes`, `nodes_raw`, `node_dispatch`, `node_provenance`, `supersessions`).
std::string triggers();
/// Creates what is missing and drops a leftover `node_claims` table or view.
Result<void, tables::TableError> ensure_table(Conn& conn);
/// The `version` of each node row, `nodes` then `nodes_raw` (a raw row's wins):
/// every row, or only `ids` (read at most 900 to a statement; none for an
/// empty list). The SQLite error's text on the first failure.
Result<std::map<std::string, std::int64_t>, std::string> versions(Conn& conn,
                                                                  const std::optional<std::vector<std::string>>& ids);
/// Writes the `nodes`, `node_dispatch`, `node_provenance` and `supersessions` rows of a node.
Result<void, tables::TableError> save(Conn& conn, const model::Node& node);
/// Writes one `nodes_raw` row (the body as compact JSON).
Result<void, tables::TableError> save_raw(Conn& conn, std::string_view id, std::int64_t ordinal, const Json& body);
/// Deletes the `nodes` row (its one-row tables go by cascade). Named `delete` in the design.
Result<void, tables::TableError> remove(Conn& conn, std::string_view id);
/// Deletes the `nodes_raw` row.
Result<void, tables::TableError> delete_raw(Conn& conn, std::string_view id);
/// Copies the v3 core tables (`nodes_v3`, `node_claims_v3`, `node_dispatch_v3`,
/// `node_provenance_v3`, `supersessions_v3`, `nodes_raw_v3`) during the v4
/// rebuild; returns how many v3 nodes carried `request_origin` or
/// `origin_evidence` as a string in their extras.
Result<std::int64_t, tables::TableError> copy_from_v3(Conn& conn);
/// Removes `cost_sessions` from the `extras` of each listed node.
Result<void, tables::TableError> strip_extras_key(Conn& conn, const std::vector<std::string>& ids);

/// The `extras` column text `save` writes for a node: its unknown keys, the
/// residual lists, null claim keys and the reserved members, in compact form.
std::string extras_text(const model::Node& node);
/// The `ownership_defect` column text.
std::string ownership_defect_text(const model::OwnershipDefect& d);

// ---------------------------------------------------------------------------
// Reading the core tables back.

/// The forty-column select list of `nodes` (`id` through `extras`).
extern const char* const kBaseSelectList;

/// The forty columns of a `nodes` row, uninterpreted.
struct BaseParts {
  std::string id;
  std::int64_t ordinal = 0;
  std::string slug, title, kind, status, priority;
  std::optional<double> rank;
  OptText project, cwd, domain, estimate, difficulty, description, plan_path, parent_id, contained_in, superseded_by,
      caused_by;
  std::optional<std::int64_t> fixes_pr;
  OptText ownership_defect, created_at, touched_at, completed_at, completion_note, deferred_at, deferred_reason,
      deferred_kind, queued_at, queued_reason, reopened_at, reopened_reason, archived_at, session_id;
  std::optional<std::int64_t> has_brief, blocks_everything;
  std::optional<double> cost_usd;
  OptText vision_path, artifact_url;
  std::string extras;
};

/// The sixteen provenance columns in table order (`request_origin` before `origin_evidence`).
struct ProvenanceParts {
  OptText source, source_kind, source_project, source_session_id, source_harness, source_cwd, source_node_id,
      source_plan_path, source_inbox_msg, spawned_by_session, spawned_by_harness, spawned_by_cwd, think_session_id,
      think_output_path, request_origin, origin_evidence;
};

/// The seven data columns of `supersessions`.
struct SupersessionParts {
  OptText successor_id, cause, reason, verified_at;
  std::optional<std::int64_t> evidence_pr;
  OptText surfaces, matched_surfaces;
};

/// A stored row a reader could not read (its text does not parse or the node
/// model refuses it): reported by its id, and its slug when that was readable.
struct UnreadableRow {
  std::string id;
  std::optional<std::string> slug;
  std::string reason;  ///< the decoder's message
};

/// Where a reader that passes over unreadable rows lists them. A reader given
/// none fails on the first such row instead: a caller that writes back what it
/// read must never take a row it could not read for one that is not there.
using Unreadable = std::vector<UnreadableRow>;

/// A `nodes_raw` row.
struct RawRow {
  std::string id;
  std::int64_t ordinal = 0;
  Json body;
};

/// Reads the forty leading columns; the first column's read error on failure.
Result<BaseParts, tables::TableError> map_base_row(const Stmt& st);
/// The same of a row copied from a statement over `kBaseSelectList`.
Result<BaseParts, tables::TableError> map_base_row(const tables::CopiedRow& row);
/// Reads `verb`, `brief`, `model`.
Result<model::Dispatch, tables::TableError> map_dispatch_row(const Stmt& st);
/// Reads the sixteen provenance columns.
Result<ProvenanceParts, tables::TableError> map_provenance_parts(const Stmt& st);
/// The same of a copied row.
Result<ProvenanceParts, tables::TableError> map_provenance_parts(const tables::CopiedRow& row);
/// Reads the seven supersession columns.
Result<SupersessionParts, tables::TableError> map_supersession_parts(const Stmt& st);
/// The supersession record from its columns and the further members.
model::Supersession supersession_from_parts(const SupersessionParts& parts, Json extras);
/// Sets the provenance from its row; `request_origin` and `origin_evidence` only where the row has them.
void apply_provenance(model::Node& node, const std::optional<ProvenanceParts>& parts);
/// Children of many parents, each list in (ordinal, id) order.
Result<std::map<std::string, std::vector<std::string>>, tables::TableError> child_ids_many(
    Conn& conn, const std::vector<std::string>& parent_ids);
/// Rows of `nodes_raw`: all, by id or slug (ignoring ASCII case), or by parent.
/// A body that does not parse is listed in `unreadable` when given, else fails the read.
Result<std::vector<RawRow>, tables::TableError> raw_rows_filter(Conn& conn,
                                                                const std::optional<std::vector<std::string>>& ids,
                                                                bool by_parent, Unreadable* unreadable = nullptr);

}  // namespace jiv::backlog::nodes
