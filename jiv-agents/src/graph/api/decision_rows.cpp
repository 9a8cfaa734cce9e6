#include "graph/api/decision_rows.h"

#include "graph/store/graph_db.h"
#include "graph/tables/decisions.h"

namespace jiv::backlog::api {

Result<std::vector<json_text::Json>, std::string> decisions(const std::filesystem::path& graph_anchor,
                                                            const std::optional<std::string>& node_id,
                                                            const std::optional<std::string>& decision_id) {
  auto conn = backlog::read_connection(graph_anchor);
  if (!conn) return Err(conn.error().message());
  if (node_id) return backlog::decisions::node_decisions(*conn, *node_id);
  auto rows = backlog::decisions::read_rows(*conn);
  if (!rows || !decision_id) return rows;
  std::vector<json_text::Json> kept;
  for (auto& row : *rows) {
    const auto it = row.is_object() ? row.find("decision_id") : row.end();
    if (it != row.end() && it->is_string() && it->get_ref<const std::string&>() == *decision_id)
      kept.push_back(std::move(row));
  }
  return kept;
}

}  // namespace jiv::backlog::api
