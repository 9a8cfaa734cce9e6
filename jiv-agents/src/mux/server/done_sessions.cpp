/*
 * Asks the graph store for the backlog rows, limited to the fields that tell a finished node and
 * its sessions, then filters them.
 */
#include "mux/server/done_sessions.h"

#include <nlohmann/json.hpp>

#include "graph/store/graph_store.h"
#include "graph/store/table_bridge.h"

namespace jiv::backlog_view {

DoneSessions done_session_ids() {
  backlog::RowQuery q;
  q.fields = std::vector<std::string>{"status", "_status", "merge_status", "completed_at", "sessions"};
  auto rows = graph_store::read_rows_where(graph_path(), q);
  if (!rows) return {};
  return done_session_ids_in(*rows);
}

}  // namespace jiv::backlog_view
