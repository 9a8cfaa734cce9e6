/*
 * Holds the shared machinery of the table modules: typed column reads, JSON text for columns,
 * running a statement over many nodes, and a buffer of parameter values. Reads never convert
 * between text and numbers, so a value of an unexpected type surfaces as an error. Statements for
 * many nodes are made by filling a list into the `{0}` of a template, then stepped row by row into
 * a callback or a copied table. The buffered values can be compared with a stored row before they
 * are bound.
 */
#include "graph/tables/table_util.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include "base/json_text/json_text.h"

namespace jiv::backlog::table_util {

// The header's own type constants must equal SQLite's codes; the build stops if they differ.
static_assert(kIntegerType == SQLITE_INTEGER && kTextType == SQLITE_TEXT);

TableError column_error(const Stmt& st, int c) { return TableError::refused(st.invalid_column_type(c)); }
TableError column_error(const CopiedRow& row, int c) { return TableError::refused(row.invalid_column_type(c)); }

namespace {
// The typed reads of a statement's current row and of a copied one are the same reads.
template <class Row>
Result<std::string, TableError> req_text_of(const Row& st, int c) {
  // The type is tested before the read because SQLite would convert silently: an integer 5 would
  // come back as the text `5`.
  if (st.type(c) != SQLITE_TEXT) return Err(column_error(st, c));
  return st.col_text(c);
}

template <class Row>
Result<OptText, TableError> opt_text_of(const Row& st, int c) {
  int t = st.type(c);
  if (t == SQLITE_NULL) return OptText{};
  if (t != SQLITE_TEXT) return Err(column_error(st, c));
  return OptText(st.col_text(c));
}

template <class Row>
Result<std::int64_t, TableError> req_int_of(const Row& st, int c) {
  if (st.type(c) != SQLITE_INTEGER) return Err(column_error(st, c));
  return st.col_int(c);
}

template <class Row>
Result<std::optional<std::int64_t>, TableError> opt_int_of(const Row& st, int c) {
  int t = st.type(c);
  if (t == SQLITE_NULL) return std::optional<std::int64_t>{};
  if (t != SQLITE_INTEGER) return Err(column_error(st, c));
  return std::optional<std::int64_t>(st.col_int(c));
}

template <class Row>
Result<double, TableError> req_real_of(const Row& st, int c) {
  int t = st.type(c);
  // Integers are accepted as well, because a column without REAL affinity can hold a whole number
  // such as 2 as an integer; it reads as 2.0.
  if (t != SQLITE_FLOAT && t != SQLITE_INTEGER) return Err(column_error(st, c));
  return st.col_double(c);
}

template <class Row>
Result<std::optional<double>, TableError> opt_real_of(const Row& st, int c) {
  int t = st.type(c);
  if (t == SQLITE_NULL) return std::optional<double>{};
  if (t != SQLITE_FLOAT && t != SQLITE_INTEGER) return Err(column_error(st, c));
  return std::optional<double>(st.col_double(c));
}
}  // namespace

Result<std::string, TableError> req_text(const Stmt& st, int c) { return req_text_of(st, c); }
Result<OptText, TableError> opt_text(const Stmt& st, int c) { return opt_text_of(st, c); }
Result<std::int64_t, TableError> req_int(const Stmt& st, int c) { return req_int_of(st, c); }
Result<std::optional<std::int64_t>, TableError> opt_int(const Stmt& st, int c) { return opt_int_of(st, c); }
Result<double, TableError> req_real(const Stmt& st, int c) { return req_real_of(st, c); }
Result<std::optional<double>, TableError> opt_real(const Stmt& st, int c) { return opt_real_of(st, c); }

Result<std::string, TableError> req_text(const CopiedRow& row, int c) { return req_text_of(row, c); }
Result<OptText, TableError> opt_text(const CopiedRow& row, int c) { return opt_text_of(row, c); }
Result<std::int64_t, TableError> req_int(const CopiedRow& row, int c) { return req_int_of(row, c); }
Result<std::optional<std::int64_t>, TableError> opt_int(const CopiedRow& row, int c) { return opt_int_of(row, c); }
Result<double, TableError> req_real(const CopiedRow& row, int c) { return req_real_of(row, c); }
Result<std::optional<double>, TableError> opt_real(const CopiedRow& row, int c) { return opt_real_of(row, c); }

std::string json_text(const Json& v) {
  // Most list rows carry no further members: their extras text needs no printer.
  if (v.is_object() && v.empty()) return "{}";
  return json_text::compact_dumps(v, false);
}

// Text that is unreadable, or is JSON but not an object, gives an empty object, so callers can
// look up members without a check.
Json parse_extras(std::string_view text) {
  auto v = json_text::parse(text);
  if (v && v->is_object()) return std::move(*v);
  return Json::object();
}

// An empty id becomes absent, so it is stored as NULL and not as a reference to an empty id.
OptText entity(const OptText& v) {
  if (v && v->empty()) return std::nullopt;
  return v;
}

// 3 gives `?,?,?` and 0 gives an empty string.
std::string placeholders(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
  return out;
}

// Replaces each `{0}` and leaves other braces alone, so a template may hold a literal `{}`, which
// a format call would take for a field. The search resumes behind the marker, and inserted text is
// not scanned again.
std::string fill(std::string_view sql, std::string_view with) {
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t at = sql.find("{0}", pos);
    if (at == std::string_view::npos) break;
    out.append(sql.substr(pos, at - pos));
    out.append(with);
    pos = at + 3;
  }
  out.append(sql.substr(pos));
  return out;
}

Result<Stmt*, TableError> cached(Conn& conn, std::string_view sql) {
  JIV_ASSIGN_OR_RETURN(Stmt * st, conn.cached(sql));
  return st;
}

Result<void, TableError> run_with_id(Conn& conn, std::string_view sql, std::string_view node_id) {
  return run_cached(conn, sql, node_id);
}

Result<void, TableError> run_trim(Conn& conn, std::string_view sql, std::string_view node_id, std::int64_t keep) {
  return run_cached(conn, sql, node_id, keep);
}

namespace {
constexpr size_t kKeptShortChunk = 16;
}  // namespace

// Runs the statement once per chunk and hands each row to `row`, whose first error ends the whole
// walk. No ids means no statement is run. `chunk` must be above 0, or the loop would not advance,
// and `bind_times` must equal the number of `{0}` in the template.
Result<void, TableError> for_each_chunk(Conn& conn, std::string_view sql, const std::vector<std::string>& ids,
                                        size_t chunk, int bind_times,
                                        const std::function<Result<void, TableError>(Stmt&)>& row) {
  for (size_t start = 0; start < ids.size(); start += chunk) {
    size_t n = std::min(chunk, ids.size() - start);
    // Full chunks share one text and are compiled once per connection, and so
    // are the few short lengths a single-row write reads; any other shorter
    // last chunk would give a text per length, so it is compiled alone.
    Stmt own;
    Stmt* st = &own;
    // With a chunk of 900, 1000 ids give a cached run of 900 and a last one of 100 compiled alone;
    // 910 ids end in a run of 10, which is cached too.
    if (n == chunk || n <= kKeptShortChunk) {
      JIV_ASSIGN_OR_RETURN(st, cached(conn, fill(sql, placeholders(n))));
    } else {
      JIV_ASSIGN_OR_RETURN(own, conn.prepare(fill(sql, placeholders(n))));
    }
    // Declared after `own`, so it is destroyed first, while the statement still exists.
    store_conn::Rewind rewind(st);
    int p = 0;
    // The ids repeat with running numbers: three ids bound twice fill parameters 1 to 3 and then 4
    // to 6.
    for (int t = 0; t < bind_times; ++t)
      for (size_t i = 0; i < n; ++i) st->bind(++p, ids[start + i]);
    while (true) {
      JIV_ASSIGN_OR_RETURN(bool more, st->step());
      if (!more) break;
      JIV_TRY(row(*st));
    }
  }
  return {};
}

Result<void, TableError> for_every_node(Conn& conn, std::string_view sql,
                                        const std::function<Result<void, TableError>(Stmt&)>& row) {
  // The fixed `kEveryNode` text takes the place of the id list, so nothing is bound and one cached
  // text serves any number of nodes.
  JIV_ASSIGN_OR_RETURN(Stmt * st, cached(conn, fill(sql, kEveryNode)));
  store_conn::Rewind rewind(st);
  while (true) {
    JIV_ASSIGN_OR_RETURN(bool more, st->step());
    if (!more) break;
    JIV_TRY(row(*st));
  }
  return {};
}

// Collects the rows instead of calling back, so they can be read through the `CopiedRow` overloads
// after the statement is rewound.
Result<std::unique_ptr<tables::CopiedTable>, TableError> copy_every_node(Conn& conn, std::string_view sql) {
  JIV_ASSIGN_OR_RETURN(Stmt * st, cached(conn, fill(sql, kEveryNode)));
  store_conn::Rewind rewind(st);
  auto out = std::make_unique<tables::CopiedTable>(*st);
  while (true) {
    JIV_ASSIGN_OR_RETURN(bool more, st->step());
    if (!more) break;
    out->rows.append(*st);
  }
  return out;
}

Cells& Cells::put(int i, Cell c) {
  size_t at = static_cast<size_t>(i - first_);
  // Saves bind their parameters in order: the next one is appended.
  if (at == cells_.size()) {
    cells_.push_back(std::move(c));
    return *this;
  }
  // A skipped parameter stays NULL: with `first_` 3 and three cells held, binding 7 grows the list
  // to five and leaves the cell of parameter 6 empty. `i` must not be below `first_`.
  if (cells_.size() < at) cells_.resize(at + 1);
  cells_[at] = std::move(c);
  return *this;
}

void Cells::bind_to(Stmt& st) const {
  for (size_t k = 0; k < cells_.size(); ++k) {
    int i = first_ + static_cast<int>(k);
    std::visit([&](const auto& v) { st.bind(i, v); }, cells_[k]);
  }
}

namespace {

// The case numbers are the positions of the types in the `Cell` variant, so reordering it means
// changing them here. Types must match exactly: an integer 1 differs from a stored 1.0.
bool cell_is(const Cells::Cell& cell, const Stmt& st, int c) {
  int t = st.type(c);
  switch (cell.index()) {
    case 0:
      return t == SQLITE_NULL;
    case 1:
      return t == SQLITE_INTEGER && st.col_int(c) == std::get<1>(cell);
    case 2:
      return t == SQLITE_FLOAT && st.col_double(c) == std::get<2>(cell);
    case 3:
      return t == SQLITE_TEXT && st.col_view(c) == std::get<3>(cell);
    default:
      return t == SQLITE_TEXT && st.col_view(c) == std::get<4>(cell);
  }
}

}  // namespace

// `col` is the column of the first cell: with `first_` 3 and `col` 1, parameter 5 is compared with
// column 3.
bool Cells::same_as(const Stmt& st, int col) const {
  for (size_t k = 0; k < cells_.size(); ++k)
    if (!cell_is(cells_[k], st, col + static_cast<int>(k))) return false;
  return true;
}

// Returns parameter numbers, not columns, so each result can go straight to `bind_one`.
std::vector<int> Cells::differing(const Stmt& st, int col) const {
  std::vector<int> out;
  for (size_t k = 0; k < cells_.size(); ++k)
    if (!cell_is(cells_[k], st, col + static_cast<int>(k))) out.push_back(first_ + static_cast<int>(k));
  return out;
}

void Cells::bind_one(Stmt& st, int i) const {
  // `at` throws for a parameter that holds no cell.
  std::visit([&](const auto& v) { st.bind(i, v); }, cells_.at(static_cast<size_t>(i - first_)));
}

// NULL is not equal to the empty text here.
bool text_is(const Stmt& st, int c, std::string_view text) {
  return st.type(c) == SQLITE_TEXT && st.col_view(c) == text;
}

}  // namespace jiv::backlog::table_util
