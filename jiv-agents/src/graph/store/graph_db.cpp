#include "graph/store/graph_db.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <sqlite3.h>

#include "base/digest/sha256.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "graph/db/schema_v4_migrate.h"
#include "graph/db/search_index.h"
#include "graph/model/model.h"
#include "graph/store/archive_read.h"
#include "graph/share/backlog_share.h"
#include "graph/store/graph_store.h"
#include "graph/store/internal/process_state.h"
#include "graph/store/table_bridge.h"
#include "graph/tables/comments.h"
#include "graph/tables/costs.h"
#include "graph/tables/decisions.h"
#include "graph/tables/edges.h"
#include "graph/tables/encounters.h"
#include "graph/tables/entities.h"
#include "graph/tables/findings.h"
#include "graph/tables/nodes.h"
#include "graph/tables/pull_requests.h"
#include "graph/tables/relations.h"
#include "graph/tables/schema_v4.h"
#include "graph/tables/sessions.h"
#include "home/paths/paths.h"
#include "home/state_layout/migration_fence.h"
#include "home/state_layout/state_layout.h"
#include "journal/store_remote/store_remote.h"
#include "os/file_id/file_id.h"
#include "os/private_mode/private_mode.h"
#include "os/safe_read/safe_read.h"
#include "store/backup/backup.h"

namespace jiv::backlog {

namespace fs = std::filesystem;
using store_conn::Conn;

namespace {

constexpr auto kLockBound = std::chrono::seconds(10);

using text::valid_utf8;

std::string upsert_sql(std::string_view key) {
  return fmt::format(
      "INSERT INTO graph_meta(key, value) VALUES('{}', ?1)\n             ON CONFLICT(key) DO UPDATE SET "
      "value=excluded.value",
      key);
}

// The one-time import of the legacy decisions journal never ends an opening: a
// journal that cannot be imported yet (a bad event, a dangling link) would
// otherwise shut every writer out until someone edits it. The import stays
// all-or-nothing with its marker unset, so the next opening tries again.
Result<void, DbError> decisions_import(Conn& c, const fs::path& graph_path) {
  if (auto r = decisions::import_if_needed(c, graph_path); !r)
    std::fprintf(stderr, "warning: %s; the decisions import will retry at the next opening\n", r.error().c_str());
  return {};
}

Result<void, DbError> full_setup(Conn& c, const fs::path& graph_path) {
  JIV_TRY(c.exec(graph_meta_ddl()));
  JIV_TRY(schema_v4_migrate::migrate_if_needed(c, graph_path));
  JIV_TRY(entities::ensure_table(c));
  JIV_TRY(entities::migrate_identity(c));
  JIV_TRY(nodes::ensure_table(c));
  JIV_TRY(sessions::ensure_table(c));
  JIV_TRY(comments::ensure_table(c));
  JIV_TRY(encounters::ensure_table(c));
  JIV_TRY(findings::ensure_table(c));
  JIV_TRY(pull_requests::ensure_table(c));
  JIV_TRY(relations::ensure_table(c));
  JIV_TRY(costs::ensure_table(c));
  JIV_TRY(decisions::ensure_table(c));
  JIV_TRY(edges::ensure_table(c));
  JIV_TRY(ensure_triggers(c));
  JIV_TRY(search_index::ensure_table(c));
  JIV_TRY(import_if_needed(c));
  JIV_TRY(retire_graph_json(c, graph_path));
  JIV_TRY(archive_import_if_needed(c, graph_path));
  JIV_TRY(decisions_import(c, graph_path));
  JIV_TRY(stamp_meta(c, "open_setup_version", "2"));
  return stamp_meta(c, "open_fastpath_v1", "2");
}

// What the set-up checks of an open read, asked in one statement, since on
// almost every open there is nothing to do.
struct SetupState {
  std::optional<std::string> schema, setup, fastpath, archive_imported, decisions_imported;
  bool entries_table = false;  ///< a legacy `entries` table is still there
  bool has_rows = false;       ///< `nodes` or `nodes_raw` holds a row
  bool share_guards = false;   ///< a guard trigger of a once-shared database is left
  bool v3_layout = false;      ///< `nodes` still lacks `updated_at`: the v4 rebuild is due
  bool search_index = false;   ///< `nodes_fts` exists (a database set up before it has none)
};

// Whether the schema has `table` (and its `column`), asked of the schema the
// connection has read: no statement, no scan of sqlite_master.
bool schema_has(Conn& c, const char* table, const char* column = nullptr) {
  return sqlite3_table_column_metadata(c.raw(), "main", table, column, nullptr, nullptr, nullptr, nullptr, nullptr) ==
         SQLITE_OK;
}

// Nothing when the statement fails (a table missing, say): the checks then run
// one by one and report what they find, as they always have. A read only needs
// the markers and the schema; the write path also asks whether the node tables
// hold rows and whether a guard trigger of a once-shared database is left.
std::optional<SetupState> read_setup_state(Conn& c, bool for_write = true) {
  std::string sql =
      "SELECT (SELECT value FROM graph_meta WHERE key = 'schema_version'),\n"
      "       (SELECT value FROM graph_meta WHERE key = 'open_setup_version'),\n"
      "       (SELECT value FROM graph_meta WHERE key = 'open_fastpath_v1'),\n"
      "       (SELECT value FROM graph_meta WHERE key = 'archive_imported_v2'),\n"
      "       (SELECT value FROM graph_meta WHERE key = 'decisions_imported')";
  if (for_write)
    sql +=
        ",\n       EXISTS (SELECT 1 FROM nodes) OR EXISTS (SELECT 1 FROM nodes_raw),\n"
        "       EXISTS (SELECT 1 FROM sqlite_master WHERE type = 'trigger'\n"
        "                 AND name LIKE 'jiv\\_share\\_guard\\_%' ESCAPE '\\')";
  // Kept with the connection: one kept between writes asks this before each.
  auto cached = c.cached(sql);
  if (!cached) return std::nullopt;
  store_conn::Stmt* st = *cached;
  store_conn::Rewind done(st);
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  auto text = [&](int i) { return st->is_null(i) ? std::nullopt : std::optional<std::string>(st->col_text(i)); };
  SetupState out;
  out.schema = text(0);
  out.setup = text(1);
  out.fastpath = text(2);
  out.archive_imported = text(3);
  out.decisions_imported = text(4);
  if (for_write) {
    out.has_rows = st->col_int(5) != 0;
    out.share_guards = st->col_int(6) != 0;
  }
  // Asked while the statement still holds its read: the schema the connection
  // has is then the one of this snapshot.
  out.entries_table = schema_has(c, "entries");
  out.v3_layout = !schema_has(c, "nodes", "updated_at");
  out.search_index = schema_has(c, "nodes_fts");
  return out;
}

bool setup_due(const SetupState& s) {
  // A database set up before the search index existed gets the set-up once more.
  return s.v3_layout || !s.search_index || version_is_below(s.schema, 4) || version_is_below(s.setup, 2);
}

bool archive_file_exists(const fs::path& graph_path) {
  std::error_code ec;
  return fs::exists(graph_path.parent_path() / "graph-archive.json", ec);
}

// The ordinary open has nothing to do: the fast-path marker is set, no archive
// or decisions journal waits for its import and the node tables hold rows.
bool ordinary_open_idle(const SetupState& s, const fs::path& graph_path) {
  if (s.fastpath != std::optional<std::string>("2") || !s.has_rows || !s.decisions_imported) return false;
  return s.archive_imported || !archive_file_exists(graph_path);
}

Result<void, DbError> ordinary_open(Conn& c, const fs::path& graph_path) {
  JIV_ASSIGN_OR_RETURN(std::optional<std::string> marker, meta(c, "open_fastpath_v1"));
  bool archive = false;
  if (marker == std::optional<std::string>("2")) {
    JIV_ASSIGN_OR_RETURN(archive, archive_needs_import(c, graph_path));
    if (!archive) {
      JIV_ASSIGN_OR_RETURN(std::int64_t rows, materialized_rows(c));
      if (rows > 0) return decisions_import(c, graph_path);
    }
  } else {
    JIV_ASSIGN_OR_RETURN(archive, archive_needs_import(c, graph_path));
  }
  // An earlier build stamped its set-up done without the entity tables, so no
  // node row could ever be saved there (its node tables are therefore empty and
  // this branch runs); such a database gets the full set-up it missed.
  JIV_ASSIGN_OR_RETURN(bool has_entities, schema_v4::table_exists(c, "agent_sessions"));
  if (!has_entities) return full_setup(c, graph_path);
  JIV_TRY(entities::migrate_identity(c));
  JIV_TRY(import_if_needed(c));
  if (archive) JIV_TRY(archive_import_if_needed(c, graph_path));
  JIV_TRY(decisions_import(c, graph_path));
  // Stamped again it would change only its row's time: a database whose node
  // tables are empty passes here on every write open.
  if (marker == std::optional<std::string>("2")) return {};
  return stamp_meta(c, "open_fastpath_v1", "2");
}

// The machine's own graph while sharing is on captures its writes; with sharing
// off the guards a once-shared database may still carry are dropped; another
// graph while sharing is on is left as it is.
Result<void, DbError> align_change_capture(Conn& c, const fs::path& graph_path) {
  JIV_ASSIGN_OR_RETURN(std::optional<store_remote::Remote> primary, backlog_share::primary_for(graph_path));
  if (primary) return backlog_share::attach(c);
  auto shared = store_remote::share_backlog();
  if (!shared) return Err(DbError::failure(shared.error().text));
  if (*shared) return {};
  return backlog_share::unguard(c);
}

// Capture triggers live per connection, so while sharing is on every open aligns.
bool sharing_on() {
  auto shared = store_remote::share_backlog();
  return !shared || shared->has_value();
}

Result<bool, DbError> legacy_entries_pending(Conn& c) {
  JIV_ASSIGN_OR_RETURN(std::optional<std::int64_t> tables,
                       c.query_int("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'entries'"));
  if (tables.value_or(0) == 0) return false;
  JIV_ASSIGN_OR_RETURN(std::optional<std::int64_t> entries, c.query_int("SELECT COUNT(*) FROM entries"));
  if (entries.value_or(0) == 0) return false;
  JIV_ASSIGN_OR_RETURN(std::int64_t rows, materialized_rows(c));
  return rows == 0;
}

}  // namespace

// ---- versions ----------------------------------------------------------------

std::string content_version(const std::vector<Json>& rows) {
  digest::Sha256 h;
  for (const auto& row : rows) {
    std::string text;
    graph_store::write_value(row, 0, text);
    h.update(text);
    h.update(std::string_view("\0", 1));
  }
  return "sqlite:" + digest::hex(h.finish());
}

Result<std::map<std::string, std::int64_t>, std::string> row_versions(const fs::path& graph_path,
                                                                      const std::optional<std::vector<std::string>>& ids) {
  auto conn = read_connection(graph_path);
  if (!conn) return Err(conn.error().message());
  return nodes::versions(*conn, ids);
}

Result<std::optional<std::string>, std::string> rendered_version(const fs::path& graph_path) {
  std::error_code ec;
  if (!fs::exists(database_path(graph_path), ec)) return std::optional<std::string>();
  auto conn = read_connection(graph_path);
  if (!conn) return Err(conn.error().message());
  auto v = meta(*conn, "rendered_version");
  if (!v) return Err(v.error().message());
  return std::move(*v);
}

Result<int64_t, DbError> api_version(const fs::path& graph_path) {
  fs::path db = database_path(graph_path);
  std::error_code ec;
  if (!fs::exists(db, ec)) return 0;
  // Right after this process's own write (where the counter is asked for
  // most), the write connection it kept reads the newest commit as a fresh
  // read connection would, outside any transaction, without an open.
  Result<std::optional<std::string>, DbError> v = std::optional<std::string>();
  bool read = false;
  if (auto kept = take_kept(graph_path); kept && *kept && (*kept)->conn().autocommit()) {
    v = meta((*kept)->conn(), "api_version");
    read = true;
    keep(std::move(**kept));
  }
  if (!read) {
    auto c = store_conn::open_read(db);
    if (!c) return Err(DbError::failure(c.error().message()));
    v = meta(*c, "api_version");
  }
  if (!v) {
    // A database that was never set up holds no counter yet.
    if (v.error().message().find("no such table") != std::string::npos) return 0;
    return Err(v.error());
  }
  if (!*v) return 0;
  const std::string& t = **v;
  size_t i = 0;
  bool neg = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
  if (i == t.size() || t.find_first_not_of("0123456789", i) != std::string::npos)
    return Err(DbError::failure(fmt::format("api_version is not an integer: {}", "invalid digit found in string")));
  auto n = text::parse_decimal<std::int64_t>(std::string_view(t).substr(i), {.plus = false});
  if (!n)  // the digits are checked above, so only the range can fail
    return Err(
        DbError::failure(fmt::format("api_version is not an integer: {}", "number too large to fit in target type")));
  return neg ? -*n : *n;
}

// ---- connections -------------------------------------------------------------

namespace {

// What makes an open write connection a writer of the graph: the function the
// share's guard triggers call, and foreign keys.
Result<void, DbError> make_writer(Conn& c) {
  JIV_TRY(backlog_share::register_writer(c));
  JIV_TRY(c.exec("PRAGMA foreign_keys=ON;"));
  return {};
}

// The write connection before any set-up: fence, door, writer function, foreign keys.
Result<Conn, DbError> open_write_door(const fs::path& graph_path) {
  JIV_TRY(wait_for_fence(state_root_of(graph_path)));
  auto c = store_conn::open_write(database_path(graph_path));
  if (!c) return Err(DbError::failure(c.error().message()));
  ++graph_store::internal::connections_opened();
  JIV_TRY(make_writer(*c));
  return std::move(*c);
}

// The ordinary open and the change-capture alignment, skipped where the set-up
// state shows there is nothing for them to do.
Result<void, DbError> finish_ordinary_open(Conn& c, const fs::path& graph_path, const std::optional<SetupState>& s) {
  if (!s || !ordinary_open_idle(*s, graph_path)) JIV_TRY(ordinary_open(c, graph_path));
  if (!s || s->share_guards || sharing_on()) JIV_TRY(align_change_capture(c, graph_path));
  return {};
}

}  // namespace

Result<Conn, DbError> open_connection(const fs::path& graph_path) {
  JIV_ASSIGN_OR_RETURN(Conn c, open_write_door(graph_path));
  std::optional<SetupState> state = read_setup_state(c);
  bool due;
  if (state) {
    due = setup_due(*state);
  } else {
    JIV_ASSIGN_OR_RETURN(due, schema_needs_ensure(c));
  }
  if (due) {
    JIV_TRY(full_setup(c, graph_path));
    JIV_TRY(align_change_capture(c, graph_path));
  } else {
    JIV_TRY(finish_ordinary_open(c, graph_path, state));
  }
  return c;
}

Result<Conn, DbError> open(const fs::path& graph_path) {
  fs::path db = database_path(graph_path);
  std::error_code ec;
  if (db.has_parent_path()) {
    private_mode::create_private_directories(db.parent_path(), ec);
    if (ec) return Err(DbError::failure(db.parent_path().string() + ": " + ec.message()));
  }
  if (fs::exists(db, ec)) {
    // A database already set up is opened once, without the graph lock; the
    // set-up itself, and anything that went wrong on the way, takes the lock
    // and the whole open below.
    JIV_TRY(wait_for_fence(state_root_of(graph_path)));
    if (auto c = open_write_door(graph_path)) {
      std::optional<SetupState> state = read_setup_state(*c);
      if (state && !setup_due(*state)) {
        JIV_TRY(finish_ordinary_open(*c, graph_path, state));
        return std::move(*c);
      }
    }
  }
  auto lock = graph_store::BoundedLock::acquire(anchor_path(graph_path), kLockBound);
  if (!lock) return Err(DbError::failure(lock.error().message()));
  return open_connection(graph_path);
}

Result<Conn, DbError> read_connection(const fs::path& graph_path) {
  JIV_TRY(wait_for_fence(state_root_of(graph_path)));
  fs::path db = database_path(graph_path);
  std::error_code ec;
  if (fs::exists(db, ec)) {
    auto ro = store_conn::open_read(db);
    if (!ro) return Err(DbError::failure(ro.error().message()));
    ++graph_store::internal::connections_opened();
    bool needs_open;
    if (std::optional<SetupState> state = read_setup_state(*ro, false)) {
      needs_open = setup_due(*state) || (!state->archive_imported && archive_file_exists(graph_path)) ||
                   !state->decisions_imported;
      if (!needs_open && state->entries_table) {
        JIV_ASSIGN_OR_RETURN(needs_open, legacy_entries_pending(*ro));
      }
    } else {
      JIV_ASSIGN_OR_RETURN(needs_open, schema_needs_ensure(*ro));
      if (!needs_open) {
        JIV_ASSIGN_OR_RETURN(needs_open, legacy_entries_pending(*ro));
      }
      if (!needs_open) {
        JIV_ASSIGN_OR_RETURN(needs_open, archive_needs_import(*ro, graph_path));
      }
    }
    if (!needs_open) return std::move(*ro);
  }
  JIV_TRY(open(graph_path));  // sets the database up; the write connection closes again here
  auto ro = store_conn::open_read(db);
  if (!ro) return Err(DbError::failure(ro.error().message()));
  ++graph_store::internal::connections_opened();
  return std::move(*ro);
}

// ---- the kept write connection -------------------------------------------------

namespace {

bool same_file(const std::optional<file_id::FileId>& id, std::uint64_t dev, std::uint64_t ino) {
  return id && id->dev == dev && id->ino == ino;
}

}  // namespace

Result<WriteConnection, DbError> open_keepable(const fs::path& graph_path, bool lock_held) {
  // Taken before the open, so that a file replaced meanwhile reads as another
  // file at the next use and the connection is not used again.
  fs::path db = database_path(graph_path);
  auto before = file_id::identify(db);
  JIV_ASSIGN_OR_RETURN(Conn c, lock_held ? open_connection(graph_path) : open(graph_path));
  auto id = before ? before : file_id::identify(db);  // the open created it
  if (!id) return Err(DbError::failure(fmt::format("{}: not found after its open", db.string())));
  return WriteConnection(std::move(c), id->dev, id->ino);
}

Result<bool, DbError> still_serves(WriteConnection& c, const fs::path& graph_path) {
  JIV_TRY(wait_for_fence(state_root_of(graph_path)));
  fs::path db = database_path(graph_path);
  if (!c.conn_ || c.conn_.path() != db || !c.conn_.autocommit()) return false;
  if (!same_file(file_id::identify(db), c.dev_, c.ino_)) return false;
  // Whatever a fresh open would still do (a set-up, an import, a marker, the
  // change-capture alignment) is left to a fresh open.
  std::optional<SetupState> s = read_setup_state(c.conn_);
  if (!s || setup_due(*s) || s->entries_table || s->share_guards || !ordinary_open_idle(*s, graph_path)) return false;
  return !sharing_on();
}

Result<bool, DbError> adopt_writer(Conn& c, const fs::path& graph_path) {
  JIV_TRY(wait_for_fence(state_root_of(graph_path)));
  if (!c || c.path() != database_path(graph_path) || !c.autocommit()) return false;
  // A set-up (under the graph lock) is the whole open's; change capture is
  // left to connections of the graph's own, which no other store keeps.
  std::optional<SetupState> state = read_setup_state(c);
  if (!state || setup_due(*state) || state->share_guards || sharing_on()) return false;
  JIV_TRY(make_writer(c));
  JIV_TRY(finish_ordinary_open(c, graph_path, state));
  return true;
}

Result<std::optional<WriteConnection>, DbError> take_kept(const fs::path& graph_path) {
  auto kept = graph_store::internal::kept_writer().take(database_path(graph_path));
  if (!kept) return std::optional<WriteConnection>();
  WriteConnection c(std::move(kept->conn), kept->file.dev, kept->file.ino);
  JIV_ASSIGN_OR_RETURN(bool serves, still_serves(c, graph_path));
  if (!serves) return std::optional<WriteConnection>();
  return std::optional<WriteConnection>(std::move(c));
}

void keep(WriteConnection c) {
  graph_store::internal::kept_writer().give_back(std::move(c.conn_), store_conn::FileStamp{c.dev_, c.ino_});
}

void close_kept() { graph_store::internal::kept_writer().clear(); }

std::uint64_t connections_opened() { return graph_store::internal::connections_opened(); }

Result<std::string, DbError> version(const fs::path& graph_path) {
  JIV_ASSIGN_OR_RETURN(Conn c, read_connection(graph_path));
  JIV_ASSIGN_OR_RETURN(std::optional<std::string> v, meta(c, "version"));
  if (!v) return Err(DbError::failure("SQLite graph has no version"));
  return *v;
}

// ---- legacy imports --------------------------------------------------------------

namespace decisions {

Result<void, std::string> import_if_needed(Conn& c, const fs::path& graph_path) {
  auto marker = meta(c, "decisions_imported");
  if (!marker) return Err(marker.error().message());
  if (*marker) return {};
  if (auto begun = c.exec("BEGIN IMMEDIATE"); !begun) return Err(begun.error().message());
  auto out = [&]() -> Result<void, std::string> {
    fs::path journal = graph_path.parent_path() / "decisions.jsonl";
    std::error_code ec;
    if (fs::exists(journal, ec)) {
      auto text = safe_read::read_regular(journal, safe_read::kStoreDocCap);
      if (!text) return Err(fmt::format("decisions import: cannot read {}: {}", journal.string(), text.error().reason));
      std::size_t line_no = 0;
      for (std::size_t at = 0; at <= text->size();) {
        std::size_t end = std::min(text->find('\n', at), text->size());
        std::string_view line = text::trim(std::string_view(*text).substr(at, end - at), text::Blanks::Unicode);
        at = end + 1;
        ++line_no;
        if (line.empty()) continue;
        std::string why;
        auto event = json_text::parse(line, &why);
        if (!event) {
          std::fprintf(stderr, "warning: decisions import: %s line %zu did not parse (%s); it is NOT folded\n",
                       journal.c_str(), line_no, why.c_str());
          continue;
        }
        if (auto r = insert_event(c, *event); !r) return Err(fmt::format("decisions import: line {}: {}", line_no, r.error()));
      }
    }
    auto dangling = c.prepare(
        "SELECT l.node_id, l.event_id FROM node_decisions l\n"
        "  WHERE NOT EXISTS (SELECT 1 FROM decisions d WHERE d.event_id = l.event_id)\n"
        "  ORDER BY l.node_id, l.event_id LIMIT 1");
    if (!dangling) return Err("decisions import: cannot validate node references: " + dangling.error().message());
    auto row = dangling->step();
    if (!row) return Err("decisions import: cannot validate node references: " + row.error().message());
    if (*row)
      return Err(fmt::format("decisions import: node {} references missing decision {}", dangling->col_text(0),
                             dangling->col_text(1)));
    if (auto r = stamp_meta(c, "decisions_imported", "1"); !r) return Err(r.error().message());
    if (auto r = c.exec("COMMIT"); !r) return Err(r.error().message());
    return {};
  }();
  // Nothing of a failed import stays: its rows go and the marker stays unset.
  if (!c.autocommit()) (void)c.exec("ROLLBACK");
  return out;
}

}  // namespace decisions

Result<void, DbError> import_if_needed(Conn& c) {
  JIV_ASSIGN_OR_RETURN(std::int64_t count, materialized_rows(c));
  if (count >= 1) return {};
  JIV_ASSIGN_OR_RETURN(std::optional<std::int64_t> has,
                       c.query_int("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'entries'"));
  if (has.value_or(0) == 0) {
    // An empty database already stamped as one would only have its stamp times
    // renewed, a commit on every write open: it keeps them instead.
    const std::string empty = content_version({});
    JIV_ASSIGN_OR_RETURN(
        std::optional<std::int64_t> stamped,
        c.query_int("SELECT (SELECT value FROM graph_meta WHERE key = 'version') IS ?1\n"
                    "   AND (SELECT value FROM graph_meta WHERE key = 'schema_version') IS '4'",
                    empty));
    if (stamped.value_or(0) == 1) return {};
    JIV_ASSIGN_OR_RETURN(store_conn::Txn txn, store_conn::Txn::begin_immediate(c));
    JIV_ASSIGN_OR_RETURN(std::int64_t again, materialized_rows(c));
    if (again > 0) return {};
    JIV_TRY(stamp_version_fields(c, content_version({})));
    JIV_TRY(c.run(upsert_sql("schema_version"), "4"));
    JIV_TRY(txn.commit());
    return {};
  }
  std::vector<Json> rows;
  {
    JIV_ASSIGN_OR_RETURN(store_conn::Stmt st, c.prepare("SELECT row FROM entries ORDER BY ordinal, id"));
    for (;;) {
      JIV_ASSIGN_OR_RETURN(bool more, st.step());
      if (!more) break;
      std::string err;
      auto v = json_text::parse(st.col_text(0), &err);
      if (!v) return Err(DbError::failure("entries row is invalid JSON: " + err));
      rows.push_back(std::move(*v));
    }
  }  // finalized before the table is dropped below
  std::set<std::string> taken;
  for (auto& row : rows) {
    if (!row.is_object() || !row.contains("slug") || !row["slug"].is_string()) continue;
    std::string slug = row["slug"].get<std::string>();
    if (taken.count(slug)) {
      for (int n = 2;; ++n) {
        std::string cand = fmt::format("{}-{}", slug, n);
        if (!taken.count(cand)) {
          slug = cand;
          break;
        }
      }
      row["slug"] = slug;
    }
    taken.insert(slug);
  }
  for (auto& row : rows) {
    if (!row.is_object() || row.contains("locked_at")) continue;
    auto ca = row.find("claimed_at");
    if (ca == row.end() || !ca->is_string()) continue;
    std::string text = ca->get<std::string>();
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) continue;
    std::string probe = text;
    for (size_t p; (p = probe.find('Z')) != std::string::npos;) probe.replace(p, 1, "+00:00");
    if (time_text::parse_rfc3339(probe)) row["locked_at"] = text;
  }
  graph_store::normalize_legacy_deferred(rows);
  JIV_ASSIGN_OR_RETURN(store_conn::Txn txn, store_conn::Txn::begin_immediate(c));
  JIV_ASSIGN_OR_RETURN(std::int64_t again, materialized_rows(c));
  if (again > 0) return {};
  for (size_t j = 0; j < rows.size(); ++j) {
    const Json& row = rows[j];
    auto node = model::Node::from_json(row);
    if (node) {
      node->ordinal = static_cast<int64_t>(j);
      if (auto r = save_aggregate(c, *node); !r) return Err(std::move(r).error().within("import"));
    } else if (row.is_object() && row.contains("id") && row["id"].is_string()) {
      if (auto r = nodes::save_raw(c, row["id"].get<std::string>(), static_cast<int64_t>(j), row); !r)
        return Err(DbError(std::move(r).error()).within("import"));
    } else {
      // Fits neither node table: refuse instead of dropping it with the table.
      return Err(DbError::failure(
          fmt::format("import: entries row {} has no text id and is not a valid node; refusing to drop it", j)));
    }
  }
  JIV_TRY(c.exec("DROP TABLE entries"));
  JIV_TRY(stamp_version_fields(c, content_version(rows)));
  JIV_TRY(c.run(upsert_sql("schema_version"), "4"));
  JIV_TRY(txn.commit());
  return {};
}

Result<void, DbError> retire_graph_json(Conn& c, const fs::path& graph_path) {
  std::error_code ec;
  struct stat st;
  if (::lstat(graph_path.c_str(), &st) != 0) return {};
  if (database_path(graph_path) == graph_path) return {};
  // Only a legacy graph file is ever moved: a graph path can name a user's
  // directory, a device or a link, and a read verb must not carry those away.
  if (!S_ISREG(st.st_mode))
    return Err(DbError::failure(fmt::format("{} is {}, not a legacy graph file; refusing to retire it",
                                            graph_path.string(), file_id::kind_name(st.st_mode))));
  JIV_ASSIGN_OR_RETURN(std::optional<std::int64_t> stored,
                       c.query_int("SELECT (SELECT COUNT(*) FROM nodes) + (SELECT COUNT(*) FROM nodes_raw)"));
  if (stored.value_or(0) == 0) {
    auto read = safe_read::read_regular(graph_path, safe_read::kStoreDocCap);
    // A document too large to read, or one that cannot be read at all, may hold
    // rows that were never imported; one gone since is another process's retiring.
    if (!read && read.error().kind != safe_read::ReadError::Kind::missing)
      return Err(DbError::failure(fmt::format("{} was never imported and cannot be read ({}); refusing to retire it",
                                              graph_path.string(), read.error().message())));
    if (read) {
      std::string text = std::move(*read);
      if (text.find_first_not_of(" \t\r\n") == std::string::npos)
        return Err(DbError::failure(fmt::format("graph at {} could not be read: empty file", graph_path.string())));
      if (!valid_utf8(text))
        return Err(DbError::failure(
            fmt::format("graph at {} could not be read: stream did not contain valid UTF-8", graph_path.string())));
      std::string err;
      auto doc = json_text::parse(text, &err);
      if (!doc)
        return Err(DbError::failure(fmt::format("{} was never imported and cannot be read ({}); refusing to retire it",
                                                graph_path.string(), err)));
      if (!doc->is_object())
        return Err(
            DbError::failure(fmt::format("graph at {} could not be read: root is not an object", graph_path.string())));
      auto e = doc->find("entries");
      if (e == doc->end())
        return Err(DbError::failure(
            fmt::format("{} has no entries array and was never imported; refusing to retire it", graph_path.string())));
      if (!e->is_array())
        return Err(
            DbError::failure(fmt::format("graph at {} could not be read: entries is not a list", graph_path.string())));
      if (!e->empty())
        return Err(DbError::failure(
            fmt::format("{} contains rows that were never imported; refusing to retire it", graph_path.string())));
    }
  }
  if (!graph_path.has_parent_path())
    return Err(DbError::failure(fmt::format("{} has no parent directory", graph_path.string())));
  fs::path backups = graph_path.parent_path() / "backups";
  private_mode::create_private_directories(backups, ec);
  if (ec) return Err(DbError::failure(backups.string() + ": " + ec.message()));
  fs::path dest = backups / ("graph.json.retired." + backup::backup_stamp());
  if (::rename(graph_path.c_str(), dest.c_str()) != 0) {
    if (errno == ENOENT) return {};
    return Err(DbError::failure(fmt::format("cannot retire {}: {}", graph_path.string(), std::strerror(errno))));
  }
  return {};
}

Result<bool, DbError> archive_needs_import(Conn& c, const fs::path& graph_path) {
  fs::path archive = graph_path.parent_path() / "graph-archive.json";
  std::error_code ec;
  if (!fs::exists(archive, ec)) return false;
  JIV_ASSIGN_OR_RETURN(std::optional<std::string> imported, meta(c, "archive_imported_v2"));
  return !imported.has_value();
}

Result<void, DbError> archive_import_if_needed(Conn& c, const fs::path& graph_path) {
  JIV_ASSIGN_OR_RETURN(std::optional<std::string> imported, meta(c, "archive_imported_v2"));
  if (imported) return {};
  fs::path archive = graph_path.parent_path() / "graph-archive.json";
  std::vector<Json> entries;
  bool parsed = false;
  std::error_code ec;
  if (fs::exists(archive, ec)) {
    auto read = safe_read::read_regular(archive, safe_read::kStoreDocCap);
    if (!read) {
      std::fprintf(stderr, "warning: archive import: %s could not be read (%s); its rows are NOT folded\n",
                   archive.c_str(), std::strerror(read.error().err));
    } else {
      std::string err;
      // Older writers put bare NaN and Infinity into archives; they read as null.
      std::string text = std::move(*read);
      if (text.find("Infinity") != std::string::npos || text.find("NaN") != std::string::npos)
        text = graph_store::null_number_words(text);
      auto doc = json_text::parse(text, &err);
      if (!doc) {
        std::fprintf(stderr, "warning: archive import: %s did not parse (%s); its rows are NOT folded\n",
                     archive.c_str(), err.c_str());
      } else {
        parsed = true;
        if (doc->is_object())
          if (auto e = doc->find("entries"); e != doc->end() && e->is_array())
            for (auto& v : *e) entries.push_back(v);
      }
    }
  }
  JIV_ASSIGN_OR_RETURN(store_conn::Txn txn, store_conn::Txn::begin_immediate(c));
  JIV_ASSIGN_OR_RETURN(std::optional<std::int64_t> max, c.query_int("SELECT COALESCE(MAX(ordinal), -1) FROM nodes"));
  int64_t next = max.value_or(-1) + 1;
  std::vector<std::string> skipped;
  for (auto& entry : entries) {
    if (!entry.is_object() || !entry.contains("id") || !entry["id"].is_string()) continue;
    std::string id = entry["id"].get<std::string>();
    JIV_ASSIGN_OR_RETURN(
        std::optional<std::int64_t> live,
        c.query_int("SELECT (SELECT COUNT(*) FROM nodes WHERE id = ?1)\n                      + (SELECT COUNT(*) "
                    "FROM nodes_raw WHERE id = ?1)",
                    id));
    if (live.value_or(0) >= 1) {
      skipped.push_back(id);
      continue;
    }
    Json copy = entry;
    if (!copy.contains("archived_at")) copy["archived_at"] = time_text::isoformat(time_text::now());
    if (auto node = model::Node::from_json(copy)) {
      node->ordinal = next;
      if (auto r = save_aggregate(c, *node); !r) return Err(std::move(r).error().within("archive import"));
    } else if (auto r = nodes::save_raw(c, id, next, copy); !r) {
      return Err(DbError(std::move(r).error()).within("archive import"));
    }
    ++next;
  }
  if (parsed) JIV_TRY(stamp_meta(c, "archive_imported_v2", "1"));
  if (!skipped.empty()) {
    std::string ids;
    for (size_t i = 0; i < skipped.size(); ++i) ids += (i ? ", " : "") + skipped[i];
    std::fprintf(stderr, "warning: archive import: %zu id(s) skipped, already live in nodes: %s\n", skipped.size(),
                 ids.c_str());
  }
  JIV_TRY(txn.commit());
  return {};
}

}  // namespace jiv::backlog
