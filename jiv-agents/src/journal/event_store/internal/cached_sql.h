#pragma once
// Constant SQL of the append and read paths run through the statements a connection keeps
// (store_conn::Conn::cached): a program that appends several envelopes to a
// store it keeps open (or reads it again and again) compiles each statement once. Every helper binds all of
// its statement's parameters and rewinds it before returning.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result/result.h"
#include "store/store_conn/store_conn.h"

namespace jiv::event_store::cached_sql {

/// The first column of the first row as an integer; nothing for no row or NULL.
template <class... A>
Result<std::optional<std::int64_t>, store_conn::SqlError> query_int(store_conn::Conn& c, std::string_view sql,
                                                                    const A&... args) {
  JIV_ASSIGN_OR_RETURN(store_conn::Stmt * st, c.cached(sql));
  store_conn::Rewind rewind(st);
  st->bind_all(args...);
  JIV_ASSIGN_OR_RETURN(bool row, st->step());
  if (!row || st->is_null(0)) return std::optional<std::int64_t>{};
  return std::optional<std::int64_t>{st->col_int(0)};
}

/// The first column of the first row as text; nothing for no row or NULL.
template <class... A>
Result<std::optional<std::string>, store_conn::SqlError> query_text(store_conn::Conn& c, std::string_view sql,
                                                                    const A&... args) {
  JIV_ASSIGN_OR_RETURN(store_conn::Stmt * st, c.cached(sql));
  store_conn::Rewind rewind(st);
  st->bind_all(args...);
  JIV_ASSIGN_OR_RETURN(bool row, st->step());
  if (!row || st->is_null(0)) return std::optional<std::string>{};
  return std::optional<std::string>{st->col_text(0)};
}

/// Steps the statement to its end.
template <class... A>
Result<void, store_conn::SqlError> run(store_conn::Conn& c, std::string_view sql, const A&... args) {
  JIV_ASSIGN_OR_RETURN(store_conn::Stmt * st, c.cached(sql));
  store_conn::Rewind rewind(st);
  st->bind_all(args...);
  return st->run();
}

}  // namespace jiv::event_store::cached_sql
