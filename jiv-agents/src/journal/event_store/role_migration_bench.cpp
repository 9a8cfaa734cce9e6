// The role vocabulary upgrade of a store of 1,000,000 rows, one in ten of them
// in the retired words: the batched upgrade the store's open runs, beside the
// same rewrite done in one write transaction on an identical store. The figure
// that matters is the longest time the write lock is held, since every other
// writer of the store waits that long (goal: no hold over 250 ms); the total
// time of each is printed beside a plain scan of the same rows.
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "base/testkit/bench_util.h"
#include "journal/event_store/role_migration.h"
#include "journal/event_store/schema.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace jiv;

namespace {

constexpr std::int64_t kRows = 1000000;
constexpr std::int64_t kRetiredEvery = 10;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }
double ms_of(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A store as an older build left it: current schema, no marker.
bool build_store(const fs::path& path) {
  {
    auto c = event_store::open_store(path);
    if (!c) {
      std::fprintf(stderr, "open: %s\n", c.error().message().c_str());
      return false;
    }
  }
  auto c = store_conn::open_write(path);
  if (!c) return false;
  if (!c->exec("DELETE FROM events_meta WHERE key = 'role_vocabulary_v1'; BEGIN IMMEDIATE")) return false;
  auto st = c->prepare(
      "INSERT INTO events (event_id, row_hash, ts_ms, type, source, retention_class, line) VALUES (?1, ?2, ?3, ?4, "
      "'test', 'durable', ?5)");
  if (!st) return false;
  for (std::int64_t i = 0; i < kRows; ++i) {
    bool retired = i % kRetiredEvery == 0;
    std::string type = retired ? "king_checkin" : "agent_send_done";
    std::string line = fmt::format(
        R"({{"ts":"2024-01-01T00:00:00.000Z","type":"{}","source":"test","data":{{"n":{},"session_id":"s-{}",)"
        R"("reason":"{}","note":"an ordinary row of the journal with a short note"}}}})",
        type, i, i % 977, retired ? "court" : "done");
    auto hash = event_store::sha256(line);
    st->reset();
    st->bind(1, "evt:" + std::to_string(i))
        .bind_blob(2, std::vector<std::uint8_t>(hash.begin(), hash.end()))
        .bind(3, std::int64_t{1704067200000} + i)
        .bind(4, type)
        .bind(5, line);
    if (!st->run()) return false;
  }
  return static_cast<bool>(c->exec("COMMIT"));
}

struct Figures {
  double total_ms = 0, hold_ms = 0;
  std::int64_t rewritten = 0, batches = 0;
};

bool upgrade(const fs::path& path, std::int64_t batch_rows, Figures& out) {
  auto c = store_conn::open_write(path);
  if (!c) return false;
  auto t = Clock::now();
  auto r = role_migration::upgrade_event_store(*c, role_migration::UpgradeOptions{batch_rows});
  out.total_ms = ms_since(t);
  if (!r) {
    std::fprintf(stderr, "upgrade: %s\n", r.error().message().c_str());
    return false;
  }
  out.hold_ms = ms_of(r->longest_hold);
  out.rewritten = r->rows_rewritten;
  out.batches = r->batches;
  return r->wrote_marker;
}

double plain_scan_ms(const fs::path& path) {
  auto c = store_conn::open_read(path);
  if (!c) return -1;
  auto t = Clock::now();
  auto st = c->prepare("SELECT seq, type, line FROM events");
  std::size_t bytes = 0;
  while (st && st->step().value_or(false)) bytes += st->col_text(2).size();
  double ms = ms_since(t);
  return bytes > 0 ? ms : -1;
}

void remove_store(const fs::path& p) {
  for (const char* ext : {"", "-wal", "-shm"}) fs::remove(p.string() + ext);
}

}  // namespace

int main() {
  fs::path dir = fs::path(bench::scratch_dir()) / "role_migration";
  fs::create_directories(dir);
  fs::path store = dir / "events.db";

  Figures batched, single;
  if (!build_store(store)) return 1;
  double scan = plain_scan_ms(store);
  if (!upgrade(store, role_migration::UpgradeOptions{}.batch_rows, batched)) return 1;
  remove_store(store);
  if (!build_store(store)) return 1;
  if (!upgrade(store, kRows + 1, single)) return 1;
  remove_store(store);

  std::printf(
      "role upgrade, %lld rows (%lld rewritten): batched %.0f ms in %lld batches, longest write-lock hold "
      "%.1f ms (goal: no hold over 250 ms)\n",
      static_cast<long long>(kRows), static_cast<long long>(batched.rewritten), batched.total_ms,
      static_cast<long long>(batched.batches), batched.hold_ms);
  std::printf("role upgrade, one transaction: %.0f ms, write-lock hold %.1f ms | plain scan of the rows %.0f ms\n",
              single.total_ms, single.hold_ms, scan);
  std::printf("role upgrade: longest hold batched / one transaction %.4fx | total batched / one transaction %.2fx\n",
              batched.hold_ms / single.hold_ms, batched.total_ms / single.total_ms);
  return batched.rewritten == single.rewritten ? 0 : 1;
}
