#include "registry/state/registry_read.h"

#include <memory>
#include <variant>

#include "base/json_text/json_text.h"
#include "base/revision_cache/revision_cache.h"
#include "home/paths/paths.h"
#include "home/state_layout/state_layout.h"
#include "journal/event_store/role_migration.h"
#include "os/safe_read/safe_read.h"
#include "registry/row/row_verdict.h"
#include "registry/state/decode.h"
#include "registry/state/internal/process_state.h"
#include "registry/state/registry_store.h"
#include "registry/state/store_reset.h"
#include "store/store_conn/store_conn.h"

namespace jiv::registry_read {

namespace fs = std::filesystem;
using json_text::Json;

std::optional<fs::path> database_path(const fs::path& registry) {
  auto root = registry_store::state_root_of(registry);
  if (!root) return std::nullopt;
  fs::path anchor = state_layout::place(*root, "graph.json");
  return anchor.replace_extension("db");
}

std::optional<state_layout::Placement> database_placement(const fs::path& registry) {
  auto root = registry_store::state_root_of(registry);
  if (!root) return std::nullopt;
  // An anchor is placed by its database file, so what placement finds is that
  // file, and the database is each answer with the extension "db".
  auto placement = state_layout::placement(*root, "graph.json");
  for (auto& look : placement.looks) look.place.replace_extension("db");
  placement.otherwise.replace_extension("db");
  return placement;
}

PlacedDatabase placed_database(const state_layout::Placement& placement) {
  std::optional<state_layout::Found> found;
  PlacedDatabase out{state_layout::place(placement, found), std::nullopt};
  if (found) out.dev_ino = std::make_pair(found->dev, found->ino);
  return out;
}

namespace {

// Whether the store `c` is open on holds the registry; a store that cannot
// answer counts as holding it, so its error is what the reader reports.
bool store_owns(store_conn::Conn& c) {
  auto has_table =
      c.query_int("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name='registry_meta')");
  if (!has_table) return true;
  if (has_table->value_or(0) == 0) return false;
  auto imported = c.query_int("SELECT EXISTS(SELECT 1 FROM registry_meta WHERE key='imported')");
  if (!imported) return true;
  return imported->value_or(0) != 0;
}

// The file checks of `table_owns`: the store's path when the answer turns on
// what the store holds, else the answer itself.
std::variant<bool, fs::path> owns_by_path(const fs::path& registry) {
  std::error_code ec;
  if (fs::is_directory(registry, ec)) return true;
  if (registry.filename() != "registry.json") return false;
  auto db = database_path(registry);
  if (!db) return false;
  if (!fs::exists(*db, ec)) return false;
  return std::move(*db);
}

}  // namespace

bool table_owns(const fs::path& registry) {
  auto by_path = owns_by_path(registry);
  if (const bool* answer = std::get_if<bool>(&by_path)) return *answer;
  auto c = store_conn::open_read(std::get<fs::path>(by_path));
  if (!c) return true;
  return store_owns(*c);
}

Result<std::string, IoError> registry_text(const fs::path& registry) {
  // A thread that read the store before keeps its connection: the question of
  // who holds the registry is asked there, not on a connection opened (and its
  // schema read) for that question alone.
  std::optional<store_conn::KeptConn> kept;
  bool owned = false;
  auto by_path = owns_by_path(registry);
  if (const bool* answer = std::get_if<bool>(&by_path)) {
    owned = *answer;
  } else if ((kept = state::internal::kept_conn().take(std::get<fs::path>(by_path)))) {
    owned = store_owns(kept->conn);
    if (!owned) {
      registry_store::ConnLease back(std::move(kept->conn));
      kept.reset();
    }
  } else {
    owned = table_owns(registry);
  }
  if (!owned) {
    auto text = safe_read::read_regular(registry, safe_read::kStateDocCap);
    if (!text)
      return Err(IoError{text.error().message(), false, text.error().kind == safe_read::ReadError::Kind::missing});
    return std::move(*text);
  }
  auto bad = [](std::string m) { return IoError{std::move(m), true}; };
  auto db = database_path(registry);
  if (!db) return Err(bad("registry has no parent"));
  // A process that reads the registry's text mostly writes the registry next
  // (a spawn reads the live rows, then records its own): the read goes through
  // the write connection this thread keeps, or opens the one it leaves kept for
  // those writes, so the store's schema is read once. Its reads share one
  // snapshot. A store this process cannot open for writing is read as before.
  std::optional<registry_store::ConnLease> lent;
  if (!kept) kept = state::internal::kept_conn().take(*db);
  if (kept)
    lent.emplace(std::move(kept->conn));
  else if (auto w = store_conn::open_write(*db))
    lent.emplace(std::move(*w));
  if (lent && !lent->conn.exec("BEGIN DEFERRED")) lent.reset();
  std::optional<store_conn::Conn> read_only;
  if (!lent) {
    auto ro = store_conn::open_read(*db);
    if (!ro) return Err(bad(ro.error().message()));
    read_only.emplace(std::move(*ro));
  }
  store_conn::Conn* c = lent ? &lent->conn : &*read_only;
  if (auto mark = registry_store::reset_mark(*c)) registry_store::announce_reset(*db, *mark);
  auto meta = c->query_text("SELECT value FROM registry_meta WHERE key='document'");
  if (!meta) return Err(bad(meta.error().message()));
  if (!*meta) return Err(bad("Query returned no rows"));
  std::string err;
  auto doc = json_text::parse(**meta, &err);
  if (!doc) return Err(bad(err));
  auto st = c->prepare("SELECT payload FROM registry ORDER BY ordinal");
  if (!st) return Err(bad(st.error().message()));
  std::vector<Json> rows;
  for (;;) {
    auto more = st->step();
    if (!more) return Err(bad(more.error().message()));
    if (!*more) break;
    auto row = json_text::parse(st->col_text(0), &err);
    if (!row) return Err(bad(err));
    rows.push_back(std::move(*row));
  }
  if (!doc->is_object()) return Err(bad("registry metadata is not an object"));
  role_migration::upgrade_registry_rows(rows);
  Json arr = Json::array();
  for (auto& r : rows) arr.push_back(std::move(r));
  (*doc)["agents"] = std::move(arr);
  return json_text::compact_dumps(*doc, false);
}

namespace {

using revision_cache::WhenUnknown;

using state::internal::LiveSessions;

// The stored revision, read without any side effect on disk; nothing when the
// store cannot be read (then the held copy is kept and doubt answers live).
std::optional<int64_t> stored_revision(const fs::path& registry) {
  // One value returned on every path: GCC, inlining the early returns of an
  // empty optional into the caller, took its payload for read uninitialized.
  std::optional<int64_t> revision;
  auto db = database_path(registry);
  std::error_code ec;
  if (!db || !fs::exists(*db, ec)) return revision;
  if (auto c = store_conn::open_read(*db))
    if (auto r = c->query_int("SELECT CAST(value AS INTEGER) FROM registry_meta WHERE key='revision'"); r && *r)
      revision = **r;
  return revision;
}

std::shared_ptr<const state::Registry> load(LiveSessions& cache) {
  cache.held.clear();
  if (!cache.registry) return nullptr;
  auto v = registry_store::read_versioned(*cache.registry);
  if (!v) return nullptr;
  auto decoded = state::decode_registry_value(*cache.registry, std::move(v->document));
  if (!decoded) return nullptr;
  auto doc = std::make_shared<const state::Registry>(std::move(decoded->registry));
  cache.held.store(*cache.registry, v->revision, doc);
  return doc;
}

}  // namespace

bool session_is_live(std::string_view prefix) {
  LiveSessions& cache = state::internal::live_sessions();
  std::shared_ptr<const state::Registry> doc;
  if (!cache.loaded) {
    cache.loaded = true;
    if (auto home = paths::AgentsHome::from_env_opt()) cache.registry = home->registry_json();
    doc = load(cache);
  } else if (cache.registry) {
    // A store that cannot tell its revision keeps the held copy.
    auto held = cache.held.lookup(*cache.registry, stored_revision(*cache.registry), WhenUnknown::KeepHeld);
    doc = held ? *held : load(cache);
  }
  if (!doc) return true;  // no registry to judge by
  std::string_view q = prefix;
  while (!q.empty() && std::isspace(static_cast<unsigned char>(q.front()))) q.remove_prefix(1);
  while (!q.empty() && std::isspace(static_cast<unsigned char>(q.back()))) q.remove_suffix(1);
  for (const auto& row : doc->agents) {
    if (!row.harness_session_id) continue;
    const std::string& sid = *row.harness_session_id;
    bool match = q.empty() ? sid.empty() : sid.compare(0, q.size(), q) == 0;
    if (!match) continue;
    auto v = row_verdict::jiv_verdict(row);
    return v.kind != row_verdict::Kind::Dead;
  }
  return false;
}

}  // namespace jiv::registry_read
