#include "fakes/share_primary.h"

#include <sqlite3.h>

#include <stdexcept>

namespace jiv::fakes {

namespace {

sqlite3* open_db(const std::filesystem::path& p) {
  sqlite3* db = nullptr;
  if (sqlite3_open(p.c_str(), &db) != SQLITE_OK) throw std::runtime_error("open " + p.string());
  sqlite3_busy_timeout(db, 5000);
  return db;
}

}  // namespace

SharePrimary::SharePrimary(std::filesystem::path db) : server_(std::move(db)) {}

// Ends a lock still held while the server member is alive, since the release also resets its
// timeout.
SharePrimary::~SharePrimary() { release_write_lock(); }

void SharePrimary::serve() { server_.serve(); }

void SharePrimary::unreachable() { server_.answer_raw(""); }

void SharePrimary::server_error(int status) { server_.answer_status(status, R"({"error":"internal error"})"); }

void SharePrimary::refuse_auth() { server_.answer_status(401, R"({"error":"Unauthorized: invalid token"})"); }

void SharePrimary::lose_next_reply() { server_.drop_next_reply(); }

// BEGIN IMMEDIATE takes SQLite's write lock at once, without needing a write; the open connection
// keeps it. A second call while held does nothing.
void SharePrimary::hold_write_lock() {
  if (lock_) return;
  lock_ = open_db(server_.db());
  if (sqlite3_exec(lock_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
    throw std::runtime_error("could not take the primary's write lock");
  // With 20 ms instead of 5000, a blocked server transaction gives up quickly.
  server_.set_busy_timeout(20);
}

void SharePrimary::release_write_lock() {
  if (!lock_) return;
  sqlite3_exec(lock_, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(lock_);
  lock_ = nullptr;
  server_.set_busy_timeout(5000);
}

void SharePrimary::unseed() { server_.exec("DROP TABLE IF EXISTS backlog_seed"); }

std::vector<std::vector<std::string>> SharePrimary::rows(const std::string& sql) const {
  sqlite3* db = open_db(server_.db());
  sqlite3_stmt* st = nullptr;
  std::vector<std::vector<std::string>> out;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    std::string e = sqlite3_errmsg(db);
    sqlite3_close(db);
    throw std::runtime_error("fake primary: " + e);
  }
  while (sqlite3_step(st) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int c = 0; c < sqlite3_column_count(st); ++c) {
      const auto* t = sqlite3_column_text(st, c);
      row.push_back(sqlite3_column_type(st, c) == SQLITE_NULL ? "NULL" : reinterpret_cast<const char*>(t));
    }
    out.push_back(std::move(row));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

std::vector<ChangeLogRow> SharePrimary::change_log() const {
  std::vector<ChangeLogRow> out;
  // Throws through rows() if backlog_changes does not exist.
  for (auto& r : rows("SELECT seq, origin, batch, ops FROM backlog_changes ORDER BY seq"))
    out.push_back(ChangeLogRow{std::stoll(r[0]), r[1], r[2], r[3]});
  return out;
}

// The table's existence is the mark, so an empty backlog_seed counts. Asking sqlite_master gives
// no rows, not an error, after unseed().
bool SharePrimary::seeded() const {
  return !rows("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'backlog_seed'").empty();
}

}  // namespace jiv::fakes
