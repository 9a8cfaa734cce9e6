#include "mux/server/done_sessions.h"

#include <nlohmann/json.hpp>

#include "graph/model/settings.h"
#include "graph/store/graph_store.h"
#include "graph/store/table_bridge.h"
#include "os/env/env.h"

namespace jiv::backlog_view {

std::filesystem::path graph_path() {
  if (auto set = env::nonempty("JIV_GRAPH_JSON")) return std::filesystem::path(std::string(*set));
  return backlog::settings::graph_path();
}

DoneSessions done_session_ids() {
  backlog::RowQuery q;
  q.fields = std::vector<std::string>{"status", "_status", "merge_status", "completed_at", "sessions"};
  auto rows = graph_store::read_rows_where(graph_path(), q);
  if (!rows) return {};
  return done_session_ids_in(*rows);
}

}  // namespace jiv::backlog_view
