/*
 * Keeps the approvals database in SQLite and empties its queue of events into a journal file. A
 * path from default_db_path goes to open_db, which makes the directories and repeats open_once
 * while the database answers that it is locked; drain then works on the connection this returns.
 * The requests, decisions and attempts tables are only laid out here, while outbox is also read
 * and deleted from. Processes share state through the database file, and drains are kept apart by
 * a lock file beside it.
 */
#include "gates/effect/effect_store.h"

#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "claims/store/audit_events.h"
#include "config/agents_config/agents_config.h"
#include "home/state_layout/state_layout.h"
#include "os/file_lock/file_lock.h"
#include "os/private_mode/private_mode.h"

namespace jiv::effect_gate {

namespace fs = std::filesystem;

namespace {

// IF NOT EXISTS lets this run at each open without touching tables already there; for the same
// reason a column added here does not reach a table made earlier. AUTOINCREMENT stops a seq that
// SQLite assigned from being used again after its row is deleted.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS requests (request_digest TEXT PRIMARY KEY, request_id TEXT NOT NULL UNIQUE, "
    "principal_id TEXT NOT NULL, work_order_id TEXT NOT NULL, attempt_id TEXT NOT NULL, effect_id TEXT NOT NULL, "
    "effect_class TEXT NOT NULL, destination TEXT NOT NULL, action_digest TEXT NOT NULL, created_at TEXT NOT NULL, "
    "expires_at TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS decisions (request_digest TEXT PRIMARY KEY REFERENCES requests(request_digest), "
    "deciding_principal_id TEXT NOT NULL, decision TEXT NOT NULL, decided_at TEXT NOT NULL, transport TEXT);"
    "CREATE TABLE IF NOT EXISTS attempts (idempotency_key TEXT PRIMARY KEY, effect_id TEXT NOT NULL, "
    "work_order_id TEXT NOT NULL, attempt_id TEXT NOT NULL, request_digest TEXT NOT NULL, action_digest TEXT NOT NULL, "
    "destination TEXT NOT NULL, effect_class TEXT NOT NULL, adapter_id TEXT NOT NULL, adapter_version TEXT NOT NULL, "
    "state TEXT NOT NULL, external_ref TEXT, reconciliation_ref TEXT, dispatch_claimed INTEGER NOT NULL DEFAULT 0, "
    "dispatch_token TEXT, remote_idempotency INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS outbox (seq INTEGER PRIMARY KEY AUTOINCREMENT, event_id TEXT NOT NULL UNIQUE, "
    "payload TEXT NOT NULL);";

}  // namespace

Result<fs::path, std::string> default_db_path(const fs::path& cwd) {
  auto root = agents_config::state_dir(cwd);
  if (!root) return Err(std::string("no resolvable state root (set JIV_STATE_DIR or HOME)"));
  return state_layout::place(*root, "approvals.db");
}

namespace {

// Goes by the message because open_once hands back only text; SQLite's "database is locked"
// matches on "locked".
bool busy(std::string_view error) {
  return error.find("locked") != std::string_view::npos || error.find("busy") != std::string_view::npos;
}

Result<store_conn::Conn, std::string> open_once(const fs::path& path) {
  std::error_code ec;
  // Asked before the open, which creates a missing file; afterwards a new store could not be told
  // from an old one, and only a new one gets its mode set here.
  const bool fresh = !fs::exists(path, ec);
  store_conn::OpenOptions opts;
  opts.busy_timeout = kStoreBusyWait;
  auto conn = store_conn::open_write(path, opts);
  if (!conn) return Err(conn.error().text);
  if (fresh) private_mode::set_private_file(path);
  // The busy_timeout is in milliseconds and repeats kStoreBusyWait, so the two must change
  // together.
  if (auto settings = conn->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA busy_timeout=30000;");
      !settings)
    return Err(settings.error().message());
  if (auto schema = conn->exec(kSchema); !schema) return Err(schema.error().message());
  return std::move(*conn);
}

}  // namespace

Result<store_conn::Conn, std::string> open_db(const fs::path& path) {
  if (path.has_parent_path()) {
    std::error_code ec;
    private_mode::create_private_directories(path.parent_path(), ec);
    if (ec) return Err(path.parent_path().string() + ": " + ec.message());
  }
  // Many hook processes open one fresh store at once: switching a new file to
  // its write-ahead log can answer "locked" without waiting, so a busy answer
  // is tried again for as long as the store's busy wait lasts.
  const auto until = std::chrono::steady_clock::now() + kStoreBusyWait;
  for (;;) {
    auto conn = open_once(path);
    // The clock is read after the attempt, so at least one is made; an error that is not a busy
    // answer returns at once.
    if (conn || !busy(conn.error()) || std::chrono::steady_clock::now() >= until) return conn;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void drain(store_conn::Conn& conn, const fs::path& db, const std::optional<fs::path>& journal) {
  if (!journal) return;
  // Two drains at once could both append a row before either deletes it.
  auto lock = file_lock::lock_exclusive(fs::path(db.string() + ".drain.lock"), kDrainLockWait);
  if (!lock) return;
  // Copied out first, so that the SELECT has gone out of scope before rows are deleted from the
  // same table.
  std::vector<std::pair<std::int64_t, std::string>> rows;
  {
    auto st = conn.prepare("SELECT seq, payload FROM outbox ORDER BY seq");
    if (!st) return;
    for (;;) {
      auto more = st->step();
      if (!more || !*more) break;
      if (st->is_null(0) || st->is_null(1)) continue;
      rows.emplace_back(st->col_int(0), st->col_text(1));
    }
  }
  for (const auto& [seq, payload] : rows) {
    // With exceptions off, a payload that is not JSON comes back as discarded instead of throwing.
    const auto event = nlohmann::ordered_json::parse(payload, nullptr, false);
    if (event.is_discarded()) continue;
    // Appending comes before deleting, so a failure between the two leaves the event in the outbox
    // instead of losing it. Returning, rather than going on, keeps later events from being written
    // ahead of this one.
    if (!claims::append_event_line(*journal, event)) return;
    (void)conn.run("DELETE FROM outbox WHERE seq = ?", seq);
  }
}

}  // namespace jiv::effect_gate
