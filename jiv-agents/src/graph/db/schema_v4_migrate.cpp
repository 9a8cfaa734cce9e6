/*
 * Moves a v3 graph database to the v4 layout, with all table work inside one immediate
 * transaction. migrate_if_needed relaxes connection settings that have to change outside a
 * transaction, then migrate_locked takes the write lock, checks again that work is due, snapshots
 * the file, calls rebuild and verifies foreign keys before it commits. rebuild renames the old
 * tables with a `_v3` suffix so that v4 tables can take their names, and the table modules copy
 * the rows across. A Report passes through these steps, gathers their counters and is stored as
 * metadata in the same commit.
 */
#include "graph/db/schema_v4_migrate.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "graph/db/graph_meta.h"
#include "graph/db/search_index.h"
#include "graph/tables/comments.h"
#include "graph/tables/costs.h"
#include "graph/tables/decisions.h"
#include "graph/tables/encounters.h"
#include "graph/tables/entities.h"
#include "graph/tables/findings.h"
#include "graph/tables/nodes.h"
#include "graph/tables/pull_requests.h"
#include "graph/tables/relations.h"
#include "graph/tables/schema_v4.h"
#include "graph/tables/sessions.h"
#include "store/backup/backup.h"

namespace jiv::backlog::schema_v4_migrate {

namespace fs = std::filesystem;
using store_conn::Conn;

namespace {

// Long enough to sit out another process's whole migration while waiting for the lock;
// migrate_if_needed puts kBusyTimeout back afterwards.
constexpr auto kMigrationBusy = std::chrono::seconds(120);

// Quotes an SQL identifier by doubling each inner quote, so a"b becomes "a""b". Identifiers cannot
// be bound as statement parameters, hence the text form.
std::string sql_name(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += c;
  }
  return out + '"';
}

// Turns the type column of sqlite_master into a keyword for the DROP statement, `index` into
// `INDEX`; bytes outside a to z pass through.
std::string upper_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Has to run before the renames, while the tables still carry their plain names. A table that
// already has the column is skipped, and a "duplicate column name" error from the ALTER counts as
// success too.
Result<void, DbError> add_extras_columns(Conn& c) {
  for (const char* table : {"sessions", "comments", "encounters", "pull_requests"}) {
    JIV_ASSIGN_OR_RETURN(
        std::optional<std::int64_t> n,
        c.query_int(fmt::format("SELECT COUNT(*) FROM pragma_table_info('{}') WHERE name = 'extras'", table)));
    if (n.value_or(0) != 0) continue;
    // The doubled braces are fmt escapes, so the default is '{}', an empty JSON object. SQLite
    // demands a non-null default when it adds a NOT NULL column.
    auto r = c.exec(fmt::format("ALTER TABLE {} ADD COLUMN extras TEXT NOT NULL DEFAULT '{{}}'", table));
    if (!r && r.error().message().find("duplicate column name") == std::string::npos) return Err(DbError(r.error()));
    // pragma_table_info of a table that does not exist is empty, so its absence
    // shows only here, in the ALTER.
  }
  return {};
}

// Clears the old index and trigger names before the rename. SQLite keeps an index's name when its
// table is renamed, so an old index would still hold a name that a v4 index may want.
Result<void, DbError> drop_indexes_and_triggers(Conn& c, const std::vector<std::string>& present) {
  std::vector<std::pair<std::string, std::string>> drops;
  {
    // Rows with null sql are the automatic indexes behind UNIQUE and PRIMARY KEY constraints;
    // SQLite refuses to drop those, and they go with their table.
    JIV_ASSIGN_OR_RETURN(store_conn::Stmt st, c.prepare("SELECT type, name, tbl_name FROM sqlite_master\n"
                                                        "  WHERE type IN ('index', 'trigger') AND sql IS NOT NULL"));
    for (;;) {
      JIV_ASSIGN_OR_RETURN(bool more, st.step());
      if (!more) break;
      std::string table = st.col_text(2);
      if (std::find(present.begin(), present.end(), table) != present.end())
        drops.emplace_back(st.col_text(0), st.col_text(1));
    }
  }
  // The drops wait until the inner scope has closed the SELECT, because SQLite can refuse to drop
  // an index while a statement is still reading.
  for (const auto& [type, name] : drops)
    JIV_TRY(c.exec(fmt::format("DROP {} IF EXISTS {}", upper_ascii(type), sql_name(name))));
  return {};
}

// Runs after the renames, since v4 reuses names such as `nodes` that the old tables held. The
// first failing batch ends the loop with its error.
Result<void, DbError> create_v4_tables(Conn& c) {
  const std::string batches[] = {graph_meta_ddl(), entities::ddl(),  nodes::ddl(),      schema_v4::v4_node_claims_ddl(),
                                 sessions::ddl(),  comments::ddl(),  encounters::ddl(), pull_requests::ddl(),
                                 relations::ddl(), decisions::ddl(), costs::ddl(),      findings::ddl()};
  for (const auto& b : batches) JIV_TRY(c.exec(b));
  return {};
}

}  // namespace

std::string report_json(const Report& r) {
  json_text::Json j = json_text::Json::object();
  j["snapshot"] = r.snapshot;
  j["entities_created"] = r.entities_created;
  j["legacy_session_ids"] = r.legacy_session_ids;
  j["harness_conflicts"] = r.harness_conflicts;
  j["quoted_at_fixed"] = r.quoted_at_fixed;
  j["at_kept_in_extras"] = r.at_kept_in_extras;
  j["relations_parked"] = r.relations_parked;
  j["relations_dropped"] = r.relations_dropped;
  j["provenance_promoted"] = r.provenance_promoted;
  j["cost_nodes_promoted"] = r.cost_nodes_promoted;
  j["cost_nodes_kept_in_extras"] = r.cost_nodes_kept_in_extras;
  return json_text::compact_dumps(j);
}

// rebuild skips names it does not find, so a database lacking some of these tables can still pass
// through the rename step.
const std::vector<std::string>& v3_tables() {
  static const std::vector<std::string> kTables = {"graph_meta",    "nodes",           "nodes_raw",     "node_claims",
                                                   "node_dispatch", "node_provenance", "supersessions", "sessions",
                                                   "comments",      "encounters",      "pull_requests", "relations",
                                                   "decisions",     "node_decisions",  "findings"};
  return kTables;
}

// Judges by the shape of `nodes`, not by the stored schema_version. A database without `nodes` has
// nothing to move and answers false.
Result<bool, DbError> needs_migration(Conn& c) {
  JIV_ASSIGN_OR_RETURN(bool has_nodes, schema_v4::table_exists(c, "nodes"));
  if (!has_nodes) return false;
  JIV_ASSIGN_OR_RETURN(std::optional<std::int64_t> n,
                       c.query_int("SELECT COUNT(*) FROM pragma_table_info('nodes') WHERE name = 'updated_at'"));
  return n.value_or(0) == 0;
}

// The text promises that nothing changed, so it suits errors raised before the commit, where
// leaving migrate_locked rolls back.
std::string failure(const fs::path& snapshot, std::string_view error) {
  return fmt::format(
      "schema v4 migration refused and rolled back: {}. Nothing changed; the pre-migration snapshot is {}. Fix what "
      "the error names with the previous release, then retry. See docs/architecture/graph-db-schema.md for the "
      "rollback steps.",
      error, snapshot.string());
}

Result<std::vector<std::string>, DbError> foreign_key_violations(Conn& c) {
  std::vector<std::string> out;
  JIV_ASSIGN_OR_RETURN(store_conn::Stmt st, c.prepare("PRAGMA foreign_key_check"));
  for (;;) {
    JIV_ASSIGN_OR_RETURN(bool more, st.step());
    if (!more) break;
    std::string table = st.col_text(0);
    // The v4 node tables keep no claims: the set-up that follows drops
    // `node_claims`, so a claim whose node is gone cannot outlive the
    // migration and must not refuse it.
    if (table == "node_claims") continue;
    std::string rowid = st.is_null(1) ? "?" : std::to_string(st.col_int(1));
    out.push_back(fmt::format("{} rowid {} -> {}", table, rowid, st.col_text(2)));
    // Ten entries keep the refusal readable. Skipped claims do not use up the allowance, because
    // the loop continues before reaching this count.
    if (out.size() >= 10) break;
  }
  return out;
}

// The order matters: extras columns, index and trigger drops, renames, new tables, copies, then
// removal of the old tables. An error leaves the work half done, so the caller's transaction must
// be rolled back.
Result<void, DbError> rebuild(Conn& c, Report& report) {
  JIV_TRY(add_extras_columns(c));
  std::vector<std::string> present;
  for (const auto& t : v3_tables()) {
    auto found = schema_v4::table_exists(c, t);
    if (found && *found) present.push_back(t);
  }
  auto has = [&](std::string_view t) { return std::find(present.begin(), present.end(), t) != present.end(); };
  JIV_TRY(drop_indexes_and_triggers(c, present));
  for (const auto& t : present)
    JIV_TRY(c.exec(fmt::format("ALTER TABLE {} RENAME TO {}", sql_name(t), sql_name(t + "_v3"))));
  JIV_TRY(create_v4_tables(c));

  JIV_ASSIGN_OR_RETURN(entities::Backfill filled, entities::backfill_from_v3(c));
  report.entities_created = filled.created;
  report.legacy_session_ids = filled.legacy_session_ids;
  report.harness_conflicts = filled.harness_conflicts;
  JIV_TRY(copy_graph_meta_from_v3(c));
  JIV_ASSIGN_OR_RETURN(report.provenance_promoted, nodes::copy_from_v3(c));
  JIV_ASSIGN_OR_RETURN(auto sessions_counts, sessions::copy_from_v3(c));
  report.quoted_at_fixed = sessions_counts.first;
  report.at_kept_in_extras = sessions_counts.second;
  JIV_TRY(comments::copy_from_v3(c));
  JIV_TRY(encounters::copy_from_v3(c));
  JIV_TRY(pull_requests::copy_from_v3(c));
  JIV_ASSIGN_OR_RETURN(auto relation_counts, relations::copy_from_v3(c));
  report.relations_parked = relation_counts.first;
  report.relations_dropped = relation_counts.second;
  // These two copies run just when their v3 table was found; the flag tells the decisions copy
  // whether `node_decisions` was there as well.
  if (has("decisions")) JIV_TRY(decisions::copy_from_v3(c, has("node_decisions")));
  if (has("findings")) JIV_TRY(findings::copy_from_v3(c));
  // Promotion comes before stripping, because it reads the costs from extras. The strip is handed
  // the promoted nodes alone, so costs that could not be promoted stay in extras.
  JIV_ASSIGN_OR_RETURN(costs::Promotion promoted, costs::promote_from_extras(c));
  JIV_TRY(nodes::strip_extras_key(c, promoted.promoted));
  report.cost_nodes_promoted = static_cast<std::int64_t>(promoted.promoted.size());
  report.cost_nodes_kept_in_extras = promoted.kept_in_extras;

  // Covers each renamed table, including those with no copy step above.
  for (const auto& t : present) JIV_TRY(c.exec(fmt::format("DROP TABLE {}", sql_name(t + "_v3"))));
  // Triggers are created after the copies, so the bulk fill does not fire them.
  JIV_TRY(ensure_triggers(c));
  JIV_TRY(search_index::ensure_table(c));
  // ensure_table fills a newly made index by itself. `nodes_fts` is not among the renamed tables,
  // so one that existed beforehand survives with entries for the old rows and needs this refill.
  JIV_TRY(search_index::rebuild(c));
  return {};
}

namespace {

// Steps 3 to 11: everything that runs inside the write transaction.
Result<void, DbError> migrate_locked(Conn& c, const fs::path& graph_path) {
  // Taking the write lock up front keeps other writers out from the check below until the commit,
  // so the snapshot matches the data being migrated.
  JIV_ASSIGN_OR_RETURN(store_conn::Txn txn, store_conn::Txn::begin_immediate(c));
  // Another process may have migrated while this one waited for the lock.
  JIV_ASSIGN_OR_RETURN(bool due, needs_migration(c));
  if (!due) return {};
  if (!graph_path.has_parent_path())
    return Err(DbError::failure(fmt::format("{} has no parent directory", graph_path.string())));
  // Beside the database, where the hourly snapshots go too, whichever legacy
  // name of the graph the caller came in by.
  fs::path backups = anchor_path(graph_path).parent_path() / "backups";
  std::error_code ec;
  fs::create_directories(backups, ec);
  if (ec) return Err(DbError::failure(ec.message()));
  fs::path snapshot = backups / ("graph-pre-v4.db." + backup::backup_stamp());
  {
    // VACUUM cannot run inside a transaction, so a second, read connection makes the copy. It sees
    // the last committed state, which is still the v3 data because nothing has been written on `c`
    // yet.
    auto ro = store_conn::open_read(database_path(graph_path));
    if (!ro) return Err(DbError::failure(ro.error().message()));
    if (auto r = ro->run("VACUUM INTO ?1", snapshot.string()); !r)
      return Err(DbError::failure(fmt::format("schema v4 snapshot {}: {}", snapshot.string(), r.error().message())));
  }
  Report report;
  report.snapshot = snapshot.string();
  if (auto r = rebuild(c, report); !r) return Err(DbError::failure(failure(snapshot, r.error().message())));
  JIV_ASSIGN_OR_RETURN(std::vector<std::string> violations, foreign_key_violations(c));
  if (!violations.empty()) {
    std::string joined;
    for (size_t i = 0; i < violations.size(); ++i) joined += (i ? "; " : "") + violations[i];
    return Err(DbError::failure(failure(snapshot, "foreign_key_check: " + joined)));
  }
  JIV_ASSIGN_OR_RETURN(std::optional<std::string> schema, meta(c, "schema_version"));
  // The version is raised when it reads as a number of at least 3: "3" or "+3" becomes "4", while
  // "2", other text or a missing entry stays as it is.
  if (schema)
    if (auto v = text::parse_decimal<std::int64_t>(*schema, {.plus = true, .minus = true}); v && *v >= 3)
      JIV_TRY(stamp_meta(c, "schema_version", "4"));
  // Written before the commit, so a stored report means the migration it describes took effect.
  JIV_TRY(stamp_meta(c, "schema_v4_report", report_json(report)));
  JIV_TRY(txn.commit());
  return {};
}

}  // namespace

// The first check runs without the write lock, so a database already in v4 returns with no
// settings touched.
Result<void, DbError> migrate_if_needed(Conn& c, const fs::path& graph_path) {
  JIV_ASSIGN_OR_RETURN(bool due, needs_migration(c));
  if (!due) return {};
  // SQLite ignores a foreign_keys change inside a transaction, so this precedes begin_immediate.
  // With enforcement off, dropping a parent table does not delete or check child rows; with
  // legacy_alter_table on as well, renaming a table leaves REFERENCES clauses in other tables
  // pointing at the plain name.
  JIV_TRY(c.exec("PRAGMA foreign_keys=OFF; PRAGMA legacy_alter_table=ON;"));
  c.set_busy_timeout(kMigrationBusy);
  // The transaction guard rolls back on every early return, before the
  // connection's settings are put back below.
  auto migrated = migrate_locked(c, graph_path);
  // Runs after failure as well as success, and a migration error takes precedence over an error
  // from restoring the settings.
  auto restored = c.exec("PRAGMA foreign_keys=ON; PRAGMA legacy_alter_table=OFF;");
  c.set_busy_timeout(store_conn::kBusyTimeout);
  if (!migrated) return migrated;
  if (!restored) return Err(DbError(restored.error()));
  return {};
}

}  // namespace jiv::backlog::schema_v4_migrate
