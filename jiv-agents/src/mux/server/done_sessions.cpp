#include "mux/server/done_sessions.h"

#include <nlohmann/json.hpp>

#include "graph/model/settings.h"
#include "graph/store/graph_store.h"
#include "graph/store/table_bridge.h"
#include "os/env/env.h"

namespace jiv::backlog_view {

namespace {

bool text_is(const nlohmann::ordered_json& node, const char* key, std::string_view want) {
  const auto it = node.find(key);
  return it != node.end() && it->is_string() && it->get_ref<const std::string&>() == want;
}

bool finished(const nlohmann::ordered_json& node) {
  const char* status = node.contains("status") ? "status" : "_status";
  if (text_is(node, status, "done") || text_is(node, "merge_status", "merged")) return true;
  const auto completed = node.find("completed_at");
  return completed != node.end() && completed->is_string() && !completed->get_ref<const std::string&>().empty();
}

}  // namespace

std::filesystem::path graph_path() {
  if (auto set = env::nonempty("JIV_GRAPH_JSON")) return std::filesystem::path(std::string(*set));
  return backlog::settings::graph_path();
}

DoneSessions done_session_ids_in(const std::vector<nlohmann::ordered_json>& nodes) {
  DoneSessions out;
  for (const auto& node : nodes) {
    if (!node.is_object() || !finished(node)) continue;
    const auto sessions = node.find("sessions");
    if (sessions == node.end() || !sessions->is_array()) continue;
    for (const auto& s : *sessions) {
      if (!s.is_object()) continue;
      const auto harness = s.find("harness"), id = s.find("session_id");
      if (harness != s.end() && harness->is_string() && id != s.end() && id->is_string())
        out.emplace(harness->get<std::string>(), id->get<std::string>());
    }
  }
  return out;
}

DoneSessions done_session_ids() {
  backlog::RowQuery q;
  q.fields = std::vector<std::string>{"status", "_status", "merge_status", "completed_at", "sessions"};
  auto rows = graph_store::read_rows_where(graph_path(), q);
  if (!rows) return {};
  return done_session_ids_in(*rows);
}

}  // namespace jiv::backlog_view
