#pragma once
// Result rows copied out of a statement, so that they can be read on another
// thread after the statement has stepped on: the column types and numbers,
// and every text or blob value in one buffer.

#include <cstdint>
#include <memory>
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

class CopiedRow;
class CopiedRows;

/// Rows of one statement copied into buffers they share: a run of rows costs a
/// few allocations rather than two a row, and once emptied the buffers take
/// the next run without being made again.
class CopiedRows {
 public:
  CopiedRows() = default;
  /// `names` must outlive the copies.
  explicit CopiedRows(const ColumnNames& names) : names_(&names) {}

  /// Copies the current row of `st` after the rows already held.
  void append(const store_conn::Stmt& st);
  size_t size() const { return starts_.size(); }
  /// Row `i`, read in place; valid while these rows are neither changed nor dropped.
  CopiedRow row(size_t i) const;
  /// Drops the rows and keeps the buffers.
  void clear();
  /// Makes room for `rows` rows of `columns` columns and `bytes` bytes of text and blobs in all.
  void reserve(size_t rows, size_t columns, size_t bytes);
  /// The bytes of text and blobs held.
  size_t bytes() const { return bytes_.size(); }

  int columns(size_t row) const;
  int type(size_t row, int c) const { return cell(row, c).type; }
  std::int64_t col_int(size_t row, int c) const;
  double col_double(size_t row, int c) const;
  std::string_view col_view(size_t row, int c) const;
  std::string invalid_column_type(size_t row, int c) const;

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
  const Cell& cell(size_t row, int c) const { return cells_[starts_[row] + static_cast<size_t>(c)]; }

  std::vector<Cell> cells_;
  std::vector<size_t> starts_;  // each row's first cell
  std::string bytes_;
  const ColumnNames* names_ = nullptr;
};

/// One row with the column reads of a statement (`type`, `col_int`,
/// `col_double`, `col_text`, `invalid_column_type`) and their answers: a row
/// of `CopiedRows` read in place, or a row copied on its own.
class CopiedRow {
 public:
  CopiedRow() = default;
  /// Copies the current row of `st`; `names` must outlive the copy.
  CopiedRow(const store_conn::Stmt& st, const ColumnNames& names);

  int columns() const { return rows_ ? rows_->columns(index_) : 0; }
  int type(int c) const { return rows_->type(index_, c); }
  /// An integer, or a real cut to an integer, as SQLite converts it; 0 for anything else.
  std::int64_t col_int(int c) const { return rows_->col_int(index_, c); }
  /// A real, or an integer as the equal real; 0 for anything else.
  double col_double(int c) const { return rows_->col_double(index_, c); }
  /// The text or blob bytes; empty for anything else.
  std::string_view col_view(int c) const { return rows_->col_view(index_, c); }
  std::string col_text(int c) const { return std::string(col_view(c)); }
  /// The statement's report of column `c` holding the wrong kind.
  std::string invalid_column_type(int c) const { return rows_->invalid_column_type(index_, c); }

 private:
  friend class CopiedRows;
  CopiedRow(const CopiedRows* rows, size_t index) : rows_(rows), index_(index) {}
  std::shared_ptr<const CopiedRows> own_;  // the row's own copy, when not read in place
  const CopiedRows* rows_ = nullptr;
  size_t index_ = 0;
};

/// Every row of one statement copied out, beside the column names its rows
/// report by; it stays where it was made, as its rows point at the names.
struct CopiedTable {
  explicit CopiedTable(const store_conn::Stmt& st) : names(ColumnNames::of(st)), rows(names) {}
  CopiedTable(const CopiedTable&) = delete;
  CopiedTable& operator=(const CopiedTable&) = delete;
  ColumnNames names;
  CopiedRows rows;
};

}  // namespace jiv::backlog::tables
