/*
 * Builds claim records for tests and writes them to, or reads them from, a claims directory's
 * store. The record builders only fill in structs; nothing is stored until seed inserts them. seed
 * has to run before store_sql when the SQL refers to rows or tables it creates, and stored_keys
 * then shows what is left.
 */
#include "claims/store/testing/claim_fixtures.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "claims/store/claim_db.h"
#include "claims/store/probes.h"
#include "store/store_conn/store_conn.h"

namespace jiv::claims::testing {

namespace fs = std::filesystem;

ClaimRecord ttl_claim(const std::string& key, const std::string& holder, std::int64_t acquired_at) {
  ClaimRecord r;
  r.schema_version = 2;
  r.key = key;
  r.holder = holder;
  r.acquired_at = acquired_at;
  r.host = hostname();
  r.pid_unavailable = true;
  r.expires_at = 4'000'000'000'000;
  return r;
}

ClaimRecord pid_claim(const std::string& key, const std::string& holder, std::int32_t pid,
                      std::int64_t acquired_at) {
  ClaimRecord r;
  r.key = key;
  r.holder = holder;
  r.acquired_at = acquired_at;
  // The real host name makes the row count as local, so that its pid is worth probing.
  r.host = hostname();
  r.pid = pid;
  return r;
}

ClaimRecord local_claim(const std::string& key, std::optional<std::int32_t> pid) {
  ClaimRecord r;
  r.key = key;
  r.holder = "worker";
  r.acquired_at = now_ms();
  r.host = hostname();
  r.pid = pid;
  // A claim without a pid needs an expiry instead: acquired at 1000, it would run out at 3601000.
  if (!pid) {
    r.schema_version = 2;
    r.pid_unavailable = true;
    r.expires_at = r.acquired_at + 3'600'000;
  }
  return r;
}

std::int32_t dead_pid() {
  pid_t child = fork();
  // _exit skips the exit handlers and stream flushing that the child inherited from the test
  // process.
  if (child == 0) _exit(0);
  // Until it is reaped the child stays a zombie that still occupies its pid. The system may reuse
  // the number later, so use it promptly.
  waitpid(child, nullptr, 0);
  return child;
}

Result<void, std::string> seed(const fs::path& dir, const std::vector<ClaimRecord>& records) {
  std::error_code ec;
  fs::create_directories(dir.parent_path(), ec);
  if (ec) return Err(ec.message());
  JIV_ASSIGN_OR_RETURN(auto conn, claim_store::open_directory(dir));
  for (const auto& r : records) {
    // Stops at the first refused record; those inserted before it stay in the store.
    auto ok = claim_store::insert_record(conn, r);
    if (!ok) return Err(r.key + ": " + ok.error());
  }
  return {};
}

Result<void, std::string> store_sql(const fs::path& dir, const std::string& sql) {
  JIV_ASSIGN_OR_RETURN(auto conn, claim_store::open_directory(dir));
  if (auto ok = conn.exec(sql); !ok) return Err(ok.error().message());
  return {};
}

std::vector<std::string> stored_keys(const fs::path& dir) {
  std::vector<std::string> keys;
  auto db = claim_store::database_path_from_directory(dir);
  // A store that was never created counts as holding no keys and does not fail the test.
  if (!db || !fs::exists(*db)) return keys;
  auto conn = store_conn::open_read(*db);
  if (!conn) {
    ADD_FAILURE() << conn.error().message();
    return keys;
  }
  auto st = conn->prepare("SELECT key FROM claims ORDER BY key");
  if (!st) {
    ADD_FAILURE() << st.error().message();
    return keys;
  }
  while (true) {
    auto more = st->step();
    if (!more || !*more) break;
    keys.push_back(st->col_text(0));
  }
  return keys;
}

}  // namespace jiv::claims::testing
