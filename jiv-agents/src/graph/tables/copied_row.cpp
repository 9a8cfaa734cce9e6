#include "graph/tables/copied_row.h"

#include <sqlite3.h>

#include <array>

namespace jiv::backlog::tables {

ColumnNames ColumnNames::of(const store_conn::Stmt& st) {
  ColumnNames out;
  int n = st.columns();
  out.names.reserve(static_cast<size_t>(n));
  for (int c = 0; c < n; ++c) out.names.push_back(st.col_name(c));
  return out;
}

CopiedRow::CopiedRow(const store_conn::Stmt& st, const ColumnNames& names) : names_(&names) {
  const int n = st.columns();
  cells_.resize(static_cast<size_t>(n));
  // The texts of one row stay valid while the row is current, so they are
  // measured first and the buffer is grown once.
  constexpr size_t kInline = 48;
  std::array<std::string_view, kInline> inline_texts;
  std::vector<std::string_view> wide;
  if (static_cast<size_t>(n) > kInline) wide.resize(static_cast<size_t>(n));
  std::string_view* texts = wide.empty() ? inline_texts.data() : wide.data();
  std::vector<std::vector<std::uint8_t>> blobs;
  size_t total = 0;
  for (int c = 0; c < n; ++c) {
    Cell& cell = cells_[static_cast<size_t>(c)];
    cell.type = st.type(c);
    cell.i = 0;
    switch (cell.type) {
      case SQLITE_INTEGER:
        cell.i = st.col_int(c);
        break;
      case SQLITE_FLOAT:
        cell.d = st.col_double(c);
        break;
      case SQLITE_TEXT:
        texts[static_cast<size_t>(c)] = st.col_view(c);
        total += texts[static_cast<size_t>(c)].size();
        break;
      case SQLITE_BLOB: {
        auto& b = blobs.emplace_back(st.col_blob(c));
        texts[static_cast<size_t>(c)] = std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
        total += b.size();
        break;
      }
      default:
        break;
    }
  }
  bytes_.reserve(total);
  for (int c = 0; c < n; ++c) {
    Cell& cell = cells_[static_cast<size_t>(c)];
    if (cell.type != SQLITE_TEXT && cell.type != SQLITE_BLOB) continue;
    std::string_view t = texts[static_cast<size_t>(c)];
    cell.at = bytes_.size();
    cell.size = static_cast<std::uint32_t>(t.size());
    bytes_.append(t);
  }
}

std::int64_t CopiedRow::col_int(int c) const {
  const Cell& cell = cells_[static_cast<size_t>(c)];
  if (cell.type == SQLITE_INTEGER) return cell.i;
  if (cell.type == SQLITE_FLOAT) return static_cast<std::int64_t>(cell.d);
  return 0;
}

double CopiedRow::col_double(int c) const {
  const Cell& cell = cells_[static_cast<size_t>(c)];
  if (cell.type == SQLITE_FLOAT) return cell.d;
  if (cell.type == SQLITE_INTEGER) return static_cast<double>(cell.i);
  return 0.0;
}

std::string_view CopiedRow::col_view(int c) const {
  const Cell& cell = cells_[static_cast<size_t>(c)];
  if (cell.type != SQLITE_TEXT && cell.type != SQLITE_BLOB) return {};
  return std::string_view(bytes_).substr(cell.at, cell.size);
}

std::string CopiedRow::invalid_column_type(int c) const {
  const bool named = names_ && static_cast<size_t>(c) < names_->names.size();
  return store_conn::invalid_column_type_text(
      type(c), c, named ? std::string_view(names_->names[static_cast<size_t>(c)]) : std::string_view());
}

}  // namespace jiv::backlog::tables
