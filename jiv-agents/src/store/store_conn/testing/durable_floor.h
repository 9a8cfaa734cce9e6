#pragma once
// The floor of a program that journals, for the benchmarks that set a verb
// beside it: a fresh connection commits one row with the journal's durability
// (WAL, synchronous FULL, BEGIN IMMEDIATE) and closes, which checkpoints the row
// into the store file as the last close of an event store does.

#include <sqlite3.h>

namespace jiv::store_conn::testing {

/// 0 when the row is committed into `db_path` (created when missing), 1 otherwise.
inline int durable_insert(const char* db_path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return 1;
  }
  sqlite3_busy_timeout(db, 5000);
  int rc = sqlite3_exec(db,
                        "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                        "CREATE TABLE IF NOT EXISTS t (seq INTEGER PRIMARY KEY, line TEXT NOT NULL);"
                        "BEGIN IMMEDIATE; INSERT INTO t (line) VALUES ('{}'); COMMIT;",
                        nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return rc == SQLITE_OK ? 0 : 1;
}

/// durable_insert into each of `n` stores in turn: what a fire that journals
/// into several stores cannot do with less.
inline int durable_inserts(int n, char** paths) {
  for (int i = 0; i < n; ++i)
    if (durable_insert(paths[i]) != 0) return 1;
  return 0;
}

}  // namespace jiv::store_conn::testing
