#include "graph/api/decision_writes.h"

#include "graph/db/graph_meta.h"
#include "graph/store/graph_db.h"
#include "graph/tables/decisions.h"

namespace jiv::backlog::decisions {

namespace {

Result<void, std::string> record_in_transaction(store_conn::Conn& conn, const json_text::Json& event) {
  auto id = insert_event(conn, event);
  if (!id) return Err(std::move(id).error());
  if (auto linked = attach_subject(conn, event, *id); !linked) return linked;
  if (auto stamped = stamp_version(conn, "decision:" + *id); !stamped) return Err(stamped.error().message());
  if (auto done = conn.exec("COMMIT"); !done) return Err(done.error().message());
  return {};
}

}  // namespace

Result<void, std::string> record_connected(store_conn::Conn& conn, const json_text::Json& event) {
  if (auto begun = conn.exec("BEGIN IMMEDIATE"); !begun) return Err(begun.error().message());
  auto out = record_in_transaction(conn, event);
  // Nothing of a failed record may stay behind: not the row, its link or a stamp.
  if (!conn.autocommit()) (void)conn.exec("ROLLBACK");
  return out;
}

}  // namespace jiv::backlog::decisions

namespace jiv::backlog::api {

namespace {

Result<DecisionWriteResult, ApiError> record(const std::filesystem::path& graph_path, const json_text::Json& event) {
  auto conn = backlog::open(graph_path);
  if (!conn) return Err(ApiError{conn.error().message()});
  if (auto r = decisions::record_connected(*conn, event); !r) return Err(ApiError{std::move(r).error()});
  return DecisionWriteResult{event, fresh_version(graph_path), true};
}

}  // namespace

Result<DecisionWriteResult, ApiError> decision_record(const std::filesystem::path& graph_path,
                                                      const json_text::Json& record_event) {
  return record(graph_path, record_event);
}

Result<DecisionWriteResult, ApiError> decision_retract(const std::filesystem::path& graph_path,
                                                       const json_text::Json& record_event) {
  return record(graph_path, record_event);
}

}  // namespace jiv::backlog::api
