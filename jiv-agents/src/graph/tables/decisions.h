#pragma once
// The decision tables of graph.db as the schema sees them: `decisions` (one
// row per recorded decision event) and `node_decisions` (a node's links to
// them), their touch triggers and their one-time copy from the v3 layout, the
// insert and subject link of one decision event, and the live answer to a
// question, and the decision rows read back whole or per node. The
// transactional writer stamps the graph's version, which lives above these
// tables (graph/api, `record_connected`); the one-time import of the legacy
// `decisions.jsonl` reads the graph's metadata and lives with the opener
// (graph/store, `import_if_needed`).
//
// The store is not where authority is decided. It keeps whatever `source` and
// `data` its caller hands it, and `live_answer` gives any recorded operator
// decision to question clearing as the operator's answer. Every writer (the
// decide door, the typed API's callers) must therefore have established an
// attended operator before it records an `operator_decision`.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"

#include "base/result/result.h"
#include "graph/tables/table_error.h"
#include "store/store_conn/store_conn.h"

namespace jiv::backlog::decisions {

/// The four statements: `decisions`, its event-id index, `node_decisions`, its order index.
std::string ddl();
/// The touch triggers, `decisions_touch` first.
std::string triggers();
/// Runs `ddl`.
Result<void, tables::TableError> ensure_table(store_conn::Conn& conn);
/// Copies `decisions_v3` (and `node_decisions_v3` when `with_links`) during the v4 rebuild.
Result<void, tables::TableError> copy_from_v3(store_conn::Conn& conn, bool with_links);

/// Inserts one decision event (`type` "operator_decision" or "decision_retracted",
/// optional `ts` and `source`, object `data`) and answers its event id; an id
/// already stored keeps its first row and is answered all the same.
Result<std::string, std::string> insert_event(store_conn::Conn& conn, const json_text::Json& event);
/// Links the event to the node its `data.subject` names (id, slug, then both
/// ignoring case); a subject naming no node links nothing.
Result<void, std::string> attach_subject(store_conn::Conn& conn, const json_text::Json& event,
                                         std::string_view event_id);
/// Links `event_id` to `node_id` at the node's next position (kept when linked already).
Result<void, std::string> attach_node(store_conn::Conn& conn, std::string_view node_id, std::string_view event_id);

/// The newest operator decision answering a question that no retraction targets.
struct LiveAnswer {
  std::string created_at;
  std::optional<std::string> source;
  std::string data;  ///< the stored data object's JSON text
};
/// The live answer to `question_id`, or none.
Result<std::optional<LiveAnswer>, std::string> live_answer(store_conn::Conn& conn, std::string_view question_id);

/// Every decision row in recording order: the stored data object with `ts`
/// (its `created_at`) and `_event_type` set on it. A row whose data does not
/// parse or is not an object is passed over, and counted in `damaged` when given.
Result<std::vector<json_text::Json>, std::string> read_rows(store_conn::Conn& conn, std::size_t* damaged = nullptr);
/// The decision rows linked to `node_id`, in link order, then recording order.
/// Unlike `read_rows`, a row whose data is not an object fails the read.
Result<std::vector<json_text::Json>, std::string> node_decisions(store_conn::Conn& conn, std::string_view node_id);

}  // namespace jiv::backlog::decisions
