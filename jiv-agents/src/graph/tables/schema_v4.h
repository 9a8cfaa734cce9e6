#pragma once
// SQL fragments shared by the v4 tables of graph.db: the now expression, stamp
// normalisation and validity tests, the ISO check constraint, the stamp column
// fragments and the touch trigger.

#include <string>
#include <string_view>

#include "base/result/result.h"
#include "graph/tables/table_error.h"
#include "store/store_conn/store_conn.h"

namespace jiv::backlog::schema_v4 {

/// "strftime('%Y-%m-%dT%H:%M:%fZ','now')": UTC now with milliseconds and Z.
std::string now_expr();
/// The expression `x` normalised to UTC with milliseconds and Z (NULL when unreadable).
std::string iso_stamp_expr(std::string_view x);
/// True when `x` is a time SQLite reads and whose text ends in "Z" or "+00:00".
std::string valid_stamp_expr(std::string_view x);
/// "CONSTRAINT {table}_{column}_iso CHECK (...)": NULL or a valid stamp.
std::string iso_check(std::string_view table, std::string_view column);
/// The `created_at` and `updated_at` columns with their checks, led by a comma.
std::string stamps(std::string_view table);
/// The `updated_at` column with its check, led by a comma.
std::string updated(std::string_view table);
/// The touch trigger that refreshes `updated_at` after an update that left it alone.
std::string touch_trigger(std::string_view table);
/// True when a table of that name exists.
Result<bool, tables::TableError> table_exists(store_conn::Conn& conn, std::string_view name);
/// The v4 `node_claims` table the rebuild fills (the node tables drop it again).
std::string v4_node_claims_ddl();

}  // namespace jiv::backlog::schema_v4
