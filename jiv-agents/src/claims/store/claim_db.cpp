/*
 * Keeps claims as rows of a SQLite table, or on a configured remote primary for certain key
 * families in the global claims directory. Opening a local store for writing creates the missing
 * tables and triggers and imports the old lock files once, after which a mark in claim_meta makes
 * the table the authority. Readers try cheaper routes first and fall back to that write open only
 * when they cannot prove the store ready or empty. Changes to an existing claim compare the whole
 * observed row, so a caller acting on outdated data changes nothing. Triggers archive deleted and
 * taken-over rows in claim_history.
 */
#include "claims/store/claim_db.h"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "claims/store/claims_root.h"
#include "claims/store/legacy.h"
#include "home/state_layout/migration_fence.h"
#include "home/state_layout/state_layout.h"
#include "store/store_conn/kept_conn.h"

namespace jiv::claim_store {

namespace fs = std::filesystem;
using claims::ClaimRecord;
using Json = nlohmann::ordered_json;

namespace {

// Every statement creates only what is missing, so the batch can run again on a partly built
// store, locally or on the primary.
constexpr const char* kSchemaBatch =
    "CREATE TABLE IF NOT EXISTS claims (\n"
    "  key TEXT PRIMARY KEY,\n"
    "  holder TEXT NOT NULL,\n"
    "  schema_version INTEGER NOT NULL,\n"
    "  acquired_at INTEGER NOT NULL,\n"
    "  expires_at INTEGER,\n"
    "  pid INTEGER,\n"
    "  pid_unavailable INTEGER NOT NULL DEFAULT 0,\n"
    "  host TEXT NOT NULL,\n"
    "  machine_id TEXT,\n"
    "  reason TEXT,\n"
    "  harness TEXT,\n"
    "  session_id TEXT,\n"
    "  pid_provenance TEXT,\n"
    "  metadata TEXT NOT NULL DEFAULT '{}'\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS claim_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);";

// The archived record, built by the database from the old row.
#define JIV_CLAIM_ARCHIVE                                                                                           \
  "INSERT INTO claim_history (retired_at, record) VALUES (CAST((julianday('now')-2440587.5)*86400000 AS INTEGER), " \
  "json_object('key', old.key, 'holder', old.holder, 'schema_version', old.schema_version, "                        \
  "'acquired_at', old.acquired_at, 'expires_at', old.expires_at, 'pid', old.pid, "                                  \
  "'pid_unavailable', json(CASE WHEN old.pid_unavailable THEN 'true' ELSE 'false' END), 'host', old.host, "         \
  "'machine_id', old.machine_id, 'reason', old.reason, 'harness', old.harness, 'session_id', old.session_id, "      \
  "'pid_provenance', old.pid_provenance, "                                                                          \
  "'metadata', CASE WHEN json_valid(old.metadata) THEN json(old.metadata) ELSE old.metadata END));"

// The triggers make archiving part of the DELETE or UPDATE itself, so no caller has to remember
// it. An update that keeps the holder leaves no history. The time is in Unix milliseconds: Julian
// day 2440587.5 is the epoch, so day 2440588.5 gives 86400000.
constexpr const char* kHistoryBatch =
    "CREATE TABLE IF NOT EXISTS claim_history (id INTEGER PRIMARY KEY, retired_at INTEGER NOT NULL, record TEXT NOT "
    "NULL);\n"
    "CREATE TRIGGER IF NOT EXISTS claims_archive_delete BEFORE DELETE ON claims BEGIN " JIV_CLAIM_ARCHIVE
    " END;\n"
    "CREATE TRIGGER IF NOT EXISTS claims_archive_takeover BEFORE UPDATE OF holder ON claims "
    "WHEN old.holder IS NOT new.holder BEGIN " JIV_CLAIM_ARCHIVE " END;";
#undef JIV_CLAIM_ARCHIVE

// All five schema objects, and the authority mark: a store in this state needs no write to be used.
constexpr const char* kReadyQuery =
    "SELECT (SELECT count(*) FROM sqlite_master WHERE name IN ('claims', 'claim_meta', 'claim_history', "
    "'claims_archive_delete', 'claims_archive_takeover')) = 5 AND EXISTS (SELECT 1 FROM claim_meta WHERE key = "
    "'table_authority_v1')";
// The object count on its own lets open_directory tell missing tables from a missing mark, which
// need different work.
constexpr const char* kObjectsQuery =
    "SELECT count(*) FROM sqlite_master WHERE name IN ('claims', 'claim_meta', 'claim_history', "
    "'claims_archive_delete', 'claims_archive_takeover')";
// The mark is committed together with the imported rows, so finding it means that the import is
// complete.
constexpr const char* kAuthorityQuery = "SELECT 1 FROM claim_meta WHERE key = 'table_authority_v1'";

// Whether the store needs no schema write and no import. The statement is
// compiled once per connection: a kept connection answers it for every claim
// read and write of the process.
bool is_ready(store_conn::Conn& c) {
  // On a new database claim_meta does not exist and preparing the query fails. That counts as not
  // ready, not as an error, and the caller goes on to its slower route.
  auto st = c.cached(kReadyQuery);
  if (!st) return false;
  // Declared before the step so that it covers every return; a cached statement left in the middle
  // of a row would hold its read transaction open.
  store_conn::Rewind rewind(*st);
  auto row = (*st)->step();
  return row && *row && !(*st)->is_null(0) && (*st)->col_int(0) == 1;
}

// A failed query stays an error here, unlike in is_ready: taking it for a missing mark would start
// an import.
Result<bool, std::string> has_authority(store_conn::Conn& c) {
  auto v = c.query_int(kAuthorityQuery);
  if (!v) return Err(v.error().message());
  return v->has_value();
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

Value opt_text(const std::optional<std::string>& s) { return s ? Value::text(*s) : Value::null(); }

// A row that is too short reads as null beyond its end. The need_ functions then report an error
// and the opt_ functions give an empty value. The static null keeps the returned reference valid.
const Value& at(const Row& row, std::size_t i) {
  static const Value kNull = Value::null();
  return i < row.size() ? row[i] : kNull;
}

Result<std::string, std::string> need_text(const Row& row, std::size_t i) {
  if (auto s = at(row, i).as_text()) return *s;
  return Err(fmt::format("claim column {} is not text", i));
}

// Null and a wrong type are kept apart: null is an absent value, while a number in a text column
// is an error.
Result<std::optional<std::string>, std::string> opt_text_at(const Row& row, std::size_t i) {
  const Value& v = at(row, i);
  if (v.is_null()) return std::optional<std::string>();
  if (auto s = v.as_text()) return std::optional<std::string>(*s);
  return Err(fmt::format("claim column {} is not text", i));
}

Result<std::optional<std::int64_t>, std::string> opt_int_at(const Row& row, std::size_t i) {
  const Value& v = at(row, i);
  if (v.is_null()) return std::optional<std::int64_t>();
  if (auto n = v.as_integer()) return std::optional<std::int64_t>(*n);
  return Err(fmt::format("claim column {} is not an integer", i));
}

Result<std::int64_t, std::string> need_int(const Row& row, std::size_t i) {
  if (auto n = at(row, i).as_integer()) return *n;
  return Err(fmt::format("claim column {} is not an integer", i));
}

constexpr const char* kOutOfRange = "out of range integral type conversion attempted";

// Opens the store for reading when it is already set up, so that readers never
// need the write lock (a caller may be inside its own transaction on graph.db).
// A store this thread keeps a write connection to is read through that one: a
// read then costs a query, not the open of a second connection.
std::optional<store_conn::Conn> open_ready_for_read(const fs::path& db) {
  // A missing file, a failed open and a store that is not set up all give an empty result. The
  // caller then decides whether the store is empty or has to be opened for writing.
  std::error_code ec;
  if (!fs::exists(db, ec)) return std::nullopt;
  auto c = store_conn::KeepOpen::take_idle(db);
  if (!c) {
    auto fresh = store_conn::open_read(db);
    if (!fresh) return std::nullopt;
    c = std::move(*fresh);
  }
  if (!is_ready(*c)) return std::nullopt;
  return std::move(*c);
}

// A store with no claims table and no legacy directory to import holds no claims:
// a reader answers so without the write lock that creating the tables would take
// (the backlog may be writing the same graph.db at that moment).
bool no_legacy_directory(const fs::path& dir) {
  std::error_code ec;
  auto st = fs::symlink_status(dir, ec);
  // Any error other than "not found" counts as a directory being there, since one that cannot be
  // examined may still hold claims to import.
  return !(fs::exists(st) || (ec && ec != std::errc::no_such_file_or_directory));
}

bool lacks_claims_table(store_conn::Conn& c) {
  auto has = c.query_int("SELECT count(*) FROM sqlite_master WHERE name = 'claims'");
  // A failed query gives false, because the table's absence has to be proved.
  return has && *has && **has == 0;
}

// False means "not proved", not "has claims". Each doubtful case, including a database that is
// missing or cannot be opened, sends the reader on to the full open.
bool provably_empty(const fs::path& dir, const fs::path& db) {
  if (!no_legacy_directory(dir)) return false;
  std::error_code ec;
  if (!fs::exists(db, ec)) return false;
  auto c = store_conn::open_read(db);
  return c && lacks_claims_table(*c);
}

// No rows means no such claim, while a row that cannot be decoded is an error. Only the first row
// is looked at; the callers select by the unique key.
Result<std::optional<ClaimRecord>, std::string> first_record(Result<std::vector<Row>, std::string> rows) {
  if (!rows) return Err(rows.error());
  if (rows->empty()) return std::optional<ClaimRecord>();
  JIV_ASSIGN_OR_RETURN(auto rec, decode(rows->front()));
  return std::optional<ClaimRecord>(std::move(rec));
}

Result<std::vector<Row>, std::string> all_on(store_conn::Conn& conn, std::string_view sql,
                                             const std::vector<Value>& params) {
  auto st = conn.prepare(sql);
  if (!st) return Err(st.error().message());
  // SQL parameters count from 1, so params[0] fills ?1.
  for (std::size_t i = 0; i < params.size(); ++i) params[i].bind_to(*st, static_cast<int>(i + 1));
  std::vector<Row> rows;
  // Stepping to the end is also what runs a write statement to completion; an UPDATE with
  // RETURNING delivers its rows through the same loop. A failure midway discards the rows gathered
  // so far.
  for (;;) {
    auto more = st->step();
    if (!more) return Err(more.error().message());
    if (!*more) break;
    Row row;
    int n = st->columns();
    row.reserve(static_cast<std::size_t>(n));
    for (int c = 0; c < n; ++c) row.push_back(Value::from(*st, c));
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

Result<fs::path, std::string> database_path_from_directory(const fs::path& dir) {
  if (!dir.has_parent_path() || dir.parent_path() == dir) return Err(dir.string() + " has no state root");
  fs::path p = state_layout::place(dir.parent_path(), "graph.json");
  p.replace_extension("db");
  return p;
}

Result<fs::path, std::string> database_path(const std::optional<fs::path>& root) {
  auto dir = claims::claims_dir_for(root);
  if (!dir) return Err(std::string("claims root is unavailable"));
  return database_path_from_directory(*dir);
}

// True lets a reader answer "no claims" without creating anything. That needs both the claims
// directory and the database to be missing, and a nearest existing ancestor in which they could be
// created. With an unwritable ancestor the answer is false, so the reader goes on to the open and
// its error is not hidden.
bool store_absent(const fs::path& dir) {
  auto db = database_path_from_directory(dir);
  if (!db) return false;
  std::error_code ec;
  auto exists = [](const fs::path& p) {
    std::error_code e;
    auto st = fs::symlink_status(p, e);
    // A path that cannot be examined counts as existing, so the store is not declared absent on a
    // permission error.
    return e ? e != std::errc::no_such_file_or_directory : fs::exists(st);
  };
  if (exists(dir) || exists(*db)) return false;
  fs::path up = dir;
  // Climbs to the nearest ancestor that exists: for /s/a/claims with only /s present, it passes
  // /s/a and stops at /s.
  while (up.has_parent_path() && up.parent_path() != up) {
    up = up.parent_path();
    if (fs::exists(up, ec)) break;
  }
  if (!fs::is_directory(up, ec)) return false;
  return ::access(up.c_str(), W_OK | X_OK) == 0;
}

Result<store_conn::Conn, std::string> open_directory(const fs::path& dir) {
  JIV_ASSIGN_OR_RETURN(auto db, database_path_from_directory(dir));
  // No store is opened while the state root's layout migration moves it.
  if (auto held = state_layout_sqlite::wait_for_fence(dir.parent_path()); !held) return Err(held.error().text);
  auto conn = store_conn::open_write(db);
  if (!conn) return Err(conn.error().message());
  // The usual case ends here after one query, without schema writes or a transaction.
  if (is_ready(*conn)) return std::move(*conn);
  auto objects = conn->query_int(kObjectsQuery);
  if (!objects) return Err(objects.error().message());
  // The batches only create what is missing; skipping them when all exist keeps a
  // plain open free of schema writes.
  if (!*objects || **objects != 5) {
    if (auto ok = conn->exec(kSchemaBatch); !ok) return Err(fmt::format("{}: {}", db.string(), ok.error().message()));
    if (auto ok = conn->exec(kHistoryBatch); !ok) return Err(ok.error().message());
  }
  JIV_ASSIGN_OR_RETURN(bool authority, has_authority(*conn));
  if (authority) return std::move(*conn);
  // Two processes can both find the mark missing. The immediate transaction takes the write lock,
  // and the mark is read again under it, so the one that waited sees the other's import and does
  // not repeat it.
  auto txn = store_conn::Txn::begin_immediate(*conn);
  if (!txn) return Err(txn.error().message());
  JIV_ASSIGN_OR_RETURN(authority, has_authority(*conn));
  if (authority) {
    txn->rollback();
    return std::move(*conn);
  }
  // The one-time import: the lock files become the table's rows, all in this transaction.
  JIV_ASSIGN_OR_RETURN(auto retired, retire_directory(dir));
  // The auxiliary migration and the reading of records both work from the path that
  // retire_directory returned, so the retirement has to come first.
  JIV_TRY(migrate_auxiliary(dir, retired));
  std::vector<ClaimRecord> records;
  if (retired) {
    JIV_ASSIGN_OR_RETURN(records, read_legacy_directory(*retired));
  }
  // Until the mark is set the lock files are the authority, so rows already in the table give way
  // to them. The delete trigger exists by now and archives those rows.
  if (auto ok = conn->exec("DELETE FROM claims"); !ok) return Err(ok.error().message());
  // A record that fails validation or repeats a key ends the import before the commit, so the mark
  // is not set.
  for (const auto& r : records) JIV_TRY(insert_record(*conn, r));
  if (auto ok = conn->exec("INSERT OR REPLACE INTO claim_meta (key, value) VALUES ('lockfiles_imported', '1'), "
                           "('table_authority_v1', '1')");
      !ok)
    return Err(ok.error().message());
  if (auto ok = txn->commit(); !ok) return Err(ok.error().message());
  return std::move(*conn);
}

// "Primary" means the remote primary store here, not the SQL primary key. These four families are
// the ones that may live there.
bool is_primary_key(std::string_view key) {
  // overlaps_primary repeats this list; a family added to one must be added to the other, or
  // listings and single reads would disagree.
  for (std::string_view f : {"node:", "dispatch:", "reconcile:", "name:"})
    if (starts_with(key, f)) return true;
  return false;
}

// Only the global claims directory is served by the remote; any other directory stays local even
// when a remote is configured. An empty result means "use the local store", while a bad
// configuration is an error and does not fall back to it.
Result<std::optional<store_remote::Remote>, std::string> primary_for(const fs::path& dir) {
  auto remote = store_remote::configured();
  if (!remote) return Err(remote.error().message());
  if (!*remote) return std::optional<store_remote::Remote>();
  auto global = claims_root::global_claims_dir();
  if (!global || *global != dir) return std::optional<store_remote::Remote>();
  return std::move(*remote);
}

// The statement is tried first and the schema is created only when it fails, so an established
// primary costs one request.
Result<store_remote::Reply, std::string> on_primary(const store_remote::Remote& remote, std::string_view sql,
                                                    const std::vector<Value>& params) {
  auto reply = remote.execute(sql, params);
  if (reply) return std::move(*reply);
  // The missing table is recognised by the message text; every other failure is returned as it is.
  // A statement without its table changed nothing, so it can be repeated once the script has run.
  if (reply.error().message().find("no such table") == std::string::npos) return Err(reply.error().message());
  // The primary starts with table authority: it never imports lock files.
  std::string script = std::string(kSchemaBatch) + "\n" + kHistoryBatch +
                       "\nINSERT OR IGNORE INTO claim_meta (key, value) VALUES ('lockfiles_imported', '1'), "
                       "('table_authority_v1', '1');";
  if (auto ok = remote.script(script); !ok) return Err(ok.error().message());
  auto again = remote.execute(sql, params);
  if (!again) return Err(again.error().message());
  return std::move(*again);
}

Result<std::vector<Row>, std::string> Db::all(std::string_view sql, const std::vector<Value>& params) {
  // A Db works on one of two stores: the remote when it is set, else the local connection. Callers
  // use the same SQL for both.
  if (remote_) {
    JIV_ASSIGN_OR_RETURN(auto reply, on_primary(*remote_, sql, params));
    return std::move(reply.rows);
  }
  return all_on(conn_, sql, params);
}

Result<std::int64_t, std::string> Db::execute(std::string_view sql, const std::vector<Value>& params) {
  if (remote_) {
    JIV_ASSIGN_OR_RETURN(auto reply, on_primary(*remote_, sql, params));
    return static_cast<std::int64_t>(reply.affected_row_count);
  }
  // The count has to be read right after the statement and on the same connection, since another
  // write would replace it. Rows that the statement returns are dropped.
  JIV_TRY(all(sql, params));
  return conn_.changes();
}

// The entry for writers: unlike db_for_read it always yields a store or an error, and it may
// create and import the local one.
Result<Db, std::string> db_in(const fs::path& dir, std::string_view key) {
  if (is_primary_key(key)) {
    JIV_ASSIGN_OR_RETURN(auto remote, primary_for(dir));
    if (remote) return Db(std::move(*remote));
  }
  JIV_ASSIGN_OR_RETURN(auto conn, open_directory(dir));
  return Db(std::move(conn));
}

// The order has to match kColumns and the indexes in parse, because values are bound and read by
// position: key is 0, metadata is 13. Metadata that is not an object is stored as an empty one.
std::vector<Value> columns_of(const ClaimRecord& r) {
  return {Value::text(r.key),
          Value::text(r.holder),
          Value::integer(r.schema_version),
          Value::integer(r.acquired_at),
          r.expires_at ? Value::integer(*r.expires_at) : Value::null(),
          r.pid ? Value::integer(*r.pid) : Value::null(),
          Value::integer(r.pid_unavailable ? 1 : 0),
          Value::text(r.host),
          opt_text(r.machine_id),
          opt_text(r.reason),
          opt_text(r.harness),
          opt_text(r.session_id),
          opt_text(r.pid_provenance),
          Value::text(json_text::compact_dumps(r.metadata.is_object() ? r.metadata : Json::object(), false))};
}

// A plain INSERT makes an existing key an error, so it does not overwrite the claim that is there.
Result<void, std::string> insert_record(store_conn::Conn& conn, const ClaimRecord& r) {
  JIV_TRY(claims::validate_record(r));
  JIV_TRY(all_on(
      conn,
      "INSERT INTO claims (" + std::string(kColumns) + ") VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14)",
      columns_of(r)));
  return {};
}

// The lenient reader: metadata that is not a JSON object becomes an empty object, but a wrong type
// or range in another column is still an error. decode builds on it and is strict.
Result<ClaimRecord, std::string> parse(const Row& row) {
  ClaimRecord r;
  JIV_ASSIGN_OR_RETURN(r.key, need_text(row, 0));
  JIV_ASSIGN_OR_RETURN(r.holder, need_text(row, 1));
  JIV_ASSIGN_OR_RETURN(auto sv, need_int(row, 2));
  // The range is checked before the cast, which would otherwise wrap: 4294967296 would become
  // version 0.
  if (sv < 0 || sv > 4294967295LL) return Err(std::string(kOutOfRange));
  r.schema_version = static_cast<std::uint32_t>(sv);
  JIV_ASSIGN_OR_RETURN(r.acquired_at, need_int(row, 3));
  JIV_ASSIGN_OR_RETURN(r.expires_at, opt_int_at(row, 4));
  JIV_ASSIGN_OR_RETURN(auto pid, opt_int_at(row, 5));
  if (pid) {
    // The pid is narrowed to 32 bits, and a wrapped value could name a different process.
    if (*pid < std::numeric_limits<std::int32_t>::min() || *pid > std::numeric_limits<std::int32_t>::max())
      return Err(std::string(kOutOfRange));
    r.pid = static_cast<std::int32_t>(*pid);
  }
  JIV_ASSIGN_OR_RETURN(auto pu, need_int(row, 6));
  r.pid_unavailable = pu != 0;
  JIV_ASSIGN_OR_RETURN(r.host, need_text(row, 7));
  JIV_ASSIGN_OR_RETURN(r.machine_id, opt_text_at(row, 8));
  JIV_ASSIGN_OR_RETURN(r.reason, opt_text_at(row, 9));
  JIV_ASSIGN_OR_RETURN(r.harness, opt_text_at(row, 10));
  JIV_ASSIGN_OR_RETURN(r.session_id, opt_text_at(row, 11));
  JIV_ASSIGN_OR_RETURN(r.pid_provenance, opt_text_at(row, 12));
  JIV_ASSIGN_OR_RETURN(auto meta, need_text(row, 13));
  auto parsed = json_text::parse(meta);
  r.metadata = parsed && parsed->is_object() ? *parsed : Json::object();
  return r;
}

Result<ClaimRecord, std::string> decode(const Row& row) {
  JIV_ASSIGN_OR_RETURN(auto r, parse(row));
  // parse has already replaced bad metadata with an empty object, so the column is read a second
  // time to report the problem.
  if (auto meta = at(row, 13).as_text()) {
    std::string err;
    auto parsed = json_text::parse(*meta, &err);
    if (!parsed) return Err(fmt::format("claim metadata: {}", err));
    if (!parsed->is_object()) return Err(std::string("claim metadata: invalid type: expected a map"));
    r.metadata = std::move(*parsed);
  }
  JIV_TRY(claims::validate_record(r));
  return r;
}

// A row that cannot be decoded is an error and not an empty result, so a damaged claim is not
// mistaken for a free key.
Result<std::optional<ClaimRecord>, std::string> record_for(Db& db, std::string_view key) {
  return first_record(
      db.all("SELECT " + std::string(kColumns) + " FROM claims WHERE key = ?1", {Value::text(std::string(key))}));
}

namespace {

// The steps run from cheapest to dearest: nothing on disk, a store ready for reading, a store
// proved empty, and last the write open that creates tables and imports lock files. An empty
// result means no claims.
Result<std::optional<Db>, std::string> local_for_read(const fs::path& dir) {
  if (store_absent(dir)) return std::optional<Db>();
  JIV_ASSIGN_OR_RETURN(auto path, database_path_from_directory(dir));
  if (auto ro = open_ready_for_read(path)) return std::optional<Db>(Db(std::move(*ro)));
  if (provably_empty(dir, path)) return std::optional<Db>();
  JIV_ASSIGN_OR_RETURN(auto conn, open_directory(dir));
  return std::optional<Db>(Db(std::move(conn)));
}

// A listing runs on every team naming and name draw. Its read-only connection
// is kept for this thread's next listing while the store file and its WAL are
// untouched, as the registry keeps its own: commits through the WAL leave both
// so, and a kept connection reads them as a new one would; a checkpoint, a
// rewrite in place or another file closes it and the next listing opens anew.
store_conn::KeptConns& kept_lister() {
  // One keeper per thread, so a connection is not shared between threads.
  thread_local store_conn::KeptConns kept(store_conn::Proof::Untouched, 1);
  return kept;
}

// The rows of `select` in the directory's own store; nothing when it holds none.
Result<std::optional<std::vector<Row>>, std::string> local_rows(const fs::path& dir, std::string_view select) {
  using Rows = std::optional<std::vector<Row>>;
  if (store_absent(dir)) return Rows();
  JIV_ASSIGN_OR_RETURN(auto path, database_path_from_directory(dir));
  // A write connection this thread's KeepOpen scope keeps is read through, as
  // every read takes it, on the way below.
  if (const auto now = store_conn::stamp_file(path, store_conn::Proof::Untouched);
      now && store_conn::KeepOpen::kept() == 0) {
    // The file was stamped before this open, and the same stamp goes back with the connection. A
    // change that falls between the two therefore shows as a mismatch at the next listing.
    std::optional<store_conn::Conn> c;
    if (auto k = kept_lister().take(path, now))
      c = std::move(k->conn);
    else if (auto fresh = store_conn::open_read(path))
      c = std::move(*fresh);
    if (c && is_ready(*c)) {
      // All rows are copied out before the connection is given back, so no statement is still
      // reading on it. If the query fails, the connection is not kept.
      JIV_ASSIGN_OR_RETURN(auto rows, all_on(*c, select, {}));
      kept_lister().give_back(std::move(*c), *now);
      return Rows(std::move(rows));
    }
    // A store no claim was ever written to holds none, as provably_empty finds.
    if (c && no_legacy_directory(dir) && lacks_claims_table(*c)) {
      kept_lister().give_back(std::move(*c), *now);
      return Rows();
    }
  }
  // The general route takes what is left: a file that gave no stamp, a write connection kept by
  // this thread, or a store that still needs its setup.
  JIV_ASSIGN_OR_RETURN(auto local, local_for_read(dir));
  if (!local) return Rows();
  JIV_ASSIGN_OR_RETURN(auto rows, local->all(select, {}));
  return Rows(std::move(rows));
}

}  // namespace

// For a key held by the primary the local store is not consulted, even when the remote fails
// later. An empty result means that there is no store and hence no claim.
Result<std::optional<Db>, std::string> db_for_read(const fs::path& dir, std::string_view key) {
  if (is_primary_key(key)) {
    JIV_ASSIGN_OR_RETURN(auto remote, primary_for(dir));
    if (remote) return std::optional<Db>(Db(std::move(*remote)));
  }
  return local_for_read(dir);
}

Result<std::optional<ClaimRecord>, std::string> read(std::string_view key, const std::optional<fs::path>& root) {
  // The directory depends on the key as well as on the root, so it has to be settled before a
  // store is chosen.
  JIV_ASSIGN_OR_RETURN(auto dir, claims_root::claims_dir(key, root));
  JIV_ASSIGN_OR_RETURN(auto db, db_for_read(dir, key));
  if (!db) return std::optional<ClaimRecord>();
  return record_for(*db, key);
}

namespace {

// Whether a listing with this prefix may find keys of the primary's families.
bool overlaps_primary(std::optional<std::string_view> prefix) {
  if (!prefix) return true;
  // Both directions count. "node:7" lies inside a family, and "no" is short enough to cover all of
  // "node:", while "lane" does neither and spares the listing a remote request.
  for (std::string_view f : {"node:", "dispatch:", "reconcile:", "name:"})
    if (starts_with(*prefix, f) || starts_with(f, *prefix)) return true;
  return false;
}

}  // namespace

// Local rows come first, then those of the primary, then the prefix filter. With a primary, local
// rows of its families are left out, so an old local copy cannot appear beside the current one.
// The caller's decoder decides how strict a row's reading is.
Result<std::vector<ClaimRecord>, std::string> rows_in(const fs::path& dir, std::optional<std::string_view> prefix,
                                                      RowDecoder decoder) {
  std::optional<store_remote::Remote> primary;
  if (overlaps_primary(prefix)) {
    JIV_ASSIGN_OR_RETURN(primary, primary_for(dir));
  }
  const std::string select = "SELECT " + std::string(kColumns) + " FROM claims ORDER BY key";
  std::vector<ClaimRecord> out;
  JIV_ASSIGN_OR_RETURN(auto local, local_rows(dir, select));
  if (local) {
    for (const auto& row : *local) {
      auto rec = decoder(row);
      if (!rec) continue;                                 // an undecodable row is skipped in a listing
      if (primary && is_primary_key(rec->key)) continue;  // the primary holds these
      out.push_back(std::move(*rec));
    }
  }
  if (primary) {
    Db remote(std::move(*primary));
    // A failing primary fails the whole listing; returning the local part alone would make its
    // claims look free.
    JIV_ASSIGN_OR_RETURN(auto rows, remote.all(select, {}));
    for (const auto& row : rows)
      if (auto rec = decoder(row)) out.push_back(std::move(*rec));
    // Each source arrives in key order, but the two joined do not: local "z:1" would stand before
    // remote "node:1".
    std::stable_sort(out.begin(), out.end(), [](const ClaimRecord& a, const ClaimRecord& b) { return a.key < b.key; });
  }
  // The prefix is compared as plain text, so "%" and "_" in it have no special meaning as they
  // would in a LIKE pattern.
  if (prefix)
    out.erase(
        std::remove_if(out.begin(), out.end(), [&](const ClaimRecord& r) { return !starts_with(r.key, *prefix); }),
        out.end());
  return out;
}

// Builds a condition that pairs every column with a numbered parameter: exactly(1) starts "key IS
// ?1 AND holder IS ?2". IS matches null with null, whereas "=" would fail for every claim that has
// an empty optional column.
std::string exactly(int first) {
  std::string out;
  std::string_view cols = kColumns;
  int i = 0;
  while (!cols.empty()) {
    auto sep = cols.find(", ");
    std::string_view col = cols.substr(0, sep);
    if (!out.empty()) out += " AND ";
    out += fmt::format("{} IS ?{}", col, first + i);
    ++i;
    // The last column has no separator after it, and npos + 2 would wrap around to 1, so the loop
    // has to end before the prefix is removed.
    if (sep == std::string_view::npos) break;
    cols.remove_prefix(sep + 2);
  }
  return out;
}

// Deletes the claim only while all its columns still equal what the caller saw. False means that
// it was changed or removed in the meantime, and the newer claim stays.
Result<bool, std::string> delete_observed(const fs::path& dir, const ClaimRecord& observed) {
  JIV_ASSIGN_OR_RETURN(auto db, db_in(dir, observed.key));
  JIV_ASSIGN_OR_RETURN(auto n, db.execute("DELETE FROM claims WHERE " + exactly(1), columns_of(observed)));
  return n == 1;
}

// Swaps the observed claim for the replacement and returns the stored row, or an empty result when
// the observed one is no longer current. The locator is a path inside the claims directory; only
// its parent is used. A change of holder also archives the old row.
Result<std::optional<ClaimRecord>, std::string> replace_observed_at(const fs::path& locator,
                                                                    const ClaimRecord& observed,
                                                                    const ClaimRecord& replacement) {
  JIV_TRY(claims::validate_record(replacement));
  if (!locator.has_parent_path()) return Err(std::string("claim locator has no parent"));
  JIV_ASSIGN_OR_RETURN(auto db, db_in(locator.parent_path(), observed.key));
  std::string assignments;
  std::string_view cols = kColumns;
  // The key stays out of the assignments but remains parameter ?1, so the next columns start at i
  // + 2: holder=?2 up to metadata=?14.
  cols.remove_prefix(cols.find(", ") + 2);  // every column but key
  int i = 0;
  while (!cols.empty()) {
    auto sep = cols.find(", ");
    if (!assignments.empty()) assignments += ",";
    assignments += fmt::format("{}=?{}", cols.substr(0, sep), i + 2);
    ++i;
    if (sep == std::string_view::npos) break;
    cols.remove_prefix(sep + 2);
  }
  auto params = columns_of(replacement);
  auto obs = columns_of(observed);
  // The replacement fills ?1 to ?14 and the observed record ?15 to ?28, which is why the condition
  // below starts at 15. Both records must carry the same key, or no row matches.
  params.insert(params.end(), obs.begin(), obs.end());
  // Comparing and writing in one statement leaves no gap in which another process could change the
  // row.
  return first_record(db.all(
      "UPDATE claims SET " + assignments + " WHERE key=?1 AND " + exactly(15) + " RETURNING " + std::string(kColumns),
      params));
}

}  // namespace jiv::claim_store
