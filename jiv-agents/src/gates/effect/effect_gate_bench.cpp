// The effect guard's cost on every tool call of every agent, beside the least
// its road must do, measured in the same run:
// - a call with no outside effect opens no store, so it is set beside the
//   cheapest guard that reads the same payload and journals its decision
//   (goal: at most 1.1x);
// - a call that needs approval and is already filed (the common repeat) is set
//   beside a process that does the store work of that road by hand: the store
//   opened with its settings, the filing transaction that finds the request,
//   the two verdict queries, then one durable journal row (goal: at most 1.3x).
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/testkit/bench_util.h"
#include "store/store_conn/testing/durable_floor.h"

namespace {

namespace fs = std::filesystem;
using jiv::store_conn::testing::close_as_the_stores_writer;
using jiv::store_conn::testing::durable_insert;
using jiv::store_conn::testing::open_fresh;

// One query with one text bound, stepped to its end; false on any error.
bool query(sqlite3* db, const char* sql, const char* digest) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) return false;
  sqlite3_bind_text(st, 1, digest, -1, SQLITE_STATIC);
  int rc = SQLITE_ROW;
  while (rc == SQLITE_ROW) rc = sqlite3_step(st);
  sqlite3_finalize(st);
  return rc == SQLITE_DONE;
}

// The durable work of a repeated call that needs approval, in one process: the
// approvals store opened as the gate opens it, the filing transaction finding
// the request already there, the request and decision reads of the verdict,
// and the guard decision committed to a journal store.
int repeat_floor(const char* approvals, const char* digest, const char* journal) {
  sqlite3* db = open_fresh(approvals);
  if (db == nullptr) return 1;
  bool ok = sqlite3_exec(db,
                         "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA busy_timeout=30000;"
                         "CREATE TABLE IF NOT EXISTS requests (request_digest TEXT PRIMARY KEY);"
                         "CREATE TABLE IF NOT EXISTS decisions (request_digest TEXT PRIMARY KEY);"
                         "CREATE TABLE IF NOT EXISTS attempts (idempotency_key TEXT PRIMARY KEY);"
                         "CREATE TABLE IF NOT EXISTS outbox (seq INTEGER PRIMARY KEY AUTOINCREMENT);"
                         "BEGIN IMMEDIATE;",
                         nullptr, nullptr, nullptr) == SQLITE_OK;
  ok = ok && query(db, "SELECT request_digest FROM requests WHERE request_digest = ?", digest);
  ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  ok = ok && query(db, "SELECT effect_class, expires_at FROM requests WHERE request_digest = ?", digest);
  ok = ok && query(db,
                   "SELECT decision, deciding_principal_id, decided_at, transport FROM decisions WHERE request_digest = ?",
                   digest);
  close_as_the_stores_writer(db, approvals);
  return ok && durable_insert(journal) == 0 ? 0 : 1;
}

// The one filed request's digest, read back from the store; empty when none.
std::string filed_digest(const fs::path& approvals) {
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open_v2(approvals.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT request_digest FROM requests", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace jiv::bench;
  if (argc == 5 && std::string(argv[1]) == "--repeat-floor") return repeat_floor(argv[2], argv[3], argv[4]);
  const fs::path root = fs::path(scratch_dir()) / ("jiv-effect-bench-" + std::to_string(getpid()));
  fs::create_directories(root / "home");
  point_home_at((root / "home").string());
  for (const char* k : {"CLAUDECODE", "CLAUDE_PLUGIN_ROOT", "CODEX_THREAD_ID", "JIV_EVENTS_PATH", "GLOBAL_EVENTS_PATH",
                        "JIV_GUARD_PRESET"})
    unsetenv(k);
  const fs::path work = root / "work";
  write(work / "a.txt", "text\n");
  const std::string head = R"({"session_id":"S1","cwd":")" + work.string() + R"(",)";
  write(root / "read.json", head + R"("tool_name":"Read","tool_input":{"file_path":"a.txt"}})");
  write(root / "send.json", head + R"("tool_name":"Bash","tool_use_id":"toolu_1",)" +
                                R"("tool_input":{"command":"gws gmail send --to ops@example.com --body done"}})");
  const std::string jiv = bin_dir() + "/jiv-agents";
  const int runs = 100;

  // No effect: the guard decides from the payload alone, as the cheapest guard does.
  auto t = time_commands({{jiv, "hook", "effect-guard"}, {jiv, "hook", "pipe-guard"}}, runs, (root / "read.json").string());
  report("hook effect-guard, a Read (no effect; goal 1.1x) vs hook pipe-guard on the same payload", t[0], t[1]);

  // The repeat of a filed call: the first run files it, every timed one finds it.
  const fs::path send = root / "send.json";
  (void)time_commands({{jiv, "hook", "effect-guard"}}, 1, send.string());
  const fs::path approvals = root / "home" / ".jiv" / "db" / "approvals.db";
  const std::string digest = filed_digest(approvals);
  if (digest.empty()) {
    std::fprintf(stderr, "effect_gate bench: no request was filed in %s\n", approvals.c_str());
    return 1;
  }
  const std::string floor_journal = (root / "floor-journal.db").string();
  t = time_commands({{jiv, "hook", "effect-guard"}, {self_exe(), "--repeat-floor", approvals.string(), digest, floor_journal}},
                    runs, send.string());
  report("hook effect-guard, a filed call that needs approval (goal 1.3x) vs its store work and one journal row by hand",
         t[0], t[1]);

  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
