#pragma once
// The floor of a program that journals, for the benchmarks that set a verb
// beside it: a fresh connection commits one row with the journal's durability
// (WAL, synchronous FULL, BEGIN IMMEDIATE) and closes as the stores' writers
// close (open_write's connections): leaving the WAL for the next process while
// it holds at most kLeftWalBytes, checkpointing it at close past that.

#include <sqlite3.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "store/store_conn/store_conn.h"

namespace jiv::store_conn::testing {

/// A fresh connection to `db_path` (created when missing) as a writer opens one, or null.
inline sqlite3* open_fresh(const char* db_path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, 5000);
  return db;
}

/// Closes `db` (a connection to `db_path`) as a connection of open_write closes:
/// without SQLite's checkpoint at close while the WAL holds at most
/// kLeftWalBytes, with it past that.
inline void close_as_the_stores_writer(sqlite3* db, const char* db_path) {
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  struct stat st {};
  const std::string wal = std::string(db_path) + "-wal";
  if (::stat(wal.c_str(), &st) == 0 && st.st_size > kLeftWalBytes)
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
  sqlite3_close(db);
}

/// 0 when the row is committed into `db_path` (created when missing), 1 otherwise.
inline int durable_insert(const char* db_path) {
  sqlite3* db = open_fresh(db_path);
  if (db == nullptr) return 1;
  int rc = sqlite3_exec(db,
                        "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                        "CREATE TABLE IF NOT EXISTS t (seq INTEGER PRIMARY KEY, line TEXT NOT NULL);"
                        "BEGIN IMMEDIATE; INSERT INTO t (line) VALUES ('{}'); COMMIT;",
                        nullptr, nullptr, nullptr);
  close_as_the_stores_writer(db, db_path);
  return rc == SQLITE_OK ? 0 : 1;
}

/// durable_insert into each of `n` stores in turn: what a fire that journals
/// into several stores cannot do with less.
inline int durable_inserts(int n, char** paths) {
  for (int i = 0; i < n; ++i)
    if (durable_insert(paths[i]) != 0) return 1;
  return 0;
}

/// `rounds` commits of one row into each of `n` stores, round by round, each
/// store on one connection kept from its first commit to its last (as a program
/// keeps one connection per store for all its writes) and closed as the stores'
/// writer closes: what a program whose writes must land in several stores at
/// several points, each point durable before the next step, cannot do with less.
/// 0 once every commit is made.
inline int durable_rounds(int rounds, int n, char** paths) {
  std::vector<sqlite3*> dbs;
  int rc = 0;
  for (int i = 0; i < n && rc == 0; ++i) {
    sqlite3* db = open_fresh(paths[i]);
    if (db == nullptr) {
      rc = 1;
      break;
    }
    dbs.push_back(db);
    if (sqlite3_exec(db,
                     "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                     "CREATE TABLE IF NOT EXISTS t (seq INTEGER PRIMARY KEY, line TEXT NOT NULL);",
                     nullptr, nullptr, nullptr) != SQLITE_OK)
      rc = 1;
  }
  for (int r = 0; r < rounds && rc == 0; ++r)
    for (sqlite3* db : dbs)
      if (sqlite3_exec(db, "BEGIN IMMEDIATE; INSERT INTO t (line) VALUES ('{}'); COMMIT;", nullptr, nullptr,
                       nullptr) != SQLITE_OK) {
        rc = 1;
        break;
      }
  for (std::size_t i = 0; i < dbs.size(); ++i) close_as_the_stores_writer(dbs[i], paths[i]);
  return rc;
}

/// The least an audited verb commits: one row the size of a pane send's audit
/// row, keyed and indexed by id, type and time, in a fresh connection with the
/// journal's durability (WAL, synchronous FULL, BEGIN IMMEDIATE), closed leaving
/// a small WAL behind as the journal's writer does. 0 once committed.
inline int durable_logged_insert(const char* db_path) {
  sqlite3* db = open_fresh(db_path);
  if (db == nullptr) return 1;
  const std::string line(560, 'x');
  const std::string sql =
      "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
      "CREATE TABLE IF NOT EXISTS t (seq INTEGER PRIMARY KEY, id TEXT UNIQUE, type TEXT, ts TEXT, line TEXT);"
      "CREATE INDEX IF NOT EXISTS t_type_ts ON t (type, ts);"
      "BEGIN IMMEDIATE; INSERT INTO t (id, type, ts, line) VALUES (lower(hex(randomblob(16))), 'agent_raw_inject',"
      " strftime('%Y-%m-%dT%H:%M:%SZ'), '" + line + "'); COMMIT;";
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  close_as_the_stores_writer(db, db_path);
  return rc == SQLITE_OK ? 0 : 1;
}

}  // namespace jiv::store_conn::testing
