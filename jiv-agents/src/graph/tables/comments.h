#pragma once
// The `comments` table: a node's `progress_notes`, one row per note keyed by
// (node_id, seq). A note whose time is not a UTC stamp keeps `created_at` NULL
// and its time text under "ts" in `extras`.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"
#include "graph/model/model.h"
#include "graph/tables/copied_row.h"
#include "graph/tables/table_error.h"
#include "store/store_conn/store_conn.h"

namespace jiv::backlog::comments {

using store_conn::Conn;
using store_conn::Stmt;

/// The table statement.
std::string ddl();
/// Runs `ddl` as one batch.
Result<void, tables::TableError> ensure_table(Conn& conn);
/// Makes the node's rows equal the list (guarded upserts, then the trim).
Result<void, tables::TableError> save(Conn& conn, std::string_view node_id, const std::vector<model::Comment>& notes);
/// The node's notes in `seq` order.
Result<std::vector<model::Comment>, tables::TableError> load(Conn& conn, std::string_view node_id);
/// Notes of many nodes (at most 900 ids per statement); nodes without rows have no entry.
Result<std::map<std::string, std::vector<model::Comment>>, tables::TableError> load_many(
    Conn& conn, const std::vector<std::string>& node_ids);
/// `load_many` over every node of `nodes`, in one statement.
Result<std::map<std::string, std::vector<model::Comment>>, tables::TableError> load_every(Conn& conn);
/// The rows `load_every` reads, copied out of its statement, and what it
/// makes of them: the same notes, made where the statement is not at hand.
Result<std::unique_ptr<tables::CopiedTable>, tables::TableError> copy_every(Conn& conn);
Result<std::map<std::string, std::vector<model::Comment>>, tables::TableError> group_every(
    const tables::CopiedRows& rows);
/// Deletes the node's rows. Named `delete` in the design.
Result<void, tables::TableError> remove(Conn& conn, std::string_view node_id);
/// One result row as a note.
Result<model::Comment, tables::TableError> record_from_row(const Stmt& st);
/// Fills the table from `comments_v3` during the v4 rebuild.
Result<void, tables::TableError> copy_from_v3(Conn& conn);

}  // namespace jiv::backlog::comments
