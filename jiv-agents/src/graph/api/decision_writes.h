#pragma once
// The two decision writes of the typed backlog API, and the transactional
// writer beneath them: one decision event stored in graph.db's decision log,
// linked to its subject node, with the graph's version stamped, in one
// immediate transaction. The writer sits here rather than beside the tables
// because the version stamp belongs to graph.db's own layer above them.

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "graph/api/typed_api.h"
#include "store/store_conn/store_conn.h"

namespace jiv::backlog::decisions {

/// Inserts the event, links its subject and stamps "decision:{id}" in one
/// immediate transaction; any failure rolls it all back and answers its text.
Result<void, std::string> record_connected(store_conn::Conn& conn, const json_text::Json& event);

}  // namespace jiv::backlog::decisions

namespace jiv::backlog::api {

/// A recorded decision: the record as given and the store's version after it.
struct DecisionWriteResult {
  json_text::Json record;
  std::int64_t api_version = 0;
  bool written = true;
};

/// Records an operator decision (no busy retry and no gate event).
Result<DecisionWriteResult, ApiError> decision_record(const std::filesystem::path& graph_path,
                                                      const json_text::Json& record);
/// Records a retraction the caller built as a decision record.
Result<DecisionWriteResult, ApiError> decision_retract(const std::filesystem::path& graph_path,
                                                       const json_text::Json& record);

}  // namespace jiv::backlog::api
