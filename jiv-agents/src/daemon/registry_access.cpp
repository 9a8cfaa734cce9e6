/*
 * Gives the daemon's handlers the decoded registry, along with the row identity and short id rules
 * that work on it. The asserted load reads the store each time, while the cached one first
 * compares the database's inode and revision with those of the last decoded copy and reloads on a
 * difference. Both refuse a registry of which some rows did not decode.
 */
#include "daemon/registry_access.h"

#include "daemon/context.h"

#include <sys/stat.h>

#include <mutex>

#include "registry_read.h"
#include "store_conn.h"
#include "registry_store.h"
#include "state/decode.h"

namespace jiv::daemon {

Result<state::Registry, state::StateError> load_registry_asserted(const std::filesystem::path& registry) {
  auto doc = registry_store::read(registry);
  if (!doc) return Err(doc.error());
  auto decoded = state::decode_registry_value(registry, std::move(*doc));
  if (!decoded) return Err(decoded.error());
  // A caller must not take a partial registry for the whole one: a row lost in decoding would look
  // like an agent that does not exist.
  if (decoded->registry.agents.size() != decoded->raw_rows)
    return Err(state::StateError::invariant("registry decoded " + std::to_string(decoded->registry.agents.size()) +
                                            " of " + std::to_string(decoded->raw_rows) + " rows"));
  return std::move(decoded->registry);
}

namespace {

// The document is valid only for this path, inode and revision together. The inode catches a
// database file that was replaced by another with the same revision number.
struct Cached {
  std::filesystem::path registry;
  uint64_t db_inode = 0;
  int64_t revision = 0;
  std::shared_ptr<const state::Registry> doc;
};

// Held only to look up or store the entry. Loads run outside it, so two threads that miss together
// both load, and the later store stays.
std::mutex g_cache_lock;
std::optional<Cached> g_cache;

// This thread's read connection to a graph store, kept open between requests.
struct ThreadConn {
  std::filesystem::path db;
  uint64_t inode = 0;
  std::optional<store_conn::Conn> conn;
};
thread_local ThreadConn t_conn;

std::optional<uint64_t> inode(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_ino);
}

std::optional<int64_t> current_revision(const std::filesystem::path& db, uint64_t ino) {
  // The connection is reopened when the path or the inode changes, since an open one would go on
  // reading the replaced file.
  if (!t_conn.conn || t_conn.db != db || t_conn.inode != ino) {
    t_conn.conn.reset();
    auto c = store_conn::open_read(db);
    if (!c) return std::nullopt;
    t_conn.conn.emplace(std::move(*c));
    t_conn.db = db;
    t_conn.inode = ino;
  }
  auto r = t_conn.conn->query_int("SELECT CAST(value AS INTEGER) FROM registry_meta WHERE key='revision'");
  // After a failed query the connection is dropped, so the next call starts with a new one. The
  // empty result sends the caller to a full load.
  if (!r || !*r) {
    t_conn.conn.reset();
    return std::nullopt;
  }
  return **r;
}

}  // namespace

// Callers share one immutable document. A later reload replaces the cache entry, not the object,
// so a caller keeps a consistent snapshot for as long as it holds the pointer.
Result<std::shared_ptr<const state::Registry>, state::StateError> load_registry_cached(
    const std::filesystem::path& registry) {
  auto db = registry_read::database_path(registry);
  std::optional<uint64_t> ino = db ? inode(*db) : std::nullopt;
  std::optional<int64_t> rev = ino && registry_read::table_owns(registry) ? current_revision(*db, *ino) : std::nullopt;
  if (rev) {
    std::lock_guard<std::mutex> g(g_cache_lock);
    if (g_cache && g_cache->registry == registry && g_cache->db_inode == *ino && g_cache->revision == *rev)
      return g_cache->doc;
  }
  // A full load: the store's own read (which also imports a legacy file), then
  // the revision it was read at, so a write in between only costs a reload.
  auto v = registry_store::read_versioned(registry);
  if (!v) return Err(v.error());
  auto decoded = state::decode_registry_value(registry, std::move(v->document));
  if (!decoded) return Err(decoded.error());
  if (decoded->registry.agents.size() != decoded->raw_rows)
    return Err(state::StateError::invariant("registry decoded " + std::to_string(decoded->registry.agents.size()) +
                                            " of " + std::to_string(decoded->raw_rows) + " rows"));
  auto doc = std::make_shared<const state::Registry>(std::move(decoded->registry));
  // Looked up again because the read above may have created the database by importing a legacy
  // file. Without an inode the document is returned but not cached.
  db = registry_read::database_path(registry);
  ino = db ? inode(*db) : std::nullopt;
  if (ino) {
    std::lock_guard<std::mutex> g(g_cache_lock);
    g_cache = Cached{registry, *ino, v->revision, doc};
  }
  return doc;
}

protocol::Response registry_read_failed(uint64_t id, const state::StateError& e) {
  using K = state::StateError::Kind;
  protocol::ErrorCode code = protocol::ErrorCode::internal;
  switch (e.kind) {
    case K::UnsupportedSchema:
    case K::WriterTooOld:
    case K::SourceAheadBump: code = protocol::ErrorCode::schema_mismatch; break;
    case K::Cancelled: code = protocol::ErrorCode::shutting_down; break;
    default: code = protocol::ErrorCode::internal; break;
  }
  return protocol::Response::err(id, code, "registry read failed: " + e.message());
}

std::string effective_harness(const state::RegistryEntry& row) {
  if (row.harness && !row.harness->empty()) return *row.harness;
  return row.legacy_provider;
}

// Harness, name and session id are compared only when the identity carries them; short id and
// creation time must match in every case.
bool row_identity_matches(const state::RegistryEntry& row, const RowIdentity& id) {
  if (id.harness && *id.harness != effective_harness(row)) return false;
  if (id.name && *id.name != row.name) return false;
  if (id.short_id != row.short_id) return false;
  if (id.harness_session_id && (!row.harness_session_id || *row.harness_session_id != *id.harness_session_id))
    return false;
  return id.created_at == row.created_at;
}

// Keeps the first 8 ASCII letters and digits, then numbers duplicates: "my-builder-2" gives
// "mybuilde", or "mybuilde1" if that is taken. The suffix can take the id past 8 characters. A
// name with no such characters starts from "agent".
std::string derive_short_id(const std::string& name, const state::Registry& registry) {
  std::string base;
  for (char c : name) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum) base += c;
    if (base.size() == 8) break;
  }
  if (base.empty()) base = "agent";
  auto taken = [&](const std::string& s) {
    for (const auto& r : registry.agents)
      if (r.short_id == s) return true;
    return false;
  };
  if (!taken(base)) return base;
  for (int n = 1; n <= 9999; ++n) {
    std::string cand = base + std::to_string(n);
    if (!taken(cand)) return cand;
  }
  return base + "-" + now_compact();
}

}  // namespace jiv::daemon
