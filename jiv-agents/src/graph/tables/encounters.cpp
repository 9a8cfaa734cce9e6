/*
 * Stores each node's encounters as rows keyed by node and position, and rebuilds the lists in that
 * order. `save` hands the statement texts and a binder to the shared list helper, while the three
 * loaders share `record_from_row`. The column order in the select texts, the parameter numbers in
 * the binder and the indexes in the decoder form one contract and must change together.
 * `copy_from_v3` fills the table from the older layout and needs it to exist first.
 */
#include "graph/tables/encounters.h"

#include <fmt/format.h>

#include "graph/tables/schema_v4.h"
#include "graph/tables/table_util.h"

namespace jiv::backlog::encounters {

using namespace table_util;
using model::Encounter;

namespace {

// Columns are decoded by index: 0 and 1 are required text, 2 to 8 optional text, and 9 the extras.
const char* const kSelect =
    "SELECT created_at, evidence, session_id, voter_key, voter_kind, harness, jiv_id,\n"
    "effort, model, extras\n"
    "FROM encounters WHERE node_id = ?1 ORDER BY seq";
// `node_id` is added at the end, at index 10, leaving the indexes used by the decoder as they are
// in `kSelect`.
const char* const kSelectMany =
    "SELECT created_at, evidence, session_id, voter_key, voter_kind, harness, jiv_id,\n"
    "effort, model, extras, node_id\n"
    "FROM encounters WHERE node_id IN ({0}) ORDER BY node_id, seq";
// A conflicting row is rewritten only if some value differs, so saving an unchanged list does not
// move `updated_at`. The row comparison uses IS NOT because many of these columns may be NULL, and
// <> would then give NULL where a value was added or cleared. A column left out of the comparison
// would not trigger an update on its own.
const char* const kUpsert =
    "INSERT INTO encounters (node_id, seq, created_at, evidence, session_id, voter_key, voter_kind,\n"
    "  harness, jiv_id, effort, model, extras)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)\n"
    "ON CONFLICT(node_id, seq) DO UPDATE SET created_at = excluded.created_at,\n"
    "  evidence = excluded.evidence, session_id = excluded.session_id, voter_key = excluded.voter_key,\n"
    "  voter_kind = excluded.voter_kind, harness = excluded.harness, jiv_id = excluded.jiv_id,\n"
    "  effort = excluded.effort, model = excluded.model, extras = excluded.extras,\n"
    "  updated_at = strftime('%Y-%m-%dT%H:%M:%fZ','now')\n"
    "WHERE (encounters.created_at, encounters.evidence, encounters.session_id, encounters.voter_key,\n"
    "  encounters.voter_kind, encounters.harness, encounters.jiv_id, encounters.effort, encounters.model,\n"
    "  encounters.extras)\n"
    "  IS NOT (excluded.created_at, excluded.evidence, excluded.session_id, excluded.voter_key,\n"
    "  excluded.voter_kind, excluded.harness, excluded.jiv_id, excluded.effort, excluded.model,\n"
    "  excluded.extras)";
const char* const kStored =
    "SELECT seq, created_at, evidence, session_id, voter_key, voter_kind, harness, jiv_id, effort, model, extras FROM "
    "encounters WHERE node_id = ?1";
// `?2` is the first position to drop: 3 keeps positions 0 to 2.
const char* const kTrim = "DELETE FROM encounters WHERE node_id = ?1 AND seq >= ?2";

}  // namespace

// The session, harness and model columns reference other tables, so with foreign keys enforced a
// non-NULL value needs its parent row first. `created_at` is declared here by hand, which is why
// `updated` is appended.
std::string ddl() {
  return "CREATE TABLE IF NOT EXISTS encounters (\n"
         "  node_id TEXT NOT NULL REFERENCES nodes(id) ON DELETE CASCADE, seq INTEGER NOT NULL,\n"
         "  created_at TEXT NOT NULL DEFAULT (" +
         schema_v4::now_expr() +
         "), evidence TEXT NOT NULL,\n"
         "  session_id TEXT REFERENCES agent_sessions(id),\n"
         "  voter_key TEXT,\n"
         "  voter_kind TEXT,\n"
         "  harness TEXT REFERENCES harnesses(id),\n"
         "  jiv_id TEXT,\n"
         "  effort TEXT,\n"
         "  model TEXT REFERENCES models(id),\n"
         "  extras TEXT NOT NULL DEFAULT '{}'" +
         schema_v4::updated("encounters") + ",\n  " + schema_v4::iso_check("encounters", "created_at") +
         ",\n  PRIMARY KEY (node_id, seq)\n);";
}

Result<void, TableError> ensure_table(Conn& conn) {
  JIV_TRY(conn.exec(ddl()));
  return {};
}

// Parameters 1 and 2 are the node id and position, so the binder starts at 3. The three columns
// that reference other tables are passed through `entity`; the remaining values are bound
// directly. The list is not screened beforehand.
Result<void, TableError> save(Conn& conn, std::string_view node_id, const std::vector<Encounter>& list) {
  return save_list<Encounter>(conn, kUpsert, kTrim, kStored, node_id, list, [](Cells& st, const Encounter& e) {
    st.bind(3, e.created_at).bind(4, e.evidence).bind(5, entity(e.session_id)).bind(6, e.voter_key);
    st.bind(7, e.voter_kind).bind(8, entity(e.harness)).bind(9, e.jiv_id).bind(10, e.effort);
    st.bind(11, entity(e.model)).bind(12, json_text(e.extras));
  });
}

Result<Encounter, TableError> record_from_row(const Stmt& st) {
  Encounter e;
  JIV_ASSIGN_OR_RETURN(std::string extras, req_text(st, 9));
  e.extras = parse_extras(extras);
  JIV_ASSIGN_OR_RETURN(e.created_at, req_text(st, 0));
  JIV_ASSIGN_OR_RETURN(e.evidence, req_text(st, 1));
  // The order must match columns 2 to 8 of the select, for example index 3 here is `harness`, read
  // from column 5. All seven have the same type, so a swapped pair would compile and quietly mix
  // up the values.
  model::OptText* f[] = {&e.session_id, &e.voter_key, &e.voter_kind, &e.harness, &e.jiv_id, &e.effort, &e.model};
  for (int i = 0; i < 7; ++i) {
    JIV_ASSIGN_OR_RETURN(*f[i], opt_text(st, 2 + i));
  }
  return e;
}

Result<std::vector<Encounter>, TableError> load(Conn& conn, std::string_view node_id) {
  return load_rows<Encounter>(conn, kSelect, node_id, record_from_row);
}

Result<std::map<std::string, std::vector<Encounter>>, TableError> load_many(Conn& conn,
                                                                            const std::vector<std::string>& ids) {
  // The 10 is the index of `node_id` in `kSelectMany`, and `load_every` passes the same number.
  return load_many_rows<Encounter>(conn, kSelectMany, ids, 10, record_from_row);
}

Result<std::map<std::string, std::vector<Encounter>>, TableError> load_every(Conn& conn) {
  return load_all_rows<Encounter>(conn, kSelectMany, 10, record_from_row);
}

Result<void, TableError> remove(Conn& conn, std::string_view node_id) {
  return run_with_id(conn, "DELETE FROM encounters WHERE node_id = ?1", node_id);
}

// The implicit `rowid` is copied explicitly so that each row keeps its old one. `created_at` takes
// `ts` unchanged, while `updated_at` takes its converted form, or the current time when the
// conversion gives NULL. As this is a single INSERT, one row that breaks a constraint stops the
// entire copy.
Result<void, TableError> copy_from_v3(Conn& conn) {
  std::string sql = fmt::format(
      "INSERT INTO encounters (rowid, node_id, seq, created_at, evidence, session_id,\n"
      "  voter_key, voter_kind, harness, jiv_id, effort, model, extras, updated_at)\n"
      "SELECT rowid, node_id, seq, ts, evidence, session_id, voter_key, voter_kind,\n"
      "  harness, jiv_id, effort, model, extras, COALESCE({0}, {1})\n"
      "FROM encounters_v3;",
      schema_v4::iso_stamp_expr("ts"), schema_v4::now_expr());
  if (auto r = conn.exec(sql); !r) return Err(TableError(r.error()).within("schema v4 encounters copy"));
  return {};
}

}  // namespace jiv::backlog::encounters
