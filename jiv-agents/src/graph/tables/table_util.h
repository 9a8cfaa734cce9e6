#pragma once
// Helpers the node table modules share: typed column reads with SQLite-style
// failures, JSON text columns, entity ids, placeholder lists and the batched
// read by node id. Internal to the backlog node tables.

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/parallel/slices.h"
#include "base/result/result.h"
#include "graph/model/model.h"
#include "graph/tables/copied_row.h"
#include "graph/tables/table_error.h"
#include "store/store_conn/store_conn.h"

namespace jiv::backlog::table_util {

using model::Json;
using model::OptText;
using store_conn::Conn;
using store_conn::Stmt;
using tables::TableError;

/// The column refusal: "Invalid column type {type} at index: {i}, name: {name}".
TableError column_error(const Stmt& st, int c);

Result<std::string, TableError> req_text(const Stmt& st, int c);
Result<OptText, TableError> opt_text(const Stmt& st, int c);
Result<std::int64_t, TableError> req_int(const Stmt& st, int c);
Result<std::optional<std::int64_t>, TableError> opt_int(const Stmt& st, int c);
/// A real column; an integer value reads as the equal real.
Result<double, TableError> req_real(const Stmt& st, int c);
Result<std::optional<double>, TableError> opt_real(const Stmt& st, int c);

/// The same reads of a copied row, with the same refusals.
using tables::CopiedRow;
TableError column_error(const CopiedRow& row, int c);
Result<std::string, TableError> req_text(const CopiedRow& row, int c);
Result<OptText, TableError> opt_text(const CopiedRow& row, int c);
Result<std::int64_t, TableError> req_int(const CopiedRow& row, int c);
Result<std::optional<std::int64_t>, TableError> opt_int(const CopiedRow& row, int c);
Result<double, TableError> req_real(const CopiedRow& row, int c);
Result<std::optional<double>, TableError> opt_real(const CopiedRow& row, int c);

/// Compact JSON text (insertion order, non-ASCII kept).
std::string json_text(const Json& v);
/// Parses an `extras` column: an object, or an empty object for anything else.
Json parse_extras(std::string_view text);

/// An id of the entity tables: an empty text is stored as absent, since the
/// entity tables refuse empty ids and one bad name must not abort a write.
OptText entity(const OptText& v);

/// "?" repeated n times, joined by ",".
std::string placeholders(size_t n);
/// `sql` with the first "{0}" (or every "{0}") replaced by `with`.
std::string fill(std::string_view sql, std::string_view with);

/// The connection's cached statement of `sql` (see Conn::cached): compiling a
/// statement against tables with many triggers costs more than running it, and
/// a write saves dozens of rows per node.
Result<Stmt*, TableError> cached(Conn& conn, std::string_view sql);

/// Runs a cached statement with the arguments bound from ?1.
template <class... A>
Result<void, TableError> run_cached(Conn& conn, std::string_view sql, const A&... args) {
  JIV_ASSIGN_OR_RETURN(Stmt * st, cached(conn, sql));
  st->bind_all(args...);
  JIV_TRY(st->run());
  return {};
}

/// Prepares, binds the node id as ?1, runs; SQLite's own failure on failure.
Result<void, TableError> run_with_id(Conn& conn, std::string_view sql, std::string_view node_id);
/// Runs a trim "... WHERE node_id = ?1 AND seq >= ?2".
Result<void, TableError> run_trim(Conn& conn, std::string_view sql, std::string_view node_id, std::int64_t keep);

/// Batched read by node id: `sql` holds "{0}" for the placeholders; at most
/// `chunk` ids per statement; `row` gets each result row and the statement.
Result<void, TableError> for_each_chunk(Conn& conn, std::string_view sql, const std::vector<std::string>& ids,
                                        size_t chunk, int bind_times,
                                        const std::function<Result<void, TableError>(Stmt&)>& row);

/// The id list of a read over every node: the ids of `nodes` as a subquery in
/// place of the placeholders, so the rows read are exactly those of a list naming
/// every node, in one statement.
inline constexpr std::string_view kEveryNode = "SELECT id FROM nodes";

/// The batched read over every node: `sql` with each "{0}" filled by kEveryNode,
/// compiled once per connection and run once.
Result<void, TableError> for_every_node(Conn& conn, std::string_view sql,
                                        const std::function<Result<void, TableError>(Stmt&)>& row);

/// Reads every row of a one-node statement (node id bound as ?1) with `make`.
template <class R>
Result<std::vector<R>, TableError> load_rows(Conn& conn, std::string_view sql, std::string_view node_id,
                                             const std::function<Result<R, TableError>(const Stmt&)>& make) {
  JIV_ASSIGN_OR_RETURN(Stmt * st, cached(conn, sql));
  store_conn::Rewind rewind(st);
  st->bind(1, node_id);
  std::vector<R> out;
  while (true) {
    JIV_ASSIGN_OR_RETURN(bool more, st->step());
    if (!more) break;
    JIV_ASSIGN_OR_RETURN(R record, make(*st));
    out.push_back(std::move(record));
  }
  return out;
}

/// The batched form: records grouped by the node id in column `id_col`.
template <class R>
Result<std::map<std::string, std::vector<R>>, TableError> load_many_rows(
    Conn& conn, std::string_view sql, const std::vector<std::string>& ids, int id_col,
    const std::function<Result<R, TableError>(const Stmt&)>& make) {
  std::map<std::string, std::vector<R>> out;
  auto last = out.end();
  JIV_TRY(for_each_chunk(conn, sql, ids, 900, 1, [&](Stmt& st) -> Result<void, TableError> {
    JIV_ASSIGN_OR_RETURN(R record, make(st));
    JIV_ASSIGN_OR_RETURN(std::string id, req_text(st, id_col));
    // Each chunk's rows come grouped by node id: the last group is the likely one.
    if (last == out.end() || last->first != id) last = out.try_emplace(std::move(id)).first;
    last->second.push_back(std::move(record));
    return {};
  }));
  return out;
}

/// `load_many_rows` over every node. The rows come grouped by node id in
/// ascending order, so each group is appended at the end of the map.
template <class R>
Result<std::map<std::string, std::vector<R>>, TableError> load_all_rows(
    Conn& conn, std::string_view sql, int id_col, const std::function<Result<R, TableError>(const Stmt&)>& make) {
  std::map<std::string, std::vector<R>> out;
  auto last = out.end();
  JIV_TRY(for_every_node(conn, sql, [&](Stmt& st) -> Result<void, TableError> {
    JIV_ASSIGN_OR_RETURN(R record, make(st));
    JIV_ASSIGN_OR_RETURN(std::string id, req_text(st, id_col));
    if (last == out.end() || last->first != id) last = out.emplace_hint(out.end(), std::move(id), std::vector<R>{});
    last->second.push_back(std::move(record));
    return {};
  }));
  return out;
}

/// Every row of the batched read over every node (`sql` filled as
/// `for_every_node` fills it) copied out, to be read once the statement is done.
Result<std::unique_ptr<tables::CopiedTable>, TableError> copy_every_node(Conn& conn, std::string_view sql);

/// `load_all_rows` of rows copied out of its statement. Each record is made
/// from its own row alone, so many rows are made in slices on a few threads
/// (`make` must be safe to run on several rows at once) and grouped after, in
/// table order; a failure is the one a read row by row meets first.
template <class R>
Result<std::map<std::string, std::vector<R>>, TableError> group_copied_rows(
    const tables::CopiedRows& rows, int id_col, const std::function<Result<R, TableError>(const CopiedRow&)>& make) {
  const size_t n = rows.size();
  std::vector<std::optional<R>> made(n);
  // The first row whose record failed; a slice stops at its own first failure.
  std::mutex failed_mu;
  size_t failed_at = n;
  std::optional<TableError> failed;
  slices::in_slices(n, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      auto record = make(rows.row(i));
      if (record) {
        made[i].emplace(std::move(*record));
        continue;
      }
      std::lock_guard<std::mutex> g(failed_mu);
      if (i < failed_at) {
        failed_at = i;
        failed = std::move(record).error();
      }
      return;
    }
  });
  std::map<std::string, std::vector<R>> out;
  auto last = out.end();
  for (size_t i = 0; i < n; ++i) {
    if (i == failed_at) return Err(std::move(*failed));
    JIV_ASSIGN_OR_RETURN(std::string id, req_text(rows.row(i), id_col));
    if (last == out.end() || last->first != id) last = out.emplace_hint(out.end(), std::move(id), std::vector<R>{});
    last->second.push_back(std::move(*made[i]));
  }
  return out;
}

/// The values a save binds to one row's parameters, kept so they can also be
/// compared with the row as stored: a save whose rows are all stored already
/// then writes nothing, at the cost of one read.
///
/// A text given as a `const std::string&` (or inside a `const std::optional&`)
/// is kept by reference, not copied: a save binds the fields of the record it
/// was handed, which outlives its Cells. A text given by value, moved, or as a
/// view or literal is copied in.
class Cells {
 public:
  using Cell = std::variant<std::nullptr_t, std::int64_t, double, std::string, std::string_view>;

  /// Cells for the parameters from ?`first` on; `count` is room made up front.
  explicit Cells(int first, size_t count = 16) : first_(first) { cells_.reserve(count); }

  Cells& bind(int i, std::nullptr_t) { return put(i, nullptr); }
  Cells& bind(int i, std::int64_t v) { return put(i, v); }
  Cells& bind(int i, int v) { return put(i, static_cast<std::int64_t>(v)); }
  Cells& bind(int i, double v) { return put(i, v); }
  /// Kept by reference: the text must outlive these cells.
  Cells& bind(int i, const std::string& v) { return put(i, std::string_view(v)); }
  Cells& bind(int i, std::string&& v) { return put(i, std::move(v)); }
  Cells& bind(int i, std::string_view v) { return put(i, std::string(v)); }
  Cells& bind(int i, const char* v) { return put(i, std::string(v)); }
  /// Kept by reference like the value it holds.
  template <class T>
  Cells& bind(int i, const std::optional<T>& v) {
    return v ? bind(i, *v) : bind(i, nullptr);
  }
  template <class T>
  Cells& bind(int i, std::optional<T>&& v) {
    return v ? bind(i, std::move(*v)) : bind(i, nullptr);
  }

  /// Binds every cell to its parameter.
  void bind_to(Stmt& st) const;
  /// Whether columns `col`, `col + 1`, ... of the current row hold exactly these
  /// values, with the same storage class. Anything else counts as different, so
  /// the guarded write runs and decides as it always did.
  bool same_as(const Stmt& st, int col) const;
  /// The parameters whose value differs from its column, as `same_as` decides
  /// for each cell; columns `col`, `col + 1`, ... hold the stored values.
  std::vector<int> differing(const Stmt& st, int col) const;
  /// Binds the one cell of parameter ?`i`.
  void bind_one(Stmt& st, int i) const;

 private:
  Cells& put(int i, Cell c);

  int first_;
  std::vector<Cell> cells_;
};

/// SQLite's storage class code of an integer value.
inline constexpr int kIntegerType = 1;
/// ... and of a text value.
inline constexpr int kTextType = 3;

/// Whether column `c` holds exactly `text` as a text value.
bool text_is(const Stmt& st, int c, std::string_view text);

/// Saves a node's list rows keyed by (node_id, seq): one guarded upsert per
/// element, then the trim of the tail. `stored_sql` reads "seq, <the columns of
/// ?3 on, in parameter order>" of the node's stored rows (node id as ?1); only
/// the elements that differ from their stored row are upserted, and the trim
/// runs only when rows past the end are stored. That leaves the rows exactly as
/// upserting every element would, since the upsert leaves an equal row alone.
template <class R>
Result<void, TableError> save_list(Conn& conn, std::string_view upsert_sql, std::string_view trim_sql,
                                   std::string_view stored_sql, std::string_view node_id, const std::vector<R>& items,
                                   const std::function<void(Cells&, const R&)>& bind) {
  std::vector<Cells> rows;
  rows.reserve(items.size());
  for (const auto& item : items) bind(rows.emplace_back(3), item);
  std::vector<bool> stored(items.size(), false);
  bool tail = false;
  {
    JIV_ASSIGN_OR_RETURN(Stmt * st, cached(conn, stored_sql));
    store_conn::Rewind rewind(st);
    st->bind(1, node_id);
    while (true) {
      JIV_ASSIGN_OR_RETURN(bool more, st->step());
      if (!more) break;
      // A seq that is not an integer is left to the trim, which decides as always.
      std::int64_t seq = st->type(0) == kIntegerType ? st->col_int(0) : std::numeric_limits<std::int64_t>::max();
      if (seq >= static_cast<std::int64_t>(items.size()))
        tail = true;
      else if (seq >= 0 && rows[seq].same_as(*st, 1))
        stored[seq] = true;
    }
  }
  Stmt* st = nullptr;
  for (size_t i = 0; i < items.size(); ++i) {
    if (stored[i]) continue;
    if (!st) {
      JIV_ASSIGN_OR_RETURN(st, cached(conn, upsert_sql));
    }
    st->reset();
    st->bind(1, node_id);
    st->bind(2, static_cast<std::int64_t>(i));
    rows[i].bind_to(*st);
    JIV_TRY(st->run());
  }
  if (!tail) return {};
  return run_trim(conn, trim_sql, node_id, static_cast<std::int64_t>(items.size()));
}

}  // namespace jiv::backlog::table_util
