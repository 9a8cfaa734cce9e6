#pragma once
// The `findings` table: review findings keyed by their own `finding_id`, unique
// across the backlog, read back ordered by creation time.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"
#include "graph/model/model.h"
#include "graph/tables/table_error.h"
#include "store/store_conn/store_conn.h"

namespace jiv::backlog::findings {

using store_conn::Conn;
using store_conn::Stmt;

/// The table and index statements.
std::string ddl();
/// Runs `ddl` as one batch.
Result<void, tables::TableError> ensure_table(Conn& conn);
/// Makes the node's findings equal the list. A finding stored under another node
/// moves to this one, so moving a finding in one write succeeds in any save order;
/// unchanged findings are not rewritten. A finding id listed twice is refused.
Result<void, tables::TableError> save(Conn& conn, std::string_view node_id, const std::vector<model::Finding>& list);
/// Deletes the node's findings. Named `delete` in the design.
Result<void, tables::TableError> remove(Conn& conn, std::string_view node_id);
/// Findings of one node or of all, optionally only open ones, by (created_at, finding_id).
Result<std::vector<model::Finding>, tables::TableError> load_all(Conn& conn, const std::optional<std::string>& node_id,
                                                                 bool open_only);
/// Findings of many nodes (at most 900 ids per statement).
Result<std::map<std::string, std::vector<model::Finding>>, tables::TableError> load_many(
    Conn& conn, const std::vector<std::string>& node_ids);
/// `load_many` over every node of `nodes`, in one statement.
Result<std::map<std::string, std::vector<model::Finding>>, tables::TableError> load_every(Conn& conn);
/// One result row (finding_id, node_id, created_at, body, ...) as a finding.
Result<model::Finding, tables::TableError> row_finding(const Stmt& st);
/// Copies `findings_v3` during the v4 rebuild.
Result<void, tables::TableError> copy_from_v3(Conn& conn);
/// The string finding ids held in a node row's "findings" array.
std::vector<std::string> finding_ids_in(const model::Json& row);
/// Puts back the keys beyond the nine fields that a save kept in the node's
/// `extras` under "finding_extras" (finding id to object).
void apply_extras(std::vector<model::Finding>& list, const model::Json& finding_extras);

}  // namespace jiv::backlog::findings
