#include "graph/keeper_serve/ready_board.h"

#include <algorithm>
#include <cstdint>
#include <set>

#include "backlog/ready/board.h"
#include "backlog/ready/config_int.h"
#include "base/time_text/time_text.h"
#include "claims/store/lease.h"
#include "needs/held/held.h"
#include "graph/store/settle_edges.h"
#include "graph/store/table_bridge.h"

namespace jiv::graph_keeper {

namespace {

Json text_or_null(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

const Json* member(const Json& params, const char* name) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(name);
  return it == params.end() ? nullptr : &*it;
}

// A member of the wrong type counts as absent; so does an empty text.
std::optional<std::string> nonempty_str(const Json& params, const char* name) {
  const Json* v = member(params, name);
  if (!v || !v->is_string() || v->get_ref<const std::string&>().empty()) return std::nullopt;
  return v->get<std::string>();
}

bool bool_param(const Json& params, const char* name) {
  const Json* v = member(params, name);
  return v && v->is_boolean() && v->get<bool>();
}

// A signed 64-bit integer; a number past that range or a fraction counts as absent.
std::optional<std::int64_t> int_param(const Json& params, const char* name) {
  const Json* v = member(params, name);
  if (!v) return std::nullopt;
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
  if (v->is_number_unsigned() && v->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(v->get<std::uint64_t>());
  return std::nullopt;
}

}  // namespace

Out<Json> handle_ready(StoreState& st, const Json& params) {
  std::set<std::string> claimed;
  const Json* given = member(params, "claimed");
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
  const auto repo_root = nonempty_str(params, "repo_root");
  const std::filesystem::path store_dir = st.graph.parent_path();
  std::optional<std::int64_t> staleness = int_param(params, "staleness_days");
  if (!staleness) {
    // The configured threshold counts only when it is above zero; else there is none.
    auto configured = backlog_ready::backlog_config_int(store_dir, "staleness_days");
    if (configured && *configured > 0) staleness = configured;
  }
  const std::int64_t now_ms =
      int_param(params, "now_ms").value_or(std::max<std::int64_t>(time_text::now_unix_ms(), 0));
  backlog_ready::ReadyOpts opts;
  opts.staleness_days = staleness;
  opts.project = nonempty_str(params, "project");
  opts.roadmap_id = nonempty_str(params, "roadmap_id");
  opts.parent = nonempty_str(params, "parent");
  opts.mission_id = nonempty_str(params, "mission");
  opts.cwd = repo_root;
  opts.live_claims = claimed;
  opts.held = needs::held_map(store_dir, repo_root ? std::filesystem::path(*repo_root) : std::filesystem::path("."));
  opts.now_ms = now_ms;
  opts.all_projects = bool_param(params, "all");
  opts.include_ideas = bool_param(params, "include_ideas");
  opts.include_deferred = bool_param(params, "include_deferred");

  std::shared_ptr<const Rows> cached;
  const Rows* rows = nullptr;
  if (const Json* entries = member(params, "entries"); entries && entries->is_array()) {
    rows = &entries->get_ref<const Json::array_t&>();
  } else {
    JIV_ASSIGN_OR_RETURN(cached, cached_entries(st, false));
    rows = cached.get();
  }

  if (bool_param(params, "board"))
    return backlog_ready::board_facts_json(backlog_ready::board_facts(*rows, claimed, now_ms));

  // A bad filter refuses the request before anything is selected.
  auto filter = backlog_ready::date_filter_from_params(params, now_ms);
  if (!filter) return Err(Fail::invalid(filter.error()));
  auto selected = backlog_ready::select(*rows, opts);
  if (!selected) return Err(Fail::invalid("no such node '" + selected.error().message() + "'"));
  filter->apply(selected->rows);
  Json drops = Json::array();
  for (const auto& d : selected->drops) drops.push_back(backlog_ready::drop_json(d));
  Json out = object_with_room(2);
  out["rows"] = array_of(std::move(selected->rows));
  out["drops"] = std::move(drops);
  return out;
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
