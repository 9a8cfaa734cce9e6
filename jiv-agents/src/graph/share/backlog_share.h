#pragma once
// Backlog share change capture. Every write connection registers the writer
// function that the guard triggers of the shared tables call, so a writer this
// program did not prepare is refused while the backlog is shared. On the
// machine's own graph.db, while sharing is on, temporary capture triggers turn
// every row write of a shared table into one `Change` in `backlog_outbox`,
// inside the writing transaction. While sharing is off the guards are dropped,
// so any connection may write a database that was once shared.
//
// The change record, its JSON form, netting and replay order live here too,
// with the statement builders that apply a change to a database: the sender,
// the replica and the seed all build their SQL from them.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result/result.h"
#include "graph/db/db_error.h"
#include "journal/store_remote/store_remote.h"
#include "store/store_conn/store_conn.h"

namespace jiv::backlog_share {

using store_remote::SqlValue;

/// The kind of a row write.
enum class ChangeOp { Insert, Update, Delete };

/// One captured row write of a shared table.
struct Change {
  std::string table;                 ///< the shared table's name
  std::vector<std::string> columns;  ///< its column names, in declared order
  std::vector<SqlValue> old_values;  ///< the row before the write; empty for an insert
  std::vector<SqlValue> new_values;  ///< the row after the write; empty for a delete
  ChangeOp op = ChangeOp::Insert;

  /// {"op","t","c","o","n"}, values as Hrana value objects.
  nlohmann::ordered_json to_json() const;
  /// Reads the object form; "change without an op", "change without a table" or
  /// the value reader's text.
  static Result<Change, backlog::DbError> from_json(const nlohmann::ordered_json& value);
};

/// The compact JSON array of the changes, in order: a change-log row's ops text.
std::string ops_json(const std::vector<Change>& changes);
/// The compact JSON text of one change, as an outbox row holds it.
std::string change_text(const Change& change);
/// Decodes outbox rows (id, change text) in order; the first failure is the result.
Result<std::vector<Change>, backlog::DbError> decode_outbox(const std::vector<std::pair<int64_t, std::string>>& rows);
/// Decodes a batch's ops (a JSON array) in order; the first failure is the result.
Result<std::vector<Change>, backlog::DbError> decode_batch(const nlohmann::ordered_json& ops);
/// The table's place in the replay order, 0 to 18; 19 for any other name.
int rank(std::string_view table);
/// Folds the changes of one batch (capture order) into their net effect, sorted
/// for replay: deletes children first, then updates, then inserts parents first.
std::vector<Change> net(std::vector<Change> changes);

/// Table name to its column names (declared order), shared tables that exist only.
using SharedColumns = std::map<std::string, std::vector<std::string>>;

/// Registers `jiv_backlog_writer()` on a write connection, the function the guard
/// triggers of shared tables call.
Result<void, backlog::DbError> register_writer(store_conn::Conn& conn);
/// (column name, primary-key position) of a table, in order; empty for a missing table.
Result<std::vector<std::pair<std::string, int64_t>>, backlog::DbError> column_info(store_conn::Conn& conn,
                                                                                   std::string_view table);
/// The column names of every shared table the database holds.
Result<SharedColumns, backlog::DbError> shared_columns(store_conn::Conn& conn);
/// Creates the persistent guard triggers of every table of the map.
Result<void, backlog::DbError> guard(store_conn::Conn& conn, const SharedColumns& columns);
/// Drops every guard trigger (names beginning "jiv_share_guard_").
Result<void, backlog::DbError> unguard(store_conn::Conn& conn);
/// Prepares a connection of the machine's own backlog for capture: the outbox,
/// the guards, `jiv_backlog_change` and the temporary capture triggers.
Result<void, backlog::DbError> attach(store_conn::Conn& conn);
/// The primary this graph's database is shared with: none unless sharing is on
/// and the database is the machine's own backlog database.
Result<std::optional<store_remote::Remote>, backlog::DbError> primary_for(const std::filesystem::path& graph_path);
/// The 19 tables whose writes are shared when the backlog is shared.
const std::vector<std::string>& shared_tables();
/// The statement that creates the outbox table.
std::string_view outbox_ddl();

/// The argument list a capture trigger passes for one image: `{prefix}."{col}"`, joined by ", ".
std::string capture_args(const std::vector<std::string>& columns, std::string_view prefix);
/// A name as an SQL identifier: in double quotes, inner double quotes doubled.
std::string ident(std::string_view name);
/// Each name as an identifier, joined by ", ".
std::string quoted(const std::vector<std::string>& names);
/// `"{name}" IS ?{first + i}`, joined by " AND ".
std::string match_all(const std::vector<std::string>& names, int first);
/// `INSERT INTO "{table}" (cols) VALUES (?1, ...)`.
std::string insert_sql(std::string_view table, const std::vector<std::string>& names);
/// `insert_sql` with "INSERT OR REPLACE" leading: lands an image whatever holds its key.
std::string replace_sql(std::string_view table, const std::vector<std::string>& names);
/// The guarded statement of a change and its parameters: an update or delete
/// touches the row only while it still holds exactly the old image.
std::pair<std::string, std::vector<SqlValue>> conditional(const Change& change);

/// The columns that identify a change's row and their values in each image.
struct RowIdentity {
  std::vector<std::string> key_columns;
  std::vector<SqlValue> old_key;  ///< empty when the old image is
  std::vector<SqlValue> new_key;  ///< empty when the new image is
};
/// Key columns in primary-key order (all the change's columns when the table
/// has no primary key among them), with each image's values at those positions.
RowIdentity row_identity(const Change& change, const std::vector<std::pair<std::string, int64_t>>& info);
/// Every result column of the statement's current row as a value, first to last.
std::vector<SqlValue> row_values(const store_conn::Stmt& st, int columns);

}  // namespace jiv::backlog_share
