/*
 * Copies SQLite result rows into shared buffers and answers column reads from them. `append`
 * stores each cell's type, with numbers in the cell itself and text or blobs in one byte buffer;
 * the readers go from row start to cell to bytes. A `CopiedRow` is only a pointer and an index,
 * over rows held elsewhere or over a single row it owns.
 */
#include "graph/tables/copied_row.h"

#include <sqlite3.h>

namespace jiv::backlog::tables {

ColumnNames ColumnNames::of(const store_conn::Stmt& st) {
  ColumnNames out;
  int n = st.columns();
  out.names.reserve(static_cast<size_t>(n));
  for (int c = 0; c < n; ++c) out.names.push_back(st.col_name(c));
  return out;
}

void CopiedRows::append(const store_conn::Stmt& st) {
  const int n = st.columns();
  const size_t first = cells_.size();
  starts_.push_back(first);
  cells_.resize(first + static_cast<size_t>(n));
  // Taken after the resize, which may move the cells.
  Cell* cells = cells_.data() + first;
  for (int c = 0; c < n; ++c) {
    Cell& cell = cells[c];
    cell.type = st.type(c);
    cell.i = 0;
    switch (cell.type) {
      case SQLITE_INTEGER:
        cell.i = st.col_int(c);
        break;
      case SQLITE_FLOAT:
        cell.d = st.col_double(c);
        break;
      case SQLITE_TEXT: {
        std::string_view t = st.col_view(c);
        // An offset survives growth of `bytes_`, where a pointer would not. With 5 bytes held,
        // "abc" gets offset 5 and size 3.
        cell.at = bytes_.size();
        cell.size = static_cast<std::uint32_t>(t.size());
        bytes_.append(t);
        break;
      }
      case SQLITE_BLOB: {
        // Read as a blob: reading it as text would turn the statement's column into a text.
        std::vector<std::uint8_t> b = st.col_blob(c);
        cell.at = bytes_.size();
        cell.size = static_cast<std::uint32_t>(b.size());
        bytes_.append(reinterpret_cast<const char*>(b.data()), b.size());
        break;
      }
      default:
        break;
    }
  }
}

CopiedRow CopiedRows::row(size_t i) const { return CopiedRow(this, i); }

void CopiedRows::clear() {
  cells_.clear();
  starts_.clear();
  bytes_.clear();
}

void CopiedRows::reserve(size_t rows, size_t columns, size_t bytes) {
  cells_.reserve(rows * columns);
  starts_.reserve(rows);
  bytes_.reserve(bytes);
}

int CopiedRows::columns(size_t row) const {
  // The last row has no following start, so it ends at the last cell. With starts 0 and 11 and 22
  // cells, row 1 has 22 - 11 = 11 columns.
  const size_t end = row + 1 < starts_.size() ? starts_[row + 1] : cells_.size();
  return static_cast<int>(end - starts_[row]);
}

std::int64_t CopiedRows::col_int(size_t row, int c) const {
  const Cell& x = cell(row, c);
  if (x.type == SQLITE_INTEGER) return x.i;
  // The cast cuts toward zero: 2.9 gives 2 and -2.9 gives -2. Text is not parsed, so '12' reads as
  // 0.
  if (x.type == SQLITE_FLOAT) return static_cast<std::int64_t>(x.d);
  return 0;
}

double CopiedRows::col_double(size_t row, int c) const {
  const Cell& x = cell(row, c);
  if (x.type == SQLITE_FLOAT) return x.d;
  if (x.type == SQLITE_INTEGER) return static_cast<double>(x.i);
  return 0.0;
}

std::string_view CopiedRows::col_view(size_t row, int c) const {
  const Cell& x = cell(row, c);
  // The offset shares storage with the numbers, so the type must be checked before `at` is read.
  if (x.type != SQLITE_TEXT && x.type != SQLITE_BLOB) return {};
  return std::string_view(bytes_).substr(x.at, x.size);
}

std::string CopiedRows::invalid_column_type(size_t row, int c) const {
  // Without names, or with a column past their end, the report gets an empty name.
  const bool named = names_ && static_cast<size_t>(c) < names_->names.size();
  return store_conn::invalid_column_type_text(
      type(row, c), c, named ? std::string_view(names_->names[static_cast<size_t>(c)]) : std::string_view());
}

CopiedRow::CopiedRow(const store_conn::Stmt& st, const ColumnNames& names) {
  auto own = std::make_shared<CopiedRows>(names);
  own->append(st);
  // The rows live on the heap, so this pointer stays valid when the `CopiedRow` is copied or moved
  // along with its shared owner.
  rows_ = own.get();
  own_ = std::move(own);
}

}  // namespace jiv::backlog::tables
