/*
 * Works out which store file a journal belongs to, brings that store to the current schema and
 * writes event rows into it. open_store probes the schema and falls back to ensure_schema when the
 * probe fails; that refuses a newer version, creates or migrates the events table in one
 * transaction, then runs the later upgrade steps. Inserts take the identity columns from the JSON
 * line and the retention class from the type, and skip a row whose id or hash is already stored.
 * The events_meta table holds the stamps that the probe looks for.
 */
#include "journal/event_store/schema.h"
#include "journal/event_store/internal/process_state.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "home/paths/paths.h"
#include "home/state_layout/state_layout.h"
#include "journal/event_store/coverage.h"
#include "journal/event_store/internal/cached_sql.h"
#include "journal/event_store/role_migration.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"

namespace jiv::event_store {

using store_conn::Conn;
using store_conn::SqlError;

namespace {

// Shared by a fresh `events` table and the migration's `events_v2`, so both routes end with the
// same columns. event_id and row_hash are each unique, which is what makes INSERT OR IGNORE drop a
// repeated row. SQLite assigns seq, as no insert here names it.
constexpr std::string_view kEventsColumns =
    "(seq INTEGER PRIMARY KEY, event_id TEXT UNIQUE NOT NULL, row_hash BLOB UNIQUE NOT NULL, ts_ms INTEGER NOT "
    "NULL, type TEXT NOT NULL, source TEXT NOT NULL, scope TEXT, retention_class TEXT NOT NULL DEFAULT 'durable', "
    "session_id TEXT, node_id TEXT, pr_number INTEGER, head_sha TEXT, repo TEXT, caused_by TEXT, reject_reason "
    "TEXT, line TEXT NOT NULL)";

// ensure_schema also runs this on stores that already have the tables, hence IF NOT EXISTS. The
// offset column is quoted because the word is an SQL keyword.
constexpr std::string_view kSideTables =
    "CREATE TABLE IF NOT EXISTS ingest_cursor (dev INTEGER NOT NULL, ino INTEGER NOT NULL, head_hash BLOB NOT NULL, "
    "\"offset\" INTEGER NOT NULL, path TEXT NOT NULL, updated_ms INTEGER NOT NULL, PRIMARY KEY (dev, ino));"
    "CREATE TABLE IF NOT EXISTS events_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);";

// The two partial indexes leave out rows with a NULL session_id or node_id, so events without that
// identity add no entry to them.
constexpr std::string_view kIndexes =
    "CREATE INDEX IF NOT EXISTS events_scope_type_ts ON events(scope, type, ts_ms);"
    "CREATE INDEX IF NOT EXISTS events_type_ts ON events(type, ts_ms);"
    "CREATE INDEX IF NOT EXISTS events_session_id ON events(session_id) WHERE session_id IS NOT NULL;"
    "CREATE INDEX IF NOT EXISTS events_node_id ON events(node_id) WHERE node_id IS NOT NULL;"
    "CREATE INDEX IF NOT EXISTS events_pr_head ON events(pr_number, head_sha);"
    "CREATE INDEX IF NOT EXISTS events_retention_ts ON events(retention_class, ts_ms);";

// The PR fire asks only for the attestations of one head or one branch: these
// cover just that type, so appends of every other type pay nothing for them.
// The branch is read through json_valid first, so no stored line can make an
// insert fail on the index.
std::string attestation_indexes() {
  return "CREATE INDEX IF NOT EXISTS events_attestation_head ON events(head_sha) WHERE type = 'review_attestation';"
         "CREATE INDEX IF NOT EXISTS events_attestation_branch ON events(" +
         std::string(kAttestationBranchSql) + ") WHERE type = 'review_attestation';";
}

// The pending key is the state key plus row_hash: one subject has a single state row but can have
// several pending rows.
constexpr std::string_view kObservationTables =
    "CREATE TABLE IF NOT EXISTS event_observation_state (obs_scope TEXT NOT NULL, obs_type TEXT NOT NULL, subject "
    "TEXT NOT NULL, fingerprint TEXT NOT NULL, window_started_ms INTEGER NOT NULL, window_finished_ms INTEGER NOT "
    "NULL, flushed_through_ms INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (obs_scope, obs_type, subject));"
    "CREATE TABLE IF NOT EXISTS event_observation_pending (obs_scope TEXT NOT NULL, obs_type TEXT NOT NULL, subject "
    "TEXT NOT NULL, row_hash BLOB NOT NULL, ts_ms INTEGER NOT NULL, line TEXT NOT NULL, PRIMARY KEY (obs_scope, "
    "obs_type, subject, row_hash));";

std::string store_text(const fs::path& p) { return p.string(); }

// Puts the store path and, when given, the failing step in front of SQLite's text, as in
// `/x/events.db: migration: <text>`. The busy flag is carried over so that a caller can still tell
// a locked store from other failures.
StoreError named(const fs::path& store, const SqlError& e, std::string_view what = {}) {
  std::string msg = store_text(store) + ": ";
  if (!what.empty()) {
    msg += what;
    msg += ": ";
  }
  msg += e.message();
  return StoreError{std::move(msg), e.busy()};
}

// The state root that the events, questions and decisions journals route to.
// Cached once per process with the variable values it came from; a later call
// with other values recomputes without replacing the cache.
fs::path route_root() {
  // JIV_AGENTS_HOME wins over HOME, and an empty variable counts as unset. The root is the parent
  // of the agents home: `/h/.jiv/agents` gives `/h/.jiv`. With neither variable the root is the
  // relative `.jiv`.
  auto compute = [](const std::optional<std::string>& agents_home, const std::optional<std::string>& home) {
    fs::path root;
    if (agents_home && !agents_home->empty()) {
      fs::path a(*agents_home);
      root = a.has_parent_path() ? a.parent_path() : a;
    } else {
      root = home && !home->empty() ? paths::state_root_in(*home) : fs::path(".jiv");
    }
    return paths::canonical_or_given(root);
  };
  internal::RouteRoot& cache = internal::route_root();
  auto agents_home = env::var("JIV_AGENTS_HOME");
  auto home = env::var("HOME");
  // Threads that arrive together wait here until one of them has filled the cache, so the
  // comparison below reads finished values.
  std::call_once(cache.once, [&] {
    cache.agents_home = agents_home;
    cache.home = home;
    cache.root = compute(agents_home, home);
  });
  if (cache.agents_home == agents_home && cache.home == home) return cache.root;
  return compute(agents_home, home);
}

std::string debug_quoted(const fs::path& p) { return json_text::quote(p.string(), /*ensure_ascii=*/false); }

}  // namespace

std::string hex(const std::uint8_t* bytes, std::size_t n) { return text::hex_lower(bytes, n); }

namespace {

// The journal resolved to its canonical form, and whether it was: a journal
// that is not there (as most are, once their stores hold their events) cannot
// be resolved, and one look at it says so where a resolution would first look
// at every directory above it.
std::pair<fs::path, bool> canonical_journal(const fs::path& journal) {
  struct stat st {};
  if (journal.empty() || ::stat(journal.c_str(), &st) != 0) return {journal, false};
  std::error_code ec;
  // The file can vanish between the stat and this call. The path is then kept as given, and the
  // false flag tells try_store_path to resolve the directory itself.
  fs::path c = fs::canonical(journal, ec);
  if (ec) return {journal, false};
  return {std::move(c), true};
}

// live_journal, and whether its directory is already canonical.
std::pair<fs::path, bool> live_journal_of(const fs::path& journal) {
  auto [p, canonical] = canonical_journal(journal);
  std::string name = p.filename().string();
  auto dot = name.rfind('.');
  // A last suffix made only of digits is dropped, so `events.jsonl.3` and `events.jsonl` lead to
  // the same store. `events.jsonl` stays as it is because `jsonl` is not digits, and the length
  // check leaves a name ending in a dot alone. One suffix at most is removed.
  if (dot != std::string::npos && dot + 1 < name.size()) {
    bool digits = true;
    for (std::size_t i = dot + 1; i < name.size(); ++i) digits = digits && name[i] >= '0' && name[i] <= '9';
    if (digits) p.replace_filename(name.substr(0, dot));
  }
  return {std::move(p), canonical};
}

}  // namespace

fs::path live_journal(const fs::path& journal) { return live_journal_of(journal).first; }

// Maps `/x/foo.jsonl.2` to `/x/foo.db`, beside the journal. The three routed names go through
// state_layout instead, but only when the journal sits directly in the route root; an
// `events.jsonl` in another directory gets its own `events.db` there.
Result<fs::path, StoreError> try_store_path(const fs::path& journal) {
  auto [live, canonical] = live_journal_of(journal);
  std::string name = live.filename().string();
  if (name.empty() || name == "." || name == "..") {
    return Err(StoreError{"empty or name-less journal path " + debug_quoted(journal) +
                          ": refusing to derive a cwd-relative store"});
  }
  std::string stem = name;
  constexpr std::string_view kExt = ".jsonl";
  // The size test comes first because the subtraction is unsigned and would wrap for a name
  // shorter than the extension.
  if (stem.size() >= kExt.size() && stem.compare(stem.size() - kExt.size(), kExt.size(), kExt) == 0) {
    stem.erase(stem.size() - kExt.size());
  }
  if (stem == "events" || stem == "questions" || stem == "decisions") {
    fs::path root = route_root();
    // route_root gives a resolved path, so the journal's directory has to be resolved too, or a
    // path through a symlink would not compare equal. A journal that was itself resolved already
    // has a canonical parent, which saves the second resolution.
    fs::path dir = canonical ? live.parent_path() : paths::canonical_or_given(live.parent_path());
    if (dir == root) return state_layout::place(root, stem + ".db");
  }
  return live.parent_path() / (stem + ".db");
}

// A read that fails counts as not current, which sends open_store down the slow path where the
// failure is reported. This probe changes nothing in the store.
bool is_current_store(Conn& c) {
  // Tables and columns are looked up in the schema the connection has already
  // loaded, without compiling any SQL; only the version and the epoch row need
  // a read (the version on its own: the pragma's table form costs more than a
  // second statement).
  auto has = [&](const char* table, const char* column) {
    // With a null column, SQLite answers only whether the table exists; the two observation tables
    // are checked that way.
    return sqlite3_table_column_metadata(c.raw(), "main", table, column, nullptr, nullptr, nullptr, nullptr, nullptr) ==
           SQLITE_OK;
  };
  if (!has("events", "event_id") || !has("events", "caused_by") || !has("event_observation_state", nullptr) ||
      !has("event_observation_pending", nullptr))
    return false;
  // Both reads are kept on the connection: a store a program keeps open is
  // probed again at each of its appends.
  auto version = cached_sql::query_int(c, "PRAGMA user_version");
  // The test is for equality, so a store from a newer build fails it as well and reaches the
  // refusal in ensure_schema.
  if (!version || version->value_or(0) != kSchemaVersion) return false;
  // The epoch row and the role vocabulary marker in one read.
  auto stamped = cached_sql::query_int(
      c,
      "SELECT EXISTS(SELECT 1 FROM events_meta WHERE key = 'coverage_complete_since_ms') AND EXISTS(SELECT 1 FROM "
      "events_meta WHERE key = 'role_vocabulary_v1') AND EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'index' AND "
      "name = 'events_attestation_branch')");
  // The epoch row and the branch index come from the last two steps of ensure_schema, so a run
  // that broke off before them does not pass as current.
  return stamped && stamped->value_or(0) != 0;
}

Result<Conn, StoreError> open_store(const fs::path& store) {
  // open_write runs the live store fence first, with the same refusal text.
  auto c = store_conn::open_write(store);
  if (!c) return Err(StoreError{c.error().message(), false});
  // Nearly every open finds a current store: the probe settles it, and the
  // step by step path below (which also reports every failure) is skipped.
  if (is_current_store(*c)) return std::move(*c);
  JIV_TRY(ensure_schema(*c, store));
  // ensure_schema leaves these tables out, yet the probe asks for them. Without this step the slow
  // path would be taken at each open.
  if (auto r = c->exec(kObservationTables); !r) return Err(named(store, r.error(), "observation tables"));
  return std::move(*c);
}

// Hands the version back so that ensure_schema need not read it twice. SQLite reports 0 for a
// store that was never stamped, and that passes, as does the current version.
Result<std::int64_t, StoreError> refuse_newer_schema(Conn& c, const fs::path& store) {
  // Every read of a store asks first; a program that keeps the store open compiles it once.
  auto v = cached_sql::query_int(c, "PRAGMA user_version");
  if (!v) return Err(named(store, v.error(), "schema version unreadable"));
  std::int64_t version = v->value_or(0);
  if (version > kSchemaVersion) {
    return Err(StoreError{"events store schema v" + std::to_string(version) +
                              " is newer than this build understands (v2); upgrade jiv before touching " +
                              store_text(store),
                          false});
  }
  return version;
}

bool events_table_has_event_id(Conn& c) {
  auto st = c.prepare("PRAGMA table_info(events)");
  if (!st) return false;
  int name_col = -1;
  for (int i = 0; i < st->columns(); ++i)
    if (st->col_name(i) == "name") name_col = i;
  if (name_col < 0) return false;
  while (true) {
    auto r = st->step();
    if (!r || !*r) return false;
    if (st->col_text(name_col) == "event_id") return true;
  }
}

// The indexes cover v2 columns such as pr_number and retention_class, so `events` must already
// have its v2 shape when this runs.
Result<void, SqlError> create_v2_indexes(Conn& c) { return c.exec(kIndexes); }

Result<void, StoreError> ensure_schema(Conn& c, const fs::path& store) {
  JIV_ASSIGN_OR_RETURN(auto version, refuse_newer_schema(c, store));
  // The stamp is not trusted by itself: a table without event_id goes through the migration block
  // whatever version the store claims.
  bool current = version >= kSchemaVersion && events_table_has_event_id(c);
  if (!current) {
    auto count = c.query_int("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'events'");
    bool existed = count && count->value_or(0) > 0;
    // BEGIN IMMEDIATE takes the write lock at once, so two processes opening the same old store
    // cannot both be inside the migration.
    auto tx = store_conn::Txn::begin_immediate(c);
    if (!tx) return Err(named(store, tx.error(), "migration"));
    // Used for failures before the commit, so a half-built schema is rolled back together with its
    // version stamp.
    auto fail = [&](StoreError e) -> Result<void, StoreError> {
      tx->rollback();
      return Err(std::move(e));
    };
    if (auto r = c.exec(kSideTables); !r) return fail(named(store, r.error(), "migration"));
    // The table is looked at again now that the lock is held. Another process may have finished
    // the migration since the first check; copying the rows again would then be wrong, and the
    // indexes and the stamp are enough.
    if (existed && events_table_has_event_id(c)) {
      if (auto r = create_v2_indexes(c); !r) {
        return fail(StoreError{"migration indexes: " + r.error().message(), r.error().busy()});
      }
      if (auto r = stamp_v2(c); !r) return fail(r.error());
    } else if (existed) {
      // No stamp follows here because migrate_v1_to_v2 writes its own as its last step.
      if (auto r = migrate_v1_to_v2(c, store); !r) return fail(r.error());
    } else {
      // IF NOT EXISTS matters although `existed` was false: that count was taken before the lock,
      // and another process may have created the table in between.
      std::string create = "CREATE TABLE IF NOT EXISTS events " + std::string(kEventsColumns);
      if (auto r = c.exec(create); !r) return fail(named(store, r.error(), "migration"));
      if (auto r = create_v2_indexes(c); !r) {
        return fail(StoreError{"migration indexes: " + r.error().message(), r.error().busy()});
      }
      if (auto r = stamp_v2(c); !r) return fail(r.error());
    }
    if (auto r = tx->commit(); !r) return Err(named(store, r.error(), "migration"));
  }
  // Runs for stores already at the current version too, since a table can have event_id and still
  // lack caused_by.
  if (auto r = migrate_caused_by(c); !r) return Err(StoreError{r.error().message(), r.error().busy()});
  JIV_TRY(role_migration::upgrade_event_store(c));
  if (auto r = c.exec(attestation_indexes()); !r) return Err(named(store, r.error(), "attestation indexes"));
  return stamp_coverage_epoch(c, store);
}

// Copies the v1 rows into a new table and puts it in the old one's place. It opens no transaction,
// so the caller must hold one: a stop between the drop and the rename would otherwise leave the
// store with no events table.
Result<void, StoreError> migrate_v1_to_v2(Conn& c, const fs::path& store) {
  auto mig = [&](const SqlError& e) { return named(store, e, "migration"); };
  if (auto r = c.exec("CREATE TABLE events_v2 " + std::string(kEventsColumns) + ";"); !r) return Err(mig(r.error()));
  {
    // Insert order sets seq, so sorting by time and then hash makes seq follow time and gives the
    // same numbering for the same rows. The enclosing block ends both statements before the DROP
    // TABLE, which SQLite refuses while a read of the table is open.
    auto st = c.prepare(
        "SELECT row_hash, ts_ms, type, source, scope, reject_reason, line FROM events ORDER BY ts_ms, row_hash");
    if (!st) return Err(mig(st.error()));
    std::optional<store_conn::Stmt> insert;  // prepared with the first row, reused for the rest
    while (true) {
      auto r = st->step();
      if (!r) return Err(mig(r.error()));
      if (!*r) break;
      // type, source and line must be there; a NULL fails the whole migration.
      for (int col : {0, 2, 3, 6}) {
        if (st->is_null(col)) {
          return Err(mig(SqlError{SQLITE_MISMATCH, "invalid column type Null at index: " + std::to_string(col) +
                                                       ", name: " + st->col_name(col)}));
        }
      }
      RowInput row;
      row.row_hash = st->col_blob(0);
      // The id comes from the row hash, so hash bytes 0a ff would give `legacy:0aff`. Equal hashes
      // give equal ids, which keeps the ids the same if a rolled-back migration is run again.
      row.event_id = "legacy:" + hex(row.row_hash.data(), row.row_hash.size());
      row.ts_ms = st->col_int(1);
      row.type = st->col_text(2);
      row.source = st->col_text(3);
      if (!st->is_null(4)) row.scope = st->col_text(4);
      if (!st->is_null(5)) row.reject_reason = st->col_text(5);
      row.line = st->col_text(6);
      if (!insert) {
        auto st = prepare_v2_insert(c, RowTable::events_v2);
        if (!st) return Err(mig(st.error()));
        insert = std::move(*st);
      }
      // Identity and retention class are not in the SELECT; the insert works them out from the
      // line and the type.
      if (auto ins = insert_v2_row(*insert, c, row); !ins) return Err(mig(ins.error()));
    }
  }
  if (auto r = c.exec("DROP TABLE events"); !r) return Err(mig(r.error()));
  if (auto r = c.exec("ALTER TABLE events_v2 RENAME TO events"); !r) return Err(mig(r.error()));
  // This has to follow the drop and the rename. Index names are unique across the database, so
  // while the old table still held an index of the same name, IF NOT EXISTS would skip the new one
  // without an error.
  if (auto r = create_v2_indexes(c); !r) {
    return Err(StoreError{"migration indexes: " + r.error().message(), r.error().busy()});
  }
  JIV_TRY(stamp_v2(c));
  return {};
}

Result<void, SqlError> migrate_caused_by(Conn& c) {
  JIV_ASSIGN_OR_RETURN(auto n,
                       c.query_int("SELECT COUNT(*) FROM pragma_table_info('events') WHERE name = 'caused_by'"));
  if (n.value_or(0) > 0) return {};
  // Rows already in the table get NULL here; their lines are not read again to fill the column.
  auto r = c.exec("ALTER TABLE events ADD COLUMN caused_by TEXT");
  // Another process may have added it between the count and the change.
  if (!r && r.error().message().find("duplicate column name") != std::string::npos) return {};
  return r;
}

// The last write wins, unlike the coverage epoch, which keeps its first value. The number is
// stored as decimal text because the value column is TEXT, and meta_ms parses it back.
Result<void, SqlError> stamp_meta(Conn& c, std::string_view key, std::int64_t value) {
  return c.run("INSERT INTO events_meta (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = ?2", key,
               std::to_string(value));
}

std::optional<std::int64_t> parse_i64(std::string_view s) {
  return text::parse_decimal<std::int64_t>(s, {.plus = true, .minus = true});
}

// A missing key, a failed read and text that is not a number all give 0, so a caller cannot tell
// them from a stored 0.
std::int64_t meta_ms(Conn& c, std::string_view key) {
  // Each import asks for several stamps, on one connection.
  auto v = cached_sql::query_text(c, "SELECT value FROM events_meta WHERE key = ?1", key);
  if (!v || !*v) return 0;
  return parse_i64(**v).value_or(0);
}

// Records the time once and leaves an existing value alone, so opening the store again does not
// move the epoch. Reading first also spares the usual call a write. A failed read falls through to
// the insert, which reports its own error.
Result<void, StoreError> stamp_coverage_epoch(Conn& c, const fs::path& store) {
  auto have = c.query_text("SELECT value FROM events_meta WHERE key = ?1", "coverage_complete_since_ms");
  if (have && *have) return {};
  auto since = time_text::now().time_since_epoch();
  if (since.count() < 0) {
    return Err(StoreError{store_text(store) + ": system clock is before the Unix epoch", false});
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // Two processes can both find the row missing; OR IGNORE keeps the value of whichever inserts
  // first.
  auto r = c.run("INSERT OR IGNORE INTO events_meta (key, value) VALUES (?1, ?2)", "coverage_complete_since_ms",
                 std::to_string(ms));
  if (!r) return Err(named(store, r.error(), "coverage epoch"));
  return {};
}

Result<bool, SqlError> has_recovery_history(Conn& c) {
  // Asked by every query of the store, so kept on its connection.
  JIV_ASSIGN_OR_RETURN(auto v, cached_sql::query_int(c, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' "
                                                        "AND name='recovery_history')"));
  return v.value_or(0) != 0;
}

// Hashes the first line without its newline. A file with no newline is hashed as far as it was
// read, up to the larger limit, so its hash changes while that first line is still growing. An
// empty file gives the hash of no bytes.
std::optional<std::array<std::uint8_t, 32>> read_head_hash(const fs::path& file) {
  // A journal's first line is short: a page of the file nearly always holds it,
  // and the whole limit is read only for a longer one.
  constexpr std::size_t kFirstLook = 4096, kLimit = 262144;
  auto read = safe_read::read_regular_prefix(file, kFirstLook);
  // A full 4096 bytes without a newline means the line may go on, so the larger read follows. A
  // shorter result is already the whole file.
  if (read && read->size() == kFirstLook && read->find('\n') == std::string::npos)
    read = safe_read::read_regular_prefix(file, kLimit);
  if (!read) return std::nullopt;
  std::string buf = std::move(*read);
  auto nl = buf.find('\n');
  if (nl != std::string::npos) buf.resize(nl);
  return sha256(buf);
}

namespace {

// A value of another type and an empty string both count as absent, so neither ends up in an
// identity column.
std::optional<std::string> nonempty_str(const json_text::Json& data, const char* key) {
  auto it = data.find(key);
  if (it == data.end() || !it->is_string()) return std::nullopt;
  const auto& s = it->get_ref<const std::string&>();
  if (s.empty()) return std::nullopt;
  return s;
}

std::optional<std::int64_t> pr_value(const json_text::Json& data, const char* key) {
  auto it = data.find(key);
  if (it == data.end()) return std::nullopt;
  // The JSON library's is_number_integer is true for unsigned numbers as well, so they are kept
  // out here and get the range check below.
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    // SQLite integers are signed 64-bit. A value such as 9223372036854775808 is dropped, where a
    // plain cast would turn it negative.
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
    return std::nullopt;
  }
  // A number written as a string is accepted, so "42" gives 42. Fractions, booleans and other
  // kinds fall through to no value.
  if (it->is_string()) return parse_i64(it->get_ref<const std::string&>());
  return std::nullopt;
}

}  // namespace

// A line that does not parse gives an empty identity, not an error, so insert_v2_row still stores
// the row with its line as it came.
EventIdentity extract_identity(std::string_view line) {
  auto v = json_text::parse(line);
  if (!v) return EventIdentity{};
  return identity_of(*v);
}

// Fields are read from the `data` object, not from the envelope's top level. If either is not an
// object, the identity stays empty.
EventIdentity identity_of(const json_text::Json& envelope) {
  EventIdentity id;
  if (!envelope.is_object()) return id;
  auto d = envelope.find("data");
  if (d == envelope.end() || !d->is_object()) return id;
  const auto& data = *d;
  id.session_id = nonempty_str(data, "session_id");
  id.node_id = nonempty_str(data, "node_id");
  // The fallback also applies when node_id is there but unusable: {"node_id": "", "node": "n1"}
  // gives n1. pr_number and pr work the same way.
  if (!id.node_id) id.node_id = nonempty_str(data, "node");
  id.head_sha = nonempty_str(data, "head_sha");
  id.repo = nonempty_str(data, "repo");
  id.caused_by = nonempty_str(data, "caused_by");
  id.pr_number = pr_value(data, "pr_number");
  if (!id.pr_number) id.pr_number = pr_value(data, "pr");
  return id;
}

namespace {

constexpr std::string_view kEphemeral[] = {"human_touch",
                                           "claim_rebound",
                                           "claim_acquired",
                                           "claim_released",
                                           "claim_refreshed",
                                           "claim_stale_reclaimed",
                                           "claim_force_overridden",
                                           "claim_clock_skew_rejected",
                                           "claim_idempotent_reacquired",
                                           "single_flight_gate",
                                           "graph_tx_conflict",
                                           "mux_pane_counters",
                                           "orphan_reap_sweep"};
constexpr std::string_view kTelemetry[] = {"guard_decision",        "control_plane_tick",
                                           "inside_leg_report",     "codex_thread_inside_leg",
                                           "store_socket_unlinked", "store_seat_lock_unlinked"};
constexpr std::string_view kGate[] = {"review_coverage", "review_attestation"};

template <std::size_t N>
bool in(const std::string_view (&list)[N], std::string_view t) {
  for (auto e : list)
    if (e == t) return true;
  return false;
}

}  // namespace

bool is_ephemeral_event(std::string_view type) { return in(kEphemeral, type); }
bool is_telemetry_event(std::string_view type) { return in(kTelemetry, type); }

// The lists are tried in this order, so a name in two of them takes the first match, and a type in
// none of them is durable. The class is stored with the row at insert, so a change to a list does
// not reclassify rows already written.
std::string_view retention_class(std::string_view type) {
  if (is_ephemeral_event(type)) return "ephemeral";
  if (is_telemetry_event(type)) return "telemetry";
  if (in(kGate, type)) return "gate";
  return "durable";
}

namespace {
// The column order must stay in step with the events_v2 text below and with the positions in
// bind_v2_row; a new column has to be added in all three places.
constexpr std::string_view kInsertEvents =
    "INSERT OR IGNORE INTO events (event_id, row_hash, ts_ms, type, source, scope, retention_class, "
    "session_id, node_id, pr_number, head_sha, repo, caused_by, reject_reason, line) VALUES (?1, "
    "?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)";
}  // namespace

// There are two full texts because SQL cannot take a table name as a bound parameter.
Result<store_conn::Stmt, SqlError> prepare_v2_insert(Conn& c, RowTable table) {
  return c.prepare(table == RowTable::events
                       ? kInsertEvents
                       : "INSERT OR IGNORE INTO events_v2 (event_id, row_hash, ts_ms, type, source, scope, "
                         "retention_class, session_id, node_id, pr_number, head_sha, repo, caused_by, reject_reason, "
                         "line) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)");
}

Result<store_conn::Stmt*, SqlError> cached_events_insert(Conn& c) { return c.cached(kInsertEvents); }

// Binds without resetting or running the statement; both are left to the caller. The identity is
// passed in, so a caller that has already parsed the line can use identity_of and avoid a second
// parse.
void bind_v2_row(store_conn::Stmt& st, const RowInput& row, const EventIdentity& id) {
  st.bind(1, row.event_id)
      .bind_blob(2, row.row_hash)
      .bind(3, row.ts_ms)
      .bind(4, row.type)
      .bind(5, row.source)
      .bind(6, row.scope)
      .bind(7, retention_class(row.type))
      .bind(8, id.session_id)
      .bind(9, id.node_id)
      .bind(10, id.pr_number)
      .bind(11, id.head_sha)
      .bind(12, id.repo)
      .bind(13, id.caused_by)
      .bind(14, row.reject_reason)
      .bind(15, row.line);
}

// Prepares a statement for this one row. For many rows, prepare once and use the overload below,
// as the migration does.
Result<std::int64_t, SqlError> insert_v2_row(Conn& c, RowTable table, const RowInput& row) {
  JIV_ASSIGN_OR_RETURN(auto st, prepare_v2_insert(c, table));
  return insert_v2_row(st, c, row);
}

// Returns 1 when the row was stored and 0 when its event_id or row_hash was already there, since
// an ignored insert is not an error.
Result<std::int64_t, SqlError> insert_v2_row(store_conn::Stmt& st, Conn& c, const RowInput& row) {
  // The reset comes first because SQLite refuses new bindings on a statement that has been stepped
  // and not reset.
  st.reset();
  bind_v2_row(st, row, extract_identity(row.line));
  JIV_TRY(st.run());
  // This must directly follow the run: another write on the same connection would replace the
  // count.
  return c.changes();
}

}  // namespace jiv::event_store
