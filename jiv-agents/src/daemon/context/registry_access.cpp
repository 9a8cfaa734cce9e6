#include "daemon/context/registry_access.h"

#include "registry/state/accounting.h"

#include "base/revision_cache/revision_cache.h"
#include "base/time_text/time_text.h"
#include "daemon/context/context.h"
#include "daemon/context/internal/process_state.h"

#include "home/state_layout/state_layout.h"
#include "os/file_id/file_id.h"
#include "registry/state/decode.h"
#include "registry/state/registry_read.h"
#include "registry/state/registry_store.h"
#include "registry/state/store_reset.h"
#include "registry/state/update.h"
#include "store/store_conn/kept_conn.h"
#include "store/store_conn/store_conn.h"

namespace jiv::daemon {

namespace {

// A decode that kept fewer rows than the stored document holds must not be
// served: a writer working from it would drop the rows it lost.
template <class Decoded>
std::optional<state::StateError> rows_lost_in_decoding(const std::filesystem::path& registry, const Decoded& decoded) {
  if (decoded.registry.agents.size() == decoded.raw_rows) return std::nullopt;
  return state::StateError::invariant(
      registry.string() + " contains raw_rows=" + std::to_string(decoded.raw_rows) + " but " + state::kRegistryWriter +
      " decoded_rows=" + std::to_string(decoded.registry.agents.size()) + "; inspect " + registry.string() +
      " and compare its agents array count with the " + state::kRegistryWriter + " decoded count");
}

}  // namespace

Result<state::Registry, state::StateError> load_registry_asserted(const std::filesystem::path& registry) {
  auto decoded = state::read_decoded(registry);
  if (!decoded) return Err(decoded.error());
  if (auto short_read = rows_lost_in_decoding(registry, *decoded)) return Err(std::move(*short_read));
  return std::move(decoded->registry);
}

namespace {

using revision_cache::WhenUnknown;

using context_internal::CacheKey;
using context_internal::Cached;

// The request that takes a registry from the cache read a store that may have
// come up without its rows; its answer says so as a load would.
void note_warning(const Cached& c) {
  if (c.reset_warning) registry_store::note_reset(*c.reset_warning);
}

constexpr std::string_view kRevisionQuery =
    "SELECT CAST(value AS INTEGER) FROM registry_meta WHERE key='revision' "
    "AND EXISTS(SELECT 1 FROM registry_meta WHERE key='imported')";

// The store's revision while the tables hold the registry (the store has
// imported it), read on the connection `kept` holds to `db` (the file `file`),
// opened when none is; nothing otherwise or on any failure. One query answers
// both, so a cache hit costs one statement and no new connection.
std::optional<int64_t> current_revision(store_conn::KeptConns& kept, const std::filesystem::path& db,
                                        const store_conn::FileStamp& file, std::chrono::milliseconds busy_wait) {
  std::optional<store_conn::Conn> c;
  if (auto k = kept.take(db, file)) c.emplace(std::move(k->conn));
  if (!c) {
    store_conn::OpenOptions opts;
    opts.busy_timeout = busy_wait;
    auto opened = store_conn::open_read(db, opts);
    if (!opened) return std::nullopt;
    c.emplace(std::move(*opened));
  }
  auto st = c->cached(kRevisionQuery);
  if (!st) return std::nullopt;
  auto row = (*st)->step();
  std::optional<int64_t> rev;
  if (row && *row && !(*st)->is_null(0)) rev = (*st)->col_int(0);
  // Rewound at once: a statement left on its row would hold the read snapshot.
  (*st)->reset();
  if (!row) {
    // A busy store keeps its connection; any other failure closes it.
    if (row.error().busy()) kept.give_back(std::move(*c), file);
    return std::nullopt;
  }
  kept.give_back(std::move(*c), file);
  return rev;
}

// The data version of the connection `kept` holds to `db` (the file `file`);
// nothing when it holds none on that file or the read fails.
std::optional<int64_t> data_version(store_conn::KeptConns& kept, const std::filesystem::path& db,
                                    const store_conn::FileStamp& file) {
  auto k = kept.take(db, file);
  if (!k) return std::nullopt;
  std::optional<int64_t> v;
  if (auto st = k->conn.cached("PRAGMA data_version")) {
    auto row = (*st)->step();
    if (row && *row) v = (*st)->col_int(0);
    (*st)->reset();
  }
  kept.give_back(std::move(k->conn), file);
  return v;
}

// The wal-index header of the connection `kept` holds to `db` (the file
// `file`), read without a transaction; nothing when it holds none, the store is
// not in WAL mode or the header is being written.
std::optional<store_conn::WalIndexView::Header> wal_header(store_conn::KeptConns& kept,
                                                           const std::filesystem::path& db,
                                                           const store_conn::FileStamp& file) {
  auto k = kept.take(db, file);
  if (!k) return std::nullopt;
  auto view = k->conn.wal_index();
  kept.give_back(std::move(k->conn), file);
  if (!view) return std::nullopt;
  return view->header();
}

// The file `db` names now, as the kept connections are proved by it.
std::optional<store_conn::FileStamp> file_of(const std::filesystem::path& db) {
  return store_conn::stamp_file(db, store_conn::Proof::SameFile);
}

}  // namespace

Result<std::shared_ptr<const state::Registry>, state::StateError> load_registry_cached(
    const std::filesystem::path& registry) {
  auto& cache = context_internal::registry_cache();
  auto db = registry_read::database_path(registry);
  bool cacheable = db && registry.filename() == "registry.json";
  std::optional<store_conn::FileStamp> file = cacheable ? file_of(*db) : std::nullopt;
  std::optional<int64_t> rev = file ? current_revision(context_internal::load_conn(), *db, *file, store_conn::kBusyTimeout) : std::nullopt;
  // A revision that cannot be read is a full load.
  if (file) {
    if (auto hit = cache.lookup(CacheKey{registry, file->ino}, rev, WhenUnknown::Reload)) {
      note_warning(*hit);
      return hit->doc;
    }
  }
  // A full load: the store's own read (which also imports a legacy file), then
  // the revision it was read at, so a write in between only costs a reload.
  auto v = registry_store::read_versioned(registry);
  if (!v) return Err(v.error());
  auto decoded = state::decode_registry_value(registry, std::move(v->document));
  if (!decoded) return Err(decoded.error());
  if (auto short_read = rows_lost_in_decoding(registry, *decoded)) return Err(std::move(*short_read));
  auto doc = std::make_shared<const state::Registry>(std::move(decoded->registry));
  Cached entry{{}, doc, v->reset_warning ? std::make_shared<const std::string>(*v->reset_warning) : nullptr};
  note_warning(entry);
  db = registry_read::database_path(registry);
  std::optional<uint64_t> ino = db ? file_id::inode(*db) : std::nullopt;
  if (ino) {
    entry.db = *db;
    cache.store(CacheKey{registry, *ino}, v->revision, std::move(entry));
  }
  return doc;
}

namespace {

// The last revision this thread read, with the file and wal-index header it
// was read under.
struct RevisionSeen {
  std::filesystem::path db;
  store_conn::FileStamp file;
  store_conn::WalIndexView::Header header{};
  int64_t revision = 0;
  bool set = false;
};

// The store file a registry path names, remembered while it sits in the
// layout's new place: a path that names that place while it exists names it
// for as long as it goes on existing, so only the look at the file is repeated.
struct StoreNamed {
  std::filesystem::path registry;
  std::filesystem::path db;
};

// True when `db` is the new place of the registry's store under its state root.
bool in_new_place(const std::filesystem::path& registry, const std::filesystem::path& db) {
  auto root = registry_store::state_root_of(registry);
  if (!root) return false;
  for (const auto& row : state_layout::rows())
    if (row.legacy_name == "graph.json") return (*root / row.new_rel).replace_extension("db") == db;
  return false;
}

}  // namespace

std::optional<int64_t> registry_revision(const std::filesystem::path& registry) {
  if (registry.filename() != "registry.json") return std::nullopt;
  // Made on first use: a thread-local object sits in every thread's stack,
  // and most threads (a terminal's reader among them) never use this one.
  thread_local std::unique_ptr<StoreNamed> named_made;
  if (!named_made) named_made = std::make_unique<StoreNamed>();
  StoreNamed& named = *named_made;
  std::optional<std::filesystem::path> db;
  std::optional<store_conn::FileStamp> file;
  if (!named.db.empty() && named.registry.native() == registry.native()) {
    file = file_of(named.db);
    if (file) db = named.db;
  }
  if (!db) {
    named = {};
    db = registry_read::database_path(registry);
    if (!db) return std::nullopt;
    file = file_of(*db);
    if (!file) return std::nullopt;
    if (in_new_place(registry, *db)) named = {registry, *db};
  }
  store_conn::KeptConns& kept = context_internal::load_conn();
  thread_local std::unique_ptr<RevisionSeen> seen_made;
  if (!seen_made) seen_made = std::make_unique<RevisionSeen>();
  RevisionSeen& seen = *seen_made;
  // Every commit writes a new wal-index header, so an unchanged one says the
  // revision is the one read under it, with no read transaction. The header is
  // read before the revision: a commit landing in between moves it past the
  // header kept, and the next call reads again.
  auto header = wal_header(kept, *db, *file);
  if (header && seen.set && seen.header == *header && seen.file == *file && seen.db == *db) return seen.revision;
  auto rev = current_revision(kept, *db, *file, store_conn::kBusyTimeout);
  seen.set = rev && header;
  if (seen.set) {
    seen.db = *db;
    seen.file = *file;
    seen.header = *header;
    seen.revision = *rev;
  }
  return rev;
}

std::shared_ptr<const state::Registry> peek_registry_cached(const std::filesystem::path& registry) {
  auto& cache = context_internal::registry_cache();
  context_internal::QuickConfirm& qc = context_internal::quick_confirm();
  store_conn::KeptConns& quick = context_internal::quick_conn();
  const uint64_t generation = cache.generation();
  if (qc.doc && qc.generation == generation && qc.registry.native() == registry.native()) {
    auto file = file_of(qc.db);
    auto header = file ? wal_header(quick, qc.db, *file) : std::nullopt;
    if (header && qc.wal_header == *header) {
      if (qc.reset_warning) registry_store::note_reset(*qc.reset_warning);
      return qc.doc;
    }
    auto version = file ? data_version(quick, qc.db, *file) : std::nullopt;
    if (version && qc.data_version == *version) {
      if (qc.reset_warning) registry_store::note_reset(*qc.reset_warning);
      return qc.doc;
    }
  }
  auto held = cache.held();
  if (!held || held->key.registry != registry) return nullptr;
  std::filesystem::path db = held->value.db;
  if (registry.filename() != "registry.json") return nullptr;
  auto file = file_of(db);
  if (!file) return nullptr;
  // Read before the revision: a commit landing after this read moves the version
  // past it, so the confirmation below never covers a later commit.
  auto version = data_version(quick, db, *file);
  auto header = version ? wal_header(quick, db, *file) : std::nullopt;
  if (qc.doc && version && qc.data_version == *version && qc.registry.native() == registry.native() &&
      held->value.doc == qc.doc) {
    note_warning(held->value);
    qc.wal_header = header;
    qc.generation = generation;
    qc.db = db;
    qc.reset_warning = held->value.reset_warning;
    return qc.doc;
  }
  qc.doc.reset();
  auto rev = current_revision(quick, db, *file, std::chrono::milliseconds(0));
  // The quick look never loads: a revision it cannot read answers nothing.
  auto hit = cache.lookup(CacheKey{registry, file->ino}, rev, WhenUnknown::Reload);
  if (!hit) return nullptr;
  note_warning(*hit);
  // Without a version read before the revision (the connection was opened just
  // now) nothing is confirmed: a version read after it could already cover a
  // later commit. The next look takes its reading first.
  if (version) {
    qc.registry = registry;
    qc.doc = hit->doc;
    qc.data_version = *version;
    qc.wal_header = header;
    qc.generation = generation;
    qc.db = db;
    qc.reset_warning = hit->reset_warning;
  }
  return hit->doc;
}

protocol::ErrorCode state_error_code(const state::StateError& e) {
  using K = state::StateError::Kind;
  switch (e.kind) {
    case K::UnsupportedSchema:
    case K::WriterTooOld:
    case K::SourceAheadBump:
      return protocol::ErrorCode::schema_mismatch;
    case K::Cancelled:
      return protocol::ErrorCode::shutting_down;
    case K::Busy:
      return protocol::ErrorCode::busy;
    default:
      break;
  }
  return protocol::ErrorCode::internal;
}

protocol::Response registry_read_failed(uint64_t id, const state::StateError& e) {
  return protocol::Response::err(id, state_error_code(e), "registry read failed: " + e.message());
}

bool entry_holds_session(const state::RegistryEntry& row, std::string_view session) {
  for (const auto* f : {&row.codex_session_id, &row.gemini_session_id, &row.session_id, &row.claude_session_uuid})
    if (*f && **f == session) return true;
  return false;
}

Result<void, state::StateError> update_registry_offloaded(const std::filesystem::path& registry,
                                                          const std::function<void(state::Registry&)>& mutation) {
  try {
    return state::update_registry_void(registry, mutation);
  } catch (const std::exception& e) {
    return Err(state::StateError::invariant(std::string("update_registry task panicked: ") + e.what()));
  }
}

Result<void, state::StateError> update_registry_row_offloaded(const std::filesystem::path& registry,
                                                              const state::RowPick& pick,
                                                              const std::function<void(state::RowEdit&)>& mutation) {
  try {
    return state::update_registry_row_void(registry, pick, mutation);
  } catch (const std::exception& e) {
    return Err(state::StateError::invariant(std::string("update_registry task panicked: ") + e.what()));
  }
}

Result<state::Registry, state::StateError> load_registry_offloaded(const std::filesystem::path& registry) {
  try {
    return load_registry_asserted(registry);
  } catch (const std::exception& e) {
    return Err(state::StateError::invariant(std::string("load_registry task panicked: ") + e.what()));
  }
}

std::string effective_harness(const state::RegistryEntry& row) {
  if (row.harness && !row.harness->empty()) return *row.harness;
  return row.legacy_provider;
}

bool row_identity_matches(const state::RegistryEntry& row, const RowIdentity& id) {
  if (id.harness && *id.harness != effective_harness(row)) return false;
  if (id.name && *id.name != row.name) return false;
  if (id.short_id != row.short_id) return false;
  if (id.harness_session_id && (!row.harness_session_id || *row.harness_session_id != *id.harness_session_id))
    return false;
  return id.created_at == row.created_at;
}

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
  return base + "-" + time_text::compact_seconds(std::max(time_text::now(), time_text::Clock::time_point{}));
}

}  // namespace jiv::daemon
