#pragma once
// The `pull_requests` table: the pull requests linked to a node, the primary
// one (when the node has one) at seq 0, then its additional ones.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"
#include "graph/model/model.h"
#include "graph/tables/table_error.h"
#include "store/store_conn/store_conn.h"

namespace jiv::backlog::pull_requests {

using store_conn::Conn;
using store_conn::Stmt;

/// The table and index statements.
std::string ddl();
/// Runs `ddl` as one batch.
Result<void, tables::TableError> ensure_table(Conn& conn);
/// The list the table stores for a node: the primary first, then the additional ones.
std::vector<model::PullRequest> compose(const model::Node& node);
/// Makes the node's rows equal the list (guarded upserts, then the trim).
Result<void, tables::TableError> save(Conn& conn, std::string_view node_id,
                                      const std::vector<model::PullRequest>& list);
/// The node's pull requests in `seq` order.
Result<std::vector<model::PullRequest>, tables::TableError> load(Conn& conn, std::string_view node_id);
/// Pull requests of many nodes (at most 900 ids per statement).
Result<std::map<std::string, std::vector<model::PullRequest>>, tables::TableError> load_many(
    Conn& conn, const std::vector<std::string>& node_ids);
/// `load_many` over every node of `nodes`, in one statement.
Result<std::map<std::string, std::vector<model::PullRequest>>, tables::TableError> load_every(Conn& conn);
/// Deletes the node's rows. Named `delete` in the design.
Result<void, tables::TableError> remove(Conn& conn, std::string_view node_id);
/// One result row as a pull request.
Result<model::PullRequest, tables::TableError> record_from_row(const Stmt& st);
/// Fills the table from `pull_requests_v3` during the v4 rebuild.
Result<void, tables::TableError> copy_from_v3(Conn& conn);

}  // namespace jiv::backlog::pull_requests
