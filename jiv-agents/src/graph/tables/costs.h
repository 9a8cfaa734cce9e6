#pragma once
// The `node_costs` table: a node's `cost_sessions` list, one row per record,
// held there only when every record fits (`costs_representable`); otherwise
// the list stays in the node's `extras` and the table holds no row for it.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"
#include "graph/model/model.h"
#include "graph/tables/table_error.h"
#include "store/store_conn/store_conn.h"

namespace jiv::backlog::costs {

using store_conn::Conn;
using store_conn::Stmt;

/// The table statement.
std::string ddl();
/// Runs `ddl` as one batch.
Result<void, tables::TableError> ensure_table(Conn& conn);
/// True when every record has a non-empty session id and no timestamp or a UTC one.
bool costs_representable(const std::vector<model::CostRecord>& records);
/// Stores the list when representable, else removes every row of the node.
Result<void, tables::TableError> save(Conn& conn, std::string_view node_id,
                                      const std::vector<model::CostRecord>& records);
/// The node's records in list order.
Result<std::vector<model::CostRecord>, tables::TableError> load(Conn& conn, std::string_view node_id);
/// Records of many nodes (at most 900 ids per statement); nodes without rows have no entry.
Result<std::map<std::string, std::vector<model::CostRecord>>, tables::TableError> load_many(
    Conn& conn, const std::vector<std::string>& node_ids);
/// `load_many` over every node of `nodes`, in one statement.
Result<std::map<std::string, std::vector<model::CostRecord>>, tables::TableError> load_every(Conn& conn);
/// Deletes the node's rows. Named `delete` in the design.
Result<void, tables::TableError> remove(Conn& conn, std::string_view node_id);
/// One result row (session_id, cost_usd, timestamp, extras) as a record.
Result<model::CostRecord, tables::TableError> record_from_row(const Stmt& st);

/// What `promote_from_extras` moved: the promoted node ids (ascending) and the count kept in extras.
struct Promotion {
  std::vector<std::string> promoted;
  std::int64_t kept_in_extras = 0;
};
/// Moves cost lists that older stores kept in `nodes.extras` into the table (once, in the v4 rebuild).
Result<Promotion, tables::TableError> promote_from_extras(Conn& conn);

}  // namespace jiv::backlog::costs
