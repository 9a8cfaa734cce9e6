// The registry update transaction at 200 and 2,000 rows (the whole-document and
// the row-level path) and a full registry read
// at 1,000 rows, each beside the same work done as raw SQLite statements; and the
// checks of a replacement document of 8,000 new rows beside eight of 1,000,
// which only match while the checks stay linear in the rows.
#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/testkit/bench_util.h"
#include "base/time_text/time_text.h"
#include "graph/lock/lock_queue.h"
#include "graph/store/graph_store.h"
#include "registry/state/registry_store.h"
#include "registry/state/update.h"
#include "registry/state/validate.h"

namespace fs = std::filesystem;
using jiv::json_text::Json;

namespace {

Json row(int i) {
  std::string n = std::to_string(i);
  return Json{{"name", "agent-" + n},
              {"cwd", "/work/repo"},
              {"harness", "codex"},
              {"harness_session_id", "0000" + n + "-aaaa-4aaa-8aaa-bbbbbbbbbbbb"},
              {"status", "live"},
              {"jiv_id", "11111111-2222-4333-8444-" + std::string(12 - std::min<size_t>(12, n.size()), '0') + n},
              {"model", "gpt-5"},
              {"created_at", "2024-01-01T00:00:00Z"},
              {"pid", 1000 + i}};
}

fs::path seed(const fs::path& home, int rows) {
  fs::path reg = home / "agents/registry.json";
  Json doc = Json{{"schema_version", 40}, {"min_writer_version", 40}, {"agents", Json::array()}};
  for (int i = 0; i < rows; ++i) doc["agents"].push_back(row(i));
  auto w = jiv::registry_store::begin(reg);
  if (!w) abort();
  if (!std::move(*w).commit(doc)) abort();
  return reg;
}

// The raw baseline: the statements one registry write runs, with no decoding,
// checks, lock or snapshots: read all rows, rewrite them (each under the
// identity it had), bump the revision.
void raw_write(sqlite3* db) {
  sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  std::vector<std::pair<std::string, std::string>> rows;
  sqlite3_stmt* st;
  sqlite3_prepare_v2(db, "SELECT identity, payload FROM registry ORDER BY ordinal", -1, &st, nullptr);
  while (sqlite3_step(st) == SQLITE_ROW)
    rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                      reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
  sqlite3_finalize(st);
  sqlite3_exec(db, "DELETE FROM registry", nullptr, nullptr, nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO registry(identity,ordinal,payload) VALUES (?1,?2,?3)", -1, &st, nullptr);
  for (size_t i = 0; i < rows.size(); ++i) {
    sqlite3_bind_text(st, 1, rows[i].first.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 2, static_cast<sqlite3_int64>(i));
    sqlite3_bind_text(st, 3, rows[i].second.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_exec(db, "UPDATE registry_meta SET value=CAST(value AS INTEGER)+1 WHERE key='revision'", nullptr, nullptr,
               nullptr);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
}

// The raw baseline that writes only what changed, as the store does: read the
// metadata and all rows, write the one changed row, bump the revision, with
// each statement compiled once.
struct RawChangedRow {
  sqlite3_stmt* meta = nullptr;
  sqlite3_stmt* rows = nullptr;
  sqlite3_stmt* put = nullptr;
  sqlite3_stmt* bump = nullptr;
  explicit RawChangedRow(sqlite3* db) {
    sqlite3_prepare_v2(db, "SELECT value FROM registry_meta WHERE key='document'", -1, &meta, nullptr);
    sqlite3_prepare_v2(db, "SELECT identity, payload FROM registry ORDER BY ordinal", -1, &rows, nullptr);
    sqlite3_prepare_v2(db, "UPDATE registry SET payload=?2 WHERE identity=?1", -1, &put, nullptr);
    sqlite3_prepare_v2(db, "UPDATE registry_meta SET value=CAST(value AS INTEGER)+1 WHERE key='revision'", -1, &bump,
                       nullptr);
  }
  ~RawChangedRow() {
    for (auto* st : {meta, rows, put, bump}) sqlite3_finalize(st);
  }
  void write(sqlite3* db) {
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_step(meta);
    std::string doc(reinterpret_cast<const char*>(sqlite3_column_text(meta, 0)));
    sqlite3_reset(meta);
    std::vector<std::pair<std::string, std::string>> got;
    while (sqlite3_step(rows) == SQLITE_ROW)
      got.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(rows, 0)),
                       reinterpret_cast<const char*>(sqlite3_column_text(rows, 1)));
    sqlite3_reset(rows);
    if (doc.empty() || got.empty()) abort();
    // A row that goes back exactly as it was read is not written at all
    // (SQLite leaves a page whose bytes would not change alone), so the last
    // row, which the store's writes leave alone, takes turns between two
    // models of one length: its page is written each time, and the store's
    // own next read finds a text it has met before.
    auto& [identity, payload] = got.back();
    auto at = payload.find("\"model\":\"gpt-5\"");
    if (at != std::string::npos) {
      payload[at + 13] = '6';
    } else {
      at = payload.find("\"model\":\"gpt-6\"");
      if (at == std::string::npos) abort();
      payload[at + 13] = '5';
    }
    sqlite3_bind_text(put, 1, identity.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(put, 2, payload.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(put);
    sqlite3_reset(put);
    sqlite3_step(bump);
    sqlite3_reset(bump);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
};

// The floor of a registry write: what the graph lock, the store's rules and
// its durability require of any writer, done with nothing else. The lock's
// directory is looked at (it is made when missing), the lock file opened
// (created when missing), the queue listed once so that no waiter is
// overtaken, the lock taken and the holder record written (the file looked at
// first: a crashed holder's record is cut). The registry path is looked at (a
// legacy file written there again is moved aside on every open), and so are
// the snapshots directory and its newest copy (the throttle's time and size).
// The changed-row transaction of RawChangedRow commits (WAL, synchronous
// FULL); the lock file is emptied, unlocked and closed. The paths are worked
// out once.
struct LockedFloor {
  std::string lock, lock_dir, queue, registry, snapshots, newest;
  explicit LockedFloor(const fs::path& home)
      : lock(jiv::graph_store::graph_lock_path(home / "db/graph.json").string()),
        lock_dir(fs::path(lock).parent_path().string()),
        queue(jiv::lock_queue::queue_dir(lock).string()),
        registry((home / "agents/registry.json").string()),
        snapshots((home / "agents/registry-snapshots").string()) {
    for (const auto& e : fs::directory_iterator(snapshots))
      if (newest.empty() || e.path().string() > newest) newest = e.path().string();
    if (newest.empty()) abort();
  }
  void write(sqlite3* db, RawChangedRow& changed) {
    struct stat st {};
    if (::stat(lock_dir.c_str(), &st) != 0) abort();
    int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) abort();
    size_t waiting = 0;
    if (DIR* d = ::opendir(queue.c_str())) {
      while (const dirent* e = ::readdir(d)) waiting += e->d_name[0] != '.';
      ::closedir(d);
    }
    if (waiting != 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) abort();
    if (::fstat(fd, &st) != 0 || (st.st_size != 0 && ::ftruncate(fd, 0) != 0)) abort();
    std::string record = "{\"pid\":" + std::to_string(::getpid()) + ",\"acquired_at\":\"" +
                         jiv::time_text::isoformat(jiv::time_text::now()) + "\"}\n";
    if (::pwrite(fd, record.data(), record.size(), 0) < 0) abort();
    if (::stat(registry.c_str(), &st) != 0 || S_ISREG(st.st_mode)) abort();
    if (::stat(snapshots.c_str(), &st) != 0 || ::stat(newest.c_str(), &st) != 0) abort();
    changed.write(db);
    if (::ftruncate(fd, 0) != 0) abort();
    ::flock(fd, LOCK_UN);
    ::close(fd);
  }
};

void raw_read(sqlite3* db) {
  sqlite3_exec(db, "BEGIN DEFERRED", nullptr, nullptr, nullptr);
  sqlite3_stmt* st;
  sqlite3_prepare_v2(db, "SELECT value FROM registry_meta WHERE key='document'", -1, &st, nullptr);
  sqlite3_step(st);
  sqlite3_finalize(st);
  sqlite3_prepare_v2(db, "SELECT payload FROM registry ORDER BY ordinal", -1, &st, nullptr);
  size_t bytes = 0;
  while (sqlite3_step(st) == SQLITE_ROW) bytes += static_cast<size_t>(sqlite3_column_bytes(st, 0));
  sqlite3_finalize(st);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  if (bytes == 0) abort();
}

// The read baseline that does the least a reader of the document must: the raw
// select, and each payload (and the metadata) parsed as plain JSON.
void raw_read_parse(sqlite3* db) {
  sqlite3_exec(db, "BEGIN DEFERRED", nullptr, nullptr, nullptr);
  sqlite3_stmt* st;
  sqlite3_prepare_v2(db, "SELECT value FROM registry_meta WHERE key='document'", -1, &st, nullptr);
  std::optional<Json> meta;
  if (sqlite3_step(st) == SQLITE_ROW)
    meta = jiv::json_text::parse(std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                                                  static_cast<size_t>(sqlite3_column_bytes(st, 0))));
  sqlite3_finalize(st);
  sqlite3_prepare_v2(db, "SELECT payload FROM registry ORDER BY ordinal", -1, &st, nullptr);
  std::vector<Json> rows;
  while (sqlite3_step(st) == SQLITE_ROW) {
    auto v = jiv::json_text::parse(std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                                                    static_cast<size_t>(sqlite3_column_bytes(st, 0))));
    if (!v) abort();
    rows.push_back(std::move(*v));
  }
  sqlite3_finalize(st);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  if (!meta || rows.empty()) abort();
}

sqlite3* open_raw(const fs::path& home) {
  sqlite3* db = nullptr;
  sqlite3_open((home / "db/graph.db").c_str(), &db);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr);
  sqlite3_busy_timeout(db, 5000);
  return db;
}

}  // namespace

// Subject and baseline take turns, round by round (which goes first
// alternates), so both meet the same machine and disk load; each figure is over
// all of its rounds' calls.
std::pair<jiv::bench::Stats, jiv::bench::Stats> interleaved(const std::function<void()>& subject,
                                                            const std::function<void()>& baseline, int per_round,
                                                            int rounds) {
  std::vector<double> a, b;
  auto run = [&](const std::function<void()>& fn, std::vector<double>& into) {
    for (int i = 0; i < per_round; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      fn();
      into.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
  };
  for (int r = 0; r < rounds; ++r) {
    if (r % 2 == 0) {
      run(subject, a);
      run(baseline, b);
    } else {
      run(baseline, b);
      run(subject, a);
    }
  }
  return {jiv::bench::summarize(std::move(a)), jiv::bench::summarize(std::move(b))};
}

// For a profiler or strace: `bench_registry_store MODE ROUNDS [ROWS]` runs
// only the row update of ROWS rows (200 unless given; MODE row), only its raw
// changed-row baseline (raw), only the floor (floor), or the row update and
// the raw write in turn (both), ROUNDS times each, and prints nothing.
int profile(const fs::path& scratch, std::string_view what, int rounds, int rows) {
  fs::path home = scratch / ("p" + std::to_string(rows));
  fs::path reg = seed(home, rows);
  int k = 0;
  auto row_update = [&] {
    auto r = jiv::state::update_registry_row(reg, jiv::state::row_found_by("agent-0"), [&](jiv::state::RowEdit& e) {
      if (e.row) e.row->model = "m" + std::to_string(++k);
    });
    if (!r) abort();
  };
  row_update();
  row_update();
  sqlite3* db = open_raw(home);
  {
    RawChangedRow changed(db);
    LockedFloor floor(home);
    changed.write(db);
    for (int r = 0; r < rounds; ++r) {
      if (what == "floor") {
        floor.write(db, changed);
        continue;
      }
      if (what != "raw") row_update();
      if (what != "row") changed.write(db);
    }
  }
  sqlite3_close(db);
  fs::remove_all(scratch);
  return 0;
}

int main(int argc, char** argv) {
  using namespace jiv::bench;
  fs::path scratch = fs::path(scratch_dir()) / ("registry-store-bench-" + std::to_string(getpid()));
  fs::remove_all(scratch);
  if (argc == 3 || argc == 4) return profile(scratch, argv[1], std::atoi(argv[2]), argc == 4 ? std::atoi(argv[3]) : 200);
  for (int rows : {200, 2000}) {
    fs::path home = scratch / ("w" + std::to_string(rows));
    fs::path reg = seed(home, rows);
    int k = 0;
    auto update = [&] {
      auto r = jiv::state::update_registry(
          reg, [&](jiv::state::Registry& doc) { doc.agents[0].model = "m" + std::to_string(++k); });
      if (!r) abort();
    };
    // The first writes after the seed encode every row once; they are not the steady state.
    update();
    update();
    sqlite3* db = open_raw(home);
    auto [txn, raw] = interleaved(
        update, [&] { raw_write(db); }, rows == 200 ? 10 : 4, rows == 200 ? 8 : 6);
    std::optional<RawChangedRow> changed(std::in_place, db);
    auto [txn2, raw_changed] = interleaved(
        update, [&] { changed->write(db); }, rows == 200 ? 10 : 4, rows == 200 ? 8 : 6);
    // The same write through the row-level path: the row is picked by name and
    // only it is copied, checked and encoded.
    auto row_update = [&] {
      auto r = jiv::state::update_registry_row(reg, jiv::state::row_found_by("agent-0"), [&](jiv::state::RowEdit& e) {
        if (e.row) e.row->model = "m" + std::to_string(++k);
      });
      if (!r) abort();
    };
    row_update();
    auto [txn3, raw_changed3] = interleaved(
        row_update, [&] { changed->write(db); }, rows == 200 ? 10 : 4, rows == 200 ? 8 : 6);
    LockedFloor floor(home);
    auto [txn4, floor4] = interleaved(
        row_update, [&] { floor.write(db, *changed); }, rows == 200 ? 10 : 4, rows == 200 ? 8 : 6);
    auto [floor5, raw_changed5] = interleaved([&] { floor.write(db, *changed); }, [&] { changed->write(db); },
                                              rows == 200 ? 10 : 4, rows == 200 ? 8 : 6);
    changed.reset();
    sqlite3_close(db);
    report("update transaction, " + std::to_string(rows) + " rows vs raw SQLite rewrite", txn, raw);
    report("update transaction, " + std::to_string(rows) + " rows vs raw SQLite read + changed-row write", txn2,
           raw_changed);
    report("row update transaction, " + std::to_string(rows) + " rows vs raw SQLite read + changed-row write", txn3,
           raw_changed3);
    report("row update transaction, " + std::to_string(rows) +
               " rows vs the floor: the graph lock's and the store's required steps around the raw changed-row write",
           txn4, floor4);
    report("floor, " + std::to_string(rows) +
               " rows: the graph lock's and the store's required steps around the raw changed-row write vs that write "
               "alone",
           floor5, raw_changed5);
  }
  {
    fs::path home = scratch / "r1000";
    fs::path reg = seed(home, 1000);
    auto read = [&] {
      auto r = jiv::registry_store::read(reg);
      if (!r) abort();
    };
    sqlite3* db = open_raw(home);
    auto [full, raw] = interleaved(
        read, [&] { raw_read(db); }, 10, 6);
    auto [full2, raw_parse] = interleaved(
        read, [&] { raw_read_parse(db); }, 10, 6);
    sqlite3_close(db);
    report("full registry read, 1000 rows vs raw SQLite select", full, raw);
    report("full registry read, 1000 rows vs raw SQLite select + plain JSON parse", full2, raw_parse);
  }
  {
    fs::path home = scratch / "v";
    fs::path reg = home / "agents/registry.json";
    auto doc_of = [](int rows, int tag) {
      Json d = Json{{"schema_version", 40}, {"agents", Json::array()}};
      for (int i = 0; i < rows; ++i) {
        Json r = row(tag * 100000 + i);
        d["agents"].push_back(std::move(r));
      }
      return d;
    };
    const Json empty = Json{{"schema_version", 40}, {"agents", Json::array()}};
    const Json large = doc_of(8000, 9);
    std::vector<Json> small;
    for (int k = 0; k < 8; ++k) small.push_back(doc_of(1000, k + 1));
    auto check = [&](const Json& proposed) {
      if (!jiv::state::validate_registry_document_change(reg, empty, proposed)) abort();
    };
    auto [one, eight] = interleaved([&] { check(large); },
                                    [&] {
                                      for (const auto& d : small) check(d);
                                    },
                                    2, 4);
    report("replacement document checks, 8000 new rows vs 8 x 1000 new rows", one, eight);
  }
  fs::remove_all(scratch);
  return 0;
}
