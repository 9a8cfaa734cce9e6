/*
 * Works out which ready entries could run in parallel lanes and reports the plan as JSON, without
 * claiming a slot or starting a worker itself. The claims and the frontier are required, and
 * losing either yields a degraded report. Losing the lane or collision inputs is only noted in the
 * report, and planning goes on. Each entry is then judged in frontier order, and a selected entry
 * adds its domain to those the later ones are judged against.
 */
#include <cstdio>

#include <nlohmann/json.hpp>

#include "backlog/advance_fill/advance_fill.h"
#include "backlog/advance_fill/internal/context.h"
#include "graph/model/settings.h"

namespace jiv::backlog::advance_fill {

using internal::text_at;

namespace {

Json report(std::uint64_t effective, std::uint64_t requested, std::uint64_t occupied) {
  // The counts are unsigned, so they are compared before subtracting: a cap of 2 with 3 occupied
  // slots gives 0 instead of wrapping round.
  return Json{{"effective_cap", effective},
              {"requested_cap", requested},
              {"occupied_slots", occupied},
              {"remaining_capacity", occupied >= effective ? 0 : effective - occupied},
              {"note", nullptr},
              {"degraded", Json::array()},
              {"selected", Json::array()},
              {"serialized", Json::array()},
              {"unevaluated", Json::array()},
              {"decisions", Json::array()}};
}

Json degraded(std::uint64_t effective, std::uint64_t requested) {
  Json r = report(effective, requested, 0);
  // The base report was built with no occupied slots and would show the full cap as free, so the
  // capacity is forced to zero.
  r["remaining_capacity"] = 0;
  r["note"] = "ready-unreadable";
  r["degraded"] = Json::array({"ready"});
  return r;
}

}  // namespace

Json schedule_shadow(std::uint64_t requested_cap, const std::optional<std::string>& project,
                     const std::optional<std::string>& mission, const Root& claims_root,
                     const std::filesystem::path& working_root) {
  // The cap is held to one or two: requests of 0 and 1 give 1, and a request of 5 gives 2.
  const std::uint64_t cap = requested_cap < 2 ? 1 : 2;
  const internal::PlanContext ctx = internal::plan_context(working_root);
  auto claimed = claimed_node_ids();
  if (!claimed) return degraded(cap, requested_cap);
  auto frontier = ready_frontier(project, mission, working_root, *claimed, ctx.held, ctx.now_ms, ctx.staleness_days);
  if (!frontier) return degraded(cap, requested_cap);
  Json degraded_inputs = Json::array();
  auto lanes = live_lane_domains(claims_root);
  if (!lanes) degraded_inputs.push_back("lanes");
  IdSet domains = lanes ? std::move(*lanes) : IdSet{};
  auto worked = live_worked_entries(claims_root, settings::graph_path());
  if (!worked) degraded_inputs.push_back("collision");
  // The open work stays what is live: selected nodes are never compared with each other.
  const std::vector<Json> open = worked ? std::move(*worked) : std::vector<Json>{};
  const std::uint64_t occupied = claims::lanes::active_lane_count(claims_root).value_or(0);

  Json r = report(cap, requested_cap, occupied);
  r["degraded"] = std::move(degraded_inputs);
  IdSet selected;
  for (const auto& entry : *frontier) {
    const std::string* id = text_at(entry, "id");
    // A row without an id gets no decision at all, and neither does a repeat of an id already
    // selected.
    if (!id || selected.count(*id)) continue;
    auto verdict = classify_lane_candidate(entry, domains, open, working_root, kThresholds, claims_root);
    const std::string* domain = text_at(entry, "domain");
    std::string word;
    if (!verdict) {
      if (selected.size() < cap) {
        r["selected"].push_back(entry);
        selected.insert(*id);
        // An entry with no domain inserts an empty text, which is harmless because the classifier
        // ignores empty domains.
        domains.insert(domain ? *domain : std::string());
        word = "selected";
      } else {
        // An entry held back only by the cap shows up in the decisions with an empty reason; the
        // serialized list takes those a verdict kept out.
        word = "serialized";
      }
    } else if (verdict->rfind("unevaluated:", 0) == 0) {
      r["unevaluated"].push_back(entry);
      word = "unevaluated";
    } else {
      r["serialized"].push_back(entry);
      word = "serialized";
    }
    auto slug = entry.find("slug");
    r["decisions"].push_back(Json{{"id", *id},
                                  {"slug", slug != entry.end() ? *slug : Json(nullptr)},
                                  {"domain", domain ? *domain : std::string()},
                                  {"verdict", word},
                                  {"reason", verdict.value_or("")}});
  }
  return r;
}

// Exits with 2 on bad words or when the verb was handed to the front end, and with 0 once a report
// is printed, degraded or not.
int run_schedule_shadow(const std::vector<std::string>& words) {
  auto args = parse_fill_args(words);
  if (!args) {
    std::fputs("usage: jiv-agents backlog schedule-shadow [--max N] [-p P] [--mission M] [--json]\n", stderr);
    return 2;
  }
  if (internal::hand_over("schedule-shadow", words)) return 2;
  internal::print_json(schedule_shadow(args->max, args->project, args->mission, std::nullopt, internal::verb_root()),
                       "{}");
  return 0;
}

}  // namespace jiv::backlog::advance_fill
