// The cost of `claim export` over loopback HTTP beside SQLite copying the same
// rows between two local files, and the cost of one 200-row batch at the end of
// a 20,000-row table beside the first batch: by rowid (which should stay flat)
// and by offset (the fallback for tables without rowids, which grows).
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "base/testkit/bench_util.h"
#include "fakes/hrana_server.h"
#include "journal/store_export/store_export.h"

namespace fs = std::filesystem;
using namespace jiv;

namespace {

constexpr int kRows = 20000;

void exec(sqlite3* db, const std::string& sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    fmt::print(stderr, "bench: {}\n", msg ? msg : "?");
    std::exit(1);
  }
}

// The baseline: the same table copied from file to file by SQLite itself, in one
// transaction into a WAL store with synchronous FULL, as the export writes.
void local_copy(const fs::path& from, const fs::path& to) {
  sqlite3* db = nullptr;
  sqlite3_open(to.c_str(), &db);
  exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;");
  exec(db, "ATTACH '" + from.string() + "' AS p");
  exec(db,
       "BEGIN; CREATE TABLE t (id INTEGER PRIMARY KEY, a TEXT, b REAL, c BLOB); INSERT INTO t SELECT * FROM p.t; "
       "COMMIT; DETACH p;");
  exec(db, "PRAGMA wal_checkpoint(TRUNCATE); PRAGMA journal_mode=DELETE;");
  sqlite3_close(db);
}

}  // namespace

int main() {
  fs::path root = fs::path(bench::scratch_dir()) / "store_export_bench";
  fs::remove_all(root);
  fs::create_directories(root);
  fakes::HranaServer primary(root / "primary.db");
  primary.exec(fmt::format(R"(
    CREATE TABLE t (id INTEGER PRIMARY KEY, a TEXT, b REAL, c BLOB);
    WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < {0})
      INSERT INTO t SELECT i, printf('claim-%08d-holder', i), i / 3.0, randomblob(16) FROM k;
    CREATE TABLE kv (k TEXT PRIMARY KEY, v) WITHOUT ROWID;
    INSERT INTO kv SELECT a, id FROM t;
  )",
                           kRows));
  auto remote = store_remote::Remote::parse(primary.url());
  if (!remote) return 1;

  // The whole copy of the rowid table (the WITHOUT ROWID one is left out here).
  primary.exec("ALTER TABLE kv RENAME TO kv_aside");
  int n = 0;
  auto exported = bench::time_calls(
      [&] {
        auto r = store_export::export_store(*remote, root / fmt::format("copy{}.db", n++));
        if (!r) {
          fmt::print(stderr, "bench: {}\n", r.error().text);
          std::exit(1);
        }
      },
      5);
  primary.exec("ALTER TABLE kv_aside RENAME TO kv");
  int m = 0;
  auto copied = bench::time_calls([&] { local_copy(primary.db(), root / fmt::format("local{}.db", m++)); }, 5);
  bench::report(fmt::format("claim export, {} rows over loopback, beside a local file-to-file copy", kRows), exported,
                copied);

  auto batch = [&](const std::string& sql, std::int64_t arg) {
    return bench::time_calls(
        [&] {
          auto r = remote->execute(sql, {store_remote::SqlValue::integer(arg)});
          if (!r || r->rows.size() != 200) std::exit(1);
        },
        30);
  };
  const std::string by_rowid =
      "SELECT rowid AS jiv_export_rowid, * FROM \"t\" WHERE rowid > ?1 ORDER BY rowid LIMIT 200";
  bench::report("last batch by rowid, beside the first", batch(by_rowid, kRows - 200), batch(by_rowid, INT64_MIN));
  const std::string by_offset = "SELECT * FROM \"kv\" LIMIT 200 OFFSET ?1";
  bench::report("last batch by offset, beside the first", batch(by_offset, kRows - 200), batch(by_offset, 0));
  fs::remove_all(root);
  return 0;
}
