#include "graph/keeper_serve/ready_board.h"

#include <set>

#include "claims/store/lease.h"
#include "graph/store/settle_edges.h"
#include "graph/store/table_bridge.h"

namespace jiv::graph_keeper {

namespace {

Json text_or_null(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

}  // namespace

Out<Json> handle_ready(StoreState& st, const Json& params) {
  std::set<std::string> claimed;
  const Json* given = params.is_object() && params.contains("claimed") ? &params["claimed"] : nullptr;
  if (given && given->is_array()) {
    for (const auto& c : *given)
      if (c.is_string()) claimed.insert(c.get<std::string>());
  } else {
    auto listed = claims::list(std::string_view("node:"), std::nullopt, false);
    if (!listed)
      return Err(Fail{"claims_unavailable",
                      "live claim state is unavailable; ready selection refused: " + listed.error()});
    for (const auto& rec : *listed)
      if (rec.key.starts_with("node:")) claimed.insert(rec.key.substr(5));
  }
  if (!(params.is_object() && params.contains("entries") && params["entries"].is_array())) {
    JIV_TRY(cached_entries(st, false));
  }
  // The selection itself, the board facts and the date filter belong to the
  // ready selection, which this build does not carry yet.
  return Err(Fail::invalid("ready: not built yet"));
}

Out<Json> handle_settle_edges(const Json& params) {
  const Json* entries = params.is_object() && params.contains("entries") ? &params["entries"] : nullptr;
  if (!entries || !entries->is_array()) return Err(Fail::invalid("settle_edges needs entries"));
  auto settled = graph_store::settle_blocked_by_edges(entries->get<Rows>());
  Json out = object_with_room(3);
  out["entries"] = array_of(std::move(settled.rows));
  out["receipts"] = array_of(std::move(settled.receipts));
  Json by = Json::object();
  for (auto& [id, list] : settled.settled) by[id] = std::move(list);
  out["blocked_by"] = std::move(by);
  return out;
}

void overlay_work_claim_statuses(Rows& rows) {
  auto claims = backlog::nodes::node_claims_by_id();
  if (claims.empty()) return;
  for (auto& row : rows) {
    if (!row.is_object()) continue;
    const std::string* id = graph_store::entry_id_ref(row);
    if (!id) continue;
    auto it = claims.find(*id);
    if (it == claims.end()) continue;
    const auto& c = it->second;
    graph_store::set_key(row, "locked_by", text_or_null(c.locked_by));
    graph_store::set_key(row, "locked_by_harness", text_or_null(c.locked_by_harness));
    graph_store::set_key(row, "locked_by_harness_session", text_or_null(c.locked_by_harness_session));
    graph_store::set_key(row, "locked_at", text_or_null(c.locked_at));
    graph_store::set_key(row, "session_id", text_or_null(c.locked_by));
    auto status = graph_store::s_str(row, "status");
    if (status && (*status == "ready" || *status == "idea")) graph_store::set_key(row, "status", "in_progress");
  }
}

}  // namespace jiv::graph_keeper
