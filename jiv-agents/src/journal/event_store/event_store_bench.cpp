// Journal append cost beside a plain SQLite insert with the same durability
// (WAL, synchronous FULL, one BEGIN IMMEDIATE per row), with 1 and 8 writer
// processes, and the cost of validating a 1 KB and a 64 KB envelope. The
// append's figure, printed last for each writer count, is its throughput beside
// the plain insert that opens its own connection per row as the append does.
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/testkit/bench_util.h"
#include "journal/event_store/append.h"
#include "journal/event_store/schema.h"
#include "journal/event_store/validate.h"

namespace fs = std::filesystem;
using namespace jiv::bench;
using Clock = std::chrono::steady_clock;

namespace {

std::string envelope(int proc, int i, std::size_t pad) {
  return fmt::format(
      R"({{"ts":"2024-01-01T00:00:00.000Z","type":"x","source":"test","data":{{"proc":{},"i":{},"pad":"{}"}}}})", proc,
      i, std::string(pad, 'p'));
}

// The baseline: the same row written the plain way, one transaction per row.
// By default into a table of the row's own columns; with `journal_table`,
// into the journal's own table and indexes (the store made by open_store), to
// show how much of the append's cost is the shape of the row it writes.
struct PlainStore {
  sqlite3* db = nullptr;
  sqlite3_stmt* ins = nullptr;
  bool journal_table = false;
  explicit PlainStore(const fs::path& path, bool journal_table = false) : journal_table(journal_table) {
    std::filesystem::create_directories(path.parent_path());
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    sqlite3_busy_timeout(db, 5000);
    if (journal_table) {
      sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr);
      sqlite3_prepare_v2(db,
                         "INSERT INTO events (event_id, row_hash, ts_ms, type, source, scope, retention_class, "
                         "session_id, node_id, pr_number, head_sha, repo, caused_by, reject_reason, line) VALUES (?1, "
                         "?2, ?3, ?4, ?5, NULL, 'durable', NULL, NULL, NULL, NULL, NULL, NULL, NULL, ?6)",
                         -1, &ins, nullptr);
      return;
    }
    sqlite3_exec(db,
                 "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                 "CREATE TABLE IF NOT EXISTS events (seq INTEGER PRIMARY KEY, event_id TEXT UNIQUE NOT NULL, "
                 "row_hash BLOB UNIQUE NOT NULL, ts_ms INTEGER NOT NULL, type TEXT NOT NULL, source TEXT NOT NULL, "
                 "line TEXT NOT NULL)",
                 nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(
        db, "INSERT INTO events (event_id, row_hash, ts_ms, type, source, line) VALUES (?1, ?2, ?3, ?4, ?5, ?6)", -1,
        &ins, nullptr);
  }
  ~PlainStore() {
    sqlite3_finalize(ins);
    sqlite3_close(db);
  }
  bool insert(const std::string& line, long n) {
    std::string id = "id:" + std::to_string(n) + ":" + std::to_string(getpid());
    // The journal's row hash is 32 bytes of SHA-256, spread over its index.
    auto hash = jiv::event_store::sha256(id);
    while (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {}
    sqlite3_bind_text(ins, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    if (journal_table)
      sqlite3_bind_blob(ins, 2, hash.data(), static_cast<int>(hash.size()), SQLITE_TRANSIENT);
    else
      sqlite3_bind_blob(ins, 2, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(ins, 3, 1704067200000);
    sqlite3_bind_text(ins, 4, "x", -1, SQLITE_STATIC);
    sqlite3_bind_text(ins, 5, "test", -1, SQLITE_STATIC);
    sqlite3_bind_text(ins, 6, line.c_str(), static_cast<int>(line.size()), SQLITE_TRANSIENT);
    bool ok = sqlite3_step(ins) == SQLITE_DONE;
    sqlite3_reset(ins);
    sqlite3_exec(db, ok ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr);
    return ok;
  }
};

struct Run {
  std::vector<double> micros;  // every call's latency
  double rows_per_s = 0;
  double cpu_us_per_row = 0;   // user and system time of the writers
  double user_us_per_row = 0;  // user time alone
  int failures = 0;
};

// Runs `procs` writer processes of `per_proc` calls each; every call is timed.
Run run_writers(int procs, int per_proc, const fs::path& dir,
                const std::function<bool(int proc, int i)>& call_in_child) {
  fs::create_directories(dir);
  auto t0 = Clock::now();
  std::vector<pid_t> kids;
  for (int p = 0; p < procs; ++p) {
    pid_t pid = fork();
    if (pid == 0) {
      std::ofstream out(dir / ("lat-" + std::to_string(p)));
      int failures = 0;
      for (int i = 0; i < per_proc; ++i) {
        auto a = Clock::now();
        if (!call_in_child(p, i)) ++failures;
        out << std::chrono::duration<double, std::micro>(Clock::now() - a).count() << "\n";
      }
      out.close();
      _exit(failures > 255 ? 255 : failures);
    }
    kids.push_back(pid);
  }
  Run r;
  double cpu = 0, user = 0;
  for (pid_t k : kids) {
    int st = 0;
    struct rusage ru {};
    wait4(k, &st, 0, &ru);
    r.failures += WIFEXITED(st) ? WEXITSTATUS(st) : 1;
    cpu += static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
    user += static_cast<double>(ru.ru_utime.tv_sec) * 1e6 + static_cast<double>(ru.ru_utime.tv_usec);
  }
  r.cpu_us_per_row = cpu / (procs * per_proc);
  r.user_us_per_row = user / (procs * per_proc);
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  for (int p = 0; p < procs; ++p) {
    std::ifstream in(dir / ("lat-" + std::to_string(p)));
    for (double v; in >> v;) r.micros.push_back(v);
  }
  r.rows_per_s = static_cast<double>(procs * per_proc) / wall;
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The rounds of one subject: latencies pooled, throughput per round.
struct Series {
  std::vector<double> micros, rows_per_s, cpu_us_per_row, user_us_per_row;
  int failures = 0;
  void add(const Run& r) {
    micros.insert(micros.end(), r.micros.begin(), r.micros.end());
    rows_per_s.push_back(r.rows_per_s);
    cpu_us_per_row.push_back(r.cpu_us_per_row);
    user_us_per_row.push_back(r.user_us_per_row);
    failures += r.failures;
  }
};

// Latency percentiles over every round; throughput as the median of the
// rounds. Returns the throughput ratio (baseline rows/s over subject rows/s).
double compare(const std::string& label, const Series& journal, const Series& plain) {
  report(label, summarize(journal.micros), summarize(plain.micros));
  double j = median(journal.rows_per_s), p = median(plain.rows_per_s);
  std::printf("%s: throughput %.0f rows/s | baseline %.0f rows/s | ratio %.2fx%s\n", label.c_str(), j, p, p / j,
              journal.failures + plain.failures ? " (FAILURES)" : "");
  // Processor time (user and system, so fsync's own kernel work counts) is
  // steadier than wall time on a shared disk: the work each row costs, apart
  // from waiting on the disk and on the lock.
  double jc = median(journal.cpu_us_per_row), pc = median(plain.cpu_us_per_row);
  double ju = median(journal.user_us_per_row), pu = median(plain.user_us_per_row);
  std::printf("%s: cpu per row %.0f us (user %.0f) | baseline %.0f us (user %.0f) | ratio %.2fx (user %.2fx)\n",
              label.c_str(), jc, ju, pc, pu, jc / pc, ju / pu);
  return p / j;
}

// Rounds per writer count. Within a round the journal and its baselines take
// turns, so a change in the machine's load (fsync times move a lot on a shared
// disk) falls on all of them alike; the goal line's range shows the spread of
// the rounds' own ratios.
constexpr int kRounds = 7;

void writers(int procs, int per_proc, const fs::path& root, const char* goal) {
  const int n_rounds = jiv::bench::rounds(kRounds);
  per_proc = jiv::bench::rounds(per_proc);
  fs::path jdir = root / fmt::format("journal-{}", procs);
  fs::path pdir = root / fmt::format("plain-{}", procs);
  fs::path odir = root / fmt::format("plain-open-{}", procs);
  fs::path sdir = root / fmt::format("plain-open-journal-table-{}", procs);
  fs::path journal = jdir / "events.jsonl";
  // Warm every store so the schema creation is not counted.
  fs::create_directories(jdir);
  (void)jiv::event_store::append_envelope(journal, envelope(-1, -1, 16));
  { PlainStore warm(pdir / "plain.db"); }
  { PlainStore warm(odir / "plain.db"); }
  (void)jiv::event_store::open_store(sdir / "plain.db");
  Series j, b, o, t;
  long n = 0;
  for (int round = 0; round < n_rounds; ++round) {
    int first = round * per_proc;
    std::function<void()> turns[] = {
        [&] {
          j.add(run_writers(procs, per_proc, jdir, [&](int p, int i) {
            return jiv::event_store::append_envelope(journal, envelope(p, first + i, 200)).has_value();
          }));
        },
        // The journal opens its store afresh for every append, as every
        // short-lived program does; the same plain insert with a connection
        // per row is the baseline the append is judged against.
        [&] {
          o.add(run_writers(procs, per_proc, odir, [&](int p, int i) {
            PlainStore per_row(odir / "plain.db");
            return per_row.insert(envelope(p, first + i, 200), ++n);
          }));
        },
        [&] {
          t.add(run_writers(procs, per_proc, sdir, [&](int p, int i) {
            PlainStore per_row(sdir / "plain.db", /*journal_table=*/true);
            return per_row.insert(envelope(p, first + i, 200), ++n);
          }));
        },
        [&] {
          std::unique_ptr<PlainStore> plain;
          b.add(run_writers(procs, per_proc, pdir, [&](int p, int i) {
            if (!plain) plain = std::make_unique<PlainStore>(pdir / "plain.db");
            return plain->insert(envelope(p, first + i, 200), ++n);
          }));
        },
    };
    // Each round starts with another subject, so none always runs first.
    constexpr int kTurns = sizeof turns / sizeof turns[0];
    for (int k = 0; k < kTurns; ++k) turns[(round + k) % kTurns]();
  }
  const char* es = procs == 1 ? "" : "es";
  compare(fmt::format("append, {} writer process{} vs plain insert", procs, es), j, b);
  double ratio = compare(fmt::format("append, {} writer process{} vs plain insert opening per row", procs, es), j, o);
  compare(
      fmt::format("append, {} writer process{} vs plain insert opening per row into the journal's table", procs, es), j,
      t);
  std::vector<double> per_round;
  for (int r = 0; r < n_rounds; ++r) per_round.push_back(o.rows_per_s[r] / j.rows_per_s[r]);
  std::sort(per_round.begin(), per_round.end());
  std::printf(
      "journal append, %d writer process%s: %.2fx an insert opening its own connection, same durability "
      "(throughput, median of %d rounds; rounds %.2fx-%.2fx; goal %s)\n",
      procs, es, ratio, n_rounds, per_round.front(), per_round.back(), goal);
}

void validation(std::size_t bytes, int runs) {
  using jiv::json_text::Json;
  std::string line = envelope(0, 0, bytes - 80);
  auto env = jiv::json_text::parse(line);
  if (!env || !jiv::event_store::validate::validate_envelope(*env)) {
    std::printf("validation bench envelope refused\n");
    return;
  }
  auto v = time_calls([&] { (void)jiv::event_store::validate::validate_envelope(*env); }, runs);
  auto p = time_calls([&] { (void)jiv::json_text::parse(line); }, runs);
  report(fmt::format("validate {} KB envelope ({} bytes) vs parsing it", (line.size() + 512) / 1024, line.size()), v,
         p);
}

}  // namespace

int main() {
  fs::path root = fs::path(scratch_dir()) / fmt::format("journal-bench-{}", getpid());
  fs::remove_all(root);
  writers(1, 80, root, "none set");
  writers(8, 60, root, "at most 1.25x");
  validation(1024, 5000);
  validation(64 * 1024 - 512, 500);
  fs::remove_all(root);
  return 0;
}
