#pragma once
// Helpers the node table modules share: typed column reads with SQLite-style
// failures, JSON text columns, entity ids, placeholder lists and the batched
// read by node id. Internal to the backlog node tables.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"
#include "graph/model/model.h"
#include "store/store_conn/store_conn.h"

namespace jiv::backlog::table_util {

using model::Json;
using model::OptText;
using store_conn::Conn;
using store_conn::Stmt;
using Text = Result<void, std::string>;

/// The column failure text: "Invalid column type {type} at index: {i}, name: {name}".
std::string column_error(const Stmt& st, int c);

Result<std::string, std::string> req_text(const Stmt& st, int c);
Result<OptText, std::string> opt_text(const Stmt& st, int c);
Result<std::int64_t, std::string> req_int(const Stmt& st, int c);
Result<std::optional<std::int64_t>, std::string> opt_int(const Stmt& st, int c);
/// A real column; an integer value reads as the equal real.
Result<double, std::string> req_real(const Stmt& st, int c);
Result<std::optional<double>, std::string> opt_real(const Stmt& st, int c);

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

/// A prepared statement from this thread's cache for the connection, reset
/// (bindings are kept: callers bind every parameter). Statements of one connection are kept at a time
/// (another connection replaces them), so the cache never outlives a store in use.
Result<Stmt*, std::string> cached(Conn& conn, std::string_view sql);

/// Runs a cached statement with the arguments bound from ?1.
template <class... A>
Text run_cached(Conn& conn, std::string_view sql, const A&... args) {
  auto st = cached(conn, sql);
  if (!st) return Err(st.error());
  (*st)->bind_all(args...);
  if (auto r = (*st)->run(); !r) return Err(r.error().message);
  return {};
}

/// Prepares, binds the node id as ?1, runs; the error's own text on failure.
Text run_with_id(Conn& conn, std::string_view sql, std::string_view node_id);
/// Runs a trim "... WHERE node_id = ?1 AND seq >= ?2".
Text run_trim(Conn& conn, std::string_view sql, std::string_view node_id, std::int64_t keep);

/// Batched read by node id: `sql` holds "{0}" for the placeholders; at most
/// `chunk` ids per statement; `row` gets each result row and the statement.
Text for_each_chunk(Conn& conn, std::string_view sql, const std::vector<std::string>& ids, size_t chunk, int bind_times,
                    const std::function<Text(Stmt&)>& row);

/// Reads every row of a one-node statement (node id bound as ?1) with `make`.
template <class R>
Result<std::vector<R>, std::string> load_rows(Conn& conn, std::string_view sql, std::string_view node_id,
                                              const std::function<Result<R, std::string>(const Stmt&)>& make) {
  auto st = cached(conn, sql);
  if (!st) return Err(st.error());
  (*st)->bind(1, node_id);
  std::vector<R> out;
  while (true) {
    auto more = (*st)->step();
    if (!more) return Err(more.error().message);
    if (!*more) break;
    auto r = make(**st);
    if (!r) return Err(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

/// The batched form: records grouped by the node id in column `id_col`.
template <class R>
Result<std::map<std::string, std::vector<R>>, std::string> load_many_rows(
    Conn& conn, std::string_view sql, const std::vector<std::string>& ids, int id_col,
    const std::function<Result<R, std::string>(const Stmt&)>& make) {
  std::map<std::string, std::vector<R>> out;
  auto r = for_each_chunk(conn, sql, ids, 900, 1, [&](Stmt& st) -> Text {
    auto rec = make(st);
    if (!rec) return Err(rec.error());
    auto id = req_text(st, id_col);
    if (!id) return Err(id.error());
    out[*id].push_back(std::move(*rec));
    return {};
  });
  if (!r) return Err(r.error());
  return out;
}

/// One guarded upsert per element (prepared once), then the trim of the tail.
template <class R>
Text save_list(Conn& conn, std::string_view upsert_sql, std::string_view trim_sql, std::string_view node_id,
               const std::vector<R>& items, const std::function<void(Stmt&, const R&)>& bind) {
  if (!items.empty()) {
    auto st = cached(conn, upsert_sql);
    if (!st) return Err(st.error());
    for (size_t i = 0; i < items.size(); ++i) {
      (*st)->reset();
      (*st)->bind(1, node_id);
      (*st)->bind(2, static_cast<std::int64_t>(i));
      bind(**st, items[i]);
      if (auto r = (*st)->run(); !r) return Err(r.error().message);
    }
  }
  return run_trim(conn, trim_sql, node_id, static_cast<std::int64_t>(items.size()));
}

}  // namespace jiv::backlog::table_util
