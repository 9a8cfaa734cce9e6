// `claim sweep` over 1,000 stored work claims in a fresh jiv-agents process,
// beside a fresh process that reads the same rows with one raw SELECT and probes
// each row's process once in /proc: what the sweep adds is its classification,
// which reads the registry once for the whole sweep and not once per row.
//
// The claims are of this machine, half backed by the bench's own live process and
// half by a process that has exited, with expiries ahead and sessions spread over
// twenty agents, so every row takes the classification's full road.
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "base/testkit/bench_util.h"
#include "claims/store/claim_db.h"
#include "claims/store/claim_record.h"
#include "claims/store/probes.h"

namespace fs = std::filesystem;
namespace claims = jiv::claims;
namespace cs = jiv::claim_store;

namespace {

constexpr int kClaims = 1000;
constexpr int kPidColumn = 5;  // in the store's column list

void die(const std::string& what) {
  std::fprintf(stderr, "claim_verbs_bench: %s\n", what.c_str());
  std::exit(1);
}

std::int32_t exited_pid() {
  pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  return child;
}

void seed(const fs::path& dir) {
  auto conn = cs::open_directory(dir);
  if (!conn) die(conn.error());
  const std::int32_t live = static_cast<std::int32_t>(getpid()), dead = exited_pid();
  const std::int64_t now = claims::now_ms();
  if (!conn->exec("BEGIN IMMEDIATE")) die("begin");
  for (int i = 0; i < kClaims; ++i) {
    claims::ClaimRecord r;
    r.key = fmt::format("node:{:04}", i);
    r.holder = fmt::format("worker-{}", i);
    r.acquired_at = now;
    r.pid = i % 2 ? live : dead;
    r.host = claims::hostname();
    r.machine_id = claims::machine_id();
    r.expires_at = now + 3'600'000;
    r.harness = "claude";
    r.session_id = fmt::format("s-{}", i % 20);
    r.pid_provenance = "session-prover";
    if (auto ok = cs::insert_record(*conn, r); !ok) die(ok.error());
  }
  if (!conn->exec("COMMIT")) die("commit");
}

// The baseline: every row's key and pid in one SELECT, then one probe of each pid.
int raw_sweep(const fs::path& db) {
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return 1;
  sqlite3_stmt* st = nullptr;
  const std::string sql = "SELECT " + std::string(cs::kColumns) + " FROM claims ORDER BY key";
  if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return 1;
  int rows = 0, alive = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    ++rows;
    if (sqlite3_column_type(st, kPidColumn) == SQLITE_NULL) continue;
    if (claims::probe_pid(sqlite3_column_int64(st, kPidColumn)).kind == claims::PidProbe::Kind::Alive) ++alive;
  }
  sqlite3_finalize(st);
  sqlite3_close(h);
  std::printf("%d %d\n", rows, alive);
  return rows == kClaims ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace jiv::bench;
  if (argc == 3 && std::string(argv[1]) == "--raw") return raw_sweep(argv[2]);

  const fs::path scratch = fs::path(scratch_dir()) / "claim_verbs_bench";
  fs::remove_all(scratch);
  point_home_at((scratch / "home").string());
  const fs::path dir = scratch / "store" / ".jiv" / "claims";
  seed(dir);
  auto db = cs::database_path_from_directory(dir);
  if (!db) die(db.error());

  const std::string agents = bin_dir() + "/jiv-agents";
  const std::vector<std::string> sweep = {agents, "claim", "sweep", "--claims-dir", dir.string()};
  // Both sides must have seen every row before they are timed.
  if (std::system(
          fmt::format("'{}' claim sweep --claims-dir '{}' | grep -c '\"node:0999\"' >/dev/null", agents, dir.string())
              .c_str()) != 0)
    die("the sweep does not report the seeded claims");
  if (std::system(fmt::format("'{}' --raw '{}' >/dev/null", self_exe(), db->string()).c_str()) != 0)
    die("the raw read does not find the seeded claims");

  auto rows = time_commands({sweep, {self_exe(), "--raw", db->string()}}, 30);
  report(
      "claim sweep of 1,000 stored claims through jiv-agents vs a raw SELECT of the rows plus one /proc probe "
      "per row, in a fresh process (goal <= 3x)",
      rows[0], rows[1]);
  fs::remove_all(scratch);
  return 0;
}
