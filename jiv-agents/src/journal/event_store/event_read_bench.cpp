// The reading side of the journal: importing a journal into its store beside
// reading and parsing the same file, and a typical query over 100,000 stored
// events beside the same statement on a raw connection.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/testkit/bench_util.h"
#include "journal/event_store/import.h"
#include "journal/event_store/query.h"

namespace fs = std::filesystem;
using namespace jiv::bench;
using Clock = std::chrono::steady_clock;

namespace {

// A journal of `n` envelopes of a few types, about 200 bytes each; one in a
// hundred is an agent_spawned of its own session.
void write_journal(const fs::path& path, int n) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::trunc);
  const char* types[] = {"tool_used", "stop_decision_seen", "mail_sent", "node_touched"};
  for (int i = 0; i < n; ++i) {
    bool spawned = i % 100 == 0;
    out << fmt::format(
               R"({{"ts":"2024-01-01T{:02}:{:02}:{:02}.{:03}Z","type":"{}","source":"bench","data":{{"session_id":"s-{}","node_id":"n-{}","i":{},"note":"{}"}}}})",
               (i / 3600000) % 24, (i / 60000) % 60, (i / 1000) % 60, i % 1000,
               spawned ? "agent_spawned" : types[i % 4], spawned ? i : i % 37, i % 500, i, std::string(60, 'x'))
        << "\n";
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The same rows inserted raw into a store of the same schema, in one
// transaction, with their hashes and ids but no parsing: what the table's
// unique keys and indexes cost by themselves. Returns lines per second.
double raw_insert(const fs::path& store, const std::vector<std::string>& lines) {
  if (!jiv::event_store::open_store(store)) return 0;
  sqlite3* db = nullptr;
  sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_exec(db, "PRAGMA synchronous=FULL; PRAGMA cache_size=-32768", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT OR IGNORE INTO events (event_id, row_hash, ts_ms, type, source, scope, "
                     "retention_class, session_id, node_id, pr_number, head_sha, repo, caused_by, reject_reason, "
                     "line) VALUES (?1, ?2, ?3, 'tool_used', 'bench', NULL, 'durable', ?4, ?5, NULL, NULL, NULL, "
                     "NULL, NULL, ?6)",
                     -1, &st, nullptr);
  auto t0 = Clock::now();
  sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  std::int64_t n = 0;
  for (const auto& l : lines) {
    auto h = jiv::event_store::sha256(l);
    std::string id = "legacy:" + jiv::event_store::hex(h);
    std::string sid = "s-" + std::to_string(n % 37), nid = "n-" + std::to_string(n % 500);
    sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(st, 2, h.data(), 32, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 3, 1704067200000 + n++);
    sqlite3_bind_text(st, 4, sid.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 5, nid.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 6, l.c_str(), static_cast<int>(l.size()), SQLITE_TRANSIENT);
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  sqlite3_finalize(st);
  sqlite3_close(db);
  return static_cast<double>(lines.size()) / s;
}

// The file read whole and every line parsed. Returns lines per second.
double read_and_parse(const fs::path& journal) {
  auto t0 = Clock::now();
  std::ifstream in(journal);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t parsed = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) break;
    parsed += jiv::json_text::parse(std::string_view(text).substr(pos, eol - pos)).has_value();
    pos = eol + 1;
  }
  return static_cast<double>(parsed) / std::chrono::duration<double>(Clock::now() - t0).count();
}

void import_throughput(const fs::path& root) {
  constexpr int kLines = 50000;
  const int n_rounds = rounds(5);
  fs::path journal = root / "import/events.jsonl";
  write_journal(journal, kLines);
  std::vector<std::string> lines;
  {
    std::ifstream in(journal);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
  }
  // The import and its two baselines take turns round by round, so a change
  // in the machine's load falls on all three alike.
  std::vector<double> imp, base, raw;
  std::uint64_t inserted = 0;
  for (int r = 0; r < n_rounds; ++r) {
    fs::path store = root / fmt::format("import-{}/events.db", r);
    fs::path copy = store.parent_path() / "events.jsonl";
    fs::create_directories(store.parent_path());
    fs::copy_file(journal, copy);
    auto t0 = Clock::now();
    auto rep = jiv::event_store::import_all(copy);
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!rep) {
      std::printf("import failed: %s\n", rep.error().message().c_str());
      return;
    }
    inserted = rep->rows_inserted;
    imp.push_back(kLines / s);
    base.push_back(read_and_parse(journal));
    raw.push_back(raw_insert(root / fmt::format("raw-{}/events.db", r), lines));
  }
  double i = median(imp), b = median(base), w = median(raw);
  std::printf(
      "journal import, %d lines into a new store: %.0f lines/s | baseline raw insert of the same rows %.0f lines/s "
      "| ratio %.2fx\n",
      kLines, i, w, w / i);
  std::printf(
      "journal import, %d lines into a new store: %.0f lines/s | baseline reading and parsing the file %.0f lines/s "
      "| ratio %.2fx (median of %d rounds, %llu rows stored)\n",
      kLines, i, b, b / i, n_rounds, static_cast<unsigned long long>(inserted));
  (void)jiv::event_store::import_all(journal);
  // An unchanged journal costs a cursor look-up, not a read.
  auto again = time_calls([&] { (void)jiv::event_store::import_all(journal); }, 50);
  report_one("journal import, unchanged 50,000-line journal", again);
  // A live journal grows by a few lines between imports: only they are read.
  std::vector<double> grown;
  for (int r = 0; r < 30; ++r) {
    {
      std::ofstream out(journal, std::ios::app);
      for (int i = 0; i < 100; ++i)
        out << fmt::format(
                   R"({{"ts":"2024-01-02T00:00:00Z","type":"tool_used","source":"bench","data":{{"r":{},"i":{}}}}})", r,
                   i)
            << "\n";
    }
    auto t0 = Clock::now();
    (void)jiv::event_store::import_all(journal);
    grown.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  report_one("journal import, 100 new lines on a 50,000-line journal", summarize(grown));
}

void typical_query(const fs::path& root) {
  constexpr int kEvents = 100000;
  fs::path journal = root / "query/events.jsonl";
  write_journal(journal, kEvents);
  auto rep = jiv::event_store::import_all(journal);
  if (!rep || rep->rows_inserted != kEvents) {
    std::printf("query bench store not built\n");
    return;
  }
  const auto q = jiv::event_store::EventQuery::of_types({"agent_spawned"});
  std::size_t rows = 0;
  auto subject_call = [&] {
    auto r = jiv::event_store::query_events(journal, q);
    rows = r ? r->size() : 0;
  };
  // The same statement on a raw read-only connection, every column read.
  const std::string sql = q.build_sql(false).sql;
  const fs::path store = root / "query/events.db";
  std::size_t raw_rows = 0;
  auto baseline_call = [&] {
    sqlite3* db = nullptr;
    sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
    sqlite3_bind_text(st, 1, "agent_spawned", -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 2, "", -1, SQLITE_STATIC);
    raw_rows = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string a(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
      std::string b(reinterpret_cast<const char*>(sqlite3_column_text(st, 8)));
      raw_rows += sqlite3_column_int64(st, 0) > 0 && !a.empty() && !b.empty();
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
  };
  // Taking turns call by call, so a change in the machine's load falls on both.
  std::vector<double> s_us, b_us;
  for (int i = 0; i < 300; ++i) {
    auto t0 = Clock::now();
    subject_call();
    auto t1 = Clock::now();
    baseline_call();
    auto t2 = Clock::now();
    s_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    b_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  auto subject = summarize(s_us), baseline = summarize(b_us);
  report(fmt::format("query of one type at {} stored events ({} rows, raw {}) vs the same statement raw", kEvents, rows,
                     raw_rows),
         subject, baseline);
}

}  // namespace

int main() {
  fs::path root = fs::path(scratch_dir()) / fmt::format("journal-read-bench-{}", getpid());
  fs::remove_all(root);
  import_throughput(root);
  typical_query(root);
  fs::remove_all(root);
  return 0;
}
