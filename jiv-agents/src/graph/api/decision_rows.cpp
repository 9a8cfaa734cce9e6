#include "graph/api/decision_rows.h"

#include "graph/store/graph_db.h"
#include "graph/tables/decisions.h"

namespace jiv::backlog::api {

Result<std::vector<json_text::Json>, std::string> decisions(const std::filesystem::path& graph_anchor) {
  auto conn = backlog::read_connection(graph_anchor);
  if (!conn) return Err(conn.error().message());
  return backlog::decisions::read_rows(*conn);
}

}  // namespace jiv::backlog::api
