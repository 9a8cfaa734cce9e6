/*
 * Gathers what a lane planner needs from the graph store and the claims store: the rows ready for
 * work, the domains and entries that live lanes already hold, and a verdict on whether one
 * candidate may run beside them. A planner reads the claimed ids first, passes them into the
 * frontier read, then judges each frontier row against the live domains and live entries. A failed
 * claims listing or frontier read comes back as error text. A failed graph read behind the live
 * entries gives an empty list instead.
 */
#include <nlohmann/json.hpp>

#include "backlog/advance_fill/advance_fill.h"
#include "backlog/advance_fill/internal/context.h"
#include "backlog/next/next.h"
#include "backlog/ready/select.h"
#include "base/text/text.h"
#include "claims/store/lease.h"
#include "graph/model/settings.h"
#include "graph/store/graph_db.h"
#include "graph/store/table_bridge.h"

namespace jiv::backlog::advance_fill {

namespace fs = std::filesystem;

using internal::text_at;

namespace {

// A lane slot's holder is this prefix followed by the node id, so cutting the prefix off yields
// the id.
constexpr std::string_view kLaneHolder = "parallel-lane:";

}  // namespace

Result<std::vector<Json>, std::string> ready_frontier(const std::optional<std::string>& project,
                                                      const std::optional<std::string>& mission,
                                                      const fs::path& working_root, const std::optional<IdSet>& claimed,
                                                      const std::optional<std::map<std::string, std::string>>& held,
                                                      std::int64_t now_ms, std::uint64_t staleness_days) {
  // An unreadable graph is an error rather than an empty result, so the caller can tell it from a
  // frontier with nothing ready.
  auto conn = read_connection(settings::graph_path());
  if (!conn) return tl::unexpected("graph unreadable: " + conn.error().message());
  // The projection `backlog ready --json` reads, blockers and the supersession fields kept.
  auto rows = query_rows(*conn, next::row_query(), RowReadMode::Strict);
  if (!rows) return tl::unexpected("graph unreadable: " + rows.error().message());

  // The empty locals stand in for absent arguments. They are bound by reference, so they must stay
  // in scope until the last use below.
  const IdSet none;
  const IdSet& claims = claimed ? *claimed : none;
  const std::map<std::string, std::string> no_holds;
  const auto& holds = held ? *held : no_holds;
  const auto days = static_cast<std::int64_t>(staleness_days);

  backlog_ready::ReadyOpts opts;
  opts.staleness_days = days;
  opts.project = project;
  opts.mission_id = mission;
  opts.cwd = text::utf8_lossy(working_root.string());
  opts.live_claims = claims;
  opts.held = holds;
  opts.now_ms = now_ms;
  auto reply = backlog_ready::select(*rows, opts);
  // A failed selection counts as no ready rows, and the observer step below still runs over the
  // full row set.
  std::vector<Json> selected = reply ? std::move(reply->rows) : std::vector<Json>{};

  next::Opts scope;
  scope.project = project;
  scope.mission = mission;
  auto classified = next::classify_with(*rows, scope, project, std::nullopt, claims, {});
  Json classification = classified ? std::move(classified->second)
                                   : Json{{"rows", Json::array()}, {"entries_scanned", 0}};

  next::ObserverScope observer{project, false, mission, std::nullopt, now_ms, days, holds, "jiv backlog ready --json"};
  return next::with_observer(std::move(selected), *rows, claims, classification, observer);
}

Result<IdSet, std::string> claimed_node_ids() { return next::live_claimed_node_ids(); }

Result<IdSet, std::string> live_lane_domains(const Root& claims_root) {
  auto listed = claims::list(claims::lanes::kSlotPrefix, claims_root, false);
  if (!listed) return tl::unexpected(listed.error());
  // A lane without a domain text adds nothing, and several lanes in one domain leave a single
  // entry.
  IdSet out;
  for (const auto& rec : *listed)
    if (const std::string* d = text_at(rec.metadata, "domain"); d && !d->empty()) out.insert(*d);
  return out;
}

Result<std::vector<Json>, std::string> live_worked_entries(const Root& claims_root, const fs::path& graph_path) {
  auto lanes = claims::list(claims::lanes::kSlotPrefix, claims_root, false);
  if (!lanes) return tl::unexpected(lanes.error());
  auto nodes = claims::list("node:", claims_root, false);
  if (!nodes) return tl::unexpected(nodes.error());
  // Live work is found from two sides, the holder of a lane slot and the key of a node claim. The
  // holder "parallel-lane:ab-12" and the key "node:ab-12" both give "ab-12", which is kept once.
  IdSet ids;
  for (const auto& rec : *lanes)
    if (rec.holder.rfind(kLaneHolder, 0) == 0) ids.insert(rec.holder.substr(kLaneHolder.size()));
  for (const auto& rec : *nodes)
    if (rec.key.rfind("node:", 0) == 0) ids.insert(rec.key.substr(5));
  if (ids.empty()) return std::vector<Json>{};
  RowQuery q;
  // Archived rows are asked for too, so a live claim on one still counts when collisions are
  // judged.
  q.filter.id_in = std::vector<std::string>(ids.begin(), ids.end());
  q.include_archived = true;
  q.with_blockers = true;
  auto conn = read_connection(graph_path);
  if (!conn) return std::vector<Json>{};
  auto rows = query_rows(*conn, q, RowReadMode::Normal);
  if (!rows) return std::vector<Json>{};
  // The store matches ids and slugs in any case; only the exact id is live work.
  std::vector<Json> out;
  for (auto& row : *rows)
    if (const std::string* id = text_at(row, "id"); id && ids.count(*id)) out.push_back(std::move(row));
  return out;
}

// Returns nothing when the entry may take a lane, else the reason it may not. The caller splits
// reasons by their prefix, so the "unevaluated:" wording must stay in step with it.
std::optional<std::string> classify_lane_candidate(const Json& entry, const IdSet& live_domains,
                                                   const std::vector<Json>& open_entries, const fs::path& plan_root,
                                                   const collision::CollisionThresholds& thresholds,
                                                   const Root& claims_root) {
  const std::string* id_text = text_at(entry, "id");
  const std::string id = id_text ? *id_text : std::string();
  if (auto slot = claims::lanes::find_lane_slot(id, claims_root); slot && *slot) return "peer-lane";
  std::string note;
  if (const std::string* d = text_at(entry, "domain"); d && !d->empty() && live_domains.count(*d))
    note = "+same-domain:" + *d;
  const std::string* plan_text = text_at(entry, "plan_path");
  const std::string plan_path = plan_text ? *plan_text : std::string();
  const fs::path plan = collision::resolve_plan_path(plan_path, plan_root);
  if (!plan_path.empty() && !collision::parse_files_to_modify(plan).empty()) {
    // Only a high collision keeps the entry out; lesser ones are passed over, and the first high
    // one found names the reason.
    for (const auto& c : collision::find_collisions(plan, open_entries, id, thresholds))
      if (c.severity == collision::CollisionSeverity::high) return "high-collision:" + c.node_id;
    // Its files were judged: a shared domain alone does not keep it out.
    return std::nullopt;
  }
  // With no file list to compare, the entry cannot be judged, and a shared domain is only added as
  // a note: "unevaluated:no-surface+same-domain:billing".
  return "unevaluated:no-surface" + note;
}

}  // namespace jiv::backlog::advance_fill
