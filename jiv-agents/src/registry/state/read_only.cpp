#include "registry/state/read_only.h"

#include <memory>

#include "registry/state/decode.h"
#include "registry/state/registry_read.h"
#include "registry/state/registry_store.h"
#include "registry/state/store_reset.h"
#include "store/store_conn/kept_conn.h"
#include "store/store_conn/live_store_fence.h"

namespace jiv::registry_read {

namespace fs = std::filesystem;

namespace {

// The read-only connection this thread's KeepReading scope keeps idle.
struct Reading {
  int depth = 0;
  std::unique_ptr<store_conn::KeptConns> kept;
};
thread_local Reading t_reading;

// A connection open_ready gives, and the stamp to keep it under when it is a
// read-only one this call opened or took from the scope (none otherwise: a
// write connection goes back to its own keeper when dropped).
struct Ready {
  store_conn::Conn conn;
  std::optional<store_conn::FileStamp> keep_as;
};

// The connection, before anything is asked on it: the thread's write
// connection to the store, the one the scope keeps, or a fresh read-only one;
// nothing when the write open has something to set up or move first.
std::optional<Ready> reader_conn(const fs::path& db, const fs::path& registry) {
  if (live_store_fence::refuse_worktree_build_on_operator_store(db)) return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(db, ec)) return std::nullopt;
  // The write open moves a legacy file an old program wrote again aside.
  if (fs::is_regular_file(registry, ec)) return std::nullopt;
  // The claim store lives in the same graph.db by default: a write connection
  // this thread keeps to it reads the registry too, and stays kept for the
  // writes that follow instead of a second open paying its own syncs.
  auto c = store_conn::KeepOpen::take_idle(db);
  std::optional<store_conn::FileStamp> keep_as;
  if (!c && t_reading.kept) {
    keep_as = store_conn::stamp_file(db, store_conn::Proof::SameFile);
    if (auto kept = t_reading.kept->take(db, keep_as)) c = std::move(kept->conn);
  }
  if (!c) {
    auto fresh = store_conn::open_read(db);
    if (!fresh) return std::nullopt;
    c = std::move(*fresh);
  }
  return Ready{std::move(*c), keep_as};
}

// Ready as the write open would find it, asked in the connection's current
// read (its own one without a transaction); the reset mark is announced.
bool ready_now(store_conn::Conn& c, const fs::path& db) {
  auto now = registry_store::readiness(c);
  if (!now.ready) return false;
  if (now.mark) registry_store::announce_reset(db, *now.mark);
  return true;
}

}  // namespace

std::optional<store_conn::Conn> open_ready(const fs::path& registry) {
  auto db = database_path(registry);
  if (!db) return std::nullopt;
  auto r = reader_conn(*db, registry);
  if (!r || !ready_now(r->conn, *db)) return std::nullopt;
  return std::move(r->conn);
}

KeepReading::KeepReading() {
  if (t_reading.depth++ == 0) t_reading.kept = std::make_unique<store_conn::KeptConns>(store_conn::Proof::SameFile, 1);
}

KeepReading::~KeepReading() {
  if (--t_reading.depth == 0) t_reading.kept.reset();
}

Result<state::Registry, state::StateError> load(const fs::path& registry) {
  auto db = database_path(registry);
  auto r = db ? reader_conn(*db, registry) : std::nullopt;
  if (!r) return state::load_registry(registry);
  store_conn::Conn* c = &r->conn;
  // One snapshot for the readiness, the metadata and the rows, as the full
  // read takes. A store not ready, or a read that fails here, takes the full
  // open, whose answer (or error) is the one given.
  if (!c->exec("BEGIN DEFERRED")) return state::load_registry(registry);
  std::optional<json_text::Json> doc;
  if (ready_now(*c, *db)) {
    if (auto d = registry_store::load_document(*c, registry); d && c->exec("COMMIT")) doc = std::move(*d);
  }
  if (!doc) {
    // A lent connection goes back to its keeper only outside a transaction.
    if (!c->autocommit()) (void)c->exec("ROLLBACK");
    return state::load_registry(registry);
  }
  if (r->keep_as && t_reading.kept) t_reading.kept->give_back(std::move(r->conn), *r->keep_as);
  JIV_ASSIGN_OR_RETURN(auto d, state::decode_registry_value(registry, std::move(*doc)));
  return std::move(d.registry);
}

}  // namespace jiv::registry_read
