// The one-time copy of the node core tables out of the v3 layout.

#include <fmt/format.h>

#include "graph/tables/nodes.h"
#include "graph/tables/schema_v4.h"

namespace jiv::backlog::nodes {

using tables::TableError;

namespace {

// The `nodes` columns that are copied unchanged. `extras` is left out because the copy rewrites it
// and adds it after this list. Both the INSERT columns and the SELECT values are built from this
// one list, so their order cannot drift apart.
const char* const kV3Columns =
    "id, ordinal, slug, title, kind, status, priority, rank, project, cwd, domain, estimate, difficulty, "
    "description, plan_path, parent_id, contained_in, superseded_by, caused_by, fixes_pr, ownership_defect, "
    "created_at, touched_at, completed_at, completion_note, deferred_at, deferred_reason, deferred_kind, "
    "queued_at, queued_reason, reopened_at, reopened_reason, archived_at, session_id, has_brief, "
    "blocks_everything, cost_usd, vision_path, artifact_url";

// The provenance columns taken as they are from `node_provenance_v3`. `request_origin` and
// `origin_evidence` are not among them, because the copy takes those two out of the node's extras.
const char* const kProvenanceColumns[] = {
    "source",           "source_kind",        "source_project",     "source_session_id",
    "source_harness",   "source_cwd",         "source_node_id",     "source_plan_path",
    "source_inbox_msg", "spawned_by_session", "spawned_by_harness", "spawned_by_cwd",
    "think_session_id", "think_output_path"};

// Refers to the alias `n`, so it fits only statements that read `nodes_v3 n`. For a missing key
// `json_type` gives NULL, which a WHERE or CASE WHEN takes as not true.
std::string v3_text_test(std::string_view key) { return fmt::format("json_type(n.extras, '$.{0}') = 'text'", key); }

// The extras expression `e` without member `key` when that member is a JSON
// string; a member of another type is not a provenance value and stays.
std::string v3_without(std::string_view e, std::string_view key) {
  // `e` is placed in the text three times, so a whole expression can be passed in and calls can be
  // nested. When the member is missing the test is NULL and the ELSE branch keeps `e` as it was.
  return fmt::format(
      "CASE WHEN json_type({0}, '$.{1}') = 'text'\n                  THEN json_remove({0}, '$.{1}') ELSE {0} END", e,
      key);
}

// Splits the list at commas, trims the spaces and puts `prefix` before each name: "id, ordinal"
// with "n." gives "n.id, n.ordinal". An empty prefix gives the plain list back.
std::string v3_column_list(const std::string& list, std::string_view prefix) {
  std::string out;
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    std::string name = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    size_t a = name.find_first_not_of(' '), b = name.find_last_not_of(' ');
    name = a == std::string::npos ? "" : name.substr(a, b - a + 1);
    if (!out.empty()) out += ", ";
    out += std::string(prefix) + name;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace

// Counts first, then builds one batch and runs it. A node with both keys as strings counts once.
// `nodes` is filled before the tables whose rows belong to a node.
Result<std::int64_t, TableError> copy_from_v3(Conn& conn) {
  using schema_v4::iso_stamp_expr;
  const std::string now = schema_v4::now_expr();
  JIV_ASSIGN_OR_RETURN(std::optional<std::int64_t> counted,
                       conn.query_int(fmt::format("SELECT COUNT(*) FROM nodes_v3 n WHERE {0} OR {1}",
                                                  v3_text_test("request_origin"), v3_text_test("origin_evidence"))));
  const std::string columns = v3_column_list(kV3Columns, "");
  const std::string prefixed = v3_column_list(kV3Columns, "n.");
  const std::string created = fmt::format("COALESCE({0}, {1})", iso_stamp_expr("n.created_at"), now);
  // The inner call removes `request_origin`, the outer one `origin_evidence` from that result, so
  // an extras holding both strings loses both.
  const std::string extras = v3_without(v3_without("n.extras", "request_origin"), "origin_evidence");
  // Each name is followed by ", " because the batch writes `request_origin` directly after the
  // last one, in the column list as in the values.
  std::string prov_cols, prov_vals;
  for (const char* c : kProvenanceColumns) {
    prov_cols += std::string(c) + ", ";
    prov_vals += fmt::format("p.{}, ", c);
  }
  // `updated_at` of a node is the first non-NULL of its touched stamp, its created stamp and now.
  // The LEFT JOINs keep a claim, dispatch or supersession whose node is not in `nodes_v3`; its
  // fallback stamp is then now. Provenance starts from the nodes instead: a node gets a row if it
  // had one in v3 or has either key as a string in its extras, so a node with only
  // `request_origin` gets a row with the other columns NULL.
  std::string batch = fmt::format(
      "INSERT INTO nodes (rowid, {0}, extras, version, updated_at)\n"
      "  SELECT n.rowid, {1}, {2}, 0, COALESCE({3}, {4}, {5}) FROM nodes_v3 n;\n"
      "INSERT INTO node_claims (node_id, locked_by, harness, harness_session, created_at, updated_at)\n"
      "  SELECT c.node_id, c.locked_by, c.harness, c.harness_session, c.locked_at, COALESCE({6}, {7})\n"
      "  FROM node_claims_v3 c LEFT JOIN nodes_v3 n ON n.id = c.node_id;\n"
      "INSERT INTO node_dispatch (node_id, verb, brief, model, created_at, updated_at)\n"
      "  SELECT d.node_id, d.verb, d.brief, d.model, {7}, {7}\n"
      "  FROM node_dispatch_v3 d LEFT JOIN nodes_v3 n ON n.id = d.node_id;\n"
      "INSERT INTO node_provenance (node_id, {8}request_origin, origin_evidence, created_at, updated_at)\n"
      "  SELECT n.id, {9}CASE WHEN {10} THEN json_extract(n.extras, '$.request_origin') END,\n"
      "    CASE WHEN {11} THEN json_extract(n.extras, '$.origin_evidence') END, {7}, {7}\n"
      "  FROM nodes_v3 n LEFT JOIN node_provenance_v3 p ON p.node_id = n.id\n"
      "  WHERE p.node_id IS NOT NULL OR {10} OR {11};\n"
      "INSERT INTO supersessions (node_id, successor_id, cause, reason, verified_at, evidence_pr, surfaces,\n"
      "  matched_surfaces, created_at, updated_at)\n"
      "  SELECT s.node_id, s.successor_id, s.cause, s.reason, s.verified_at, s.evidence_pr, s.surfaces,\n"
      "    s.matched_surfaces, COALESCE({12}, {7}), COALESCE({12}, {7})\n"
      "  FROM supersessions_v3 s LEFT JOIN nodes_v3 n ON n.id = s.node_id;\n",
      columns, prefixed, extras, iso_stamp_expr("n.touched_at"), iso_stamp_expr("n.created_at"), now,
      iso_stamp_expr("c.locked_at"), created, prov_cols, prov_vals, v3_text_test("request_origin"),
      v3_text_test("origin_evidence"), iso_stamp_expr("s.verified_at"));
  // `nodes_raw_v3` may be absent, and naming it in the batch would then fail the whole copy. Its
  // rows have no stamps to carry over, so both are set to now.
  JIV_ASSIGN_OR_RETURN(bool raw, schema_v4::table_exists(conn, "nodes_raw_v3"));
  if (raw)
    batch += fmt::format(
        "INSERT INTO nodes_raw (rowid, id, ordinal, body, version, created_at, updated_at)\n"
        "             SELECT rowid, id, ordinal, body, 0, {0}, {0} FROM nodes_raw_v3;",
        now);
  if (auto r = conn.exec(batch); !r) return Err(TableError(r.error()).within("schema v4 node tables copy"));
  return counted.value_or(0);
}

}  // namespace jiv::backlog::nodes
