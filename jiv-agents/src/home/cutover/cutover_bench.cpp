// A cutover snapshot of one 200 MB store beside SQLite's online backup of the
// same file on a raw connection, in the same 256-page steps and pauses, taken
// in turn so the machine's load falls on both alike.
#include <sqlite3.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "base/testkit/bench_util.h"
#include "home/cutover/cutover.h"

namespace fs = std::filesystem;

namespace {

// Each row's 4000-byte blob nearly fills one 4096-byte page, so counting rows as `n * 4096` sizes
// the file: 200 MB here is 209715200 / 4096 = 51200 rows. They go in under one transaction, which
// spares a commit for each row.
void fill(const fs::path& p, size_t bytes) {
  sqlite3* db = nullptr;
  sqlite3_open(p.c_str(), &db);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE t(id INTEGER PRIMARY KEY, body BLOB);", nullptr, nullptr,
               nullptr);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t(body) VALUES(randomblob(4000))", -1, &st, nullptr);
  for (size_t n = 0; n * 4096 < bytes; ++n) {
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  // The truncating checkpoint moves the rows out of the WAL into the main file, so both sides of
  // the comparison read the same full database file.
  sqlite3_exec(db, "COMMIT; PRAGMA wal_checkpoint(TRUNCATE);", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

// A step returns SQLITE_OK while pages remain and SQLITE_DONE after the last one, which ends the
// loop. With 4096-byte pages a step moves 1 MiB, so about 200 pauses of 25 ms, some 5 s, are part
// of the measured time.
void raw_backup(const fs::path& src_path, const fs::path& dst_path) {
  fs::remove(dst_path);
  sqlite3* src = nullptr;
  sqlite3* dst = nullptr;
  sqlite3_open_v2(src_path.c_str(), &src, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_open(dst_path.c_str(), &dst);
  sqlite3_backup* b = sqlite3_backup_init(dst, "main", src, "main");
  while (sqlite3_backup_step(b, 256) == SQLITE_OK) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  sqlite3_backup_finish(b);
  sqlite3_close(dst);
  sqlite3_close(src);
}

}  // namespace

int main() {
  using namespace jiv;
  const fs::path dir = fs::path(bench::scratch_dir()) / ("cutover-bench-" + std::to_string(::getpid()));
  const fs::path root = dir / "root";
  fs::create_directories(root);
  fill(root / "big.db", 200u * 1024 * 1024);
  int n = 0;
  auto stats = bench::time_calls_in_turn(
      {[&] {
         // The old bundle is cleared inside the timed call, just as `raw_backup` removes its old
         // target inside its own.
         fs::remove_all(dir / "bundle");
         auto m = cutover::snapshot(root, dir / "bundle", 1);
         if (!m) std::fprintf(stderr, "snapshot: %s\n", m.error().c_str());
         ++n;
       },
       [&] { raw_backup(root / "big.db", dir / "raw.db"); }},
      3);
  bench::report("cutover snapshot of a 200 MB store vs raw online backup", stats[0], stats[1]);
  fs::remove_all(dir);
  return n == bench::rounds(3) ? 0 : 1;
}
