#pragma once
// Backlog share change capture, as far as an unshared graph.db needs it: every
// write connection registers the writer function that the guard triggers of the
// shared tables call, and while sharing is off the guards are dropped, so any
// connection may write a database that was once shared.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result/result.h"
#include "graph/store/db_error.h"
#include "store/store_conn/store_conn.h"

namespace jiv::backlog_share {

/// Registers `jiv_backlog_writer()` on a write connection, the function the guard
/// triggers of shared tables call.
Result<void, backlog::DbError> register_writer(store_conn::Conn& conn);
/// (column name, primary-key position) of a table, in order; empty for a missing table.
Result<std::vector<std::pair<std::string, int64_t>>, backlog::DbError> column_info(store_conn::Conn& conn,
                                                                                   std::string_view table);
/// Drops every guard trigger (names beginning "jiv_share_guard_").
Result<void, backlog::DbError> unguard(store_conn::Conn& conn);
/// The 19 tables whose writes are shared when the backlog is shared.
const std::vector<std::string>& shared_tables();

}  // namespace jiv::backlog_share
