#include "session/session_cost/session_join.h"

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "claims/store/lease.h"
#include "graph/store/graph_path.h"
#include "graph/store/graph_store.h"
#include "graph/store/table_bridge.h"
#include "registry/identity/identity.h"

namespace jiv::session_join {

using json_text::Json;

namespace {

constexpr std::string_view kNodePrefix = "node:";
constexpr std::string_view kTargetSession = "target-session:";

using identity::ascii_lower;

std::string_view trim_ws(std::string_view s) { return text::trim(s, text::Blanks::Unicode); }

Json member(const std::string& node, std::optional<std::int64_t> pr, const char* basis) {
  Json m = Json::object();
  m["node"] = node;
  m["pr"] = pr ? Json(*pr) : Json(nullptr);
  m["pr_basis"] = pr ? "node" : "no-pr";
  m["basis"] = basis;
  return m;
}

}  // namespace

Json sessions_map() {
  Json out = Json::object();
  // Node id, lower-cased, to its pull request: claims name nodes in any case.
  std::unordered_map<std::string, std::optional<std::int64_t>> prs;
  backlog::RowQuery q;
  q.include_archived = true;
  q.fields = std::vector<std::string>{"id", "sessions", "pr_number"};
  if (auto rows = graph_store::read_rows_where(graph_store::default_graph_path(), q)) {
    for (const auto& row : *rows) {
      auto id = row.find("id");
      if (id == row.end() || !id->is_string()) continue;
      const std::string node = id->get<std::string>();
      const std::optional<std::int64_t> pr = json_text::i64_member(row, "pr_number");
      prs[ascii_lower(node)] = pr;
      auto sessions = row.find("sessions");
      if (sessions == row.end() || !sessions->is_array()) continue;
      for (const auto& s : *sessions) {
        if (!s.is_object()) continue;
        auto sid = s.find("session_id");
        if (sid == s.end() || !sid->is_string()) continue;
        const std::string key = ascii_lower(trim_ws(sid->get_ref<const std::string&>()));
        // The first node that names a session keeps it.
        if (key.empty() || out.contains(key)) continue;
        out[key] = member(node, pr, "graph");
      }
    }
  }
  // Raw records: a claim names the node its holder took, live or not; the view
  // shows the liveness on its own.
  auto claims = claim_store::records_db(std::nullopt, kNodePrefix, true);
  if (!claims) return out;
  for (const auto& rec : *claims) {
    if (rec.key.size() <= kNodePrefix.size() || !rec.key.starts_with(kNodePrefix)) continue;
    if (!rec.holder.starts_with(kTargetSession)) continue;
    const std::string key = ascii_lower(trim_ws(std::string_view(rec.holder).substr(kTargetSession.size())));
    if (key.empty()) continue;
    const std::string node = rec.key.substr(kNodePrefix.size());
    std::optional<std::int64_t> pr;
    if (auto it = prs.find(ascii_lower(node)); it != prs.end()) pr = it->second;
    // A claim replaces what the rows said in place; assignment keeps the position.
    out[key] = member(node, pr, "claim");
  }
  return out;
}

}  // namespace jiv::session_join
