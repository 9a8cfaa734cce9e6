// Acquire plus release of one key, beside the same statements on a raw SQLite
// connection and the same number of plain journal appends (the two audit events),
// with one process and with eight processes contending for the key. Both sides
// open a connection per operation, as the store does.

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/testkit/bench_util.h"
#include "claims/store/claim_db.h"
#include "claims/store/lease.h"
#include "journal/event_store/append.h"

namespace fs = std::filesystem;
namespace claims = jiv::claims;
namespace cs = jiv::claim_store;
using jiv::bench::report;
using jiv::bench::Stats;

namespace {

fs::path g_root;

void die(const std::string& what) {
  std::fprintf(stderr, "claims_bench: %s\n", what.c_str());
  std::exit(1);
}

claims::AcquireOpts opts() {
  claims::AcquireOpts o;
  o.root = g_root;
  o.events_root = g_root;
  o.identity = claims::Identity{};
  return o;
}

// One round through the store: retried while another process holds the key.
void store_round(const std::string& holder) {
  for (;;) {
    auto got = claims::acquire("lane-slot:bench", holder, opts());
    if (got.acquired()) break;
    if (auto e = std::get_if<claims::AcquireOutcome::Error>(&got.value))
      if (e->message.find("retry") == std::string::npos) die(e->message);
  }
  if (!claims::release("lane-slot:bench", holder, g_root, g_root)) die("release failed");
}

sqlite3* raw_open(const fs::path& db) {
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
    die("raw open");
  sqlite3_busy_timeout(h, 5000);
  sqlite3_exec(h, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr);
  return h;
}

// Steps a statement to its end; true when it returned a row.
bool raw_run(sqlite3* h, const std::string& sql, const std::function<void(sqlite3_stmt*)>& bind) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) die(sqlite3_errmsg(h));
  bind(st);
  bool row = false;
  for (int rc; (rc = sqlite3_step(st)) != SQLITE_DONE;) {
    if (rc == SQLITE_ROW) {
      row = true;
      continue;
    }
    die(sqlite3_errmsg(h));
  }
  sqlite3_finalize(st);
  return row;
}

// Every envelope differs, as the store's do (the journal stores a repeated line only once).
std::string envelope(const char* type, const char* extra) {
  static long seq = 0;
  return fmt::format(
      R"({{"ts":"2026-01-01T00:00:00Z","type":"{}","source":"jiv-loop","data":{{"key":"lane-slot:raw","holder":"h","pid":{},"pid_unavailable":false,"host":"h","acquired_at":{},"expires_at":null{}}}}})",
      type, getpid(), ++seq, extra);
}

void append(const std::string& line) {
  auto r = jiv::event_store::append_envelope(g_root / "raw" / ".jiv" / "events.jsonl", line);
  if (!r) die(r.error().message());
}

// The same statements without the store: read the row, upsert with RETURNING,
// delete with RETURNING, and two journal appends.
void raw_round(const fs::path& db, const std::string& holder) {
  static const std::string select = "SELECT " + std::string(cs::kColumns) + " FROM claims WHERE key = ?1";
  static const std::string upsert = fmt::format(
      "INSERT INTO claims ({cols}) VALUES (?1, ?2, 1, {now}, NULL, ?3, 0, 'h', NULL, NULL, NULL, NULL, 'ambient', "
      "'{{}}') ON CONFLICT(key) DO UPDATE SET holder=excluded.holder, acquired_at=MAX(excluded.acquired_at,"
      "claims.acquired_at+1), pid=excluded.pid WHERE claims.holder=excluded.holder RETURNING {cols}",
      fmt::arg("cols", cs::kColumns), fmt::arg("now", cs::kStoreNow));
  static const std::string del = "DELETE FROM claims WHERE key=?1 AND holder=?2 RETURNING " + std::string(cs::kColumns);
  auto bind_key = [&](sqlite3_stmt* st) {
    sqlite3_bind_text(st, 1, "lane-slot:raw", -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 2, holder.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 3, getpid());
  };
  for (;;) {
    sqlite3* h = raw_open(db);
    raw_run(h, select, bind_key);
    bool won = raw_run(h, upsert, bind_key);
    sqlite3_close(h);
    if (won) break;
  }
  append(envelope("claim_acquired", ""));
  sqlite3* h = raw_open(db);
  raw_run(h, del, bind_key);
  sqlite3_close(h);
  append(envelope("claim_released", R"(,"duration_held_ms":1)"));
}

double micros(const std::function<void()>& fn) {
  auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

// Mean microseconds per round with `procs` processes doing `rounds` rounds each.
Stats contended(int procs, int rounds, const std::function<void(const std::string&)>& round) {
  auto start = std::chrono::steady_clock::now();
  std::vector<pid_t> kids;
  for (int p = 0; p < procs; ++p) {
    pid_t k = fork();
    if (k < 0) die("fork");
    if (k == 0) {
      std::string holder = "h" + std::to_string(p);
      for (int i = 0; i < rounds; ++i) round(holder);
      _exit(0);
    }
    kids.push_back(k);
  }
  for (pid_t k : kids) {
    int status = 0;
    waitpid(k, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("a contending process failed");
  }
  double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  return jiv::bench::summarize({us / (procs * rounds)});
}

}  // namespace

int main() {
  g_root = fs::path(jiv::bench::scratch_dir()) / fmt::format("claims-bench-{}", getpid());
  fs::remove_all(g_root);
  fs::create_directories(g_root);
  for (const char* v : {"HOME", "JIV_CLAIMS_ROOT", "JIV_STATE_DIR", "JIV_AGENTS_HOME", "JIV_SPACES_DIR"})
    setenv(v, (g_root / "home").c_str(), 1);
  unsetenv("JIV_EVENTS_PATH");
  // Both sides write the same store; the store's own open sets up the tables first.
  auto db = cs::database_path_from_directory(g_root / ".jiv" / "claims");
  if (!db || !cs::open_directory(g_root / ".jiv" / "claims")) die("store set-up");
  claims::machine_id();
  store_round("warm");
  raw_round(*db, "warm");

  const int kRuns = 200;
  // Interleaved, so that a load that comes and goes on the machine falls on both sides alike.
  std::vector<double> ours, raw;
  for (int i = 0; i < kRuns; ++i) {
    ours.push_back(micros([] { store_round("solo"); }));
    raw.push_back(micros([&] { raw_round(*db, "solo"); }));
  }
  auto subject = jiv::bench::summarize(ours);
  auto baseline = jiv::bench::summarize(raw);
  report("acquire+release, 1 process, vs raw statements + 2 journal appends", subject, baseline);

  const int kProcs = 8, kRounds = 40;
  auto subject8 = contended(kProcs, kRounds, [](const std::string& h) { store_round(h); });
  auto baseline8 = contended(kProcs, kRounds, [&](const std::string& h) { raw_round(*db, h); });
  report("acquire+release, 8 contending processes (mean per round), vs raw", subject8, baseline8);
  fs::remove_all(g_root);
  return 0;
}
