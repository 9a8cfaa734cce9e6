/*
 * Walks the ready nodes of one epic or one project and converges each in turn until the list, the
 * maximum or a stopping result ends it. An epic drain first settles whether its mission is to be
 * switched on, switched off or left as it is; a project drain goes straight to the frontier. The
 * budget is a local copy that the loop charges as nodes are dispatched, so later cap verdicts see
 * what this run has spent. Outcomes go to the journal as events and to the caller as a JSON
 * report; failed reads and writes come back as Err, refusals as a report.
 */
#include "backlog/advance/drain.h"

#include "backlog/advance/caps.h"
#include "backlog/advance/converge.h"
#include "backlog/advance_base/lookups.h"
#include "backlog/advance_base/result.h"
#include "backlog/ready/row_helpers.h"
#include "backlog/triage/project_root.h"
#include "graph/writes/maintenance_writes.h"
#include "graph/writes/workflows.h"

namespace jiv::backlog::advance_verb {

namespace drain_parts {

const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Folds absent, null and non-text values into the empty string, so a missing `project` or `parent`
// is treated like an empty one.
std::string text_or_empty(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Events take the id as stored, null included, where text_or_empty would turn a missing one into
// empty text.
Json id_value(const Json& node) {
  const Json* v = member(node, "id");
  return v ? *v : Json(nullptr);
}

// Every exit of drain that is not an Err builds its answer here, so readers find the same seven
// keys each time; a null `error` means nothing was refused.
Json report(const std::string& epic_id, const Json& error, bool activated, bool deactivated, bool all_done,
            Json dispatched = Json::array(), Json children = Json::array()) {
  return Json{{"epic_id", epic_id},     {"error", error},       {"activated", activated},
              {"deactivated", deactivated}, {"all_done", all_done}, {"dispatched", std::move(dispatched)},
              {"children", std::move(children)}};
}

Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Unset optionals become null, which keeps the keys equal to those of the records written for
// nodes left behind after a stop.
Json child_record(const advance::AdvanceResult& r) {
  Json notes = Json::array();
  for (const auto& n : r.notes) notes.push_back(n);
  return Json{{"node_id", opt(r.node_id)}, {"decision", r.decision}, {"reason", opt(r.reason)},
              {"detail", opt(r.detail)},   {"short_id", opt(r.short_id)}, {"substrate", opt(r.substrate)},
              {"notes", notes}};
}

}  // namespace drain_parts

namespace dp = drain_parts;

Result<Json, std::string> drain(const Args& args, const DrainHooks& hooks) {
  auto all = rows();
  if (!all) return Err(all.error());
  std::string mission = args.epic ? *args.epic : args.project.value_or("");
  const bool epic_drain = args.epic.has_value();

  if (!epic_drain) {
    // A project drain that is disabled returns without an event; the epic branch below records its
    // skip.
    if (!advance::auto_continue_resolve(std::nullopt).first) return dp::report(mission, "disabled", false, false, false);
  } else {
    auto [index, ambiguity] = backlog_ready::find_node_index(*all, *args.epic);
    // An ambiguous match is refused like a missing one, so no row is picked by chance.
    if (!index || ambiguity) return dp::report(*args.epic, "no-such-node", false, false, false);
    const Json& epic = (*all)[*index];
    // From here on the id stored in the row replaces the text the caller gave, so events and
    // report name the node itself.
    mission = dp::text_or_empty(epic, "id");
    auto below = backlog_ready::descendants_of(*all, mission);
    if (below.empty()) return dp::report(mission, "not-a-container", false, false, false);
    // Stop is handled ahead of the auto-continue check, so a mission can be switched off while
    // auto-continue is disabled.
    if (args.stop) {
      auto off = advance_cli::mission_active(mission, false);
      if (!off) return Err(off.error());
      advance::advance_emit("mission_deactivated", Json{{"epic_id", mission}, {"reason", "stop"}}, std::nullopt);
      return dp::report(mission, nullptr, false, true, false);
    }
    auto [enabled, rank] = advance::auto_continue_resolve(std::nullopt);
    if (!enabled) {
      advance::advance_emit("advance_skipped", Json{{"reason", "disabled"}, {"mission", mission}, {"rank", rank}},
                            std::nullopt);
      return dp::report(mission, "disabled", false, false, false);
    }
    std::vector<Json> children;
    for (const auto& row : *all)
      if (const Json* id = dp::member(row, "id"); id && id->is_string() && below.count(id->get<std::string>()))
        children.push_back(row);
    const bool closed = backlog_ready::truthy(dp::member(epic, "completed_at"));
    // Either a closed epic or closed children complete the mission; `epic_closed` in the event
    // records whether the epic itself was closed. The write comes before the event, so a failed
    // write leaves no event that reports it as done.
    if (closed || workflows::children_all_closed(epic, children)) {
      auto off = advance_cli::mission_active(mission, false);
      if (!off) return Err(off.error());
      advance::advance_emit("mission_deactivated",
                            Json{{"epic_id", mission}, {"reason", "complete"}, {"epic_closed", closed}}, std::nullopt);
      return dp::report(mission, nullptr, false, true, true);
    }
    // A continuation does not switch a mission on. If the epic row is not marked active the drain
    // ends here, so a mission stopped in the meantime stays stopped.
    if (args.continuation) {
      if (!backlog_ready::truthy(dp::member(epic, "mission_active")))
        return dp::report(mission, nullptr, false, true, false);
    } else {
      auto on = advance_cli::mission_active(mission, true);
      if (!on) return Err(on.error());
      // The event hangs on the value the write answered, not merely on its success.
      if (*on) advance::advance_emit("mission_activated", Json{{"epic_id", mission}}, std::nullopt);
    }
  }

  auto frontier = epic_drain ? ready(*all, std::nullopt, mission) : ready(*all, args.project, std::nullopt);
  if (!frontier) return Err(frontier.error());
  // Nodes with a parent are dropped from a project drain; an epic drain keeps them.
  if (!epic_drain)
    std::erase_if(*frontier, [](const Json& n) { return !dp::text_or_empty(n, "parent").empty(); });

  Budget b = hooks.budget ? hooks.budget() : budget();
  // The binding vendor's remainder can lower the fleet limit but not raise it: a fleet of 5 with 2
  // remaining becomes 2, a fleet of 1 stays 1.
  if (!epic_drain && b.binding) {
    if (auto lane = b.vendor_remaining.find(*b.binding); lane != b.vendor_remaining.end() && lane->second < b.fleet)
      b.fleet = lane->second;
  }

  Json dispatched = Json::array();
  Json children = Json::array();
  std::optional<std::size_t> stopped_at;  // the first node left after a stopping result
  Json stop_reason = nullptr;
  for (std::size_t i = 0; i < frontier->size(); ++i) {
    const Json& node = (*frontier)[i];
    // Counts dispatches, not nodes looked at, so skips do not use up `max`. Nodes past this break
    // get neither an event nor a child record.
    if (args.max && static_cast<std::int64_t>(dispatched.size()) >= *args.max) break;
    const std::string project = dp::text_or_empty(node, "project");
    auto root = triage::project_root_from_settings(project);
    const auto count = static_cast<std::int64_t>(dispatched.size());
    CapVerdict verdict = cap_verdict(node, b, count, args.model, args.provider);
    // The first reason that fits wins: no project, then no mapped root, then the cap. With neither
    // vendor nor headroom in the verdict, a capped node of `app` reads `app: lane=fleet headroom=0
    // (spawn gate)`.
    std::optional<std::pair<std::string, std::string>> skip;
    if (project.empty())
      skip = {"no-project", ""};
    else if (!root)
      skip = {"unmapped-project", project};
    else if (verdict.capped)
      skip = {"lane-cap", project + ": lane=" + verdict.vendor.value_or("fleet") +
                              " headroom=" + std::to_string(verdict.headroom.value_or(0)) + " (spawn gate)"};
    advance::AdvanceResult r;
    if (skip) {
      advance::advance_emit("advance_skipped",
                            Json{{"reason", skip->first},
                                 {"node_id", dp::id_value(node)},
                                 {"mission", mission},
                                 {"detail", skip->second}},
                            std::nullopt);
      r = advance::AdvanceResult::make("skipped", "advance_skipped", skip->first, dp::text_or_empty(node, "id"));
      r.detail = skip->second;
    } else {
      // A drain that lost its lease could walk beside a rival one; it dispatches nothing more.
      if (hooks.keep_flight && !hooks.keep_flight()) {
        // Node i has not been attempted, so it belongs to the remainder reported below.
        stopped_at = i;
        stop_reason = "flight-lost";
        break;
      }
      advance_pass::ConvergeInputs in;
      in.node = node;
      in.project_root = *root;
      in.verbose = args.verbose;
      in.cross_project = epic_drain;
      in.mission = mission;
      in.model = args.model;
      in.provider = args.provider;
      in.source = args.source;
      r = advance_pass::converge_one(in);
    }
    if (r.decision == "dispatched") {
      dispatched.push_back(r.node_id ? *r.node_id : dp::text_or_empty(node, "id"));
      // Charged after an actual dispatch, so a skipped node takes nothing from the vendor's share,
      // and the next cap_verdict gets the updated budget.
      if (verdict.vendor) ++b.dispatched_by_vendor[*verdict.vendor];
    }
    children.push_back(dp::child_record(r));
    // A skip with no exit code, or with 78, lets the walk go on; a skip with another code ends it.
    if (r.decision == "skipped" && r.exit_code && *r.exit_code != 78) {
      // Node i already gets its own record, so the remainder begins one later. With four nodes and
      // a stop at i = 1, nodes 2 and 3 are reported below.
      stopped_at = i + 1;
      stop_reason = dp::opt(r.reason);
      break;
    }
  }
  if (stopped_at) {
    // The remaining nodes are still accounted for, each with the reason that ended the walk;
    // `attempted` false tells their events from the other skips written here.
    for (std::size_t i = *stopped_at; i < frontier->size(); ++i) {
      const Json& node = (*frontier)[i];
      advance::advance_emit("advance_skipped",
                            Json{{"reason", stop_reason},
                                 {"node_id", dp::id_value(node)},
                                 {"mission", mission},
                                 {"attempted", false}},
                            std::nullopt);
      children.push_back(Json{{"node_id", dp::id_value(node)},
                              {"decision", "skipped"},
                              {"reason", stop_reason},
                              {"detail", nullptr},
                              {"short_id", nullptr},
                              {"substrate", nullptr},
                              {"notes", Json::array()}});
    }
  }
  // `activated` says that an epic drain got this far, so it is true for a continuation too and
  // false for a project drain.
  return dp::report(mission, nullptr, epic_drain, false, false, std::move(dispatched), std::move(children));
}

}  // namespace jiv::backlog::advance_verb
