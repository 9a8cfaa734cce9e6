/*
 * Builds a SQLite database with `message` and `part` tables and fills it row by row. The
 * constructor opens the one connection that all later calls share, and the destructor closes it.
 * Inserts outside `begin` and `commit` are each their own transaction, so grouping many of them is
 * faster. SQLite errors from opening, `exec` and the inserts are thrown as `runtime_error`.
 */
#include "session/truth/testing/opencode_fixture.h"

#include <sqlite3.h>

#include <stdexcept>

namespace jiv::session_truth::testing_fixture {

OpencodeDb::OpencodeDb(std::filesystem::path path, bool part_index) : path_(std::move(path)) {
  // SQLite creates a missing database file but not the directories above it.
  std::filesystem::create_directories(path_.parent_path());
  if (sqlite3_open(path_.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open " + path_.string());
  exec(
      "CREATE TABLE IF NOT EXISTS message(id TEXT PRIMARY KEY, session_id TEXT, time_created INTEGER, "
      "time_updated INTEGER, data TEXT)");
  exec(
      "CREATE TABLE IF NOT EXISTS part(id TEXT PRIMARY KEY, message_id TEXT, session_id TEXT, "
      "time_created INTEGER, time_updated INTEGER, data TEXT)");
  if (part_index) exec("CREATE INDEX IF NOT EXISTS part_message ON part(message_id)");
}

OpencodeDb::~OpencodeDb() { sqlite3_close(db_); }

void OpencodeDb::exec(const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    // The message is copied first because `sqlite3_free` releases its memory.
    std::string text = err ? err : "?";
    sqlite3_free(err);
    throw std::runtime_error(text);
  }
}

void OpencodeDb::begin() { exec("BEGIN"); }
void OpencodeDb::commit() { exec("COMMIT"); }

namespace {

// A null `c` leaves out one bind, so the numbering follows the statement: `created` is parameter 3
// for a message and 4 for a part.
void insert(sqlite3* db, const char* sql, const std::string& a, const std::string& b, const std::string* c,
            int64_t created, int64_t updated, const std::string& data) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
  int i = 0;
  sqlite3_bind_text(st, ++i, a.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st, ++i, b.c_str(), -1, SQLITE_TRANSIENT);
  if (c) sqlite3_bind_text(st, ++i, c->c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(st, ++i, created);
  sqlite3_bind_int64(st, ++i, updated);
  sqlite3_bind_text(st, ++i, data.c_str(), -1, SQLITE_TRANSIENT);
  int rc = sqlite3_step(st);
  // Finalizing before the check releases the statement on failure too, for example when a repeated
  // id breaks the primary key.
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
}

}  // namespace

void OpencodeDb::message(const std::string& id, const std::string& session, int64_t created, int64_t updated,
                         const std::string& data) {
  insert(db_, "INSERT INTO message(id, session_id, time_created, time_updated, data) VALUES (?, ?, ?, ?, ?)", id,
         session, nullptr, created, updated, data);
}

void OpencodeDb::part(const std::string& id, const std::string& message, const std::string& session, int64_t created,
                      int64_t updated, const std::string& data) {
  insert(db_,
         "INSERT INTO part(id, message_id, session_id, time_created, time_updated, data) VALUES (?, ?, ?, ?, ?, ?)", id,
         message, &session, created, updated, data);
}

}  // namespace jiv::session_truth::testing_fixture
