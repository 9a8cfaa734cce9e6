#include "graph/api/decision_rows.h"

#include "graph/store/graph_db.h"

namespace jiv::backlog::api {

Result<std::vector<json_text::Json>, std::string> decisions(const std::filesystem::path& graph_anchor) {
  auto conn = backlog::read_connection(graph_anchor);
  if (!conn) return Err(conn.error().message());
  auto st = conn->prepare("SELECT data, created_at, event_type FROM decisions ORDER BY seq");
  if (!st) return Err(st.error().message());
  std::vector<json_text::Json> rows;
  for (;;) {
    auto more = st->step();
    if (!more) return Err(more.error().message());
    if (!*more) break;
    auto data = json_text::parse(st->col_text(0));
    json_text::Json row = data && data->is_object() ? std::move(*data) : json_text::Json::object();
    row["ts"] = st->col_text(1);
    row["_event_type"] = st->col_text(2);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace jiv::backlog::api
