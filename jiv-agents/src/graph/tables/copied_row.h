#pragma once
// A result row copied out of a statement, so that it can be read on another
// thread after the statement has stepped on: the column types and numbers,
// and every text or blob value in one buffer.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/store_conn/store_conn.h"

namespace jiv::backlog::tables {

/// The names of a statement's result columns, taken once for all the rows
/// copied from it; only a refused column's report reads them.
struct ColumnNames {
  std::vector<std::string> names;
  static ColumnNames of(const store_conn::Stmt& st);
};

/// One row with the column reads of a statement (`type`, `col_int`,
/// `col_double`, `col_text`, `invalid_column_type`) and their answers.
class CopiedRow {
 public:
  CopiedRow() = default;
  /// Copies the current row of `st`; `names` must outlive the copy.
  CopiedRow(const store_conn::Stmt& st, const ColumnNames& names);

  int columns() const { return static_cast<int>(cells_.size()); }
  int type(int c) const { return cells_[static_cast<size_t>(c)].type; }
  /// An integer, or a real cut to an integer, as SQLite converts it; 0 for anything else.
  std::int64_t col_int(int c) const;
  /// A real, or an integer as the equal real; 0 for anything else.
  double col_double(int c) const;
  /// The text or blob bytes; empty for anything else.
  std::string_view col_view(int c) const;
  std::string col_text(int c) const { return std::string(col_view(c)); }
  /// The statement's report of column `c` holding the wrong kind.
  std::string invalid_column_type(int c) const;

 private:
  struct Cell {
    int type = 0;
    std::uint32_t size = 0;  // bytes in `bytes_` for a text or blob
    union {
      std::int64_t i;
      double d;
      std::uint64_t at;  // offset in `bytes_` for a text or blob
    };
  };
  std::vector<Cell> cells_;
  std::string bytes_;
  const ColumnNames* names_ = nullptr;
};

}  // namespace jiv::backlog::tables
