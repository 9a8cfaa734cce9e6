#pragma once
// The error of the node tables of graph.db.

#include <optional>
#include <string>
#include <string_view>

#include "store/store_conn/store_conn.h"

namespace jiv::backlog::tables {

/// A failed SQLite call, kept whole with its result code, or a stored value the
/// table readers refuse; either one under the step it belongs to.
struct TableError {
  std::optional<store_conn::SqlError> sql;  ///< the failed SQLite call, when one failed
  std::string text;                         ///< otherwise: what was refused
  std::string step;                         ///< the step the failure belongs to, or empty

  TableError() = default;
  /// A failed SQLite call, passed on unchanged (implicit, so that SQLite's
  /// failures propagate through JIV_TRY).
  TableError(store_conn::SqlError e) : sql(std::move(e)) {}  // NOLINT(google-explicit-constructor)
  /// A refusal of the tables themselves.
  static TableError refused(std::string text);
  /// The same failure as part of `step`; its text reads "{step}: {text}".
  TableError within(std::string_view step) &&;

  /// The text: SQLite's own message or the refusal, led by "{step}: " when a step is named.
  std::string message() const;
};

/// Puts `outer` in front of the step a failure already names ("{outer}: {step}").
void add_outer_step(std::string& step, std::string_view outer);
/// The text of a failure under its step: "{step}: {body}", or the body alone.
std::string under_step(const std::string& step, std::string body);

}  // namespace jiv::backlog::tables
