/*
 * Builds the SQL of the entity tables and of the triggers that fill them, and writes the identity
 * columns of a session. One static list of node tables drives the triggers: each listed table gets
 * a before-insert and a before-update trigger which add missing harness, model and session rows
 * ahead of the row naming them. `triggers` returns text only, and the tables it names must exist
 * when that text runs. `migrate_identity` comes after `ensure_table`, since it alters
 * `agent_sessions`, and it alone makes the unique jiv id index, so a new database needs it too.
 */
#include "graph/tables/entities.h"

#include <set>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "graph/tables/schema_v4.h"

namespace jiv::backlog::entities {

using store_conn::Conn;
using tables::TableError;

namespace {

// A column naming a session, with the column naming that session's harness (if any).
struct SessionColumn {
  const char* column;
  // Null when the table does not record which harness ran the session; the trigger then offers a
  // NULL harness, which never replaces a stored one.
  const char* harness;
};

// A node table and the columns whose values must exist as entity rows first.
struct Watched {
  const char* table;
  // A harness column paired with a session below must also be listed here: that creates the
  // harness row the session refers to, and makes the update trigger fire when the harness alone is
  // set.
  std::vector<const char*> harness;
  std::vector<const char*> model;
  std::vector<SessionColumn> session;
};

// The triggers are created with IF NOT EXISTS, so an edit to this list does not reach a database
// that already has triggers of the same names until they are dropped.
const std::vector<Watched>& watched() {
  static const std::vector<Watched> kTables = {
      {"nodes", {}, {}, {{"session_id", nullptr}}},
      {"node_dispatch", {}, {"model"}, {}},
      {"node_provenance",
       {"source_harness", "spawned_by_harness"},
       {},
       {{"source_session_id", "source_harness"},
        {"spawned_by_session", "spawned_by_harness"},
        {"think_session_id", nullptr}}},
      {"sessions", {"harness"}, {}, {{"session_id", "harness"}}},
      {"comments", {"source_harness"}, {}, {{"source_session_id", "source_harness"}}},
      {"encounters", {"harness"}, {"model"}, {{"session_id", "harness"}}},
      {"node_costs", {}, {}, {{"session_id", nullptr}}},
      {"findings",
       {"source_harness"},
       {},
       {{"source_session_id", "source_harness"}, {"resolved_by_session_id", nullptr}}},
  };
  return kTables;
}

// `more` is pasted straight after the id column, so it is either empty or starts with its own
// comma.
std::string entity_table(const char* name, const char* more) {
  return fmt::format(
      "CREATE TABLE IF NOT EXISTS {0} (\n  id TEXT PRIMARY KEY CONSTRAINT {0}_id_nonempty CHECK (id <> ''){1}{2}\n);\n",
      name, more, schema_v4::stamps(name));
}

// The shared body of a table's two entity triggers: harnesses first, so a
// session's reference to its harness always finds the row.
std::string trigger_body(const Watched& t) {
  std::string body;
  // A NULL column adds nothing. An empty string is not NULL, so it reaches the table's nonempty
  // CHECK and fails the write that fired the trigger; ON CONFLICT covers duplicate ids only.
  for (const char* h : t.harness)
    body += fmt::format(
        "  INSERT INTO harnesses (id) SELECT NEW.{0} WHERE NEW.{0} IS NOT NULL ON CONFLICT(id) DO NOTHING;\n", h);
  for (const char* m : t.model)
    body += fmt::format(
        "  INSERT INTO models (id) SELECT NEW.{0} WHERE NEW.{0} IS NOT NULL ON CONFLICT(id) DO NOTHING;\n", m);
  // The first known harness wins. A session first named by `nodes` gets a NULL harness, a later
  // comment naming it with harness A fills that in, and a later row with harness B changes
  // nothing.
  for (const auto& s : t.session)
    body += fmt::format(
        "  INSERT INTO agent_sessions (id, harness_id) SELECT NEW.{0}, {1} WHERE NEW.{0} IS NOT NULL\n"
        "    ON CONFLICT(id) DO UPDATE SET harness_id = excluded.harness_id\n"
        "    WHERE agent_sessions.harness_id IS NULL AND excluded.harness_id IS NOT NULL;\n",
        s.column, s.harness ? fmt::format("NEW.{}", s.harness) : std::string("NULL"));
  return body;
}

// Lists the columns for `UPDATE OF`, harnesses first, then models, then sessions. SQLite fires
// such a trigger when one of them stands in the SET list, even if its value stays the same.
std::string watched_columns(const Watched& t) {
  std::vector<const char*> cols(t.harness);
  cols.insert(cols.end(), t.model.begin(), t.model.end());
  for (const auto& s : t.session) cols.push_back(s.column);
  return fmt::format("{}", fmt::join(cols, ", "));
}

}  // namespace

std::string ddl() {
  return entity_table("harnesses", "") + entity_table("models", "") +
         entity_table("agent_sessions",
                      ",\n  harness_id TEXT REFERENCES harnesses(id),\n  jiv_id TEXT,\n  display_name TEXT,\n"
                      "  links TEXT NOT NULL DEFAULT '[]'");
}

Result<void, TableError> ensure_table(Conn& conn) {
  JIV_TRY(conn.exec(ddl()));
  return {};
}

Result<void, TableError> migrate_identity(Conn& conn) {
  std::set<std::string> have;
  {
    JIV_ASSIGN_OR_RETURN(store_conn::Stmt st, conn.prepare("SELECT name FROM pragma_table_info('agent_sessions')"));
    for (;;) {
      JIV_ASSIGN_OR_RETURN(bool more, st.step());
      if (!more) break;
      have.insert(st.col_text(0));
    }
  }  // finalized before the table is altered
  // These definitions match the ones in `ddl`, so an upgraded table and a new one accept the same
  // values; change both together.
  static const std::pair<const char*, const char*> kColumns[] = {
      {"jiv_id", "TEXT"}, {"display_name", "TEXT"}, {"links", "TEXT NOT NULL DEFAULT '[]'"}};
  for (const auto& [name, type] : kColumns) {
    if (have.count(name)) continue;
    auto r = conn.exec(fmt::format("ALTER TABLE agent_sessions ADD COLUMN {} {}", name, type));
    // Another opener may have added it between the read and the ALTER.
    if (!r && r.error().message().find("duplicate column name") == std::string::npos) return Err(r.error());
  }
  // Runs after the loop because the index needs the `jiv_id` column. Sessions without a jiv id
  // stay out of it.
  JIV_TRY(conn.exec(
      "CREATE UNIQUE INDEX IF NOT EXISTS agent_sessions_jiv_id ON agent_sessions(jiv_id) WHERE jiv_id IS NOT NULL"));
  return {};
}

std::string triggers() {
  std::string s;
  for (const char* t : {"harnesses", "models", "agent_sessions"}) s += schema_v4::touch_trigger(t);
  for (const auto& t : watched()) {
    std::string body = trigger_body(t);
    s += fmt::format("CREATE TRIGGER IF NOT EXISTS {0}_entities_bi BEFORE INSERT ON {0} BEGIN\n{1}END;\n", t.table,
                     body);
    s += fmt::format("CREATE TRIGGER IF NOT EXISTS {0}_entities_bu BEFORE UPDATE OF {1} ON {0} BEGIN\n{2}END;\n",
                     t.table, watched_columns(t), body);
  }
  return s;
}

Result<void, TableError> upsert_identity(Conn& conn, std::string_view session_id,
                                         const std::optional<std::string>& harness,
                                         const std::optional<std::string>& jiv_id,
                                         const std::optional<std::string>& display_name) {
  // The harness row goes in first because `harness_id` references it.
  if (harness && !harness->empty())
    JIV_TRY(conn.run("INSERT INTO harnesses (id) VALUES (?1) ON CONFLICT(id) DO NOTHING", *harness));
  if (jiv_id) {
    // A jiv id belongs to one session: a new session taking it clears it from
    // the old one. A failed lookup is left to the unique index below.
    auto holder = conn.query_text("SELECT id FROM agent_sessions WHERE jiv_id = ?1", *jiv_id);
    // The old holder is cleared before the insert below, as the unique index would refuse two
    // sessions with one jiv id, and ON CONFLICT(id) does not catch a clash on that index.
    if (holder && *holder && **holder != session_id)
      JIV_TRY(conn.run("UPDATE agent_sessions SET jiv_id = NULL WHERE jiv_id = ?1", *jiv_id));
  }
  // The COALESCE order decides who wins: the stored harness and jiv id come before the new ones,
  // while a new display name replaces the stored one and a null one leaves it.
  JIV_TRY(
      conn.run("INSERT INTO agent_sessions (id, harness_id, jiv_id, display_name) VALUES (?1, ?2, ?3, ?4)\n"
               "  ON CONFLICT(id) DO UPDATE SET\n"
               "    harness_id = COALESCE(agent_sessions.harness_id, excluded.harness_id),\n"
               "    jiv_id = COALESCE(agent_sessions.jiv_id, excluded.jiv_id),\n"
               "    display_name = COALESCE(excluded.display_name, agent_sessions.display_name)",
               session_id, harness, jiv_id, display_name));
  return {};
}

}  // namespace jiv::backlog::entities
