#pragma once
// Reading a journal's store back: a filter record turned into one statement
// over `events`, answered as rows in `seq` order.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result/result.h"
#include "journal/event_store/coverage.h"
#include "journal/event_store/schema.h"
#include "store/store_conn/store_conn.h"

namespace jiv::event_store {

/// One value bound to a "?" of a built statement.
using SqlParam = std::variant<std::int64_t, std::string>;

/// A statement and the values of its "?" in order.
struct BuiltSql {
  std::string sql;
  std::vector<SqlParam> params;
};

/// The filter every reader of an event store fills in; set filters are ANDed.
struct EventQuery {
  std::vector<std::string> types;  ///< after alias expansion; empty = every type
  std::optional<std::int64_t> since_ms, until_ms, after_seq, up_to_seq;
  std::optional<std::string> scope;  ///< also matches rows without a scope
  std::optional<std::string> session_id, node_id;
  std::optional<std::int64_t> pr_number;
  std::optional<std::string> head_sha, repo, source;
  bool include_rejected = false;
  std::optional<std::uint32_t> limit;  ///< keeps the first n rows by seq (the last n when newest_first)
  /// The rows in descending seq order, for a reader that wants only the newest few.
  bool newest_first = false;
  /// The rows after `after_seq` are few (it was the last seq a moment ago):
  /// the seq range is searched rather than the type index.
  bool recent_rows = false;

  /// The listed types plus the empty type (lines stored without one), rejected
  /// rows included; an empty list selects every row.
  static EventQuery of_types(std::vector<std::string> types);

  /// The statement and its values; `recovery_history` says whether the store
  /// has that table (it fills the last two columns).
  BuiltSql build_sql(bool recovery_history) const;
};

/// One stored event as a query returns it.
struct EventRow {
  std::int64_t seq = 0;
  std::string event_id;
  std::int64_t ts_ms = 0;
  std::string type, source;
  std::optional<std::string> scope;
  std::string retention_class;
  std::optional<std::string> reject_reason;
  std::string line;  ///< the envelope JSON as stored
  bool history_only = false;
  std::optional<std::string> recovery_batch;
};

/// A type list with each alias pair completed, first-seen order, no repeats.
std::vector<std::string> query_types_with_aliases(const std::vector<std::string>& types);

/// Binds a built statement's values in order.
void bind_params(store_conn::Stmt& st, const std::vector<SqlParam>& params);

/// Whether each column of the current row of a built statement holds the kind
/// its field takes: the check decode_event_row makes, for a reader that copies
/// only some columns.
Result<void, StoreError> check_event_row(const store_conn::Stmt& st);

/// Decodes the current row of a built statement; a column of an unexpected
/// type is the error.
Result<EventRow, StoreError> decode_event_row(const store_conn::Stmt& st);

/// The rows of the journal's store that match, in seq order. `then` as for
/// `open_read`: a caller that appends to the journal next says so.
Result<std::vector<EventRow>, StoreError> query_events(const std::filesystem::path& journal, const EventQuery& q,
                                                       ThenWrite then = ThenWrite::no);

}  // namespace jiv::event_store
