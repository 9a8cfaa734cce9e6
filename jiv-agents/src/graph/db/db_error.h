#pragma once
// The error of graph.db, the files beside it, and the bridge between node rows
// and the node tables.

#include <string>
#include <string_view>
#include <variant>

#include "graph/model/model.h"
#include "graph/tables/table_error.h"
#include "store/store_conn/store_conn.h"

namespace jiv::backlog::db {

/// A failure of the node tables (SQLite's own among them) or of the node model
/// decoding a stored row, carried whole, or a failure of the store itself;
/// either one under the step it belongs to.
struct DbError {
  /// What failed: the store itself (its whole text), the tables, or the model.
  std::variant<std::string, tables::TableError, model::ModelError> cause;
  std::string step;  ///< the step the failure belongs to, or empty

  DbError() = default;
  /// A failure of the tables, passed on unchanged (implicit, for JIV_TRY).
  DbError(tables::TableError e) : cause(std::move(e)) {}  // NOLINT(google-explicit-constructor)
  /// A failed SQLite call, passed on unchanged (implicit, for JIV_TRY).
  DbError(store_conn::SqlError e) : cause(tables::TableError(std::move(e))) {}  // NOLINT(google-explicit-constructor)
  /// A stored row the node model refuses, passed on unchanged (implicit, for JIV_TRY).
  DbError(model::ModelError e) : cause(std::move(e)) {}  // NOLINT(google-explicit-constructor)
  /// A failure of the store itself, with its whole text.
  static DbError failure(std::string text);
  /// The same failure as part of `step`; its text reads "{step}: {text}".
  DbError within(std::string_view step) &&;

  /// The cause's text, led by "{step}: " when a step is named.
  std::string message() const;
};

}  // namespace jiv::backlog::db

// The backlog's modules name it as the family's own.
namespace jiv::backlog {
using db::DbError;
}  // namespace jiv::backlog
