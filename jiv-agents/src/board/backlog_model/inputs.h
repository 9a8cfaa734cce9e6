#pragma once
// The board inputs: one gathering of everything a backlog view is built from
// (the node rows of the graph or an outside tracker's snapshot, the live claims,
// the keeper's board order and flow facts, the board scope). Gathering never
// fails its caller: a failing source becomes one line of `errors`, and only a
// failure to read any rows leaves the record empty with `fatal` saying why.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/json_text/json_text.h"
#include "board/backlog_view/scope.h"
#include "board/backlog_view/sources.h"
#include "board/search_sessions/search_sessions.h"
#include "mux/records/records.h"

namespace jiv::backlog_model {

using json_text::Json;

/// Node id to its position in the board order.
using OrderMap = std::unordered_map<std::string, std::uint64_t>;

/// The order map of one inputs record, built once however many readers ask first.
struct OrderCache {
  std::once_flag once;
  OrderMap map;
};

/// Node id to the positions of its rows (an id may sit on several), built once.
struct RowCache {
  std::once_flag once;
  std::unordered_map<std::string, std::vector<std::size_t>> by_id;
};

struct Inputs {
  std::optional<std::int64_t> store_version;  ///< graph backend only
  std::string backend = "graph";
  std::vector<Json> rows;
  std::vector<std::string> order_ids;
  std::vector<proto::AgentRow> agents;
  std::string scope_note;
  std::vector<std::string> errors;
  std::optional<std::string> fatal;
  Json flow;
  std::unordered_set<std::string> underway;
  std::map<std::string, std::string> effective_priority;
  backlog_view::LiveClaims live_claims;
  search_sessions::SessionDirectory session_directory;
  std::int64_t now = 0;
  std::optional<std::unordered_set<std::string>> question_nodes;
  backlog_view::BoardScope scope;  ///< `all` when no scope applies
  /// Shared by copies of the record, which hold the same rows.
  std::shared_ptr<OrderCache> order_cache = std::make_shared<OrderCache>();
  /// Rows by id, for the sessions of a node; rows do not change once read.
  std::shared_ptr<RowCache> row_cache = std::make_shared<RowCache>();
};

/// The synchronous body of a gathering, run on a worker thread: the rows, the
/// store version, the board facts, the ledger's flow and the scope, after a
/// claim sweep that gave `live_claims` (empty and `sweep_failed` when it gave
/// nothing) and left `errors`.
Inputs gather_blocking(const std::filesystem::path& graph, std::vector<proto::AgentRow> agents,
                       backlog_view::LiveClaims live_claims, std::vector<std::string> errors, bool sweep_failed);

using BlockingGather = std::function<Inputs(const std::filesystem::path&, std::vector<proto::AgentRow>,
                                            backlog_view::LiveClaims, std::vector<std::string>, bool)>;

/// The claim sweep, then `blocking` on a worker thread the caller waits for. A
/// worker that throws yields the empty record whose one error is "the model
/// gather task failed: {}". Throws std::system_error only when no thread can start.
Inputs gather(const std::filesystem::path& graph, std::vector<proto::AgentRow> agents,
              const BlockingGather& blocking = gather_blocking);

}  // namespace jiv::backlog_model
